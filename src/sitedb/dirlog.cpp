// The directory log. Not built yet: the log cannot be opened, so the dirlog
// shortcut of CWD answers as for a missing log.
#include "sitedb/dirlog.h"

int dirlog_backwards(bool (*visit)(const char *path, int status, void *ctx), void *ctx)
{
    (void)visit;
    (void)ctx;
    return -1;
}
