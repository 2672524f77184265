// Site message delivery: a header with the sender and the time, a rule line
// and the text, appended in one write while the message file is locked.
#include "accounts/send_msg.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "accounts/accounts.h"
#include "accounts/userfile.h"
#include "core/log.h"
#include "core/session.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"

namespace {

// The last recipient of this session, whose next message is appended as
// its text line only.
std::string g_last_recipient;
bool g_sent_any = false;

} // namespace

// Parses text, refuses an unusable recipient, then opens and locks the file before it composes
// anything. Each refusal returns 1, and string_reply is called just for MSG_FROM_USER, so a server
// message fails silently.
int send_msg(int code, const std::string &text, int mode)
{
    const bool replies = mode == MSG_FROM_USER;
    // For " bob hi there", start is 1 and blank is 4, which gives "bob" and "hi there". Without a
    // second blank the message stays empty and is refused below.
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) start = text.size();
    size_t blank = text.find(' ', start);
    std::string to = text.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    std::string message = blank == std::string::npos ? std::string() : text.substr(blank + 1);
    // Newlines go before the empty test, so the message stays on one line and a text of newlines
    // alone counts as empty.
    message.erase(std::remove(message.begin(), message.end(), '\n'), message.end());
    if (to.empty() || message.empty()) {
        if (replies) string_reply(code, 451, 0);
        return 1;
    }
    if (to.find('/') != std::string::npos || to.find(':') != std::string::npos || to == "." || to == "..") {
        if (replies) string_reply(code, 377, 0);
        return 1;
    }
    // Only a user's message needs an existing account; one from the server goes to the name as
    // given.
    if (replies && !userfile_exists(to)) {
        string_reply(code, 311, 0);
        return 1;
    }
    const std::string path = g_core.data_path + "/msgs/" + to.substr(0, 23);
    kv::root_guard root;
    struct stat st {};
    // Asked before the open, which may create the file: afterwards a new file could not be told
    // from an old one for reply 456 or 458.
    const bool existed = ::lstat(path.c_str(), &st) == 0;
    kv::unique_fd fd(kv::open_append(path.c_str(), 0666));
    if (!fd) {
        if (replies) string_reply(code, 455, 0, std::string(std::strerror(errno)));
        return 1;
    }
    while (flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) {
            if (replies) string_reply(code, 455, 0, std::string(std::strerror(errno)));
            return 1;
        }
    // Compared at 23 characters, the length at which the file name is cut and g_last_recipient is
    // stored.
    const bool follow_up = g_sent_any && g_last_recipient == to.substr(0, 23);
    std::string out;
    if (!follow_up) {
        if (existed || !g_sent_any) out += '\n';
        const char *sender = mode == MSG_FROM_SERVER ? "Korvud" : g_accounts.session_user.name.c_str();
        char head[160];
        // The widths bound the line: 22 fixed characters, 23 of sender and 24 of time make 69,
        // well inside head.
        std::snprintf(head, sizeof head, "!HFrom: !C%.23s !H(!C%.24s!H)!0\n", sender,
                      ctime_text(static_cast<time_t>(site_now())).c_str());
        out += head;
        out += std::string(74, '-');
        out += '\n';
    }
    out += "!H" + message + "!0\n";
    bool ok = kv::write_all(fd.get(), out.data(), out.size()) == static_cast<ssize_t>(out.size());
    g_last_recipient = to.substr(0, 23);
    g_sent_any = true;
    if (!ok) {
        if (replies) string_reply(code, 455, 0, std::string(std::strerror(errno)));
        return 1;
    }
    if (replies) string_reply(code, follow_up ? 457 : existed ? 458 : 456, 0, to);
    return 0;
}
