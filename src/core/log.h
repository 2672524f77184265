// Text logs under the data directory's logs/ folder: error.log, login.log,
// sysop.log, korvud.log. One line per call, one write on an O_APPEND fd.
#pragma once
#include <cstdarg>
#include <ctime>
#include <string>

enum kv_log_stamp { LOG_STAMP_NONE = 0, LOG_STAMP_TIME = 1, LOG_STAMP_PID = 2 };

// Appends one line to logs/<file> of the data directory (see kv_log_dir).
void kv_log(int stamp, const char *file, const char *format, ...) __attribute__((format(printf, 3, 4)));
void kv_vlog(int stamp, const char *file, const char *format, va_list ap);

// Directory the logs live in: "<data_path>/logs" (data_path from the session).
std::string kv_log_path(const char *file);

// 24-character ctime text of t (no line feed).
std::string ctime_text(time_t t);

// Lists a log file to the client (SITE SYSLOG/ERRLOG/REQLOG/LOGINS).
// Returns 1 when the listing ran to the end, 0 otherwise.
int view_log(int code, const char *arg, const char *file);
