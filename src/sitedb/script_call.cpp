// Script start for the site databases. The script runner (korvud_popen and
// script_close) lives in the scripts folder; until it is there no script
// can be started, which every caller treats as "could not be started".
#include "sitedb/script_call.h"
#include <cerrno>

int sitedb_run_script(const char *, const std::vector<std::string> &, std::vector<std::string> *lines)
{
    if (lines) lines->clear();
    errno = ENOSYS;
    return -1;
}
