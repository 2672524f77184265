// fatal: the strings file's two closing replies, the error.log line, logout.
#include "text/fatal.h"
#include "core/log.h"
#include "core/session.h"
#include "text/strings.h"

[[noreturn]] void fatal(const char *text)
{
    string_reply(451, 552, 1, text);
    string_reply(221, 553, 0);
    log_error("called fatal() with %s", text);
    dologout(0);
}
