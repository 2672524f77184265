// Scripts the command reader runs: pre- and post-command scripts and the
// custom SITE commands of the site_cmd lines.
#include "command/script_commands.h"
#include "scripts/scripts.h"
#include "accounts/accounts.h"
#include "accounts/permission.h"
#include "text/templates.h"
#include "transfer/site_text.h"
#include "core/reply.h"
#include "core/session.h"
#include "text/strings.h"
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

int line_code(const std::string &line) { return std::atoi(line.substr(0, 3).c_str()); }
std::string line_text(const std::string &line) { return line.size() > 3 ? line.substr(3) : std::string(); }

// Leading and trailing white space removed, inner runs made one blank.
std::string squeeze_blanks(const char *text)
{
    std::string out;
    bool gap = false;
    for (const char *p = text ? text : ""; *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += *p;
    }
    return out;
}

int run_exec_command(int code, const char *args, const config_entry *entry)
{
    const char *script = entry->arg(2);
    FILE *out = korvud_tokenize_popen(script, 2, entry->arg(3) ? entry->arg(3) : "", squeeze_blanks(args).c_str());
    if (!out) {
        reply_errno(550, script);
        return 1;
    }
    long max_lines = config_int("max_sitecmd_lines", 9999);
    long sent = 0;
    bool truncated = false;
    std::string line;
    while (script_read_line(out, line)) {
        reply_part(code, "%s", line.c_str());
        if (++sent >= max_lines) {
            reply_part(code, "*** Truncated ***");
            truncated = true;
            break;
        }
    }
    int status = script_close(out);
    // cut off by the closed pipe after truncation: its output was shown
    if (truncated && status == 128 + SIGPIPE) status = 0;
    if (status == 0) {
        string_reply(code, 7, 0);
        return 0;
    }
    string_reply(sent > 0 ? code : 530, 467, 0);
    return 1;
}

} // namespace

int run_cscript(int kind, const char *script, const char *line)
{
    if (!g_core.logged_in || !script || !*script) return -1;
    const kv_user &u = g_accounts.session_user;
    FILE *out = korvud_popen(script, 3, line ? line : "", g_accounts.session_name.c_str(), u.groups[0].c_str());
    if (!out) return -1;
    if (kind != 1) {
        script_drain(out);
        return script_close(out);
    }

    // Each line goes out once the next one shows that it is not the last;
    // the last decides with the exit status.
    std::string pending, line_read;
    bool have = false;
    int lines = 0;
    while (script_read_line(out, line_read)) {
        if (have) reply_part(line_code(pending), "%s", line_text(pending).c_str());
        pending = line_read;
        have = true;
        if (++lines >= KV_SCRIPT_PRE_LINES) break; // a runaway script: closing the pipe stops it
    }
    int status = script_close(out);
    if (status < 0) status = 1;
    if (status == 0) {
        if (have) reply_part(line_code(pending), "%s", line_text(pending).c_str());
        reply_flush();
        return 0;
    }
    if (have && line_code(pending) != 0)
        reply_final(line_code(pending), "%s", line_text(pending).c_str());
    else
        string_reply(500, 227, 0);
    return status;
}

int run_custom_site(int code, const char *args, const config_entry *entry)
{
    if (!entry || !entry->arg(0)) return 1;
    std::string name = entry->arg(0);
    for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!check_permission("custom-" + name, false, 0)) return 1;
    const char *kind = entry->arg(1);
    if (!kind || !entry->arg(2)) return 1;
    if (strcasecmp(kind, "TEXT") == 0) {
        show_site_text(code, entry->arg(2));
        string_reply(code, 7, 0);
        return 0;
    }
    if (strcasecmp(kind, "EXEC") == 0) return run_exec_command(code, args, entry);
    return 1;
}
