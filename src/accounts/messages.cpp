// Site messages and the directory totals report. A message file is only
// ever changed while its flock is held, and a holder checks after the lock
// is granted that its descriptor is still the file carrying the name: a
// reader moves the file away under the lock, and a writer that was waiting
// meanwhile must then write into the new file, not the moved one.
#include "accounts/messages.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "accounts/accounts.h"
#include "accounts/names.h"
#include "accounts/pwfile.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "config/glob_match.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "text/templates.h"

kv_messages_state g_messages;

namespace {

// Message files are written by the server as root; nobody else may change them.
constexpr mode_t MESSAGE_MODE = 0644;
constexpr size_t NAME_MAX_CHARS = 23;

void pause_seconds(unsigned s)
{
    struct timespec ts = {static_cast<time_t>(s), 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// Opens path for reading and appending with an exclusive flock, retrying
// the lock every second until it is granted. With create a missing file is
// made (mode MESSAGE_MODE, created set). An invalid descriptor with errno
// set when the file is missing (ENOENT) or cannot be opened. Links are
// never followed. Call with root's ids.
kv::unique_fd open_locked(const std::string &path, bool create, bool &created)
{
    for (;;) {
        created = false;
        kv::unique_fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (!fd && errno == ENOENT && create) {
            fd.reset(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            MESSAGE_MODE));
            if (!fd && errno == EEXIST) continue; // made by another session meanwhile
            if (fd && ::fchmod(fd.get(), MESSAGE_MODE) != 0) return kv::unique_fd();
            created = fd.valid();
        }
        if (!fd) return fd;
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return kv::unique_fd();
            if (errno == EWOULDBLOCK) pause_seconds(1);
        }
        struct stat held {}, named {};
        if (::fstat(fd.get(), &held) != 0) return kv::unique_fd();
        if (!S_ISREG(held.st_mode)) {
            errno = EINVAL;
            return kv::unique_fd();
        }
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return fd;
        // moved away or replaced while we waited: start again on the new name
    }
}

bool read_fd(int fd, std::string &out)
{
    out.clear();
    char buf[8192];
    off_t pos = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
}

bool write_text(int fd, const std::string &text)
{
    return kv::write_all(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string message_text(std::string_view rest)
{
    std::string out;
    for (char c : rest)
        if (c != '\n' && c != '\r') out += c;
    return out;
}

} // namespace

std::string message_file(const std::string &name) { return g_core.data_path + "/msgs/" + name; }
std::string read_message_file(const std::string &name) { return message_file(name) + ".purge"; }

int send_msg(int code, const char *text, int mode, bool more)
{
    const bool replies = mode == 1;
    std::string_view t = text ? text : "";
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    size_t end = t.find_first_of(" \t");
    const std::string recipient(t.substr(0, end));
    std::string_view rest = end == std::string_view::npos ? std::string_view() : t.substr(end);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const std::string message = message_text(rest);
    if (recipient.empty() || message.empty()) {
        if (replies) string_reply(code, 451, more ? 1 : 0);
        return 1;
    }
    if (recipient.size() > NAME_MAX_CHARS || !name_rule_ok(recipient)) {
        if (replies) string_reply(code, 377, more ? 1 : 0);
        return 1;
    }
    if (!userfile_exists(recipient)) {
        if (replies) string_reply(code, 311, more ? 1 : 0);
        return 1;
    }
    const std::string sender = mode == 2 ? std::string(KV_SERVER_SENDER) : g_accounts.session_user.name;

    kv::root_guard root;
    bool created = false;
    kv::unique_fd fd = open_locked(message_file(recipient), true, created);
    if (!fd) {
        if (replies) string_reply(code, 455, more ? 1 : 0, std::strerror(errno));
        return 1;
    }
    struct stat st {};
    const bool has_text = ::fstat(fd.get(), &st) == 0 && st.st_size > 0;
    // A further message to the same recipient continues the last one,
    // unless that one has been read (and so moved away) meanwhile.
    const bool continued = !created && has_text && g_messages.wrote_message &&
                           g_messages.last_recipient == recipient && g_messages.last_sender == sender;
    std::string out;
    if (!continued) {
        if (!created || !g_messages.wrote_message) out += '\n';
        char head[128];
        std::snprintf(head, sizeof head, "!HFrom: !C%.23s !H(!C%.24s!H)!0\n", sender.c_str(),
                      ctime_text(static_cast<time_t>(site_now())).c_str());
        out += head;
        out += std::string(74, '-') + "\n";
    }
    out += "!H" + message + "!0\n";
    bool ok = write_text(fd.get(), out);
    int err = errno;
    fd.reset(); // releases the lock
    if (!ok) {
        if (replies) string_reply(code, 455, more ? 1 : 0, std::strerror(err));
        return 1;
    }
    g_messages.last_recipient = recipient.substr(0, NAME_MAX_CHARS);
    g_messages.last_sender = sender;
    g_messages.wrote_message = true;
    if (replies) string_reply(code, continued ? 457 : created ? 456 : 458, more ? 1 : 0, recipient);
    return 0;
}

bool unread_messages_of(const std::string &name)
{
    if (name.empty()) return false;
    struct stat st {};
    return ::stat(message_file(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool unread_messages() { return unread_messages_of(g_accounts.session_name); }

int read_messages(int code)
{
    const std::string &name = g_accounts.session_name;
    const std::string path = message_file(name), purge = read_message_file(name);
    std::string text;
    bool moved = false;
    {
        kv::root_guard root;
        bool created = false;
        kv::unique_fd fd = open_locked(path, false, created);
        if (!fd) {
            const bool missing = errno == ENOENT;
            string_reply(code, 459, 0);
            return missing ? 0 : 1;
        }
        if (!read_fd(fd.get(), text)) {
            string_reply(code, 461, 0);
            return 1;
        }
        if (text.empty()) {
            ::unlink(path.c_str()); // nothing in it: no longer announce it
            string_reply(code, 460, 0);
            return 0;
        }
        // Messages read earlier and neither kept nor removed stay read: the
        // new ones join them.
        struct stat st {};
        if (::lstat(purge.c_str(), &st) != 0 && errno == ENOENT) {
            moved = ::rename(path.c_str(), purge.c_str()) == 0;
        } else if (S_ISREG(st.st_mode)) {
            kv::unique_fd out(::open(purge.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
            moved = out && write_text(out.get(), text) && ::unlink(path.c_str()) == 0;
        }
    }
    kv::for_each_line(text, [&](std::string_view line) {
        reply_part_buffered(code, "%.*s", static_cast<int>(line.size()), line.data());
    });
    string_reply(code, moved ? 462 : 461, 0);
    return moved ? 0 : 1;
}

int save_messages(int code)
{
    const std::string &name = g_accounts.session_name;
    const std::string path = message_file(name), purge = read_message_file(name);
    kv::root_guard root;
    struct stat st {};
    if (::lstat(purge.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        string_reply(code, 464, 0);
        return 1;
    }
    bool created = false;
    kv::unique_fd fd = open_locked(path, true, created);
    if (!fd) {
        string_reply(code, 455, 0, std::strerror(errno));
        return 1;
    }
    std::string text;
    kv::unique_fd in(::open(purge.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in || !read_fd(in.get(), text)) {
        if (created) ::unlink(path.c_str());
        string_reply(code, 464, 0);
        return 1;
    }
    // Appended: messages that arrived since the read are kept.
    if (!write_text(fd.get(), text)) {
        string_reply(code, 455, 0, std::strerror(errno));
        return 1;
    }
    ::unlink(purge.c_str());
    string_reply(code, 465, 0);
    return 0;
}

int delete_read_messages(int code)
{
    const std::string &name = g_accounts.session_name;
    kv::root_guard root;
    bool created = false;
    // held so that a read of another session does not move messages in
    // between (the lock is there only while the message file exists)
    kv::unique_fd fd = open_locked(message_file(name), false, created);
    if (::unlink(read_message_file(name).c_str()) != 0 && errno != ENOENT) {
        reply_errno(550, "msgs");
        return 1;
    }
    string_reply(code, 7, 0);
    return 0;
}

// ---- directory totals ----

namespace {

bool ignored_type(const char *name)
{
    for (const config_entry *e : config_lines("ignore_type"))
        for (size_t i = 0; i < e->argc() && i < 50; ++i)
            if (glob_match(name, e->args[i].c_str())) return true;
    return false;
}

struct owner_total {
    std::string name, group;
    uint64_t bytes = 0;
    uint32_t files = 0;
};

std::string grouped(uint64_t v)
{
    char buf[64];
    format_grouped(buf, sizeof buf, v);
    return buf;
}

// The account of a uid, or empty when none has it.
std::string account_of(uid_t uid)
{
    std::string name = kvpw::uid_name(uid);
    char fallback[16];
    std::snprintf(fallback, sizeof fallback, "%-8u", static_cast<unsigned>(uid));
    return name == fallback ? std::string() : name;
}

} // namespace

void show_totals(int code, int lines)
{
    kv::unique_dir dir(::opendir("."));
    if (!dir) return;
    uint64_t total = 0, owned = 0;
    uint32_t files = 0;
    std::map<uid_t, owner_total> owners;
    std::map<uid_t, std::string> names;
    while (dirent *de = ::readdir(dir.get())) {
        struct stat st {};
        if (::fstatat(dirfd(dir.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (ignored_type(de->d_name)) continue;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        total += size;
        ++files;
        auto n = names.find(st.st_uid);
        if (n == names.end()) n = names.emplace(st.st_uid, account_of(st.st_uid)).first;
        if (n->second.empty()) continue;
        owner_total &o = owners[st.st_uid];
        if (o.name.empty()) {
            o.name = n->second;
            o.group = kvpw::gid_name(static_cast<int>(st.st_gid / 100 * 100));
        }
        o.bytes += size;
        ++o.files;
        owned += size;
    }
    if (owners.empty()) return;
    std::vector<owner_total> list;
    for (auto &[uid, o] : owners) list.push_back(o);
    std::stable_sort(list.begin(), list.end(), [](const owner_total &a, const owner_total &b) {
        return a.bytes != b.bytes ? a.bytes > b.bytes : a.files > b.files;
    });
    g_listing.set_slot(0, grouped(total));
    g_listing.set_slot(1, std::to_string(files));
    g_listing.set_slot(4, std::to_string(static_cast<double>(total)));
    g_listing.set_slot(8, std::to_string(owned));
    show_text_file(code, "show_totals.head");
    uint32_t n = 0;
    for (const owner_total &o : list) {
        if (lines > 0 && n >= static_cast<uint32_t>(lines)) break;
        g_listing.counter = ++n;
        g_listing.set_slot(2, std::to_string(o.bytes));
        g_listing.set_slot(3, o.name);
        g_listing.set_slot(5, grouped(o.bytes));
        g_listing.set_slot(6, std::to_string(o.files));
        g_listing.set_slot(7, o.group);
        show_template_body(code, "show_totals.body");
    }
    show_text_file(code, "show_totals.foot");
}
