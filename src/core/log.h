// Text logs under the data directory's logs/ folder: error.log, login.log,
// sysop.log, korvud.log. One line per call, one write on an O_APPEND fd.
#pragma once
#include <cstdarg>
#include <ctime>
#include <string>
#include <string_view>

enum kv_log_stamp { LOG_STAMP_NONE = 0, LOG_STAMP_TIME = 1, LOG_STAMP_PID = 2 };

// Mode of a log file the writers create (the umask does not apply).
constexpr unsigned KV_LOG_MODE = 0644;

// Appends one line to logs/<file> of the data directory (see kv_log_path).
// Never fails towards the caller: a log that cannot be opened loses the line.
// Control characters of the body are written escaped (kv_log_escape).
void kv_log(int stamp, const char *file, const char *format, ...) __attribute__((format(printf, 3, 4)));
void kv_vlog(int stamp, const char *file, const char *format, va_list ap);
// One error.log line with time stamp and process id.
void log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Text with its control characters (below 0x20, and 0x7f) written as
// escapes: "\t", "\n", "\r", the others "\xHH" (ESC is "\x1b"). Other bytes,
// a backslash included, are kept as they are.
std::string kv_log_escape(std::string_view text);

// Path of a log file: "<data_path>/logs/<file>" (data_path from the session).
// Empty when no data directory is known yet or the path is too long.
std::string kv_log_path(const char *file);

// 24-character ctime text of t in local time (no line feed).
std::string ctime_text(time_t t);

// Prefix of a log line for a stamp: "" (0), "<ctime> " (1) or
// "<ctime> [<pid>] " (2) with the pid left-aligned, padded and cut to six.
// t is the site-clock time of the line.
std::string kv_log_prefix(int stamp, time_t t, long pid);

// ---- login.log lines shared by the start-up, login and logout code ----
//
// They follow the session's identity-hiding and event-level settings
// (g_core.hide_identity, g_core.event_level) and the connection identity
// (g_core.id), so every writer produces the same bytes.

// True when event lines are written (event level 1 or 2).
bool kv_event_logging();

// "LOGIN: ..." after a successful login (event logging only); the bouncer
// form when an IDNT was accepted, else the NONE form.
void kv_log_login(const char *user, const char *group, const char *tagline);
// "LOGOUT: ..." at the end of a logged-in session (event logging only).
void kv_log_logout(const char *user, const char *group, const char *tagline);
// "TIMEOUT: ..." on an idle time-out (event logging only); a null or empty
// user is written as "unknown".
void kv_log_timeout(const char *user, int idle_seconds);

enum kv_login_refusal {
    LOGIN_FAILURE = 0,        // wrong password
    LOGIN_REPEATED_FAILURES,  // wrong password once too often
    LOGIN_BAD_USER_HOST,      // no mask of the account matches
    LOGIN_BANNED_USER_HOST,   // a ban line matches
    LOGIN_DELETED,            // the account is deleted
    LOGIN_EXPIRED,            // the account's expiry date has passed
};
// One of the refused-login lines (always written).
void kv_log_login_refusal(int kind, const char *user);
// "Connection attempt from non-bouncer: ..." (connection check in bouncer mode).
void kv_log_non_bouncer();
// "...: connection refused: ident@ip not added to any users."
void kv_log_connection_refused();
