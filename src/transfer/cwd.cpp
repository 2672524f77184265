// CWD, CDUP and PWD. Whatever way a directory is reached (the path itself,
// an alias, a search directory, the dirlog, a loose spelling), the directory
// entered must lie inside the home and be open to the user, or the session
// goes back to where it was.
#include "transfer/cwd.h"
#include "transfer/site_text.h"
#include "transfer/text_values.h"
#include "accounts/accounts.h"
#include "accounts/messages.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "accounts/permission.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "fsview/list.h"
#include "fsview/path.h"
#include "online/online.h"
#include "sitedb/dirlog.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "text/templates.h"
#include "transfer/fileops.h"
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// A directory change is tried through a series of lookups, stopping at the first that leads to a
// usable directory: the resolved path, alias lines, cdpath lines, a one- or two-digit dirlog
// number, and last a loose name match. The process moves with chdir first and is judged
// afterwards, so check_entered tests the real working directory and moves back on refusal. Once
// accepted, dir_changed stores the sections, slot and environment for the new place, sends the
// entry texts and closes with the 250 reply. match_marker in g_cwd has to be set before that call,
// because it selects an extra message there.
kv_cwd_state g_cwd;

namespace {

// The kernel is asked, so the result is the physical path with symbolic links resolved. On
// failure, for example a removed directory or a path longer than the buffer, errno is still
// getcwd's for the caller to report.
std::string working_dir(bool &ok)
{
    char buf[KV_PATH_MAX + 1];
    ok = getcwd(buf, sizeof buf) != nullptr;
    return ok ? std::string(buf) : std::string();
}

// This chdir can overwrite errno, so callers that still have an error to report save it before the
// call and restore it afterwards.
void go_back(const std::string &back)
{
    if (chdir(back.c_str()) != 0) { /* the next command resolves from the recorded directory */ }
}

enum entry_result { ENTERED, REFUSED, FAILED };

// After a successful chdir: the directory must be inside the home and open
// to the user. ENTERED ran the entry actions; REFUSED went back without a
// reply (the caller decides); FAILED went back and replied.
entry_result check_entered(const char *arg, const std::string &back, bool reply_refusal)
{
    bool ok;
    std::string now = working_dir(ok);
    if (!ok) {
        int e = errno;
        go_back(back);
        errno = e;
        reply_errno(550, arg);
        return FAILED;
    }
    // The test uses the path getcwd reported and not the argument, so an alias, a ".." or a
    // symbolic link that ends outside the home is refused by where it really leads.
    if (!private_path_allowed(now) || !inside_home(now)) {
        go_back(back);
        // The quiet refusal serves the alias and cdpath lookups, which go on to the next kind of
        // lookup. The process is already back in its old directory by then, which a relative
        // search needs.
        if (!reply_refusal) return REFUSED;
        string_reply(550, 556, 0, arg);
        return FAILED;
    }
    // This sends the closing reply, so a caller that gets ENTERED must not reply again.
    dir_changed("CWD");
    return ENTERED;
}

// Takes one or two digits with a value from 1 to 99: "7" and "07" give 7, "0" fails the range test
// and "100" fails the length test, so longer numbers remain ordinary names.
bool dirlog_number(const char *s, int &n)
{
    size_t len = std::strlen(s);
    if (len < 1 || len > 2 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
        (len == 2 && !std::isdigit(static_cast<unsigned char>(s[1]))))
        return false;
    n = std::atoi(s);
    return n >= 1 && n <= 99;
}

// The directory as the client names it: home removed, "/" when empty.
std::string client_form(const std::string &dir) { return client_path(dir); }

// A line without a file name ends the list. A line whose permission list does not admit the user,
// or whose file is not in this directory, is passed over.
void show_diz(const std::string &dir)
{
    for (const config_entry *e : config_lines("show_diz")) {
        if (!e->arg(0)) break;
        if (e->argc() > 1 && !check_permission("show_diz", true, 1, e)) continue;
        kv::unique_file f(std::fopen(join_path(dir, e->args[0]).c_str(), "re"));
        if (!f) continue;
        char line[1024];
        while (std::fgets(line, sizeof line, f.get())) {
            // A blank line ending in CR LF would be cut to nothing below; turning the CR into a
            // space sends it as a line holding one space.
            if (line[0] == '\r') line[0] = ' ';
            line[std::strcspn(line, "\n")] = '\0';
            line[std::strcspn(line, "\r")] = '\0';
            reply_part(250, "%s", line);
        }
    }
}

struct dirlog_walk {
    int wanted = 0, count = 0;
    std::string found;
};

// Returning false moves on to the next entry. Entries with status 1 or 3, and those the user may
// not enter, are passed over before counting, so numbers refer to reachable directories: with
// wanted 2 and the entries private, A, B, the walk stops at B.
bool dirlog_visit(const char *path, int status, void *ctx)
{
    auto *w = static_cast<dirlog_walk *>(ctx);
    if (status == 1 || status == 3) return false;
    std::string p = path ? path : "";
    if (!private_path_allowed(p) || !inside_home(p)) return false;
    if (++w->count < w->wanted) return false;
    w->found = p;
    return true;
}

} // namespace

// With home "/site/" and current "/site/pub" the result is "pub", and in the home itself it is
// empty. A directory outside the home keeps its full path apart from the first slash.
std::string pwd_text(const std::string &current, const std::string &home)
{
    std::string_view h = strip_trailing_slashes(home);
    std::string rest;
    if (path_within(current, h)) rest = current.substr(h.size());
    else rest = current;
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    return rest;
}

int pwd_command()
{
    bool raw = g_reply.raw_output;
    g_reply.raw_output = true; // a "!" in a directory name is no colour code
    string_reply(257, 14, 0, pwd_text(current_directory(), home_directory()));
    g_reply.raw_output = raw;
    return 0;
}

int change_dir(const char *path)
{
    const char *arg = path ? path : ".";
    std::string back = current_directory();
    std::string target;
    if (resolve_path(arg, target, true) != 0) {
        reply_errno(550, arg);
        return 1;
    }
    if (chdir(target.c_str()) == 0) return check_entered(arg, back, true) == ENTERED ? 0 : 1;
    // Only a missing name goes on to the fallbacks. With another error, such as EACCES, the client
    // is told that error and not taken to some other directory.
    if (errno != ENOENT) {
        int e = errno;
        go_back(back);
        errno = e;
        reply_errno(550, arg);
        return 1;
    }

    std::string home(strip_trailing_slashes(home_directory()));
    // configured aliases: the whole argument, any case
    {
        const config_entry *cur = nullptr;
        while (const config_entry *e = config_next("alias", cur)) {
            if (!e->arg(0) || !e->arg(1)) break;
            if (strcasecmp(arg, e->arg(0)) != 0) continue;
            std::string dir = home + "/" + e->args[1];
            // An alias whose directory cannot be entered does not end the search: a later line
            // with the same name may still work.
            if (chdir(dir.c_str()) != 0) continue;
            entry_result r = check_entered(arg, back, false);
            if (r == ENTERED) return 0;
            if (r == FAILED) return 1;
            // A refused alias stops the alias search without a reply, and the cdpath lines are
            // tried next.
            break;
        }
    }
    // search directories
    {
        for (const config_entry *e : config_lines("cdpath")) {
            if (!e->arg(0)) break;
            std::string dir = home + "/" + e->args[0] + "/" + arg;
            if (dir.size() > KV_PATH_MAX || chdir(dir.c_str()) != 0) continue;
            entry_result r = check_entered(arg, back, false);
            if (r == ENTERED) return 0;
            if (r == FAILED) return 1;
            break;
        }
    }
    int n;
    if (dirlog_number(arg, n)) {
        // The nested change_dir reaches dir_changed, which reads this marker for its message. It
        // is cleared afterwards as well, because a failed entry never gets that far.
        g_cwd.match_marker = n;
        int r = cwd_dirlog_entry(arg);
        g_cwd.match_marker = 0;
        return r;
    }
    // match_dir_name may already have moved the process into the parent it searched, so even a
    // plain "not found" has to go back.
    if (!match_dir_name(arg)) {
        go_back(back);
        string_reply(550, 556, 0, arg);
        return 1;
    }
    if (chdir(g_cwd.match_buf.c_str()) != 0) {
        int e = errno;
        go_back(back);
        errno = e;
        reply_errno(550, arg);
        return 1;
    }
    g_cwd.match_marker = -1;
    entry_result r = check_entered(arg, back, true);
    g_cwd.match_marker = 0;
    return r == ENTERED ? 0 : 1;
}

// Searches the parent of the given path for a directory of similar name. The process is left in
// that parent whatever the result, so the caller must enter match_buf or go back.
int match_dir_name(const char *path)
{
    std::string p = path ? path : "";
    if (p.size() > KV_PATH_MAX) return 0;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string dir, name;
    bool from_client = false;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = p;
    } else if (slash == 0) {
        if (resolve_path("/", dir, true) != 0) return 0;
        name = p.substr(1);
    } else {
        if (resolve_path(p.substr(0, slash).c_str(), dir, true) != 0) return 0;
        name = p.substr(slash + 1);
        from_client = true;
    }
    if (dir != ".") {
        if (chdir(dir.c_str()) != 0) {
            if (!from_client) return 0;
            // The parent may exist under the spelling the dir_names rule gives, so one retry is
            // made. Just its last component is respelt; those before it stay as resolved.
            size_t s = dir.rfind('/');
            std::string last = dir.substr(s + 1);
            apply_name_rule("dir_names", last);
            dir = dir.substr(0, s + 1) + last;
            if (chdir(dir.c_str()) != 0) return 0;
        }
    }
    // The visibility test below needs the real directory, not ".".
    std::string searched = dir == "." ? current_directory() : dir;
    kv::unique_dir d(opendir("."));
    if (!d) return 0;
    size_t star = name.find('*');
    // The name is cut at its first star, so "ab*cd" searches for "ab".
    if (star != std::string::npos) name.erase(star);
    apply_name_rule("dir_names", name);

    auto is_dir = [](const char *n) {
        struct stat st {};
        return ::stat(n, &st) == 0 && S_ISDIR(st.st_mode);
    };
    std::string found;
    // The first pass wants the whole name in any case, the second accepts it as a prefix. So "foo"
    // finds "Foo" even when "foobar" is read earlier; within a pass the first fitting entry in
    // directory order wins.
    for (int pass = 0; pass < 2 && found.empty(); ++pass) {
        rewinddir(d.get());
        while (dirent *e = readdir(d.get())) {
            const char *n = e->d_name;
            if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
            bool fits = pass == 0 ? strcasecmp(n, name.c_str()) == 0
                                  : std::strlen(n) >= name.size() && strncasecmp(n, name.c_str(), name.size()) == 0;
            if (!fits || !is_dir(n)) continue;
            // a loose spelling never turns up what a listing would not show
            if (!list_entry_visible(searched, n)) continue;
            found = n;
            break;
        }
    }
    if (found.empty()) return 0;
    // The name found goes back through resolve_path in the client's form, so match_buf is resolved
    // like a path the client had typed.
    std::string client = dir == "." ? "./" + found : join_path(client_form(dir), found);
    return resolve_path(client.c_str(), g_cwd.match_buf, true) == 0 ? 1 : 0;
}

int cwd_dirlog_entry(const char *number)
{
    dirlog_walk w;
    w.wanted = std::atoi(number ? number : "0");
    int r = dirlog_backwards(dirlog_visit, &w);
    if (r < 0) {
        string_reply(550, 257, 0);
        log_error("Error opening dirlog database for user %s.", g_accounts.session_name.c_str());
        return 1;
    }
    if (r != 0 || w.found.empty()) {
        string_reply(550, 258, 0);
        return 1;
    }
    // The logged path is handed to change_dir like a typed one, so it passes the same home and
    // privacy checks again at entry.
    return change_dir(client_form(w.found).c_str());
}

void dir_changed(const char *command)
{
    bool cwd = std::strcmp(command, "CWD") == 0;
    if (cwd) {
        bool ok;
        std::string dir = working_dir(ok);
        if (ok) {
            std::string section = "DEFAULT";
            g_cwd.stat_section = stat_section_of(dir, &section);
            g_cwd.credit_section = credit_section_of(dir);
            online_set_directory(dir.c_str());
            g_fsview.current_dir = dir;
            g_accounts.section_name = section;
            export_user_env(false);
            text_session_values(); // the texts below show the new directory's values

            // The flag is set once a file has really been shown; until then a later CWD tries the
            // news again.
            if (!g_cwd.news_shown) {
                bool shown = false;
                const config_entry *cur = nullptr;
                while (const config_entry *e = config_next("newsfile", cur)) {
                    if (!e->arg(1)) break;
                    if (!check_permission("newsfile", true, 1, e)) continue;
                    if (show_site_text(250, e->arg(0)) > 0) shown = true;
                }
                if (shown) g_cwd.news_shown = true;
            }
            // The added slash lets a pattern written for what lies below "pub/" match the
            // directory pub itself.
            std::string slashed = dir.back() == '/' ? dir : dir + "/";
            {
                const config_entry *cur = nullptr;
                while (const config_entry *e = config_next("msgpath", cur)) {
                    if (!e->arg(2)) break;
                    if (!wildcard_match(e->arg(0), slashed.c_str(), true)) continue;
                    if (!check_permission("msgpath", true, 2, e)) continue;
                    show_site_text(250, e->arg(1));
                }
            }
            show_diz(dir);
            {
                for (const config_entry *e : config_lines("show_totals")) {
                    if (!e->arg(0)) break;
                    // One matching pattern is enough: the totals are shown once per line however
                    // many of its patterns fit.
                    for (size_t i = 1; i < e->argc(); ++i)
                        if (wildcard_match(e->arg(i), slashed.c_str(), true)) {
                            show_totals(250, std::atoi(e->arg(0)));
                            break;
                        }
                }
            }
        }
        if (g_cwd.match_marker == -1) {
            size_t s = g_fsview.current_dir.rfind('/');
            string_reply(250, 23, 1, s == std::string::npos ? g_fsview.current_dir : g_fsview.current_dir.substr(s + 1));
        } else if (g_cwd.match_marker != 0) {
            string_reply(250, 24, 1, client_form(g_fsview.current_dir));
        }
        g_cwd.match_marker = 0;
    }
    const kv_user &u = g_accounts.session_user;
    // This runs for RNTO and RMD too, so a session that has run past its permitted hours is logged
    // out at its next such command.
    if (!timeframe_allows(u.timeframe_start, u.timeframe_end)) {
        string_reply(550, 554, 0, static_cast<int>(u.timeframe_start), static_cast<int>(u.timeframe_end));
        dologout(0);
    }
    if (unread_messages()) string_reply(250, 17, 1);
    string_reply(250, 9, 0, command);
}
