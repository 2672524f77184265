// Transfer log lines: format, name masking and the one-write append.
#include "transfer/xferlog.h"
#include "accounts/accounts.h"
#include "core/log.h"
#include "core/session.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "transfer/dataconn.h"
#include <cstdio>
#include <fcntl.h>

// The line is formatted twice, first to measure and then to fill, so both calls must keep the same
// format and arguments.
std::string xferlog_line(const kv_xferlog_entry &e)
{
    // The usual ctime form, such as "Thu Jan  1 00:00:00 1970", is 24 characters long; the cut
    // keeps anything after it out of the line.
    std::string stamp = ctime_text(e.when).substr(0, 24);
    // the host name and ident answer come from outside: their control
    // characters are escaped as in every other log
    std::string group = e.group.empty() ? std::string("ftp") : kv_log_escape(e.group);
    // These strings must outlive both snprintf calls, because host and ident below may point into
    // them.
    std::string user_text = kv_log_escape(e.user), host_text = kv_log_escape(e.host),
                ident_text = kv_log_escape(e.ident);
    const char *host = e.hidden ? "disabled" : host_text.c_str();
    const char *ident = e.hidden ? "disabled" : (e.ident_known ? ident_text.c_str() : "*");
    int n = std::snprintf(nullptr, 0, "%s %ld %s %llu %s %c _ %c r %s %s %d %s\n", stamp.c_str(), e.seconds, host,
                          static_cast<unsigned long long>(e.bytes), e.file.c_str(), e.type, e.direction,
                          user_text.c_str(), group.c_str(), e.ident_known ? 1 : 0, ident);
    std::string line(static_cast<size_t>(n > 0 ? n : 0), '\0');
    // The size passed is one larger than the string because snprintf also writes the terminating
    // zero, which lands on the string's own terminator.
    if (n > 0)
        std::snprintf(line.data(), line.size() + 1, "%s %ld %s %llu %s %c _ %c r %s %s %d %s\n", stamp.c_str(),
                      e.seconds, host, static_cast<unsigned long long>(e.bytes), e.file.c_str(), e.type,
                      e.direction, user_text.c_str(), group.c_str(), e.ident_known ? 1 : 0, ident);
    return line;
}

std::string xferlog_name(std::string_view path, char replacement)
{
    std::string out(path);
    for (char &c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        // The comparison needs the unsigned value: where char is signed, UTF-8 bytes from 0x80 up
        // would be negative and count as control characters. Blanks must go because they separate
        // the fields; "a b" becomes "a_b" with '_'.
        if (u <= ' ' || u == 0x7f) c = replacement;
    }
    return out;
}

// The file name is taken as it is, so callers must pass it through xferlog_name first.
void xferlog_write(long seconds, uint64_t bytes, const char *file, char direction, int type)
{
    kv_xferlog_entry e;
    e.when = static_cast<time_t>(site_now());
    e.seconds = seconds;
    e.host = g_core.id.host.empty() ? g_core.id.address : g_core.id.host;
    e.bytes = bytes;
    e.file = file ? file : "";
    e.type = type == 1 ? 'a' : 'b';
    e.direction = direction;
    e.user = g_accounts.session_name;
    e.group = g_accounts.session_user.groups[0];
    e.ident_known = g_core.id.ident_answered || g_core.id.idnt_accepted;
    e.ident = g_core.id.ident;
    e.hidden = g_core.hide_identity != 0;
    std::string line = xferlog_line(e);

    std::string path = g_core.data_path + "/logs/xferlog";
    kv::unique_fd fd;
    {
        // The guard covers just the open; writing afterwards needs only the descriptor.
        kv::root_guard root;
        fd.reset(kv::open_append(path.c_str(), KV_LOG_MODE));
    }
    if (!fd) return;
    if (kv::write_all(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        log_error("Failed to append xferlog! Check permissions. Missed logdata.");
}
