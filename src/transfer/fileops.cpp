// File and directory commands. MKD, DELE, RMD and RNFR/RNTO are not built
// yet: each is refused as a command the server does not offer, and the name
// rules change nothing. The checks the site's scripts make before MKD and
// before a deletion are here for them.
#include "transfer/fileops.h"
#include "accounts/permission.h"
#include "config/config.h"
#include "core/log.h"
#include "core/reply.h"
#include "scripts/scripts.h"
#include "text/strings.h"
#include <sys/stat.h>

namespace {

std::string last_component(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

const config_entry *check_entry(const char *keyword, const std::string &path)
{
    const config_entry *cur = nullptr;
    while (const config_entry *e = config_next(keyword, cur)) {
        if (!e->arg(0)) return nullptr;
        if (e->arg(1) && !wildcard_match(e->arg(1), path.c_str(), true)) continue;
        return e;
    }
    return nullptr;
}

// The check of a new directory (for_mkd) or of a deletion.
int run_check(bool for_mkd, const std::string &path)
{
    const char *keyword = for_mkd ? "pre_dir_check" : "pre_del_check";
    const config_entry *e = check_entry(keyword, path);
    if (!e) return 0;
    const char *script = e->arg(0);
    struct stat st {};
    if (stat(script, &st) != 0) return 0;
    std::string name = last_component(path);
    FILE *out = korvud_popen_list(script, {name, parent_of(path)});
    if (!out) {
        log_error("Unable to execute %s script '%s'", keyword, script);
        string_reply(550, 480, 0, last_component(script));
        return 1;
    }
    script_send_check_lines(out, 257, 550);
    // a script killed by a signal reports 128 plus the signal: a refusal
    int status = script_close(out);
    if (status == 0) return 0;
    if (for_mkd)
        string_reply(550, status == 2 ? 560 : 561, 0, name);
    else if (status == 2)
        reply_final(550, "Denied by delscript.");
    else
        reply_final(550, "Delscript could not be executed!.");
    return 1;
}

} // namespace

int pre_dir_check(const std::string &path) { return run_check(true, path); }
int pre_del_check(const std::string &path) { return run_check(false, path); }

int makedir(const char *) { return reply_unimplemented("MKD"); }
int delete_file(const char *) { return reply_unimplemented("DELE"); }
int removedir(const char *) { return reply_unimplemented("RMD"); }
int rename_from(const char *) { return reply_unimplemented("RNFR"); }
int renamecmd(const char *, const char *) { return reply_unimplemented("RNTO"); }
void apply_name_rule(const char *, std::string &) {}
