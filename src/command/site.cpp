// The SITE dispatch: one table row per sub-command with its permission
// lists, what it does without an argument (a help file, a usage record, or
// the action itself) and the action that does the work.
#include "command/site.h"
#include "online/online.h"
#include "online/who.h"
#include "siteadmin/nuke.h"
#include "siteadmin/useradmin.h"
#include "siteadmin/groupadmin.h"
#include "siteadmin/usercmds.h"
#include "sitedb/stats.h"
#include "sitedb/requests.h"
#include "sitedb/oneliners.h"
#include "sitedb/laston.h"
#include "accounts/messages.h"
#include <cstdio>
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/membership.h"
#include "accounts/permission.h"
#include "command/lexer.h"
#include "command/site_basic.h"
#include "sitedb/dirlog.h"
#include "sitedb/dupe.h"
#include "sitedb/nukelog.h"
#include "text/strings.h"
#include "text/templates.h"
#include "text/view_log.h"
#include "transfer/cwd.h"

namespace {

// Reply code site_command hands to every action and uses itself for help files and usage records.
// It is only the default: an action may answer with another code, as site_idle does with 501 for a
// bad number.
constexpr int SITE_CODE = 200;

// Each action gets the table entry, the reply code, the argument (nullptr
// when none) and the number the grammar read (-1 when none), and returns the
// command's result: 0 success, 1 failed.
using site_run = int (*)(const kv_cmd_entry *e, int code, const char *args, long long number);


// Who listings, kick and kill.
int act_who(const kv_cmd_entry *, int code, const char *args, long long) { return site_who(code, args); }
int act_swho(const kv_cmd_entry *, int code, const char *args, long long) { return site_swho(code, args); }
int act_kick(const kv_cmd_entry *, int code, const char *args, long long) { return site_kick(code, args); }
int act_kill(const kv_cmd_entry *, int code, const char *args, long long) { return site_kill(code, args); }

// Group memberships.
int act_chgrp(const kv_cmd_entry *, int code, const char *args, long long) { return chgrp(code, args); }
int act_chgadmin(const kv_cmd_entry *, int code, const char *args, long long) { return chgadmin(code, args); }
// The argument is dropped, so any text typed after the sub-command is ignored; act_traffic,
// act_time, act_vers and act_welcome do the same.
int act_groups(const kv_cmd_entry *, int code, const char *, long long) { return group_listing(code); }
int act_ginfo(const kv_cmd_entry *, int code, const char *args, long long)
{
    // Passes the section currently held in g_cwd, as act_top does, so the section is read when the
    // command runs and is not part of the argument.
    return ginfo(code, args, g_cwd.stat_section);
}
int act_group(const kv_cmd_entry *, int code, const char *args, long long)
{
    // The old gid has to be saved before setgroup runs, because that call may change
    // g_accounts.session_gid in place and nothing else here remembers the earlier value.
    const unsigned before = g_accounts.session_gid;
    int r = setgroup(code, args);
    // Carries a changed gid over to the online record, which would otherwise keep the old one. The
    // test looks at the gid and not at r, so the record follows the session even if setgroup
    // changed the gid and then returned non-zero.
    if (g_accounts.session_gid != before) online_set_gid(static_cast<int32_t>(g_accounts.session_gid));
    return r;
}

// Account administration.
int act_adduser(const kv_cmd_entry *, int code, const char *args, long long) { return site_adduser(code, args); }
int act_gadduser(const kv_cmd_entry *, int code, const char *args, long long) { return site_gadduser(code, args); }
int act_deluser(const kv_cmd_entry *, int code, const char *args, long long) { return site_deluser(code, args); }
int act_readd(const kv_cmd_entry *, int code, const char *args, long long) { return site_readd(code, args); }
int act_renuser(const kv_cmd_entry *, int code, const char *args, long long) { return site_renuser(code, args); }
int act_purge(const kv_cmd_entry *, int code, const char *args, long long) { return site_purge(code, args); }
int act_addip(const kv_cmd_entry *, int code, const char *args, long long) { return site_addip(code, args); }
int act_delip(const kv_cmd_entry *, int code, const char *args, long long) { return site_delip(code, args); }
int act_change(const kv_cmd_entry *, int code, const char *args, long long) { return site_change(code, args); }
int act_show(const kv_cmd_entry *, int code, const char *args, long long) { return site_show(code, args); }

// Nukes and their listings.
int act_nuke(const kv_cmd_entry *, int code, const char *args, long long) { return site_nuke(code, args); }
int act_unnuke(const kv_cmd_entry *, int code, const char *args, long long) { return site_unnuke(code, args); }
// NUKES and UNNUKES share site_nukes; the last argument is false for the nukes and true for the
// un-nukes.
int act_nukes(const kv_cmd_entry *, int code, const char *args, long long) { return site_nukes(code, args, false); }
int act_unnukes(const kv_cmd_entry *, int code, const char *args, long long) { return site_nukes(code, args, true); }

// Group administration.
int act_grpadd(const kv_cmd_entry *, int code, const char *args, long long) { return groupadd(code, args); }
int act_grpdel(const kv_cmd_entry *, int code, const char *args, long long) { return groupdel(code, args); }
int act_grpren(const kv_cmd_entry *, int code, const char *args, long long) { return group_rename(code, args); }
int act_grpnfo(const kv_cmd_entry *, int code, const char *args, long long) { return groupdesc(code, args); }
int act_grpchange(const kv_cmd_entry *, int code, const char *args, long long) { return site_grpchange(code, args); }

// Messages, credits, wipe and the account and group pages.
int act_msg(const kv_cmd_entry *, int code, const char *args, long long) { return site_msg(code, args); }
int act_give(const kv_cmd_entry *, int code, const char *args, long long) { return site_give(code, args); }
int act_take(const kv_cmd_entry *, int code, const char *args, long long) { return site_take(code, args); }
int act_wipe(const kv_cmd_entry *, int code, const char *args, long long) { return site_wipe(code, args); }
int act_seen(const kv_cmd_entry *, int code, const char *args, long long) { return site_seen(code, args); }
int act_user(const kv_cmd_entry *, int code, const char *args, long long) { return site_user(code, args); }
int act_users(const kv_cmd_entry *, int code, const char *args, long long) { return site_users(code, args); }
int act_flags(const kv_cmd_entry *, int code, const char *args, long long) { return site_flags(code, args); }
int act_grp(const kv_cmd_entry *, int code, const char *args, long long) { return site_grp(code, args); }
int act_stats(const kv_cmd_entry *, int code, const char *args, long long) { return site_stats(code, args); }

// Requests, one-liners, last-online list and statistics reports.
int act_request(const kv_cmd_entry *, int code, const char *args, long long)
{
    // Adding and listing are one sub-command. The table tests -requestadd when there is an
    // argument and -request when there is none, so by this point the right that fits the chosen
    // branch has been granted.
    return args ? site_request(code, args) : site_request_list(code);
}
int act_reqfilled(const kv_cmd_entry *, int code, const char *args, long long)
{
    kv_filled_request filled;
    // On failure filled must not be used, so this returns before any message is built; only a
    // request that was marked as filled leads to mail.
    if (site_reqfilled(code, args, &filled) != 0) return 1;
    const std::string &to = filled.requester, &me = g_accounts.session_user.name;
    // No message goes out when the request names no requester or when users fill their own
    // request.
    if (!to.empty() && to != me) {
        char line[400];
        // Each text starts with the recipient's name, which send_msg takes as the first word of
        // its argument. Both names are cut to 23 characters, so the line is at most 23 + 28 + 23 +
        // 2 = 76 characters and fits the buffer.
        std::snprintf(line, sizeof line, "%.23s Your request was filled by %.23s: ", to.c_str(), me.c_str());
        // the server's own messages (mode 2): no replies after the final one
        send_msg(code, line, 2);
        // The request text comes from filled and has no fixed length, so it is joined as a string
        // and not printed into the 400-byte buffer.
        send_msg(code, (to.substr(0, 23) + " " + filled.text).c_str(), 2);
        send_msg(code, (to + " Please download it asap.").c_str(), 2);
    }
    // The request counts as filled whatever becomes of the messages; their results are not looked
    // at.
    return 0;
}
int act_onel(const kv_cmd_entry *, int code, const char *args, long long)
{
    // Same split as act_request: -oneladd has been tested for adding a line and -onel for listing
    // them.
    return args ? add_oneliner(code, args) : site_onel_list(code);
}
int act_laston(const kv_cmd_entry *, int code, const char *args, long long) { return site_laston(code, args); }
int act_traffic(const kv_cmd_entry *, int code, const char *, long long) { return site_traffic(code); }
int act_top(const kv_cmd_entry *e, int code, const char *args, long long)
{
    // The rows that share this action differ only in their id, which picks the ranking; the
    // argument and the section are passed on unchanged. For example SITE_WKUP becomes TOP_WKUP. A
    // new ranking needs both a table row and a case here.
    switch (e->id) {
    case SITE_ALUP: return site_top(code, TOP_ALUP, args, g_cwd.stat_section);
    case SITE_ALDN: return site_top(code, TOP_ALDN, args, g_cwd.stat_section);
    case SITE_WKUP: return site_top(code, TOP_WKUP, args, g_cwd.stat_section);
    case SITE_WKDN: return site_top(code, TOP_WKDN, args, g_cwd.stat_section);
    case SITE_MONTHUP: return site_top(code, TOP_MONTHUP, args, g_cwd.stat_section);
    case SITE_MONTHDN: return site_top(code, TOP_MONTHDN, args, g_cwd.stat_section);
    case SITE_DAYUP: return site_top(code, TOP_DAYUP, args, g_cwd.stat_section);
    case SITE_DAYDN: return site_top(code, TOP_DAYDN, args, g_cwd.stat_section);
    case SITE_GPAL: return site_top(code, TOP_GPAL, args, g_cwd.stat_section);
    case SITE_GPAD: return site_top(code, TOP_GPAD, args, g_cwd.stat_section);
    case SITE_GPWK: return site_top(code, TOP_GPWK, args, g_cwd.stat_section);
    case SITE_GPWD: return site_top(code, TOP_GPWD, args, g_cwd.stat_section);
    case SITE_GPMONTHUP: return site_top(code, TOP_GPMU, args, g_cwd.stat_section);
    case SITE_GPMONTHDN: return site_top(code, TOP_GPMD, args, g_cwd.stat_section);
    case SITE_NUKETOP: return site_top(code, TOP_NUKETOP, args, g_cwd.stat_section);
    // Reached when a row names act_top but its id has no case above; the user is then told the
    // command is not implemented.
    default: return reply_unimplemented(e->name);
    }
}

int act_help(const kv_cmd_entry *, int code, const char *args, long long) { return site_help(code, args); }
int act_new(const kv_cmd_entry *, int code, const char *args, long long) { return site_new(code, args); }
int act_search(const kv_cmd_entry *, int code, const char *args, long long) { return site_search(code, args); }

int act_dupe(const kv_cmd_entry *, int code, const char *args, long long)
{
    // The search sends its findings first and record 7 then closes the reply, so the order
    // matters. The action reports success whether or not anything was found.
    sitedupe(code, args);
    string_reply(code, 7, 0);
    return 0;
}

int act_fdupe(const kv_cmd_entry *, int code, const char *args, long long)
{
    // Works like act_dupe, with the search of the file database in place of the directory one.
    site_fdupe(code, args);
    string_reply(code, 7, 0);
    return 0;
}

int act_undupe(const kv_cmd_entry *, int code, const char *args, long long)
{
    // No closing record follows here, unlike act_dupe, and the command counts as a success
    // whatever the routine did. act_predupe and act_xdupe follow the same pattern.
    site_undupe(code, args);
    return 0;
}

int act_predupe(const kv_cmd_entry *, int code, const char *args, long long)
{
    site_predupe(code, args);
    return 0;
}

int act_xdupe(const kv_cmd_entry *, int code, const char *args, long long)
{
    site_xdupe(code, args);
    return 0;
}

int act_color(const kv_cmd_entry *, int code, const char *args, long long) { return site_color(code, args); }
int act_emulate(const kv_cmd_entry *, int code, const char *args, long long) { return site_emulate(code, args); }
// Here n is the new idle limit. The argument text is still needed, because site_idle uses a null
// args to tell a query from a change.
int act_idle(const kv_cmd_entry *, int code, const char *args, long long n) { return site_idle(code, args, n); }
// The grammar splits this argument: n holds the mode as decimal digits and args holds the path.
int act_chmod(const kv_cmd_entry *, int code, const char *args, long long n) { return site_chmod(code, args, n); }
int act_passwd(const kv_cmd_entry *, int code, const char *args, long long) { return site_passwd(code, args); }
int act_chpass(const kv_cmd_entry *, int code, const char *args, long long) { return site_chpass(code, args); }
int act_tagline(const kv_cmd_entry *, int code, const char *args, long long) { return site_tagline(code, args); }
int act_time(const kv_cmd_entry *, int code, const char *, long long) { return site_time(code); }
int act_vers(const kv_cmd_entry *, int code, const char *, long long) { return site_vers(code); }
int act_welcome(const kv_cmd_entry *, int code, const char *, long long) { return site_welcome(code); }
// The reply code is dropped here and in the next two actions; site_alias and site_cdpath choose
// codes such as 214 themselves.
int act_stat(const kv_cmd_entry *, int, const char *, long long) { return site_stat(); }
int act_alias(const kv_cmd_entry *, int, const char *args, long long) { return site_alias(args); }
int act_cdpath(const kv_cmd_entry *, int, const char *, long long) { return site_cdpath(); }

// Picks the log for act_log from the sub-command's id. SITE_LOGINS has no case of its own and
// takes the default, so any new row that uses act_log needs a case here or it will show login.log.
const char *log_of(int id)
{
    switch (id) {
    case SITE_SYSLOG: return "sysop.log";
    case SITE_ERRLOG: return "error.log";
    case SITE_REQLOG: return "request.log";
    default: return "login.log";
    }
}

int act_log(const kv_cmd_entry *e, int code, const char *args, long long)
{
    // view_log signals success with 1, while an action must return 0 for it, so the result is
    // turned round; any other value counts as failed.
    return view_log(code, args, log_of(e->id)) == 1 ? 0 : 1;
}

// Group information: a group administrator with groups to administer gets
// them without an argument; everybody else gets the help file.
bool administers_groups()
{
    const kv_user &u = g_accounts.session_user;
    // The flag is required first: entries in gadmin count for nothing on an account without
    // FLAG_GADMIN.
    if (!has_flag(u.flags, FLAG_GADMIN)) return false;
    // groups and gadmin are parallel arrays, so a slot counts only if it names a group and the
    // same index in gadmin is 1. With groups[2] filled and gadmin[2] equal to 1 the answer is
    // true; a 1 beside an empty group name is passed over.
    for (int i = 0; i < KV_GROUPS; ++i)
        if (!u.groups[i].empty() && u.gadmin[i] == 1) return true;
    return false;
}

// Marks a permission list that is not tested in one of the two forms.
constexpr const char *NO_RIGHT = "";

// One row of the dispatch. With an argument, run is called and help and usage play no part.
// Without one, help is tried first, then usage, then run. In the two permission fields nullptr and
// NO_RIGHT differ: a null arg_right falls back to right, while an empty one means that no list is
// tested for that form.
struct site_action {
    // A kv_site_id value. It must be unique in the table, because find_action stops at the first
    // match.
    int id;
    const char *right;      // list tested first; nullptr: none (or the action tests its own)
    const char *arg_right;  // list tested instead when an argument is given; nullptr: right
    const char *help;       // without an argument: this help file, then record 7
    int usage;              // without an argument: final reply with this record
    // Must be set in every row, since site_command calls it without testing for null.
    site_run run;           // with an argument, and without one when neither of the above
};

// Rows are found by id, so their order is free and need not follow KV_SITE_COMMANDS. Two rows as
// examples: USER without an argument tests -users and with one tests -user, then runs act_user in
// both forms; RENUSER without an argument tests -renuser and answers with record 191, and with one
// it tests the same list and runs act_renuser. A row for an action that tests its own permission,
// such as EMULATE, has nullptr as its right.
constexpr site_action site_actions[] = {
    {SITE_CHMOD, "-chmod", nullptr, nullptr, 0, act_chmod},
    {SITE_TIME, "-misc", nullptr, nullptr, 0, act_time},
    {SITE_NEW, "-dirs", nullptr, nullptr, 0, act_new},
    {SITE_NUKES, "-dirs", nullptr, nullptr, 0, act_nukes},
    {SITE_UNNUKES, "-dirs", nullptr, nullptr, 0, act_unnukes},
    {SITE_WHO, "-who", nullptr, nullptr, 0, act_who},
    {SITE_SWHO, "-swho", nullptr, nullptr, 0, act_swho},
    {SITE_STAT, nullptr, nullptr, nullptr, 0, act_stat},
    {SITE_STATS, "-stats", nullptr, nullptr, 0, act_stats},
    {SITE_TRAFFIC, "-traffic", nullptr, nullptr, 0, act_traffic},
    {SITE_NUKETOP, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_SYSLOG, "-syslog", nullptr, nullptr, 0, act_log},
    {SITE_ERRLOG, "-errlog", nullptr, nullptr, 0, act_log},
    {SITE_REQLOG, "-reqlog", nullptr, nullptr, 0, act_log},
    {SITE_LOGINS, "-logins", nullptr, nullptr, 0, act_log},
    {SITE_WKUP, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_WKDN, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_ALUP, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_ALDN, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_WELCOME, "-info", nullptr, nullptr, 0, act_welcome},
    {SITE_VERS, "-misc", nullptr, nullptr, 0, act_vers},
    {SITE_HELP, "-help", nullptr, nullptr, 0, act_help},
    {SITE_TAGLINE, "-user", nullptr, nullptr, 0, act_tagline},
    {SITE_MSG, "-msg", nullptr, nullptr, 0, act_msg}, // without argument: read
    {SITE_KILL, "-kill", nullptr, "site.kill", 0, act_kill},
    {SITE_KICK, "-kick", nullptr, "site.kick", 0, act_kick},
    {SITE_EMULATE, nullptr, nullptr, nullptr, 0, act_emulate},
    {SITE_RENUSER, "-renuser", nullptr, nullptr, 191, act_renuser},
    {SITE_ADDUSER, "-adduser", nullptr, "site.adduser", 0, act_adduser},
    {SITE_GADDUSER, "-gadduser", nullptr, "site.gadduser", 0, act_gadduser},
    {SITE_DELUSER, "-deluser", nullptr, "site.deluser", 0, act_deluser},
    {SITE_READD, "-readd", nullptr, nullptr, 0, act_readd},
    {SITE_GRPADD, "-grpadd", nullptr, "site.grpadd", 0, act_grpadd},
    {SITE_GRPDEL, "-grpdel", nullptr, "site.grpdel", 0, act_grpdel},
    {SITE_CHGRP, "-chgrp", nullptr, "site.chgrp", 0, act_chgrp},
    {SITE_GIVE, "-give", nullptr, "site.give", 0, act_give},
    {SITE_TAKE, "-take", nullptr, "site.take", 0, act_take},
    {SITE_NUKE, "-nuke", nullptr, "site.nuke", 0, act_nuke},
    {SITE_UNNUKE, "-unnuke", nullptr, "site.unnuke", 0, act_unnuke},
    {SITE_SEARCH, "-dirs", nullptr, "site.search", 0, act_search},
    {SITE_ADDIP, "-addip", nullptr, "site.addip", 0, act_addip},
    {SITE_DELIP, "-delip", nullptr, "site.delip", 0, act_delip}, // or -delownip, see site_allowed
    {SITE_CHANGE, "-change", NO_RIGHT, "site.change", 0, act_change},
    {SITE_FLAGS, "-flags", nullptr, nullptr, 0, act_flags},
    {SITE_DUPE, "-dirs", nullptr, "site.dupe", 0, act_dupe},
    {SITE_UNDUPE, "-undupe", nullptr, "site.undupe", 0, act_undupe},
    {SITE_PREDUPE, "-predupe", nullptr, "site.predupe", 0, act_predupe},
    {SITE_FDUPE, "-dirs", nullptr, "site.fdupe", 0, act_fdupe},
    {SITE_USER, "-users", "-user", nullptr, 0, act_user},
    {SITE_USERS, "-users", nullptr, nullptr, 0, act_users},
    {SITE_GROUP, "-group", nullptr, nullptr, 0, act_group},
    {SITE_GROUPS, "-groups", nullptr, nullptr, 0, act_groups},
    {SITE_GRPNFO, "-grpnfo", nullptr, "site.grpnfo", 0, act_grpnfo},
    {SITE_GRPREN, "-grpren", nullptr, "site.grpren", 0, act_grpren},
    {SITE_COLOR, "-misc", nullptr, nullptr, 0, act_color},
    {SITE_GINFO, "-ginfo", nullptr, "site.ginfo", 0, act_ginfo}, // see site_command
    {SITE_ONEL, "-onel", "-oneladd", nullptr, 0, act_onel},
    {SITE_REQFILLED, "-request", nullptr, "site.reqfilled", 0, act_reqfilled},
    {SITE_SEEN, "-seen", nullptr, nullptr, 202, act_seen},
    {SITE_LASTON, "-laston", nullptr, nullptr, 0, act_laston},
    {SITE_REQUEST, "-request", "-requestadd", nullptr, 0, act_request},
    {SITE_GPAL, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_GPWK, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_GPWD, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_GPAD, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_PURGE, "-purge", nullptr, "site.purge", 0, act_purge},
    {SITE_WIPE, "-wipe", nullptr, "site.wipe", 0, act_wipe},
    {SITE_CHPASS, "-chpass", nullptr, nullptr, 201, act_chpass},
    {SITE_PASSWD, "-passwd", nullptr, nullptr, 198, act_passwd},
    {SITE_MONTHUP, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_MONTHDN, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_GPMONTHUP, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_GPMONTHDN, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_DAYUP, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_DAYDN, "-stats", nullptr, nullptr, 0, act_top},
    {SITE_IDLE, "-misc", nullptr, nullptr, 0, act_idle},
    {SITE_SHOW, "-show", nullptr, "site.show", 0, act_show},
    {SITE_ALIAS, "-dirs", nullptr, nullptr, 0, act_alias},
    {SITE_CDPATH, "-dirs", nullptr, nullptr, 0, act_cdpath},
    {SITE_XDUPE, nullptr, nullptr, nullptr, 0, act_xdupe},
    {SITE_GRPCHANGE, "-grpchange", nullptr, "site.grpchange", 0, act_grpchange},
    {SITE_GRP, "-grp", nullptr, "site.grp", 0, act_grp},
    {SITE_CHGADMIN, "-chgadmin", nullptr, "site.chgadmin", 0, act_chgadmin},
};
// Adding a sub-command to KV_SITE_COMMANDS without a row here stops the build. Only the number of
// rows is compared, not their ids, so take care to give each id exactly once.
static_assert(sizeof site_actions / sizeof site_actions[0] == SITE_COUNT, "one row per SITE sub-command");

// Searches the rows one by one and returns nullptr for an id that has none, which site_command
// answers as unimplemented.
const site_action *find_action(int id)
{
    for (const site_action &a : site_actions)
        if (a.id == id) return &a;
    return nullptr;
}

// Tests the row's permission list for this form, answering a refusal.
bool site_allowed(const site_action &a, const char *args)
{
    // DELIP is the one sub-command that two different rights can open, which a table row cannot
    // express, so it is settled here before the row's own fields are read.
    if (a.id == SITE_DELIP) {
        // Both tests are quiet. If the first one answered its own refusal, a user who holds only
        // -delownip would be refused before the second list was tried.
        if (check_permission("-delip", true, 0) || check_permission("-delownip", true, 0)) return true;
        // As the quiet tests sent nothing, the refusal is sent here, once, and names -delip.
        refuse_permission("-delip");
        return false;
    }
    // The argument list replaces the plain one and is not tested in addition to it. For ONEL a
    // message tests -oneladd alone and no argument tests -onel; KICK has no second list, so -kick
    // serves both forms.
    const char *right = args && a.arg_right ? a.arg_right : a.right;
    // Nothing to test in this form. CHANGE with an argument lands here through NO_RIGHT, and
    // EMULATE through nullptr, which leaves the decision to the action.
    if (!right || !*right) return true;
    // With false the check itself answers a refusal, so the caller must not send another reply.
    return check_permission(right, false, 0);
}

} // namespace

// Finds the row, tests the permission, and then either answers the form without an argument or
// runs the action. The permission comes first so that a refused user does not get the help file or
// usage record either.
int site_command(const kv_cmd_entry *e, const char *args, long long number)
{
    const site_action *a = find_action(e->id);
    if (!a) return reply_unimplemented(e->name);
    // site_allowed has already answered the refusal.
    if (!site_allowed(*a, args)) return 1;
    // Only a null pointer means that no argument was given; an empty string would count as one and
    // go to the action.
    if (!args) {
        // GINFO is the one row whose help file depends on the user. A group administrator with a
        // group to administer skips the file and, as the row has no usage record, reaches
        // act_ginfo with a null argument.
        bool help = a->help && !(a->id == SITE_GINFO && administers_groups());
        if (help) {
            // The file's text goes out first and record 7 ends the reply. Showing help counts as
            // success, so the result is 0.
            show_help_file(SITE_CODE, a->help);
            string_reply(SITE_CODE, 7, 0);
            return 0;
        }
        // Zero means that the row has no usage record, so record 0 itself cannot be used as one.
        // PASSWD, for example, answers with record 198 here, before its action is reached.
        if (a->usage) {
            string_reply(SITE_CODE, a->usage, 0);
            return 0;
        }
    }
    // args may be null here for the rows without help or usage, so their actions must cope with
    // that, as act_onel does by listing.
    return a->run(e, SITE_CODE, args, number);
}
