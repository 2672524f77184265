// Script start for the site databases, through the session's script runner.
#include "sitedb/script_call.h"
#include "scripts/scripts.h"
#include <cerrno>

int sitedb_run_script(const char *program, const std::vector<std::string> &args, std::vector<std::string> *lines)
{
    if (lines) lines->clear();
    FILE *out = korvud_popen_list(program, args);
    if (!out) {
        if (errno == 0) errno = ECHILD;
        return -1;
    }
    std::string line;
    while (script_read_line(out, line))
        if (lines) lines->push_back(line);
    return script_close(out);
}
