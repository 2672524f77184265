// Log files listed to the client.
#pragma once

// Lists a log file to the client (SITE SYSLOG/ERRLOG/REQLOG/LOGINS).
// arg is "[days] [word]" or null. Returns 1 when the listing ran to the end,
// 0 otherwise.
int view_log(int code, const char *arg, const char *file);
