// The log writer (one append-mode write per line, opened and closed per line)
// and the lister behind SITE SYSLOG, ERRLOG, REQLOG and LOGINS.
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest accepted path in characters, without the terminating NUL.
constexpr size_t max_log_path = 1023;

// Indexed by tm_wday, where 0 is Sunday; the month table below goes by tm_mon, where 0 is January.
// Both orders must stay as they are.
const char *const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends one whole line with a single write. A short write is not resumed:
// a second write could land after another process's line.
void write_line(int fd, const char *data, size_t len)
{
    for (;;) {
        ssize_t n = ::write(fd, data, len);
        // An interrupted write that returned -1 has written nothing, so repeating it cannot double
        // the line.
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

} // namespace

std::string kv_log_escape(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative
        // and be escaped, which would break UTF-8 names.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
            continue;
        }
        out += '\\';
        switch (c) {
        case '\t': out += 't'; break;
        case '\n': out += 'n'; break;
        case '\r': out += 'r'; break;
        default:
            // The high and low half of the byte each pick one digit: 0x07 becomes "\x07" and 0x7f
            // becomes "\x7f".
            out += 'x';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

std::string ctime_text(time_t t)
{
    struct tm tmv {};
    // The substitute is 24 characters long like a real time text, so the columns after it do not
    // shift.
    if (!localtime_r(&t, &tmv)) return "??? ??? ?? ??:??:?? ????";
    // The day takes three columns with its leading blank, so the 5th prints as two blanks and a 5.
    // The remainders keep both table indexes below the table sizes.
    char buf[64];
    // Same text as ctime(3) without its line feed, independent of the locale.
    std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", day_names[tmv.tm_wday % 7],
                  month_names[tmv.tm_mon % 12], tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                  1900 + tmv.tm_year);
    return buf;
}

std::string kv_log_path(const char *file)
{
    // An empty result is the signal to drop the line; kv_vlog returns on it before it opens
    // anything.
    if (!file || g_core.data_path.empty()) return {};
    std::string path = g_core.data_path + "/logs/" + file;
    if (path.size() > max_log_path) return {};
    return path;
}

std::string kv_log_prefix(int stamp, time_t t, long pid)
{
    // An unknown stamp value is treated like LOG_STAMP_NONE and gives no prefix.
    if (stamp != LOG_STAMP_TIME && stamp != LOG_STAMP_PID) return {};
    std::string stamp_text = ctime_text(t);
    char buf[128];
    if (stamp == LOG_STAMP_TIME) {
        std::snprintf(buf, sizeof buf, "%s ", stamp_text.c_str());
    } else {
        char pid_text[32];
        std::snprintf(pid_text, sizeof pid_text, "%ld", pid);
        // Pid 1234 prints as "[1234  ]" and 1234567 as "[123456]", so the text after the prefix
        // starts in the same column for every process.
        std::snprintf(buf, sizeof buf, "%s [%-6.6s] ", stamp_text.c_str(), pid_text);
    }
    return buf;
}

void kv_vlog(int stamp, const char *file, const char *format, va_list ap)
{
    if (!file || !format) return;
    std::string path = kv_log_path(file);
    if (path.empty()) return;

    // Declared before fd, so it is destroyed after it: the guard is still in place while the file
    // is opened, written and given up.
    kv::root_guard root;
    kv::unique_fd fd(kv::open_append(path.c_str(), KV_LOG_MODE));
    if (!fd) return;

    // Body first (no length limit), then the prefix, joined into one buffer
    // so the line goes out in one write. Client text reaches the body
    // through the arguments; its control characters are written escaped so
    // that a line stays one line and nothing acts on the terminal of whoever
    // reads the log. Allocation failure writes nothing.
    va_list aq;
    // Formatting uses up a va_list, and the body is formatted twice, once to measure and once to
    // write. The copy serves the measuring; ap itself is spent on the second pass, so a caller
    // must not read from it afterwards.
    va_copy(aq, ap);
    int body_len = std::vsnprintf(nullptr, 0, format, aq);
    va_end(aq);
    if (body_len < 0) return;

    char small[2048];
    // One byte more than the text for the NUL. A body of 2047 bytes still fits the stack buffer;
    // one of 2048 goes to the heap.
    size_t body_size = static_cast<size_t>(body_len) + 1;
    char *body = body_size <= sizeof small ? small : static_cast<char *>(std::malloc(body_size));
    if (!body) return;
    std::vsnprintf(body, body_size, format, ap);
    std::string line = kv_log_prefix(stamp, static_cast<time_t>(site_now()), static_cast<long>(getpid()));
    // The body alone is escaped. The line feed is added after this step, because escaping it would
    // turn the end of the line into a visible "\n".
    line += kv_log_escape(std::string_view(body, static_cast<size_t>(body_len)));
    if (body != small) std::free(body);
    line += '\n';
    write_line(fd.get(), line.data(), line.size());
}

// Packs its arguments into a va_list for kv_vlog, which does the work and which callers that
// already hold a va_list can use directly.
void kv_log(int stamp, const char *file, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    kv_vlog(stamp, file, format, ap);
    va_end(ap);
}

// Uses the pid stamp, so lines of sessions running side by side in error.log can be told apart.
void log_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    kv_vlog(LOG_STAMP_PID, "error.log", format, ap);
    va_end(ap);
}

// ---- login.log lines ----

namespace {

// Passing null to a %s conversion is undefined, so the writers below send optional texts through
// here.
const char *or_empty(const char *s) { return s ? s : ""; }

// Identity texts are hidden when the hiding setting is at least hide_from.
bool identity_hidden(int hide_from) { return g_core.hide_identity >= hide_from; }

} // namespace

bool kv_event_logging() { return g_core.event_level >= 1; }

void kv_log_login(const char *user, const char *group, const char *tagline)
{
    if (!kv_event_logging()) return;
    const kv_identity &id = g_core.id;
    // The hidden form still tells the two kinds of connection apart: "disabled" stands where a
    // bouncer address would be, NONE where there is no bouncer.
    if (identity_hidden(1)) {
        kv_log(LOG_STAMP_PID, "login.log", "LOGIN: disabled@disabled (disabled) %s \"%.23s\" \"%.15s\" \"%.64s\"",
               id.idnt_accepted ? "disabled" : "NONE", or_empty(user), or_empty(group), or_empty(tagline));
        return;
    }
    const char *ident = id.ident_answered ? id.ident.c_str() : "<UNKNOWN>";
    // After apply_idnt, id.address is the address the bouncer reported and id.bouncer_address the
    // one the connection came from, so both are written. The user, group and tagline are cut to
    // 23, 15 and 64 bytes.
    if (id.idnt_accepted)
        kv_log(LOG_STAMP_PID, "login.log", "LOGIN: %s@%s (%s) %s \"%.23s\" \"%.15s\" \"%.64s\"", ident,
               id.host.c_str(), id.address.c_str(), id.bouncer_address.c_str(), or_empty(user), or_empty(group),
               or_empty(tagline));
    else
        kv_log(LOG_STAMP_PID, "login.log", "LOGIN: %s@%s (%s) NONE \"%.23s\" \"%.15s\" \"%.64s\"", ident,
               id.host.c_str(), id.address.c_str(), or_empty(user), or_empty(group), or_empty(tagline));
}

// Unlike the login line, this one writes id.ident as stored, so a client without an ident answer
// appears as "*" once take_ident has set it. No bouncer address is written.
void kv_log_logout(const char *user, const char *group, const char *tagline)
{
    if (!kv_event_logging()) return;
    const kv_identity &id = g_core.id;
    if (identity_hidden(1))
        kv_log(LOG_STAMP_PID, "login.log", "LOGOUT: disabled@disabled (disabled) \"%.23s\" \"%.15s\" \"%.64s\"",
               or_empty(user), or_empty(group), or_empty(tagline));
    else
        kv_log(LOG_STAMP_PID, "login.log", "LOGOUT: %s@%s (%s) \"%.23s\" \"%.15s\" \"%.64s\"", id.ident.c_str(),
               id.host.c_str(), id.address.c_str(), or_empty(user), or_empty(group), or_empty(tagline));
}

void kv_log_timeout(const char *user, int idle_seconds)
{
    if (!kv_event_logging()) return;
    // Tests the pointer before reading the first character, so null and empty both become
    // "unknown". The user name is written even when the identity is hidden.
    const char *who = user && *user ? user : "unknown";
    if (identity_hidden(1))
        kv_log(LOG_STAMP_PID, "login.log", "TIMEOUT: %s (disabled@disabled) timed out after being idle %d seconds.",
               who, idle_seconds);
    else
        kv_log(LOG_STAMP_PID, "login.log", "TIMEOUT: %s (%s@%s) timed out after being idle %d seconds.", who,
               g_core.id.ident.c_str(), g_core.id.address.c_str(), idle_seconds);
}

void kv_log_login_refusal(int kind, const char *user)
{
    const char *name = or_empty(user);
    // Handled first because this line carries no identity and so does not depend on the hiding
    // setting.
    if (kind == LOGIN_EXPIRED) {
        kv_log(LOG_STAMP_PID, "login.log", "%.23s: user expired.", name);
        return;
    }
    const char *what = nullptr;
    const char *hidden_who = "disabled@disabled (disabled)";
    switch (kind) {
    case LOGIN_FAILURE: what = "Login failure."; break;
    case LOGIN_REPEATED_FAILURES:
        what = "Repeated login failures.";
        hidden_who = "disabled@disabled  (disabled)"; // two blanks: readers of this line expect them
        break;
    case LOGIN_BAD_USER_HOST: what = "Bad user@host."; break;
    case LOGIN_BANNED_USER_HOST: what = "Banned user@host."; break;
    case LOGIN_DELETED: what = "Deleted."; break;
    // A kind outside the enum writes nothing, which also keeps what from reaching the format as
    // null.
    default: return;
    }
    if (identity_hidden(2))
        kv_log(LOG_STAMP_PID, "login.log", "%.23s: %s: %s", name, hidden_who, what);
    else
        kv_log(LOG_STAMP_PID, "login.log", "%.23s: %s@%s (%s): %s", name, g_core.id.ident.c_str(),
               g_core.id.host.c_str(), g_core.id.address.c_str(), what);
}

// Does not ask kv_event_logging, so the line is written at event level 0 too; the same holds for
// kv_log_connection_refused.
void kv_log_non_bouncer()
{
    if (identity_hidden(2))
        kv_log(LOG_STAMP_PID, "login.log", "Connection attempt from non-bouncer: disabled");
    else
        kv_log(LOG_STAMP_PID, "login.log", "Connection attempt from non-bouncer: %s@%s (%s)", g_core.id.ident.c_str(),
               g_core.id.host.c_str(), g_core.id.address.c_str());
}

void kv_log_connection_refused()
{
    if (identity_hidden(2))
        kv_log(LOG_STAMP_PID, "login.log",
               "disabled@disabled (disabled): connection refused: ident@ip not added to any users.");
    else
        kv_log(LOG_STAMP_PID, "login.log", "%s@%s (%s): connection refused: ident@ip not added to any users.",
               g_core.id.ident.c_str(), g_core.id.host.c_str(), g_core.id.address.c_str());
}
