// Group membership commands over the userfile, the groupfiles and the
// password file. Every change is checked in full (names, authority, slots)
// before the first file is written, and a write that fails is answered as
// a failure with the files put back as they were.
#include "accounts/membership.h"
#include "core/words.h"
#include "accounts/names.h"
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/groupfile.h"
#include "accounts/password.h"
#include "accounts/permission.h"
#include "accounts/pwfile.h"
#include "accounts/store.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "scripts/scripts.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "text/templates.h"
#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t KV_GROUP_NAME_MAX = 15;   // what a GROUP or PRIVATE entry holds

// The logged-in account's record. Target accounts are loaded into g_accounts.work instead, and the
// two can describe the same account when a user changes himself.
kv_user &session() { return g_accounts.session_user; }

bool is_siteop(const kv_user &u) { return has_flag(u.flags, FLAG_SITEOP); }

// A group administrator is bound by the group rules; a siteop is not.
bool acts_as_gadmin() { return has_flag(session().flags, FLAG_GADMIN) && !is_siteop(session()); }

bool named_master(const std::string &name)
{
    // Starting from null fetches the first "master" line, and no further one is read. Names must
    // match exactly; without such a line nobody is a master.
    const config_entry *cur = nullptr;
    const config_entry *master = config_next("master", cur);
    if (!master) return false;
    for (const std::string &n : master->args)
        if (n == name) return true;
    return false;
}

// Whether the session user may change the memberships of target; answers a
// refusal (final) itself.
// The record that refuses the change of target's memberships, 0 when the
// actor may make it. The caller releases target's lock before replying, so
// that no lock outlives the answer.
int change_refusal(const kv_user &target, bool shell)
{
    // Calls made with shell set skip every authority test below.
    if (shell) return 0;
    const kv_user &me = session();
    // The group administrator's tests come first: a target with siteop or user-edit rights gives
    // 488, and one outside his authority gives 308.
    if (acts_as_gadmin()) {
        if (has_flag(target.flags, FLAG_SITEOP) || has_flag(target.flags, FLAG_USEREDIT)) return 488;
        if (gadmin_authority(&me, &target, 0) == 0) return 308;
    }
    // One's own account passes here. Another siteop's account can be changed just by a siteop who
    // is also named on the master line.
    if (target.name != me.name && is_siteop(target) && !(is_siteop(me) && named_master(me.name))) return 308;
    return 0;
}

void reply_refusal(int code, int record, const std::string &target)
{
    // Record 488 is sent without an argument, while the others receive the target's name.
    if (record == 488) string_reply(code, 488, 0);
    else string_reply(code, record, 0, target);
}

// A group administrator hands out and takes back only his own groups.
bool may_use_group(const std::string &group, int kind, bool shell)
{
    if (shell || !acts_as_gadmin()) return true;
    // Kind 1 is an ordinary group and 2 a private one, so a group administrator is refused for
    // private groups even when the name matches one of his own.
    return kind == 1 && isgadmin(&session(), group);
}

// Moves used entries up over empty ones (group names with their marks).
void compact(kv_user &u)
{
    // Names and gadmin marks are parallel arrays and must move together: names {"", A, B} with
    // marks {0, 0, 1} become {A, B, ""} with {0, 1, 0}. Order is kept, so removing entry 0 makes
    // the next group the primary one.
    int to = 0;
    for (int i = 0; i < KV_GROUPS; ++i) {
        if (u.groups[i].empty()) continue;
        if (to != i) {
            u.groups[to] = u.groups[i];
            u.gadmin[to] = u.gadmin[i];
            u.groups[i].clear();
            u.gadmin[i] = 0;
        }
        ++to;
    }
    // Clears marks left on empty entries, so that a group placed there later does not inherit
    // administrator rights.
    for (int i = to; i < KV_GROUPS; ++i) u.gadmin[i] = 0;
    // Private groups are packed in the same way but carry no marks.
    to = 0;
    for (int i = 0; i < KV_GROUPS; ++i) {
        if (u.private_groups[i].empty()) continue;
        if (to != i) {
            u.private_groups[to] = u.private_groups[i];
            u.private_groups[i].clear();
        }
        ++to;
    }
}

void update_gadmin_flag(kv_user &u)
{
    // Flag "2" mirrors the marks: it is set while at least one group in use is marked. Call this
    // after changing names or marks and before the record is written.
    bool marked = false;
    for (int i = 0; i < KV_GROUPS; ++i)
        if (!u.groups[i].empty() && u.gadmin[i] == 1) marked = true;
    if (marked && !has_char(u.flags, '2')) change_flags(u.flags, "+2");
    else if (!marked && has_char(u.flags, '2')) change_flags(u.flags, "-2");
}

// The password-file gid the primary group asks for; -1 to leave it as it is.
long primary_gid(const kv_user &u)
{
    // An account without any group gets gid 100.
    if (u.groups[0].empty()) return 100;
    if (!g_accounts.grf.open) kvpw::gr_open(0);
    // The cast keeps a listed gid within 0 to 65535, so it cannot be mistaken for the -1 that
    // means the group is not in the list.
    for (const auto &node : g_accounts.grf.nodes)
        if (node.entry.gr_name == u.groups[0]) return static_cast<uint16_t>(node.entry.gr_gid);
    return -1;
}

// Group files are opened for reading again after a change so that the list
// at hand shows it.
void reopen_group_file()
{
    // The old list is closed first, since the other users of the list open it just when it is not
    // open already.
    if (g_accounts.grf.open) kvpw::gr_close();
    kvpw::gr_open(0);
}

int find_group(const kv_user &u, const std::string &group, bool exact)
{
    // With exact unset, spelling differences in case are ignored. chgrp_one uses that to detect
    // membership and the exact search to pick the entry to remove.
    for (int i = 0; i < KV_GROUPS; ++i) {
        if (u.groups[i].empty()) continue;
        if (exact ? u.groups[i] == group : strcasecmp(u.groups[i].c_str(), group.c_str()) == 0) return i;
    }
    return -1;
}

int find_private(const kv_user &u, const std::string &group)
{
    for (int i = 0; i < KV_GROUPS; ++i)
        if (!u.private_groups[i].empty() && u.private_groups[i] == group) return i;
    return -1;
}

// Expects an array of KV_GROUPS entries. -1 means full; a result of 0 tells setgroup that there is
// no primary group.
int first_empty(const std::string *entries)
{
    for (int i = 0; i < KV_GROUPS; ++i)
        if (entries[i].empty()) return i;
    return -1;
}

// Writes the changed work record of an account whose userfile lock is held,
// with its new primary gid and, when group is set, the groupfile (whose lock
// is held too) in the state next. On any failure what was written is put
// back and the failure answered (final); every lock is released either way.
bool commit_change(int code, const std::string &name, const kv_group_record *group_old,
                   const kv_group_record *group_new)
{
    // Files are written in the order groupfile, password file, userfile, and each failure undoes
    // the earlier steps. Pass both group records or neither: the old one supplies the lock name
    // and the text to restore, the new one the text to write.
    kv_user &u = g_accounts.work;
    auto release = [&] {
        if (group_old) unlock_groupfile(group_old->name);
    };
    // Nothing else has been written yet, so a failure here needs no restoring.
    if (group_new &&
        kvstore::write_store_file(groupfile_path(group_new->name), format_groupfile(*group_new), "groupfile") != 0) {
        release();
        unlock_userfile(name);
        string_reply(code, 486, 0);
        return false;
    }
    auto restore_group = [&] {
        if (group_new)
            (void)kvstore::write_store_file(groupfile_path(group_old->name), format_groupfile(*group_old), "groupfile");
    };
    kvpw::pw_entry pw;
    // -1 stands for an account without a password line.
    long old_gid = kvpw::getpwnam(name, pw) ? pw.pw_gid : -1;
    kvpw::endpwent();
    long new_gid = primary_gid(u);
    // Both ids must be known and differ. A primary group missing from the group list gives new_gid
    // -1, and the password file is then left alone.
    bool gid_changed = new_gid >= 0 && old_gid >= 0 && new_gid != old_gid;
    // Account templates have no password line; every other account must.
    if (old_gid < 0 && name.compare(0, 8, "default.") == 0) new_gid = -1;
    if (new_gid >= 0 && old_gid < 0) {
        // no password line to follow the group: answered like ch_usergrp does
        restore_group();
        release();
        unlock_userfile(name);
        string_reply(code, 99, 0);
        return false;
    }
    // No reply is sent on failure here, because ch_usergrp was given the reply code and answers by
    // itself.
    if (gid_changed && ch_usergrp(code, static_cast<unsigned>(new_gid), name.c_str()) != 0) {
        restore_group();
        release();
        unlock_userfile(name);
        return false;
    }
    // The paths from here on do not call unlock_userfile, unlike the earlier failures. Keep that
    // difference when adding an exit.
    if (update_user(&u) != 0) {
        // The old gid goes back first and then the groupfile. Their results are ignored, as the
        // command is already being answered as failed.
        if (gid_changed) (void)ch_usergrp(code, static_cast<unsigned>(old_gid), name.c_str());
        restore_group();
        release();
        string_reply(code, 59, 0, name);
        return false;
    }
    release();
    // When a user's own account was changed, the exported environment has to follow the new
    // groups.
    if (name == session().name) export_user_env(true);
    return true;
}

// Locks and loads the target's userfile into g_accounts.work and tests the
// actor's authority over it; false after the refusal, with the lock gone.
bool lock_target(int code, const std::string &name, bool shell)
{
    if (lock_load_userfile(name) != 0) {
        unlock_userfile(name);
        string_reply(code, 370, 0, name);
        return false;
    }
    // Authority is judged on the record just read under the lock. chgrp tested an earlier,
    // unlocked read, which may have changed since.
    if (int refusal = change_refusal(g_accounts.work, shell)) {
        unlock_userfile(name);
        reply_refusal(code, refusal, g_accounts.work.name);
        return false;
    }
    return true;
}

// One group name of SITE CHGRP. 0 done (or passed over with a continuation
// reply), 1 stopped with a final reply.
int chgrp_one(int code, const std::string &name, std::string group, bool shell)
{
    // The name works as a toggle: a group the account has is removed, another is added. Locks are
    // taken and released per name, so names handled earlier stay changed if a later one stops the
    // command.
    int kind = group_lookup(group, true, !shell, false);
    if (kind == 0) {
        string_reply(code, 339, 1, group);
        return 0;
    }
    // These refusals come before any lock is taken and return 0, so that the remaining names are
    // still handled.
    if (!name_rule_ok(group) || group.size() > KV_GROUP_NAME_MAX) {
        string_reply(code, 317, 1, group);
        return 0;
    }
    if (!may_use_group(group, kind, shell)) {
        string_reply(code, 485, 1, group);
        return 0;
    }
    if (!lock_target(code, name, shell)) return 1;
    kv_user &u = g_accounts.work;
    const char *actor = session().name.c_str();
    // Private groups have no slot count, so no groupfile is locked and commit_change receives null
    // for both records.
    if (kind == 2) {
        int at = find_private(u, group);
        bool adding = at < 0;
        if (adding) {
            at = first_empty(u.private_groups);
            // A full list ends the whole command with a final reply, since return 1 stops the loop
            // in chgrp.
            if (at < 0) {
                unlock_userfile(name);
                string_reply(code, 347, 0);
                return 1;
            }
            u.private_groups[at] = group;
        } else {
            u.private_groups[at].clear();
        }
        compact(u);
        update_gadmin_flag(u);
        if (!commit_change(code, name, nullptr, nullptr)) return 1;
        string_reply(code, adding ? 346 : 348, 1, name, group);
        kv_log(LOG_STAMP_PID, "sysop.log",
               adding ? "'%.23s': successfully added to '%.15s' by %.23s"
                      : "'%.23s': successfully removed from '%.15s' by %.23s",
               name.c_str(), group.c_str(), actor);
        return 0;
    }

    // Suppose the account holds "Staff" and "STAFF" is given: the loose search finds it, so
    // nothing is added, and the exact search finds nothing, so nothing is removed.
    const bool adding = find_group(u, group, false) < 0;
    int at = adding ? first_empty(u.groups) : find_group(u, group, true);
    if (at < 0) {
        unlock_userfile(name);
        // a member under another spelling: nothing to remove exactly
        string_reply(code, adding ? 347 : 339, adding ? 0 : 1, group);
        return adding ? 1 : 0;
    }
    // The groupfile is locked while the userfile lock is already held, and the two are released in
    // reverse. Keep that order in new code, as differing orders could leave two sessions waiting
    // for each other.
    if (lock_load_groupfile(group) != 0) {
        unlock_groupfile(group);
        unlock_userfile(name);
        string_reply(code, 486, 0);
        return 1;
    }
    // The untouched copy is what commit_change writes back after a failure; next carries the new
    // slot count.
    kv_group_record old = g_accounts.group, next = old;
    if (adding) {
        // No slots left refuses the addition, whoever asks. A negative count passes this test and
        // is not changed below, so it acts as no limit.
        if (old.slots == 0) {
            unlock_groupfile(group);
            unlock_userfile(name);
            string_reply(code, 374, 0);
            return 1;
        }
        // With 5 slots an addition leaves 4.
        if (next.slots > 0) --next.slots;
        u.groups[at] = group;
        u.gadmin[at] = 0;
    } else {
        // A removal gives the slot back, so 4 becomes 5. The count stops at 32767 instead of
        // overflowing.
        if (next.slots >= 0 && next.slots < INT16_MAX) ++next.slots;
        u.groups[at].clear();
        u.gadmin[at] = 0;
    }
    // Packing must come before the commit, because the primary gid is taken from entry 0.
    compact(u);
    update_gadmin_flag(u);
    if (!commit_change(code, name, &old, &next)) return 1;
    string_reply(code, adding ? 346 : 348, 1, name, group);
    kv_log(LOG_STAMP_PID, "sysop.log",
           adding ? "'%.23s': successfully added to '%.15s' by %.23s"
                  : "'%.23s': successfully removed from '%.15s' by %.23s",
           name.c_str(), group.c_str(), actor);
    return 0;
}

// Puts the session's group ids on gid: real and effective, the owner group
// of what the session creates and of the scripts it runs.
void take_group_id(unsigned gid)
{
    {
        // Changing the real gid needs root, so it is done inside this block; the -1 leaves the
        // effective gid alone. The effective ids are set after the guard has ended, so that its
        // end cannot undo them.
        kv::root_guard root;
        if (root.ok()) (void)setregid(static_cast<gid_t>(gid), static_cast<gid_t>(-1));
    }
    (void)kv::set_effective_ids(static_cast<uid_t>(g_accounts.session_uid), static_cast<gid_t>(gid));
    // Both copies are updated so that later id switches and script runs use the same group.
    g_accounts.session_gid = gid;
    g_scripts.gid = gid;
}

// Outside tools park accounts with owner 99 and group 99; the member report
// passes over either id, the group listing only over both.
bool users_dir_entry(const std::string &dir, const struct dirent *d, bool either_99)
{
    std::string file = d->d_name;
    // Account templates and lock files share this directory with the userfiles and are not
    // accounts.
    if (file == "." || file == ".." || file.compare(0, 8, "default.") == 0) return false;
    if (file.size() >= 5 && strcasecmp(file.c_str() + file.size() - 5, ".lock") == 0) return false;
    struct stat st;
    // lstat does not follow links, so a symbolic link is passed over even when it points to a
    // userfile.
    if (lstat((dir + "/" + file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A file with owner 99 and group 100 is left out of the member report but kept for the group
    // listing.
    if (either_99) return st.st_uid != 99 && st.st_gid != 99;
    return !(st.st_uid == 99 && st.st_gid == 99);
}

// Account names of the users directory in directory order; false when it
// cannot be read.
bool account_names(std::vector<std::string> &out, bool either_99)
{
    const std::string dir = g_core.data_path + "/users";
    // Root is held through the whole scan, since users_dir_entry examines the files too. Declared
    // before the directory handle, the guard outlives it, and the directory is closed while still
    // root.
    kv::root_guard root;
    kv::unique_dir d(opendir(dir.c_str()));
    if (!d.get()) return false;
    while (const struct dirent *e = readdir(d.get()))
        if (users_dir_entry(dir, e, either_99)) out.push_back(e->d_name);
    return true;
}

double mib_of(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

std::string fmt(const char *format, double v)
{
    // The largest 64-bit KiB count divided by 1024 has 17 digits, so with "%f" it takes 24
    // characters and fits.
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

int ginfo_group(int code, std::string group, int section)
{
    if (group_lookup(group, true, false, false) == 0) {
        string_reply(code, 339, 0, group);
        return 1;
    }
    // A section number out of range falls back to section 0 instead of indexing past the array.
    if (section < 0 || section >= KV_SECTIONS) section = 0;
    // A missing header gives a continuation reply and the report still goes on; the footer is
    // treated alike.
    if (show_text_file(code, "ginfo.head") == 0) string_reply(code, 358, 1, std::string("ginfo.head"));
    std::vector<std::string> names;
    if (!account_names(names, true)) {
        string_reply(code, 299, 0, g_core.data_path + "/users");
        return 1;
    }
    uint64_t up_kib = 0, down_kib = 0;
    uint64_t up_files = 0, down_files = 0;
    int members = 0, leeches = 0;
    for (const std::string &n : names) {
        // Loading has to come first, because is_member takes no account and relies on the work
        // record. Accounts that cannot be loaded are passed over silently.
        if (load_userfile(n) != 0 || !is_member(group)) continue;
        // This refers to the shared work record and is valid until the next load, so the totals
        // are added up within the same pass.
        const kv_user &u = g_accounts.work;
        const kv_section &s = u.sections[section];
        const kv_stat &up = s.stats[STAT_WKUP], &down = s.stats[STAT_WKDN];
        // A siteop shows "*" even when he also administers the group.
        const char *prefix = is_siteop(u) ? "*" : isgadmin(&u, group) ? "+" : " ";
        // A section ratio of -1 takes over the ratio of section 0: -1 here and 3 there show " 1:3
        // ". A resulting 0 is shown as leech and counted as one.
        int ratio = s.ratio == -1 ? u.sections[0].ratio : s.ratio;
        char ratio_text[32];
        if (ratio == 0) std::snprintf(ratio_text, sizeof ratio_text, "leech");
        else std::snprintf(ratio_text, sizeof ratio_text, " 1:%1d ", ratio);
        g_listing.counter = static_cast<uint32_t>(members + 1);
        g_listing.set_slot(0, std::string(prefix) + u.name);
        g_listing.set_slot(1, std::to_string(up.files));
        g_listing.set_slot(2, fmt("%f", mib_of(up.kib)));
        g_listing.set_slot(3, std::to_string(down.files));
        g_listing.set_slot(4, fmt("%f", mib_of(down.kib)));
        g_listing.set_slot(5, ratio_text);
        // Deleted accounts are marked in the tagline column but still count towards the members
        // and totals.
        g_listing.set_slot(6, has_flag(u.flags, FLAG_DELETED) ? "   ***DELETED***" : u.tagline);
        // The weekly allotment is shown just in the section it belongs to; elsewhere the column
        // reads zero.
        g_listing.set_slot(7, fmt("%f", u.allotment_section == section ? mib_of(u.weekly_allotment) : 0.0));
        show_template_body(code, "ginfo.body");
        up_kib += up.kib;
        down_kib += down.kib;
        up_files += up.files;
        down_files += down.files;
        ++members;
        if (ratio == 0) ++leeches;
    }
    // If the groupfile cannot be loaded, the footer shows the values of a fresh record.
    kv_group_record g;
    if (load_groupfile(group) == 0) g = g_accounts.group;
    // The footer reuses the slots of the member lines with other meanings, so they may be filled
    // only after the last body line was shown.
    g_listing.set_slot(0, fmt("%f", mib_of(up_kib)));
    g_listing.set_slot(1, fmt("%f", mib_of(down_kib)));
    g_listing.set_slot(2, std::to_string(up_files));
    g_listing.set_slot(3, std::to_string(down_files));
    g_listing.set_slot(4, std::to_string(members));
    g_listing.set_slot(5, std::to_string(leeches));
    g_listing.set_slot(7, std::to_string(g.slots));
    g_listing.set_slot(8, std::to_string(g.leech_slots));
    g_listing.set_slot(9, std::to_string(g.allotment_slots));
    if (show_text_file(code, "ginfo.foot") == 0) string_reply(code, 358, 1, std::string("ginfo.foot"));
    return 0;
}

} // namespace

void show_user_groups(int code, bool heading)
{
    // Prints the work record, so the caller must have loaded the account. All replies here are
    // continuations, and the caller sends the final one.
    const kv_user &u = g_accounts.work;
    if (heading) string_reply(code, 354, 1, u.name);
    else string_reply(code, 355, 1);
    string_reply(code, 356, 1);
    auto show = [&](const std::string *names, auto entry) {
        std::string line;
        int in_line = 0;
        // Entries are printed four to a line and the rest afterwards: six groups give a line of
        // four and a line of two.
        for (int i = 0; i < KV_GROUPS; ++i) {
            if (names[i].empty()) continue;
            line += entry(i);
            if (++in_line == 4) {
                reply_part(code, "%s", line.c_str());
                line.clear();
                in_line = 0;
            }
        }
        if (in_line) reply_part(code, "%s", line.c_str());
    };
    char buf[64];
    show(u.groups, [&](int i) {
        // Names are padded and cut to 15 characters to keep the columns aligned; "@" marks a group
        // the account administers.
        std::snprintf(buf, sizeof buf, u.gadmin[i] ? " @%-15.15s " : " %-15.15s ", u.groups[i].c_str());
        return std::string(buf);
    });
    if (heading) {
        string_reply(code, 357, 1, u.name);
        string_reply(code, 356, 1);
        show(u.private_groups, [&](int i) {
            std::snprintf(buf, sizeof buf, " *%-15.15s ", u.private_groups[i].c_str());
            return std::string(buf);
        });
    }
    reply_part(code, "%s", "");
}

int chgrp(int code, const char *args, bool shell)
{
    std::vector<std::string> w = split_words(args);
    if (w.empty()) {
        string_reply(code, 202, 0);
        return 1;
    }
    const std::string name = w[0].substr(0, 23);
    if (!userfile_exists(name)) {
        string_reply(code, 344, 0, name);
        return 1;
    }
    // This read takes no lock. It serves the display and an early refusal, and chgrp_one loads the
    // record again under the lock before changing it.
    if (load_userfile(name) != 0) {
        string_reply(code, 370, 0, name);
        return 1;
    }
    if (w.size() == 1) {
        show_user_groups(code, true);
        string_reply(code, 345, 0);
        return 0;
    }
    if (int refusal = change_refusal(g_accounts.work, shell)) {
        reply_refusal(code, refusal, g_accounts.work.name);
        return 1;
    }
    // The cut at 24 lies above the limit of 15, so an overlong name reaches chgrp_one and is
    // refused there instead of being shortened to another group's name.
    for (size_t i = 1; i < w.size(); ++i)
        if (chgrp_one(code, name, w[i].substr(0, 24), shell) != 0) {
            // Names before the failing one may have been committed, so the group list is refreshed
            // on this path too.
            reopen_group_file();
            return 1;
        }
    reopen_group_file();
    string_reply(code, 7, 0);
    return 0;
}

int chgadmin(int code, const char *args, bool shell)
{
    std::vector<std::string> w = split_words(args);
    if (w.empty()) {
        string_reply(code, 202, 0);
        return 1;
    }
    const std::string name = w[0].substr(0, 23);
    if (!userfile_exists(name)) {
        string_reply(code, 344, 0, name);
        return 1;
    }
    // With just a name the command shows the groups and changes nothing, so no authority is
    // tested.
    if (w.size() == 1) {
        if (load_userfile(name) != 0) {
            string_reply(code, 370, 0, name);
            return 1;
        }
        show_user_groups(code, true);
        string_reply(code, 481, 0);
        return 0;
    }
    std::string group = w[1].substr(0, 24);
    // Administrator marks exist for ordinary groups only, so a private group is answered like an
    // unknown one.
    if (group_lookup(group, false, false, false) != 1) {
        string_reply(code, 339, 0, group);
        return 1;
    }
    if (!name_rule_ok(group)) {
        string_reply(code, 317, 0, group);
        return 1;
    }
    if (!may_use_group(group, 1, shell)) {
        string_reply(code, 485, 0, group);
        return 1;
    }
    if (!lock_target(code, name, shell)) return 1;
    kv_user &u = g_accounts.work;
    // The exact search is needed as well, because the loop below compares exactly and would
    // otherwise change nothing and still report success.
    if (!is_member(group) || find_group(u, group, true) < 0) {
        unlock_userfile(name);
        string_reply(code, 482, 0);
        return 1;
    }
    // The new states are collected first and announced after the commit, so a failed write is not
    // preceded by success replies.
    std::vector<bool> given;
    for (int i = 0; i < KV_GROUPS; ++i) {
        if (u.groups[i].empty() || u.groups[i] != group) continue;
        // The mark is toggled: a second call with the same names takes the right back.
        u.gadmin[i] = u.gadmin[i] == 1 ? 0 : 1;
        given.push_back(u.gadmin[i] == 1);
    }
    update_gadmin_flag(u);
    // Marks do not use up group slots, so no groupfile is passed.
    if (!commit_change(code, name, nullptr, nullptr)) return 1;
    const char *actor = session().name.c_str();
    for (bool on : given) {
        string_reply(code, on ? 484 : 483, 1, name, group);
        kv_log(LOG_STAMP_PID, "sysop.log",
               on ? "'%.23s' added gadmin rights to %.23s for group %.23s"
                  : "'%.23s' removed gadmin rights of %.23s for group %.23s",
               actor, name.c_str(), group.c_str());
    }
    string_reply(code, 7, 0);
    return 0;
}

int setgroup(int code, const char *arg)
{
    // Works on the session's own account, so no authority test is made. Without a group it shows
    // the memberships; otherwise the user joins when he has no primary group, or leaves a group he
    // is in.
    const std::string name = session().name;
    std::vector<std::string> w = split_words(arg);
    if (w.empty()) {
        if (load_userfile(name) != 0) {
            string_reply(code, 370, 0, name);
            return 1;
        }
        show_user_groups(code, false);
        string_reply(code, 7, 0);
        return 0;
    }
    std::string group = w[0].substr(0, 24);
    if (lock_load_userfile(name) != 0) {
        unlock_userfile(name);
        string_reply(code, 370, 0, name);
        return 1;
    }
    if (group_lookup(group, false, false, false) != 1) {
        unlock_userfile(name);
        string_reply(code, 339, 0, group);
        return 1;
    }
    if (!name_rule_ok(group) || group.size() > KV_GROUP_NAME_MAX) {
        unlock_userfile(name);
        string_reply(code, 317, 0, group);
        return 1;
    }
    kv_user &u = g_accounts.work;
    int at = find_group(u, group, true);
    // Entry 0 being free means there is no primary group; a free entry further back does not
    // count.
    bool joining = first_empty(u.groups) == 0;
    // A user who already has a group cannot add another one here; the reply names his present
    // primary group and the one he asked for.
    if (!joining && at < 0) {
        unlock_userfile(name);
        string_reply(code, 340, 0, u.groups[0], group);
        return 1;
    }
    if (joining) {
        u.groups[0] = group;
        u.gadmin[0] = 0;
    } else {
        u.groups[at].clear();
        u.gadmin[at] = 0;
    }
    compact(u);
    update_gadmin_flag(u);
    // With no group records passed, the slot count in the groupfile is left as it is.
    if (!commit_change(code, name, nullptr, nullptr)) return 1;
    // The gid comes from the session record, not from the work record. A group missing from the
    // list gives -1 and leaves the session's ids unchanged.
    long gid = primary_gid(session());
    if (gid >= 0) take_group_id(static_cast<unsigned>(gid));
    export_user_env(false);
    if (joining) {
        string_reply(code, 341, 0, group);
        kv_log(LOG_STAMP_PID, "sysop.log", "'%.23s': has joined group %.15s.", name.c_str(), group.c_str());
    } else {
        string_reply(code, 343, 0, group);
        kv_log(LOG_STAMP_PID, "sysop.log", "'%.23s': has been removed from group '%.15s'", name.c_str(),
               group.c_str());
    }
    reopen_group_file();
    return 0;
}

int ginfo(int code, const char *group, int stat_section)
{
    std::vector<std::string> w = split_words(group);
    if (!w.empty()) {
        int r = ginfo_group(code, w[0].substr(0, 24), stat_section);
        // The closing reply is sent after success only, as ginfo_group has already given a final
        // reply when it fails.
        if (r == 0) string_reply(code, 7, 0);
        return r;
    }
    // Works on a copy, so the list of groups stays fixed while ginfo_group loads one account after
    // another.
    const kv_user me = session();
    for (int i = 0; i < KV_GROUPS; ++i)
        if (!me.groups[i].empty() && me.gadmin[i] == 1) {
            int r = ginfo_group(code, me.groups[i], stat_section);
            // The first failure ends the run, because its final reply has gone out.
            if (r != 0) return r;
        }
    string_reply(code, 7, 0);
    return 0;
}

int group_listing(int code)
{
    std::vector<std::string> names;
    if (!account_names(names, false)) {
        string_reply(code, 299, 0, g_core.data_path + "/users");
        return 1;
    }
    string_reply(code, 349, 1);
    string_reply(code, 356, 1);
    reopen_group_file();
    auto &nodes = g_accounts.grf.nodes;
    // The member counts of the shared group list serve as counters for this listing, so they are
    // set to zero first.
    for (auto &node : nodes) node.entry.gr_members = 0;
    for (const std::string &n : names) {
        // Deleted accounts are not counted here, unlike in the member report, so the two totals
        // can differ.
        if (load_userfile(n) != 0 || has_flag(g_accounts.work.flags, FLAG_DELETED)) continue;
        const kv_user &u = g_accounts.work;
        for (auto &node : nodes)
            for (int i = 0; i < KV_GROUPS; ++i)
                if (!u.groups[i].empty() && u.groups[i] == node.entry.gr_name) ++node.entry.gr_members;
    }
    int groups = 0;
    for (const auto &node : nodes) {
        string_reply(code, 350, 1, node.entry.gr_members, node.entry.gr_name, node.entry.gr_passwd);
        ++groups;
    }
    // The private groups are listed just for users with this permission. It also selects the final
    // reply: 352 carries both totals, 353 only the ordinary groups.
    if (check_permission("-chgrp-priv", true, 0)) {
        int privs = 0;
        for (const config_entry *e : config_lines("privgroup")) {
            if (!e->arg(0)) continue;
            // A private group without a second argument is listed with an empty text in that
            // place.
            string_reply(code, 351, 1, std::string(e->arg(0)), std::string(e->arg(1) ? e->arg(1) : ""));
            ++privs;
        }
        string_reply(code, 352, 0, groups, privs);
    } else {
        string_reply(code, 353, 0, groups);
    }
    // Reading the list afresh replaces the counts written into it above.
    reopen_group_file();
    return 0;
}
