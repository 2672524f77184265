// Account administration from the session (SITE ADDUSER, GADDUSER, DELUSER,
// READD, RENUSER, PURGE, ADDIP, DELIP, CHANGE). Every name is checked by one
// rule before anything is written; every refusal leaves the files as they
// were; group administrators act only on members of their groups.
#include "siteadmin/useradmin.h"
#include "core/words.h"
#include "siteadmin/usercmds.h"
#include "sitedb/laston.h"
#include "accounts/names.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/groupfile.h"
#include "accounts/masks.h"
#include "accounts/password.h"
#include "accounts/permission.h"
#include "accounts/pwfile.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "config/glob_match.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "online/online.h"
#include "online/who.h"
#include "fsview/path.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "text/strings.h"
#include "text/templates.h"

// Carries out the account commands of a session on userfiles, password lines and group counters. A
// command splits its arguments, checks the name, then usually has a lock helper load the target
// through g_accounts.work into a local kv_user; relation_to and master_blocks decide whether the
// actor may go on. The change is made in that copy, and write_target stores it and releases the
// lock, so a refusal after locking has to go through an unlock. g_accounts.work and
// g_accounts.group are shared scratch records that the next load overwrites, hence the copies.
// Handlers return 0 on success and 1 once a refusal has been answered.
kv_siteadmin_state g_siteadmin;

namespace {

const char *const NO_RELATION = "!DInvalid Access. !GUsers primary group is not your gadmin group.!0";

const kv_user &actor() { return g_accounts.session_user; }
bool is_siteop(const kv_user &u) { return has_flag(u.flags, FLAG_SITEOP); }
// A group administrator acting as one: the flag without the siteop flag.
bool acts_as_gadmin(const kv_user &u) { return has_flag(u.flags, FLAG_GADMIN) && !is_siteop(u); }

// A shell operator counts as a master whatever name is passed in, so master_blocks never stops
// one.
bool is_master(const std::string &name)
{
    return g_siteadmin.shell_operator || listed_as_master(name);
}

// The master rule: another siteop is changed only by a master.
bool master_blocks(const kv_user &target)
{
    // The name comparison lets a siteop who is not a master still change his own account. Targets
    // without the siteop flag pass here and are judged by relation_to alone.
    return is_siteop(target) && target.name != actor().name && !is_master(actor().name);
}

// Joins the administered groups with spaces for record 386. The scan stops at the first empty
// group slot, so a group behind a gap is not seen. With groups A, B, C and gadmin 1, 0, 1 the
// result is "A C".
std::string admin_groups(const kv_user &u)
{
    std::string out;
    for (int i = 0; i < KV_GROUPS && !u.groups[i].empty(); ++i)
        if (u.gadmin[i] == 1) out += (out.empty() ? "" : " ") + u.groups[i];
    return out;
}

// REL_NONE and REL_PROTECTED both refuse, but stay apart because they are answered with different
// records.
enum relation { REL_NONE = 0, REL_FULL = 1, REL_GADMIN = 2, REL_PROTECTED = 3 };

// What the actor may do with the target: anyone past the command's right who
// is not acting as a group administrator has full power (the master rule
// aside); a group administrator only over members whose primary group he
// administers, and never over siteop or useredit accounts.
relation relation_to(const kv_user &target)
{
    const kv_user &a = actor();
    if (!acts_as_gadmin(a)) return REL_FULL;
    // Only groups[0], the primary group, counts; administering a target's second group gives no
    // power over him. This test comes before the flag test, so a siteop outside the actor's groups
    // yields REL_NONE and not REL_PROTECTED.
    if (target.groups[0].empty() || !isgadmin(&a, target.groups[0])) return REL_NONE;
    if (has_flag(target.flags, FLAG_SITEOP) || has_flag(target.flags, FLAG_USEREDIT)) return REL_PROTECTED;
    return REL_GADMIN;
}

// Answers a refused relation; true when the actor may go on.
bool relation_allows(int code, const kv_user &target, int none_record = 0)
{
    // Sends the final refusal itself but leaves locks alone, so callers unlock the target first.
    // Record 386 is special: its argument is the list of groups the actor administers, while other
    // records get the target's name. With none_record 0 the fixed NO_RELATION text is sent.
    switch (relation_to(target)) {
    case REL_NONE:
        if (none_record == 386) string_reply(code, 386, 0, admin_groups(actor()));
        else if (none_record) string_reply(code, none_record, 0, target.name);
        else reply_final(code, "%s", NO_RELATION);
        return false;
    case REL_PROTECTED: string_reply(code, 488, 0); return false;
    default: return true;
    }
}


const char *an() { return actor().name.c_str(); }

// Loads the target under its lock into a copy; 311 or 370 answered.
bool lock_load_target(int code, const std::string &name, kv_user &out)
{
    // On true the caller holds the target's lock and must end in write_target, refuse, refuse_text
    // or unlock_userfile. On false no lock is left to release, since a failed load is unlocked
    // here before record 370 goes out.
    if (account_name_refusal(name) != 0 || !userfile_exists(name)) {
        string_reply(code, 311, 0);
        return false;
    }
    if (lock_load_userfile(name) != 0) {
        unlock_userfile(name);
        string_reply(code, 370, 0, name);
        return false;
    }
    // The copy is needed because g_accounts.work is refilled by the next userfile load. Edits to
    // the copy reach the disk only through write_target.
    out = g_accounts.work;
    return true;
}

// Writes the target back (releasing its lock); 550 with record 59 on failure.
bool write_target(kv_user &t)
{
    // The failure answer uses code 550 in place of the command's own code. Callers therefore just
    // return 1 and add no reply of their own.
    if (update_user(&t) != 0) {
        string_reply(550, 59, 0, t.name);
        return false;
    }
    return true;
}

std::string data_file(const char *dir, const std::string &name, const char *suffix = "")
{
    return g_core.data_path + "/" + dir + "/" + name + suffix;
}

void remove_file(const std::string &path)
{
    // The guard raises privilege for the rest of this scope. The result of unlink is ignored, so a
    // file that does not exist, such as a .bye file that was never written, is no error.
    kv::root_guard root;
    unlink(path.c_str());
}

bool online(const std::string &name) { return count_user_sessions(name.c_str()) > 0; }

// Ends every other session of the account.
void kick_sessions(const std::string &name)
{
    auto *slots = static_cast<online_slot *>(g_online.table.get());
    for (size_t i = 0; slots && i < g_online.slots; ++i) {
        int32_t pid = slots[i].procid;
        // The session running the command is skipped by its slot index, so it can still send its
        // reply; site_deluser deals with deletion of one's own account separately. Slots with a
        // procid of 0 are passed over, and the loop does nothing when there is no online table.
        if (pid == 0 || static_cast<int>(i) == g_online.own_index || slot_text(slots[i].username) != name) continue;
        end_slot_session(i, pid);
    }
}

// Changes the slot counters of a group under its lock: delta per counter,
// each applied only when the counter is not unlimited (-1).
bool adjust_group(const std::string &group, int slots, int leech, int allot)
{
    if (group.empty() || lock_load_groupfile(group) != 0) {
        unlock_groupfile(group);
        return false;
    }
    // Works on a copy of the record loaded under the lock, so the counters are read and written
    // back within one locked step and two sessions cannot both take the same slot from an old
    // value.
    kv_group_record g = g_accounts.group;
    // Negative counters are left untouched and others are held within 0 to 32767, the range of
    // int16_t. A delta of -1 turns 5 into 4, leaves 0 at 0 and leaves -1 at -1. Because 0 is not
    // driven below zero, callers must test for a free slot beforehand.
    auto apply = [](int16_t &v, int d) {
        if (d == 0 || v < 0) return;
        int n = v + d;
        if (n < 0) n = 0;
        if (n > 32767) n = 32767;
        v = static_cast<int16_t>(n);
    };
    apply(g.slots, slots);
    apply(g.leech_slots, leech);
    apply(g.allotment_slots, allot);
    return update_groupfile(g) == 0;
}

// ---- masks ----

int mask_refusal(const std::string &mask)
{
    bool host_name = false;
    switch (check_secure_ip(mask, host_name)) {
    case 1: return 0;
    case 2: return 394;
    case 3: return 395;
    case 4: return 396;
    case 5: return 397;
    case 6: return 398;
    default: return 394;
    }
}

// Adds masks to the record as ADDIP does, answering each as continuation.
// Returns the number added.
int add_masks(int code, kv_user &t, const std::vector<std::string> &masks)
{
    // Changes the copy t in memory only; the caller must hold the lock and write the record
    // afterwards. A refused mask is answered and skipped, so the rest of the list is still tried.
    int added = 0;
    for (std::string m : masks) {
        m = squeeze_spaces(m).substr(0, 99);
        if (m.empty()) continue;
        bool control = false;
        // Looks at unsigned bytes, so characters from 128 up do not turn negative and fail the
        // test below 32.
        for (unsigned char c : m) control = control || c < 32 || c == 127;
        if (control) {
            string_reply(code, 394, 1);
            continue;
        }
        if (int r = mask_refusal(m)) {
            string_reply(code, r, 1);
            continue;
        }
        bool covered = false;
        for (const kv_mask &old : t.masks)
            if (!old.mask.empty() && glob_match(m.c_str(), old.mask.c_str())) covered = true;
        if (covered) {
            string_reply(code, 103, 1);
            continue;
        }
        for (auto it = t.masks.begin(); it != t.masks.end();) {
            if (glob_match(it->mask.c_str(), m.c_str())) {
                string_reply(code, 334, 1);
                sysop_log("'%.23s' auto-removed ip '%s' from '%.23s'", an(), it->mask.c_str(), t.name.c_str());
                it = t.masks.erase(it);
            } else {
                ++it;
            }
        }
        kv_mask node;
        node.mask = m;
        t.masks.push_back(node);
        sysop_log("'%.23s' added ip '%s' to '%.23s'", an(), m.c_str(), t.name.c_str());
        string_reply(code, 401, 1, m, t.name);
        ++added;
    }
    return added;
}

bool banned(const std::string &name)
{
    for (const config_entry *e : config_lines("banned_users"))
        for (const std::string &a : e->args)
            if (a == name) return true;
    return false;
}

bool account_exists(const std::string &name)
{
    // A name is taken if either its userfile or its password line exists. Checking both keeps a
    // new account from being joined to a leftover half of an older one. endpwent closes the lookup
    // whether or not it succeeded.
    if (userfile_exists(name)) return true;
    kvpw::pw_entry e;
    bool found = kvpw::getpwnam(name, e);
    kvpw::endpwent();
    return found;
}

int add_account(int code, const char *args, bool group_add)
{
    // ADDUSER takes name, password and masks; GADDUSER takes a group first, and "at" marks the
    // next unread word. The checks run before anything is written. Then the password line is made,
    // then the userfile, then the masks are added and the group's slot is taken, and a failure
    // before the userfile stands removes the password line again.
    std::vector<std::string> w = split_words(args);
    size_t at = 0;
    std::string group;
    const kv_user me = actor();
    if (group_add) {
        if (w.empty()) {
            string_reply(code, 323, 0, "");
            return 1;
        }
        group = w[at++];
        if (account_name_refusal(group, 15) != 0 || group_lookup(group, false, false, false) != 1) {
            string_reply(code, 323, 0, group);
            return 1;
        }
    }
    if (acts_as_gadmin(me)) {
        if (group_add) {
            if (!isgadmin(&me, group)) {
                string_reply(code, 485, 0, group);
                return 1;
            }
        } else {
            // A group administrator using plain ADDUSER gets the first group he administers, and
            // the command goes on as a group add. With groups A, B and gadmin 0, 1 the new user
            // lands in B. If he administers none, record 22 ends the command.
            for (int i = 0; i < KV_GROUPS && !me.groups[i].empty() && group.empty(); ++i)
                if (me.gadmin[i] == 1) group = me.groups[i];
            if (group.empty()) {
                string_reply(code, 22, 0);
                return 1;
            }
            group_add = true;
        }
        if (load_groupfile(group) != 0) {
            string_reply(code, 486, 0);
            return 1;
        }
        // Only exactly 0 means full; a negative count passes. This is an early test without the
        // group's lock, and the slot itself is taken by adjust_group after the account exists.
        if (g_accounts.group.slots == 0) {
            string_reply(code, 374, 0);
            return 1;
        }
    }
    // A total_users of 0, or no such setting, means no limit. The count is of password entries, so
    // deleted accounts that are not yet purged still use a place.
    long total = config_int("total_users", 0);
    if (total > 0 && static_cast<long>(kvpw::pw_count()) >= total) {
        string_reply(code, 375, 0);
        return 1;
    }
    if (at >= w.size()) {
        string_reply(code, 251, 0);
        return 1;
    }
    const std::string name = w[at++];
    // Tested apart from account_name_refusal so that record 52 can be given the actual length as
    // its argument.
    if (name.size() > 23) {
        string_reply(code, 52, 0, static_cast<int>(name.size()));
        return 1;
    }
    if (banned(name)) {
        show_help_file(code, "site.adduser.banned");
        string_reply(code, 376, 0);
        return 1;
    }
    if (int r = account_name_refusal(name)) {
        string_reply(code, r, 0);
        return 1;
    }
    if (account_exists(name)) {
        string_reply(code, 368, 0, name);
        return 1;
    }
    if (at >= w.size()) {
        string_reply(code, 378, 0);
        return 1;
    }
    std::string password = w[at++];
    // A long password is cut to 20 characters with a notice and the command goes on. The cut comes
    // before secure_pass_allows, so the rule judges the password that is really stored.
    if (password.size() > 20) {
        string_reply(code, 100, 1, 20);
        password.resize(20);
    }
    if (!secure_pass_allows(code, password, 379)) return 1;
    std::vector<std::string> masks;
    // At most five masks are taken, each cut to 39 characters; further words are ignored without a
    // reply. They are judged later by add_masks.
    for (; at < w.size() && masks.size() < 5; ++at) masks.push_back(w[at].substr(0, 39));

    // The template, with its home directory for the password line.
    std::string tmpl = "default.user";
    // A template of the group's own wins over default.user when it exists. For a group STAFF that
    // would be "default.STAFF".
    if (group_add && userfile_exists("default." + group)) tmpl = "default." + group;
    // Both fields are globals shared with the userfile loader. new_account_name is set just for
    // this load and cleared on either outcome. template_homedir is emptied first so that a value
    // from an earlier add cannot leak in, and after a successful load it is cleared on each way
    // out.
    g_accounts.template_homedir.clear();
    g_accounts.new_account_name = name;
    if (load_userfile(tmpl) != 0) {
        g_accounts.new_account_name.clear();
        string_reply(code, 380, 0, tmpl);
        return 1;
    }
    g_accounts.new_account_name.clear();
    kv_user t = g_accounts.work;
    // A reference to the global, not a copy, so it reads as empty once template_homedir has been
    // cleared. The value must stay in place until pw_adduser has run.
    const std::string &home = g_accounts.template_homedir;
    if (!home.empty() && (home[0] != '/' || !kvpw::field_writable(home))) {
        g_accounts.template_homedir.clear();
        string_reply(code, 381, 0);
        return 1;
    }
    // The account keeps gid 100 when no group was given or the group table has no entry for it.
    // ch_usergrp is called only for a different gid, and if it fails the new password line is
    // taken out again.
    unsigned gid = 100;
    if (group_add) {
        std::string g = group;
        if (const kvpw::gr_entry *ge = kvpw::gr_locate(g)) gid = static_cast<uint16_t>(ge->gr_gid);
    }
    if (pw_adduser(code, name, password) != 0) {
        g_accounts.template_homedir.clear();
        return 1;   // pw_adduser answered
    }
    g_accounts.template_homedir.clear();
    if (gid != 100 && ch_usergrp(code, gid, name.c_str()) != 0) {
        kvpw::pw_deluser(name);
        return 1;
    }
    t.name = name;
    t.masks.clear();
    if (group_add) {
        // Groups inherited from the template are wiped, so the new member has exactly one group
        // and holds it as primary. That is the slot relation_to looks at, which lets the group's
        // administrator manage the account afterwards.
        for (auto &g : t.groups) g.clear();
        for (auto &m : t.gadmin) m = 0;
        t.groups[0] = group;
        add_flag(t.flags, '3');
        change_flags(t.flags, "+");
    }
    t.comment = ("Added by " + me.name).substr(0, 50);
    t.added_by = me.name.substr(0, 23);
    t.time_added = static_cast<int64_t>(std::time(nullptr));
    // Removing the password line on failure keeps the two stores in step; otherwise account_exists
    // would report the name as taken although no usable account was made.
    if (create_userfile(&t) != 0) {
        kvpw::pw_deluser(name);
        string_reply(code, 59, 0, name);
        return 1;
    }
    g_laston.added_user = true;   // the last-online record shows "A"
    // Masks once the account stands, so that no mask is logged for an
    // account that was never made.
    if (!masks.empty()) {
        string_reply(code, 382, 1);
        // The account is loaded afresh under its lock, since create_userfile worked from t.
        // Trouble in this step is answered as a continuation line and does not undo the account,
        // so the command still ends with success.
        if (lock_load_userfile(name) == 0) {
            kv_user n = g_accounts.work;
            add_masks(code, n, masks);
            if (update_user(&n) != 0) string_reply(code, 59, 1, name);
        } else {
            unlock_userfile(name);
            string_reply(code, 370, 1, name);
        }
        reply_part(code, "%s", "");
    }
    if (group_add) {
        // The group's slot is taken for a siteop's GADDUSER as well, not just for a group
        // administrator. A group without a groupfile has no counters and is skipped.
        if (access(groupfile_path(group).c_str(), F_OK) == 0) adjust_group(group, -1, 0, 0);
        sysop_log("'%s' added user '%s' to group '%s'.", an(), name.c_str(), group.c_str());
        string_reply(code, 383, 0, name, group);
    } else {
        sysop_log("'%.23s' added user '%.23s'.", an(), name.c_str());
        string_reply(code, 384, 0, name);
    }
    return 0;
}

// ---- CHANGE ----

struct change_field {
    const char *name;
    const char *help;
    const char *right;
};

constexpr change_field change_fields[] = {
    {"ratio", "[0-9] The user's ratio", "-changeratio"},
    {"sratio", "[Str] [0-9] User's section ratio", "-changesratio"},
    {"max_dlspeed", "[Str] User's max download speed in KiloBytes/sec", "-change"},
    {"max_ulspeed", "[Str] User's max upload speed in KiloBytes/sec", "-change"},
    {"max_sim_down", "[Num] User's max simultaneous downloads", "-change"},
    {"max_sim_up", "[Num] User's max simultaneous uploads", "-change"},
    {"wkly_allotment", "[Num,Num] Section,Weekly credit allotment", "-changeallot"},
    {"idle_time", "[Str] The user's default idle time", "-change"},
    {"tagline", "[Str] The user's tagline", "-change"},
    {"comment", "[Str] The user's comment", "-change"},
    {"num_logins", "[Num] [Num] Max concurrent connections [ from same IP ] (0=unlimited)", "-change"},
    {"time_limit", "[Str] User's time limit", "-change"},
    {"timeframe", "[0-23 0-23] The hours between which the user can log in", "-change"},
    {"credits", "[Kb]  User's Credits (use SITE GIVE to ADD)", "-change"},
    {"flags", "[Str] User's Flags", "-changeflags"},
    {"homedir", "[Str] User's Home Directory", "-changehomedir"},
    {"startup_dir", "[Str] User's Start-up Directory", "-change"},
    {"expires", "[Date] Date after which a user expires (yyyy-mm-dd}", "-change"},
};

// A whole decimal number within [lo, hi].
bool parse_num(const std::string &s, long long lo, long long hi, long long &out)
{
    // errno is cleared first because strtoll reports overflow only through it. Trailing characters
    // refuse the value, so "12k" fails on the k, and out is written only on success, which lets
    // callers preset a default.
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || *end || end == s.c_str() || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Refuses control characters, including the newline, which would otherwise split a value over two
// lines of the line-based userfile. Bytes from 128 up pass because the loop variable is unsigned.
bool text_ok(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 32 || c == 127) return false;
    return true;
}

// Fails the change with a record; the target's lock is released.
int refuse(int code, kv_user &t, int record)
{
    // Returns 1 so that a command can write "return refuse(...)". The edits made so far sit in the
    // caller's copy and are dropped with it, so the file stays as it was.
    unlock_userfile(t.name);
    string_reply(code, record, 0);
    return 1;
}

// The target locked and loaded for a change of the account: false (the
// lock released, the refusal sent) when the master rule protects it or the
// actor has no authority over it.
bool lock_target_to_change(int code, const std::string &name, kv_user &t)
{
    if (!lock_load_target(code, name, t)) return false;
    if (master_blocks(t)) {
        refuse(code, t, 385);
        return false;
    }
    // The lock is released before relation_allows answers, because that helper sends the refusal
    // without touching locks.
    if (relation_to(t) != REL_FULL && relation_to(t) != REL_GADMIN) {
        unlock_userfile(t.name);
        relation_allows(code, t);
        return false;
    }
    return true;
}

// The same for a change of its address masks, with their own refusals.
bool lock_target_masks(int code, const std::string &name, kv_user &t)
{
    if (!lock_load_target(code, name, t)) return false;
    if (master_blocks(t)) {
        refuse(code, t, 385);
        return false;
    }
    // Differs from lock_target_to_change in the REL_NONE answer: record 386 names the groups the
    // actor does administer.
    if (relation_to(t) == REL_NONE) {
        unlock_userfile(t.name);
        relation_allows(code, t, 386);
        return false;
    }
    if (relation_to(t) == REL_PROTECTED) {
        refuse(code, t, 488);
        return false;
    }
    return true;
}

int refuse_text(int code, kv_user &t, const char *text)
{
    unlock_userfile(t.name);
    reply_final(code, "%s", text);
    return 1;
}

// Entered with t locked and the actor already cleared for this target. Each branch parses the
// value, changes t and calls write_target; refusals leave through refuse or refuse_text, which
// unlock. Branches that send their own reply return 0 directly, and the others fall through to the
// common record 7 at the end.
int change_value(int code, const change_field &f, kv_user &t, const std::string &value)
{
    const std::string field = f.name;
    // Points into t.name, so t.name must not be changed while the log lines below still use it.
    const char *tn = t.name.c_str();
    const bool gad = acts_as_gadmin(actor());
    std::vector<std::string> v = split_words(value.c_str());
    long long n = 0;
    if (field == "ratio") {
        if (!parse_num(value, 0, 9, n)) return refuse(code, t, 426);
        int old = t.sections[0].ratio;
        // A group administrator pays for ratio 0 with one of the group's leech slots, so only a
        // move to or from 0 matters. From 3 to 0 takes a slot, from 0 to 3 gives one back, and 3
        // to 5 leaves the counter alone. A count of -1 passes both tests and is not altered by
        // adjust_group.
        if (gad && (n == 0) != (old == 0)) {
            const std::string &g = t.groups[0];
            if (!isgadmin(&actor(), g)) return refuse(code, t, 589);
            if (load_groupfile(g) != 0) return refuse(code, t, 486);
            if (n == 0 && g_accounts.group.leech_slots == 0) return refuse(code, t, 429);
            if (n == 0 && g_accounts.group.leech_slots < -1) return refuse(code, t, 427);
            adjust_group(g, 0, n == 0 ? -1 : 1, 0);
        }
        t.sections[0].ratio = static_cast<int16_t>(n);
        if (!write_target(t)) return 1;
        sysop_log("'%.23s' changed ratio for '%.23s' from '%d' to '%d'", an(), tn, old, static_cast<int>(n));
    } else if (field == "sratio") {
        if (v.size() < 2) return refuse(code, t, 424);
        int sec = -1;
        // DEFAULT means section 0. Other names take the position of their stat_section line in the
        // configuration, so the third line is section 2, and lines past stat_section_count are not
        // considered.
        if (strcasecmp(v[0].c_str(), "DEFAULT") == 0) sec = 0;
        else {
            int i = 0;
            for (const config_entry *e : config_lines("stat_section")) {
                if (i >= stat_section_count()) break;
                if (e->arg(0) && strcasecmp(e->arg(0), v[0].c_str()) == 0) sec = i;
                ++i;
            }
        }
        if (sec < 0) return refuse(code, t, 423);
        // -1 is accepted for sections other than 0, while section 0 needs a ratio from 0 to 9.
        if (!parse_num(v[1], sec == 0 ? 0 : -1, 9, n)) return refuse(code, t, 425);
        int old = t.sections[sec].ratio;
        t.sections[sec].ratio = static_cast<int16_t>(n);
        if (!write_target(t)) return 1;
        sysop_log("'%.23s' changed %s ratio for '%.23s' from '%d' to '%d'", an(), v[0].c_str(), tn, old,
                  static_cast<int>(n));
    } else if (field == "max_dlspeed" || field == "max_ulspeed") {
        const bool dl = field == "max_dlspeed";
        if (!parse_num(value, 0, 0x7fffffffLL, n)) return refuse(code, t, 430);
        uint64_t &slot = dl ? t.max_dl_speed : t.max_ul_speed;
        uint64_t old = slot;
        // The value is typed in kilobytes and stored in bytes: 100 becomes 102400. Widening to 64
        // bits before multiplying keeps the largest accepted input from overflowing.
        slot = static_cast<uint64_t>(n) * 1024u;
        if (!write_target(t)) return 1;
        sysop_log("'%.23s' changed %s for '%.23s' from '%lu' to '%lu'", an(), f.name, tn,
                  static_cast<unsigned long>(old), static_cast<unsigned long>(slot));
        string_reply(code, 431, 0, dl ? "download" : "upload", t.name, static_cast<int>(n));
        return 0;
    } else if (field == "max_sim_down" || field == "max_sim_up") {
        const bool dl = field == "max_sim_down";
        if (!parse_num(value, -1, 30000, n)) return refuse(code, t, 430);
        int32_t &slot = dl ? t.max_sim_downloads : t.max_sim_uploads;
        int old = slot;
        slot = static_cast<int32_t>(n);
        if (!write_target(t)) return 1;
        sysop_log("'%.23s' changed %s for '%.23s' from '%d' to '%d'", an(), f.name, tn, old, slot);
        string_reply(code, 432, 0, dl ? "download" : "upload", t.name, static_cast<int>(n));
        return 0;
    } else if (field == "wkly_allotment") {
        // Accepts "amount" or "section,amount": "5000" sets section 0, and "2,5000" sets section 2
        // to 5000.
        int sec = 0;
        std::string amount = value;
        size_t comma = value.find(',');
        if (comma != std::string::npos) {
            long long s = 0;
            if (!parse_num(value.substr(0, comma), 0, KV_SECTIONS - 1, s)) return refuse(code, t, 430);
            sec = static_cast<int>(s);
            amount = value.substr(comma + 1);
        }
        if (!parse_num(amount, 0, 0x7fffffffffffLL, n)) return refuse(code, t, 430);
        int old_sec = t.allotment_section;
        uint64_t old = t.weekly_allotment;
        if (gad) {
            const std::string &g = t.groups[0];
            if (load_groupfile(g) != 0) return refuse(code, t, 486);
            const kv_group_record &gr = g_accounts.group;
            // For a group administrator the group's own limits apply: a max_allotment of 0 refuses
            // the change, a positive one caps the amount, and only section 0 may be used. A slot
            // is needed just when the user had no allotment before.
            if (gr.allotment_slots < -1 || gr.max_allotment == 0) return refuse(code, t, 490);
            if (sec != 0) return refuse(code, t, 491);
            if (old == 0 && n > 0 && gr.allotment_slots == 0) return refuse(code, t, 492);
            if (gr.max_allotment > 0 && n > gr.max_allotment) {
                unlock_userfile(t.name);
                string_reply(code, 493, 0, static_cast<long long>(gr.max_allotment));
                return 1;
            }
            // The counter moves only when the user gains or loses an allotment: 0 to 5000 takes a
            // slot, 5000 to 0 returns it, and 5000 to 7000 changes nothing.
            if ((old == 0) != (n == 0)) adjust_group(g, 0, 0, n == 0 ? 1 : -1);
        }
        t.allotment_section = static_cast<int16_t>(sec);
        t.weekly_allotment = static_cast<uint64_t>(n);
        // Raises the section's credits to the new allotment at once when they are lower, and does
        // not reduce a larger balance. With 2000 credits and an allotment of 5000 the user now has
        // 5000; with 9000 he keeps 9000.
        if (t.sections[sec].credits < n) t.sections[sec].credits = n;
        if (!write_target(t)) return 1;
        sysop_log("'%.23s' changed wkly_allotment for '%.23s' from '%d,%lu' to '%d,%lu'", an(), tn, old_sec,
                  static_cast<unsigned long>(old), sec, static_cast<unsigned long>(n));
    } else if (field == "idle_time") {
        if (!parse_num(value, -1, 0x7fffffffLL, n)) return refuse(code, t, 430);
        int old = t.idle_time;
        t.idle_time = static_cast<int32_t>(n);
        if (!write_target(t)) return 1;
        sysop_log("'%.23s' changed idle_time for '%.23s' from '%d' to '%d'", an(), tn, old, t.idle_time);
    } else if (field == "tagline" || field == "comment") {
        const bool tag = field == "tagline";
        if (!text_ok(value) || value.size() > (tag ? 64u : 50u)) return refuse(code, t, 430);
        std::string &slot = tag ? t.tagline : t.comment;
        std::string old = slot;
        slot = value;
        if (!write_target(t)) return 1;
        if (tag)
            sysop_log("'%.23s' changed tagline for '%.23s' from '%.64s' to '%.64s'", an(), tn, old.c_str(), value.c_str());
        else
            sysop_log("'%.23s' changed comment for '%.23s' from '%.50s' to '%.50s'", an(), tn, old.c_str(), value.c_str());
    } else if (field == "num_logins") {
        // b starts from the stored per-address limit, so a single number changes just the total:
        // "3" on a user with "5 2" gives "3 2".
        long long a = 0, b = t.max_logins_per_ip;
        if (v.empty() || v.size() > 2 || !parse_num(v[0], 0, 30000, a) || (v.size() == 2 && !parse_num(v[1], 0, 30000, b)))
            return refuse(code, t, 430);
        int oa = t.max_logins, ob = t.max_logins_per_ip;
        t.max_logins = static_cast<int32_t>(a);
        t.max_logins_per_ip = static_cast<int32_t>(b);
        if (!write_target(t)) return 1;
        sysop_log("'%s' changed num_logins for '%s' from '%d %d' to '%d %d'", an(), tn, oa, ob, t.max_logins,
                  t.max_logins_per_ip);
    } else if (field == "time_limit") {
        if (!parse_num(value, 0, 0x7fffffffLL, n)) return refuse(code, t, 430);
        int old = t.time_limit;
        t.time_limit = static_cast<int32_t>(n);
        if (!write_target(t)) return 1;
        sysop_log("'%.23s' changed time_limit for '%.23s' from '%d' to '%d'", an(), tn, old, t.time_limit);
    } else if (field == "timeframe") {
        long long a = 0, b = 0;
        if (v.empty() || v.size() > 2 || !parse_num(v[0], 0, 23, a) || (v.size() == 2 && !parse_num(v[1], 0, 23, b)))
            return refuse(code, t, 434);
        int oa = t.timeframe_start, ob = t.timeframe_end;
        t.timeframe_start = static_cast<int16_t>(a);
        t.timeframe_end = static_cast<int16_t>(b);
        if (!write_target(t)) return 1;
        sysop_log("%s changed timeframe for %s from '%d %d' to '%d %d'", an(), tn, oa, ob, t.timeframe_start,
                  t.timeframe_end);
    } else if (field == "credits") {
        if (!parse_num(value, -0x7fffffffffffLL, 0x7fffffffffffLL, n)) return refuse(code, t, 430);
        // The section follows the actor's current directory, not the target's. A result outside
        // the credit table falls back to section 0 before it is used as an index.
        int sec = credit_section_of(g_fsview.current_dir);
        if (sec < 0 || sec >= KV_SECTIONS) sec = 0;
        long long old = t.sections[sec].credits;
        t.sections[sec].credits = n;
        if (!write_target(t)) return 1;
        sysop_log("'%.23s' changed credits for '%.23s' from '%lld' to '%lld'", an(), tn, old, n);
    } else if (field == "flags") {
        if (value.empty() || (value[0] != '+' && value[0] != '-')) return refuse(code, t, 420);
        // Flag 6 is the deleted mark, which belongs to DELUSER and READD because they also handle
        // group slots and the .bye file. Flag 2 likewise has its own command.
        if (value.find('6') != std::string::npos) return refuse(code, t, 419);
        if (value.find('2') != std::string::npos)
            return refuse_text(code, t, "!DFlag '2' : Use !HSITE CHGADMIN !Dto change.!0");
        // The sign holds until the next one, so it has to be tracked through the string. "+3-1"
        // passes since the 1 is being removed, while "-3+1" is refused with record 479.
        if (gad) {
            bool plus = false;
            for (char c : value) {
                if (c == '+') plus = true;
                else if (c == '-') plus = false;
                else if (plus && c == '1') return refuse(code, t, 479);
            }
        }
        // Applied to a copy so that the combined result can be judged first; t.flags is replaced
        // only when the change took effect and does not join the anonymous flag with siteop or
        // group administrator.
        std::string flags = t.flags;
        if (change_flags(flags, value.c_str()) == 0) return refuse(code, t, 421);
        if (has_flag(flags, FLAG_ANONYMOUS) && (has_flag(flags, FLAG_SITEOP) || has_flag(flags, FLAG_GADMIN)))
            return refuse_text(code, t, "!DError: cannot give both anonymous and admin flags.!0");
        std::string old = t.flags;
        t.flags = flags.substr(0, 50);
        if (!write_target(t)) return 1;
        sysop_log("'%.23s' changed flags for '%.23s' from '%s' to '%s'", an(), tn, old.c_str(), t.flags.c_str());
        if (has_flag(t.flags, FLAG_SITEOP) && has_flag(t.flags, FLAG_GADMIN)) string_reply(code, 422, 1, t.name);
    } else if (field == "homedir") {
        // The lock is given up before the value is checked, so this branch must not use refuse or
        // write_target. homedir does the update and sends its own answer when it fails.
        unlock_userfile(t.name);
        // Absolute, writable into the password line, and no ".." that would
        // lead out of the min_homedir tree.
        const bool dotdot = value.find("/../") != std::string::npos ||
                            (value.size() >= 3 && value.compare(value.size() - 3, 3, "/..") == 0);
        if (value.empty() || value[0] != '/' || !kvpw::field_writable(value) || !text_ok(value) || dotdot) {
            string_reply(code, 98, 0);
            return 1;
        }
        if (homedir(code, false, t.name, value) != 1) return 1;   // answered there
        sysop_log("'%s' changed homedir for '%s' to %s", an(), tn, value.c_str());
        string_reply(code, 433, 0, t.name, value);
        return 0;
    } else if (field == "startup_dir") {
        if (value.empty() || value.size() > 64 || !text_ok(value) || value.find(' ') != std::string::npos)
            return refuse(code, t, 430);
        std::string old = t.startup_dir;
        t.startup_dir = value;
        if (!write_target(t)) return 1;
        sysop_log("'%s' changed startup_dir for '%s' from '%.64s' to '%.64s'", an(), tn, old.c_str(), value.c_str());
    } else if (field == "expires") {
        int64_t when = 0;
        if (value != "never" && value != "0") {
            // Zero-initialised, because strptime fills in only the date fields; the time is then
            // local midnight at the start of that day. A tm_isdst of -1 lets mktime work out
            // daylight saving. "never" and "0" store 0.
            struct tm tm {};
            const char *end = strptime(value.c_str(), "%Y-%m-%d", &tm);
            if (!end || *end) return refuse(code, t, 430);
            tm.tm_isdst = -1;
            time_t tt = mktime(&tm);
            if (tt == static_cast<time_t>(-1)) return refuse(code, t, 430);
            when = tt;
        }
        int64_t old = t.expires;
        t.expires = when;
        if (!write_target(t)) return 1;
        sysop_log("'%.23s' changed expiry date for '%.23s' from '%d' to '%d'", an(), tn, static_cast<int>(old),
                  static_cast<int>(when));
    }
    string_reply(code, 7, 0);
    return 0;
}

} // namespace

// The result is itself the record to send, with 0 for an acceptable name. Length is tested before
// the character rule, so an overlong name gets 52 even if it also has bad characters.
int account_name_refusal(const std::string &name, size_t max)
{
    if (name.empty()) return 377;
    if (name.size() > max) return 52;
    return name_rule_ok(name) ? 0 : 377;
}

int site_adduser(int code, const char *args) { return add_account(code, args, false); }
int site_gadduser(int code, const char *args) { return add_account(code, args, true); }

// Deletion only marks the account: the userfile and password line stay until PURGE, and READD can
// lift the mark.
int site_deluser(int code, const char *args)
{
    std::vector<std::string> w = split_words(args);
    if (w.empty()) {
        string_reply(code, 251, 0);
        return 1;
    }
    kv_user t;
    if (!lock_load_target(code, w[0], t)) return 1;
    if (has_flag(t.flags, FLAG_DELETED)) return refuse(code, t, 312);
    if (master_blocks(t)) return refuse(code, t, 385);
    if (relation_to(t) != REL_FULL && relation_to(t) != REL_GADMIN) {
        unlock_userfile(t.name);
        relation_allows(code, t);
        return 1;
    }
    const bool gad = acts_as_gadmin(actor());
    add_flag(t.flags, '6');
    change_flags(t.flags, "+");
    const std::string name = t.name;
    if (!write_target(t)) return 1;
    sysop_log("'%.23s' deleted user '%.23s'.", an(), name.c_str());
    // Gives back what the member used, after the mark is safely written. A member with ratio 0 and
    // a weekly allotment returns one slot of each kind, and one with ratio 3 and no allotment
    // returns a plain slot only. site_readd takes the same slots again.
    if (gad) adjust_group(t.groups[0], 1, t.sections[0].ratio == 0 ? 1 : 0, t.weekly_allotment ? 1 : 0);
    if (name == actor().name) {
        string_reply(code, 387, 0);
        dologout(0);
    }
    kick_sessions(name);
    reply_final(code, "!GUser (!H%.23s!G) deleted.!0", name.c_str());
    return 0;
}

int site_readd(int code, const char *args)
{
    // Only the success of this load matters: a session whose own userfile can no longer be read
    // may not restore others. The loaded record is overwritten when the target is loaded.
    if (!g_siteadmin.shell_operator && load_userfile(actor().name) != 0) {
        string_reply(code, 373, 0);
        return 1;
    }
    std::vector<std::string> w = split_words(args);
    if (w.empty()) {
        show_help_file(code, "site.readd.top");
        list_deleted_users(code);
        show_help_file(code, "site.readd.bottom");
        string_reply(code, 193, 0);
        return 0;
    }
    if (w[0] == actor().name) {
        string_reply(code, 389, 0);
        return 1;
    }
    kv_user t;
    if (!lock_target_to_change(code, w[0], t)) return 1;
    if (!has_flag(t.flags, FLAG_DELETED)) {
        unlock_userfile(t.name);
        string_reply(code, 390, 0, t.name);
        return 1;
    }
    // The mirror of the return in site_deluser. The counters the member would need are tested for
    // 0 before one is taken from each, so a group that is full in one kind refuses with that
    // kind's own record. Negative counters pass and stay unchanged.
    if (acts_as_gadmin(actor())) {
        const std::string &g = t.groups[0];
        if (load_groupfile(g) != 0) return refuse(code, t, 486);
        const kv_group_record &gr = g_accounts.group;
        if (gr.slots == 0) return refuse(code, t, 374);
        if (t.sections[0].ratio == 0 && gr.leech_slots == 0) return refuse(code, t, 392);
        if (t.weekly_allotment && gr.allotment_slots == 0) return refuse(code, t, 489);
        if (!adjust_group(g, -1, t.sections[0].ratio == 0 ? -1 : 0, t.weekly_allotment ? -1 : 0))
            return refuse(code, t, 486);
    }
    remove_flag(t.flags, '6');
    const std::string name = t.name;
    if (!write_target(t)) return 1;
    // Done after the write succeeded, so a failed READD keeps the .bye file of the still deleted
    // account.
    remove_file(data_file("byefiles", name, ".bye"));
    sysop_log("'%.23s' readded '%.23s'.", an(), name.c_str());
    string_reply(code, 393, 0, name);
    return 0;
}

int site_renuser(int code, const char *args)
{
    std::vector<std::string> w = split_words(args);
    if (w.empty()) {
        string_reply(code, 251, 0);
        return 1;
    }
    const std::string old = w[0];
    if (account_name_refusal(old) != 0 || !userfile_exists(old)) {
        string_reply(code, 311, 0);
        return 1;
    }
    // A user with a session is refused, since that session works under the old name and its
    // userfile is about to go.
    if (online(old)) {
        string_reply(code, 366, 0, old);
        return 1;
    }
    if (w.size() < 2) {
        string_reply(code, 367, 0);
        return 1;
    }
    const std::string nw = w[1];
    if (nw.size() > 23) {
        string_reply(code, 52, 0, static_cast<int>(nw.size()));
        return 1;
    }
    if (int r = account_name_refusal(nw)) {
        string_reply(code, r, 0);
        return 1;
    }
    if (account_exists(nw)) {
        string_reply(code, 368, 0, nw);
        return 1;
    }
    kv_user t;
    if (!lock_target_to_change(code, old, t)) return 1;
    // The new userfile first, then the password line; the old userfile goes last.
    kv_user n = t;
    n.name = nw;
    // While both userfiles exist the old account is still complete, so a failure up to here or in
    // the password step is undone by removing the new file.
    if (create_userfile(&n) != 0) return refuse(code, t, 59);
    int record = 0;
    {
        kvpw::pw_edit edit;
        // status() doubles as the reply record when the edit could not be started. The block ends
        // the edit before the result is acted on.
        if (edit.status() != 0) record = edit.status();
        else if (kvpw::pw_entry *e = kvpw::pw_locate(old)) {
            // The entry is copied before pw_remove, because e points to the entry being removed.
            // The chain stops at the first step that fails, so commit is reached only after the
            // removal, the update and endpwent all succeeded.
            kvpw::pw_entry copy = *e;
            copy.pw_name = nw;
            if (!kvpw::pw_remove(old) || !kvpw::pw_update(copy) || kvpw::endpwent() != 0 || !edit.commit()) record = 96;
        } else {
            record = 371;
        }
    }
    if (record) {
        remove_file(userfile_path(nw));
        return refuse(code, t, record);
    }
    unlock_userfile(old);
    remove_file(userfile_path(old));
    sysop_log("'%.23s' renamed user '%.23s' to '%.23s'.", an(), old.c_str(), nw.c_str());
    string_reply(code, 372, 0, old);
    return 0;
}

namespace {

// Removes a deleted account for good: 0 purged, else the record of why not.
int purge_one(const std::string &name, bool quiet_relation)
{
    // Checks run from cheap to costly and nothing is removed until they have passed. A result of
    // -1 means that the actor has no authority and the caller wants no answer; PURGE * uses it to
    // pass over other groups' accounts in silence.
    if (account_name_refusal(name) != 0 || !userfile_exists(name)) return 304;
    if (online(name)) return 305;
    if (load_userfile(name) != 0) return 306;
    kv_user t = g_accounts.work;
    if (master_blocks(t)) return 308;
    relation r = relation_to(t);
    if (r != REL_FULL && r != REL_GADMIN) return quiet_relation ? -1 : 308;
    if (!has_flag(t.flags, FLAG_DELETED)) return 307;
    // Under the userfile's lock, so that a session of the account that is
    // just ending cannot write the file back after it is gone.
    if (lock_userfile(name) != 0) {
        unlock_userfile(name);
        return 306;
    }
    // A failure counts only if the line can still be found. Then the userfile is kept and 302
    // returned, so the purge can be tried again; if the line is already gone the userfile goes
    // too.
    if (kvpw::pw_deluser(name) != 0) {
        // An account whose password line is already gone still goes.
        kvpw::pw_entry e;
        bool there = kvpw::getpwnam(name, e);
        kvpw::endpwent();
        if (there) {
            unlock_userfile(name);
            return 302;
        }
    }
    remove_file(userfile_path(name));
    unlock_userfile(name);
    remove_file(data_file("byefiles", name, ".bye"));
    remove_file(data_file("msgs", name));
    sysop_log("'%.23s' purged '%.23s'", an(), name.c_str());
    return 0;
}

} // namespace

int site_purge(int code, const char *args)
{
    std::vector<std::string> w = split_words(args);
    if (w.empty()) {
        string_reply(code, 251, 0);
        return 1;
    }
    if (w[0] != "*") {
        int r = purge_one(w[0], false);
        if (r == 0) {
            string_reply(code, 301, 0, w[0]);
            return 0;
        }
        if (r == 308) string_reply(code, 308, 0, w[0]);
        else string_reply(code, r, 0);
        return 1;
    }
    // The names are collected and the directory closed before the first purge, because purge_one
    // removes entries from that same directory.
    std::vector<std::string> names;
    {
        const std::string dir = g_core.data_path + "/users";
        DIR *d = opendir(dir.c_str());
        if (!d) {
            string_reply(code, 299, 0, dir);
            return 1;
        }
        while (dirent *de = readdir(d)) names.emplace_back(de->d_name);
        closedir(d);
    }
    int count = 0;
    for (const std::string &name : names) {
        struct stat st;
        // lstat does not follow links, so symbolic links are skipped along with directories,
        // including "." and "..".
        if (lstat(userfile_path(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (account_name_refusal(name) != 0) continue;
        if (load_userfile(name) != 0 || !has_flag(g_accounts.work.flags, FLAG_DELETED)) continue;
        // Results other than 0, 305 and 302 are passed over without a line. The final count covers
        // successful purges only.
        int r = purge_one(name, true);
        if (r == 0) {
            string_reply(code, 301, 1, name);
            ++count;
        } else if (r == 305) {
            string_reply(code, 300, 1);
        } else if (r == 302) {
            string_reply(code, 302, 1);
        }
    }
    string_reply(code, 303, 0, count);
    return 0;
}

int site_addip(int code, const char *args)
{
    std::vector<std::string> w = split_words(args);
    if (w.empty()) {
        string_reply(code, 251, 0);
        return 1;
    }
    kv_user t;
    if (!lock_target_masks(code, w[0], t)) return 1;
    if (w.size() < 2) return refuse(code, t, 399);
    // Takes words 1 to 10, so at most ten masks. With 14 words the end index is 11 and the last
    // three are left out.
    std::vector<std::string> masks(w.begin() + 1, w.begin() + std::min<size_t>(w.size(), 11));
    add_masks(code, t, masks);
    // The record is written and the command succeeds even if no mask was accepted; the refusals
    // have already gone out as continuation lines.
    if (!write_target(t)) return 1;
    string_reply(code, 7, 0);
    return 0;
}

int site_delip(int code, const char *args)
{
    std::vector<std::string> w = split_words(args);
    if (w.empty()) {
        string_reply(code, 251, 0);
        return 1;
    }
    // "-delownip" covers one's own account only.
    if (!g_siteadmin.shell_operator && w[0] != actor().name && !check_permission("-delip", true, 0)) {
        refuse_permission("-delip");
        return 1;
    }
    kv_user t;
    if (!lock_target_masks(code, w[0], t)) return 1;
    if (w.size() < 2) return refuse(code, t, 402);
    // Numbers refer to the list as it was before this command.
    std::vector<kv_mask> before = t.masks;
    // Marks are collected first and the list is rebuilt once. With masks A, B, C the words "0 1"
    // remove A and B; erasing at once would shift the list and make 1 mean C.
    std::vector<bool> drop(before.size(), false);
    for (size_t i = 1; i < w.size() && i <= 10; ++i) {
        const std::string &a = w[i];
        // A single digit is a position counted from 0; longer words are compared with the mask
        // text exactly, without wildcards. A mask at position 10 or later can therefore only be
        // removed by its text.
        if (a.size() == 1 && a[0] >= '0' && a[0] <= '9') {
            size_t k = static_cast<size_t>(a[0] - '0');
            if (k >= before.size()) string_reply(code, 404, 1, static_cast<int>(k));
            else drop[k] = true;
            continue;
        }
        bool found = false;
        for (size_t k = 0; k < before.size(); ++k)
            if (before[k].mask == a) drop[k] = found = true;
        if (!found) string_reply(code, 403, 1, a);
    }
    t.masks.clear();
    for (size_t k = 0; k < before.size(); ++k) {
        if (!drop[k]) {
            t.masks.push_back(before[k]);
            continue;
        }
        sysop_log("'%.23s' removed ip '%s' from '%.23s'", an(), before[k].mask.c_str(), t.name.c_str());
        string_reply(code, 405, 1, before[k].mask, t.name);
    }
    if (!write_target(t)) return 1;
    string_reply(code, 406, 0);
    return 0;
}

int site_change(int code, const char *args)
{
    std::vector<std::string> w = split_words(args);
    if (w.empty()) {
        string_reply(code, 251, 0);
        return 1;
    }
    if (strncasecmp(w[0].c_str(), "HELP", 4) == 0) {
        string_reply(code, 413, 1);
        for (const change_field &f : change_fields) string_reply(code, 414, 1, f.name, f.help);
        string_reply(code, 7, 0);
        return 0;
    }
    const std::string name = w[0];
    if (strncasecmp(name.c_str(), "default.", 8) == 0) {
        string_reply(code, 415, 0);
        return 1;
    }
    if (account_name_refusal(name) != 0 || !userfile_exists(name)) {
        string_reply(code, 311, 0);
        return 1;
    }
    const change_field *f = nullptr;
    if (w.size() >= 2)
        for (const change_field &c : change_fields)
            if (strcasecmp(c.name, w[1].c_str()) == 0) f = &c;
    if (!f) {
        show_help_file(code, "site.change");
        string_reply(code, 7, 0);
        return 1;
    }
    // The right depends on the field, so the field must be known first. check_permission is relied
    // on for the refusal, as no reply is sent here.
    if (!g_siteadmin.shell_operator && !check_permission(f->right, false, 0)) return 1;
    // The rest of the line and not just w[2], because a tagline or a pair such as "3 1" for
    // num_logins spans several words.
    std::string value = text_after_words(args, 2);
    kv_user t;
    if (!lock_load_target(code, name, t)) return 1;
    switch (relation_to(t)) {
    case REL_NONE: unlock_userfile(t.name); string_reply(code, 308, 0, t.name); return 1;
    case REL_PROTECTED: return refuse(code, t, 479);
    default: break;
    }
    // The relation was tested first, so a group administrator facing a siteop gets 308 or 479 and
    // does not reach this test. Flag changes have their own record for the master rule.
    if (master_blocks(t)) return refuse(code, t, std::string(f->name) == "flags" ? 418 : 385);
    return change_value(code, *f, t, value);
}

int site_show(int code, const char *args)
{
    std::vector<std::string> w = split_words(args);
    if (w.empty() || account_name_refusal(w[0]) != 0 || !userfile_exists(w[0])) {
        string_reply(code, 311, 0, w.empty() ? "" : w[0]);
        return 1;
    }
    std::string text;
    {
        // The file is read whole inside the guard's scope, so privilege is dropped again before
        // the lines are sent.
        kv::root_guard root;
        if (kv::read_file(userfile_path(w[0]), text) != 0) {
            reply_final(550, "%s: %s", w[0].c_str(), std::strerror(errno));
            return 1;
        }
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without a newline is still shown. A file that does end in one gives no extra
        // empty line, because "at" then equals the size and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        reply_part(code, "%s", mask_control_text(std::string_view(text).substr(at, nl - at)).c_str());
        at = nl + 1;
    }
    string_reply(code, 7, 0);
    return 0;
}

void sysop_log(const char *format, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    // Text beyond the buffer is cut, not overrun. The finished line is handed on through "%s", so
    // a percent sign in a tagline or mask is logged as it stands and not read as a format.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    kv_log(LOG_STAMP_PID, "sysop.log", "%s", buf);
}
