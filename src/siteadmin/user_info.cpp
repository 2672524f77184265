// Pages about accounts and groups: SITE SEEN, USER, USERS, FLAGS and GRP,
// and the list of deleted accounts. Another account is always read into a
// record of its own and handed to the text cookies from there; the
// session's own record is never replaced, so a time-out or a lost
// connection while a page is sent writes back only the session's account.
#include "siteadmin/usercmds.h"
#include "siteadmin/useradmin.h"
#include <cstdio>
#include <strings.h>
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/groupfile.h"
#include "accounts/names.h"
#include "accounts/permission.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "config/glob_match.h"
#include "core/log.h"
#include "core/reply.h"
#include "online/who.h"
#include "text/strings.h"
#include "text/templates.h"
#include "transfer/cwd.h"
#include "transfer/text_values.h"

namespace {

// Builds the replies that show accounts and groups to a client. The single-account commands take a
// name from the argument, load that account into a local kv_user, point the text cookies at it,
// send the page files and then restore the cookies with text_session_values. The listings go
// through account_names and use each record straight from g_accounts.work, which the next load
// overwrites. Refusals come from load_account as record numbers that the command sends itself.
std::string first_word(const char *args)
{
    std::string_view a = args ? args : "";
    while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.remove_prefix(1);
    return std::string(a.substr(0, a.find_first_of(" \t")));
}

// Runs before the name is used to look for a userfile, so an empty, overlong or malformed name is
// refused first.
bool plausible_name(const std::string &name) { return !name.empty() && name.size() <= 23 && name_rule_ok(name); }

// Loads an account into out; the refusal record (311 no such account, 370
// not loadable), or 0.
int load_account(const std::string &name, kv_user &out)
{
    if (!plausible_name(name) || !userfile_exists(name)) return 311;
    if (load_userfile(name) != 0) return 370;
    // g_accounts.work is overwritten by the next load, so the caller gets a copy that stays valid
    // while its page is built.
    out = g_accounts.work;
    return 0;
}

const kv_user &viewer() { return g_accounts.session_user; }

// A siteop who also has the gadmin flag is not held to the limits of a group admin.
bool acts_as_gadmin(const kv_user &u) { return has_flag(u.flags, FLAG_GADMIN) && !has_flag(u.flags, FLAG_SITEOP); }

std::string admin_groups(const kv_user &u)
{
    std::string out;
    // The group slots are read up to the first empty one; gadmin[i] belongs to groups[i].
    for (int i = 0; i < KV_GROUPS && !u.groups[i].empty(); ++i)
        if (u.gadmin[i] == 1) out += (out.empty() ? "" : " ") + u.groups[i];
    return out;
}

// Whether the hideuser list matches the account. The list is tested
// against the session record only, so the account stands in for it for the
// one test (nothing else runs meanwhile).
bool hidden_account(const std::string &name)
{
    const config_entry *cur = nullptr;
    // Without any hideuser line nothing can match, which saves loading a userfile for each name in
    // the list.
    if (!config_next("hideuser", cur)) return false;
    kv_user account;
    if (load_account(name, account) != 0) return false;
    // Until the record is moved back, viewer() returns the other account. No return may be added
    // between the two moves, or the session would go on as that account.
    kv_user saved = std::move(g_accounts.session_user);
    g_accounts.session_user = std::move(account);
    bool hit = check_permission("hideuser", true, 0);
    g_accounts.session_user = std::move(saved);
    return hit;
}

std::string name_cell(const std::string &name)
{
    // Cut or padded to 11 characters plus a blank, so a cell is 12 wide and a row of six is 72.
    // Longer names are shortened.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%-11.11s ", name.c_str());
    return buf;
}

int user_list(int code)
{
    const bool sees_hidden = viewer_sees_hidden();
    string_reply(code, 436, 1, config_string("sitename_short", "SITE").value_or("SITE"));
    string_reply(code, 437, 1);
    std::string line;
    int on_line = 0;
    for (const std::string &name : account_names()) {
        // The cheap tests come first, as hidden_account loads a userfile. Viewers always see their
        // own name, even when the hideuser list matches it.
        if (!sees_hidden && name != viewer().name && hidden_account(name)) continue;
        line += name_cell(name);
        if (++on_line == 6) {
            string_reply(code, 438, 1, line);
            line.clear();
            on_line = 0;
        }
    }
    if (on_line) string_reply(code, 438, 1, line);
    string_reply(code, 437, 1);
    string_reply(code, 439, 1);
    string_reply(code, 203, 0);
    return 0;
}

// The stat sections in use: (number, page name).
std::vector<std::pair<int, std::string>> section_pages()
{
    std::vector<std::pair<int, std::string>> out;
    int i = 0;
    for (const config_entry *e : config_lines("stat_section")) {
        // The first line without a second argument ends the list, and the count stays within
        // KV_SECTIONS because the number is used as a section index.
        if (!e->arg(1) || i >= KV_SECTIONS) break;
        std::string name = e->arg(0);
        // The number is the position of the line. "DEFAULT" first and "GAMES" second give (0,
        // "user.stats") and (1, "GAMESuser.stats").
        out.emplace_back(i++, strcasecmp(name.c_str(), "DEFAULT") == 0 ? std::string("user.stats") : name + "user.stats");
    }
    if (out.empty()) out.emplace_back(0, "user.stats");
    return out;
}

uint64_t all_time_mib(const kv_user &u, int kind)
{
    int sections = stat_section_count();
    if (sections < 1) sections = 1;
    uint64_t kib = 0;
    for (int s = 0; s < sections; ++s) kib += u.sections[s].stats[kind].kib;
    // Sums in KiB and divides once. Two sections with 600 KiB each give 1 MiB, where dividing each
    // one first would give 0.
    return kib / 1024;
}

std::string mb_text(uint64_t mb)
{
    char buf[32];
    if (mb == 0) return "0MB";
    // Five digits and "MB" fill the seven columns site_users prints. Zero is returned unpadded and
    // gets its blanks there.
    std::snprintf(buf, sizeof buf, "%5luMB", static_cast<unsigned long>(mb));
    return buf;
}

} // namespace

int site_seen(int code, const char *args)
{
    const std::string name = first_word(args);
    kv_user t;
    if (int r = load_account(name, t)) {
        // Record 370 takes the name as an argument while 311 takes none, hence the two calls.
        if (r == 370) string_reply(code, 370, 0, name);
        else string_reply(code, r, 0);
        return 1;
    }
    string_reply(code, 466, 0, t.name, ctime_text(static_cast<time_t>(t.last_login)));
    return 0;
}

int site_user(int code, const char *args)
{
    // Only a missing argument gives the list. A blank one yields an empty name, which load_account
    // refuses with 311.
    if (!args) return user_list(code);
    const std::string name = first_word(args);
    kv_user t;
    if (int r = load_account(name, t)) {
        if (r == 370) string_reply(code, 370, 0, name);
        else string_reply(code, r, 0);
        return 1;
    }
    const bool own = t.name == viewer().name;
    text_account_values(t, g_cwd.stat_section, g_cwd.credit_section);
    if (check_permission("-usercomment", true, 0)) show_text_file(code, "user.comment");
    if (show_text_file(code, "user.txt") == 0) string_reply(code, 440, 1);
    if (own || check_permission("-userothers", true, 0)) {
        for (const auto &[section, page] : section_pages()) {
            // Each section's page needs the cookies set for that section. After the loop they are
            // set back to the current directory's sections, because user.extra is still to come.
            text_account_values(t, section, section);
            show_text_file(code, page);
        }
        text_account_values(t, g_cwd.stat_section, g_cwd.credit_section);
    }
    if (check_permission("-userextra", true, 0)) show_text_file(code, "user.extra");
    // The cookies still describe the other account here; without this call, later texts of the
    // session would show its values.
    text_session_values();
    string_reply(code, 7, 0);
    return 0;
}

int site_stats(int code, const char *args)
{
    // Without an argument the viewer's own account is shown, read afresh from its userfile.
    const std::string name = args ? first_word(args) : viewer().name;
    kv_user t;
    if (int r = load_account(name, t)) {
        if (r == 370) string_reply(code, 370, 0, name);
        else string_reply(code, r, 0);
        return 1;
    }
    for (const auto &[section, page] : section_pages()) {
        text_account_values(t, section, section);
        show_text_file(code, page);
    }
    text_session_values();
    string_reply(code, 7, 0);
    return 0;
}

// The argument picks the filter: nothing, "all" or "*" for everyone, "leech", "=GROUP", a flag's
// name or character, and otherwise a name pattern. A word that matches a flag is therefore never
// used as a pattern.
int site_users(int code, const char *args)
{
    std::string opt = first_word(args);
    if (opt == "help") {
        show_help_file(code, "site.users");
        string_reply(code, 7, 0);
        return 0;
    }
    enum { ALL, FLAG, LEECH, GROUP, PATTERN } kind = ALL;
    int flag = -1;
    if (opt.empty() || opt == "all" || opt == "*") {
        kind = ALL;
    } else if (opt == "leech") {
        kind = LEECH;
    } else if (opt[0] == '=') {
        kind = GROUP;
        opt.erase(0, 1);
        if (opt.empty() || group_lookup(opt, true, false, true) == 0) {
            string_reply(code, 323, 0, opt);
            return 1;
        }
    } else {
        for (const kv_flag_info &f : kv_flag_table)
            if ((f.name && opt == f.name) || (opt.size() == 1 && opt[0] == f.ch)) flag = f.number;
        kind = flag >= 0 ? FLAG : PATTERN;
    }
    string_reply(code, 578, 1);
    uint64_t up_total = 0, down_total = 0;
    double credit_total = 0;
    int listed = 0;
    for (const std::string &name : account_names()) {
        // The pattern needs only the name, so it is tested before the userfile is loaded; the
        // other filters need the record.
        if (kind == PATTERN && !glob_match(name.c_str(), opt.c_str())) continue;
        if (load_userfile(name) != 0) continue;
        const kv_user &u = g_accounts.work;
        if (kind == FLAG && !has_flag(u.flags, flag)) continue;
        if (kind == LEECH && u.sections[0].ratio != 0) continue;
        if (kind == GROUP && !is_member(opt)) continue;
        // The first match wins, so a deleted siteop still gets the siteop colour.
        const char *colour = has_flag(u.flags, FLAG_SITEOP) ? "!H" : has_flag(u.flags, FLAG_GADMIN) ? "!h"
                             : has_flag(u.flags, FLAG_DELETED)                              ? "!A"
                                                                                            : "!E";
        const uint64_t up = all_time_mib(u, STAT_ALLUP), down = all_time_mib(u, STAT_ALLDN);
        // Credits come from section 0 alone, while the traffic figures beside them are summed over
        // the stat sections.
        const double credits = static_cast<double>(u.sections[0].credits) / 1024.0;
        char line[256];
        std::snprintf(line, sizeof line,
                      "%s%-15s !e%-9.9s  !gUL!G:!g%7.7s      !gDL!G:!g%7.7s      !gCredit!G:!g %5.0fMB", colour,
                      u.name.c_str(), u.groups[0].c_str(), mb_text(up).c_str(), mb_text(down).c_str(), credits);
        reply_part_buffered(code, "%s", line);
        up_total += up;
        down_total += down;
        credit_total += credits;
        ++listed;
    }
    string_reply(code, 579, 1);
    string_reply(code, 580, 1, static_cast<long long>(up_total), static_cast<long long>(down_total), credit_total);
    // The idler flag has its own closing record for an empty result; other listings end with the
    // count, even when it is 0.
    if (kind == FLAG && flag == FLAG_IDLER && listed == 0) string_reply(code, 582, 0);
    else string_reply(code, 581, 0, listed);
    return 0;
}

int site_flags(int code, const char *args)
{
    kv_user t;
    if (!args) {
        t = viewer();
    } else {
        const std::string name = first_word(args);
        if (!plausible_name(name)) {
            string_reply(code, 251, 0);
            return 1;
        }
        // Both load_account refusals are answered with 370 here, unlike in the other commands.
        if (load_account(name, t) != 0) {
            string_reply(code, 370, 0, name);
            return 1;
        }
        // Only a group admin looking at someone else needs authority over the account; the refusal
        // lists the groups the viewer does administer.
        if (t.name != viewer().name && acts_as_gadmin(viewer()) && gadmin_authority(&viewer(), &t, 0) == 0) {
            string_reply(code, 252, 0, admin_groups(viewer()));
            return 1;
        }
    }
    text_account_values(t, g_cwd.stat_section, g_cwd.credit_section);
    show_text_file(code, "flags.txt");
    text_session_values();
    string_reply(code, 7, 0);
    return 0;
}

void show_group_page(int code, const std::string &name)
{
    kv_group_record g;
    if (load_groupfile(name) == 0) g = g_accounts.group;
    else g.name = name;
    text_group_values(g);
    if (g_siteadmin.shell_operator || check_permission("-groupcomment", true, 0)) show_text_file(code, "group.comment");
    if (show_text_file(code, "group.txt") == 0) reply_part_buffered(code, "%s", "Couldn't find group.txt!");
    text_session_values();
    string_reply(code, 7, 0);
}

int site_grp(int code, const char *args)
{
    std::string name = first_word(args);
    if (name.empty() || group_lookup(name, false, false, false) == 0) {
        string_reply(code, 323, 0, name);
        return 1;
    }
    show_group_page(code, name);
    return 0;
}

// Returns how many names were listed. An unreadable account list gives 0 and sends nothing,
// whereas a readable one without matches still sends the closing line.
int list_deleted_users(int code)
{
    const kv_user &admin = viewer();
    const bool gadmin = acts_as_gadmin(admin);
    const std::string prefix = "!B!5 ";
    std::string line = prefix;
    int listed = 0, on_line = 0;
    bool readable = false;
    const std::vector<std::string> names = account_names(&readable);
    if (!readable) return 0;
    for (const std::string &name : names) {
        if (load_userfile(name) != 0) continue;
        const kv_user &u = g_accounts.work;
        if (!has_flag(u.flags, FLAG_DELETED)) continue;
        // A group admin sees only deleted accounts whose first group is one of theirs, so an
        // account without groups is left out.
        if (gadmin && (u.groups[0].empty() || !isgadmin(&admin, u.groups[0]))) continue;
        line += name_cell(name);
        ++listed;
        if (++on_line == 6) {
            reply_part_buffered(code, "%s", line.c_str());
            line = prefix;
            on_line = 0;
        }
    }
    reply_part_buffered(code, "%s", line.c_str());
    return listed;
}
