// Flag changes, group lookups and the group-administrator and group login
// rules over the user records.
#include "accounts/flags.h"
#include "accounts/groupfile.h"
#include "accounts/pwfile.h"
#include "config/config.h"
#include "accounts/permission.h"
#include "core/session.h"
#include <algorithm>
#include <cctype>
#include <strings.h>

// Edits flag strings kept as sets of single characters, and answers group questions from the
// loaded group file entries, the config's privgroup lines and the group slots of user records. The
// group rules lean on shared state: is_member reads g_accounts.work, while gadmin_authority and
// group_login_full can replace g_accounts.group through the groupfile loaders.
int add_flag(std::string &flags, char c)
{
    if (has_char(flags, c)) return 0;
    flags += c;
    return 1;
}

int remove_flag(std::string &flags, char c)
{
    size_t before = flags.size();
    flags.erase(std::remove(flags.begin(), flags.end(), c), flags.end());
    return flags.size() != before ? 1 : 0;
}

// A sign stays in force until the next one, and characters before the first sign are skipped. With
// flags "1A", the change "+b-1" adds B, drops 1, leaves "AB" and returns 2. Each step counts, so
// "+a-a" on an empty string also returns 2.
int change_flags(std::string &flags, const char *change)
{
    int changed = 0;
    int mode = 0;   // 0 none yet, 1 adding, -1 removing
    for (const char *p = change ? change : ""; *p; ++p) {
        if (*p == '+') { mode = 1; continue; }
        if (*p == '-') { mode = -1; continue; }
        if (mode == 0) continue;
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        if (!((c >= '1' && c <= '9') || (c >= 'A' && c <= 'Z'))) continue;
        changed += mode > 0 ? add_flag(flags, c) : remove_flag(flags, c);
    }
    std::sort(flags.begin(), flags.end());
    return changed;
}

int group_lookup(std::string &name, bool include_private, bool check_private_right, bool exact)
{
    auto &grf = g_accounts.grf;
    if (!grf.open) kvpw::gr_open(0);
    if (grf.open)
        for (const auto &node : grf.nodes) {
            const std::string &stored = node.entry.gr_name;
            if (exact ? stored == name : strcasecmp(stored.c_str(), name.c_str()) == 0) {
                if (!exact) name = stored;
                return 1;
            }
        }
    if (!include_private) return 0;
    // A refused right gives the same answer as an unknown group.
    if (check_private_right && !check_permission("-chgrp-priv", true, 0)) return 0;
    for (const config_entry *e : config_lines("privgroup")) {
        if (!e->arg(0)) continue;
        std::string stored = e->arg(0);
        if (exact ? stored == name : strcasecmp(stored.c_str(), name.c_str()) == 0) {
            if (!exact) name = stored;
            return 2;
        }
    }
    return 0;
}

bool is_member(const std::string &group)
{
    if (group.empty()) return false;
    const kv_user &w = g_accounts.work;
    for (int i = 0; i < KV_GROUPS; ++i)
        if (w.groups[i] == group || w.private_groups[i] == group) return true;
    return false;
}

bool isgadmin(const kv_user *user, const std::string &group)
{
    KV_ASSERT(user);
    // Stops at the first empty slot, so a group stored after a gap is not found here, although
    // is_member would see it.
    for (int i = 0; i < KV_GROUPS && !user->groups[i].empty(); ++i)
        if (user->groups[i] == group) return user->gadmin[i] == 1;
    return false;
}

// Modes 1 and 2 go through lock_load_groupfile: a return of 1 after that leaves the groupfile
// locked and its record in g_accounts.group, for the caller to write back or unlock. Mode 2 looks
// at the target's first group only, and an admin without the gadmin flag skips the membership test
// there.
int gadmin_authority(const kv_user *admin, const kv_user *target, int mode)
{
    KV_ASSERT(admin);
    KV_ASSERT(target);
    const bool gadmin = has_flag(admin->flags, FLAG_GADMIN);
    if (mode == 2) {
        const std::string &primary = target->groups[0];
        if (gadmin && !isgadmin(admin, primary)) return 0;
        return lock_load_groupfile(primary) != 0 ? 3 : 1;
    }
    if (!gadmin) return -1;
    for (int i = 0; i < KV_GROUPS && !admin->groups[i].empty(); ++i) {
        if (admin->gadmin[i] != 1) continue;
        for (int j = 0; j < KV_GROUPS; ++j) {
            if (target->groups[j].empty() || target->groups[j] != admin->groups[i]) continue;
            if (mode == 1 && lock_load_groupfile(admin->groups[i]) != 0) return 2;
            return 1;
        }
    }
    return 0;
}

int group_login_full(int online, const std::string &group)
{
    if (load_groupfile(group) != 0) return 0;
    int limit = g_accounts.group.max_simult;
    if (limit <= 0) return 0;
    // One session of the count is left out: with a limit of 3, online 3 still gives 0 and online 4
    // gives 3.
    return online - 1 >= limit ? limit : 0;
}

bool listed_as_master(const std::string &name)
{
    for (const config_entry *e : config_lines("master"))
        for (const std::string &a : e->args)
            if (a == name || (a.size() > 1 && a[0] == '-' && a.compare(1, std::string::npos, name) == 0)) return true;
    return false;
}
