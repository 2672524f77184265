// User flags (one character each) and the group rules built on memberships:
// group lookup, membership, group-administrator authority, group login limit.
#pragma once
#include <cstdint>
#include <string>
#include "accounts/accounts.h"

// Flag numbers as tested by has_flag.
enum kv_flag : int {
    FLAG_SITEOP = 0, FLAG_GADMIN = 1, FLAG_GLOCK = 2, FLAG_EXEMPT = 3, FLAG_COLOR = 4,
    FLAG_DELETED = 5, FLAG_NUKE = 6, FLAG_UNNUKE = 7, FLAG_UNDUPE = 8, FLAG_IDLER = 9,
    FLAG_KICK = 10, FLAG_KILL = 11, FLAG_TAKE = 12, FLAG_GIVE = 13, FLAG_USEREDIT = 14,
    FLAG_USERS = 15, FLAG_ANONYMOUS = 16, FLAG_CUSTOM1 = 17, FLAG_CUSTOM2 = 18,
    FLAG_CUSTOM3 = 19, FLAG_CUSTOM4 = 20, FLAG_CUSTOM5 = 21
};

struct kv_flag_info {
    char ch;
    int number;
    const char *name;             // user-listing filter name, nullptr when none
};

// The flag table in lookup order.
inline constexpr kv_flag_info kv_flag_table[22] = {
    {'1', FLAG_SITEOP, "siteop"},   {'2', FLAG_GADMIN, "gadmin"},  {'3', FLAG_GLOCK, "glock"},
    {'4', FLAG_EXEMPT, "exempt"},   {'5', FLAG_COLOR, nullptr},    {'6', FLAG_DELETED, "deleted"},
    {'7', FLAG_USEREDIT, "useredit"}, {'8', FLAG_ANONYMOUS, "anonymous"},
    {'A', FLAG_NUKE, "nuke"},       {'B', FLAG_UNNUKE, "unnuke"},  {'C', FLAG_UNDUPE, "undupe"},
    {'D', FLAG_KICK, "kick"},       {'E', FLAG_KILL, "kill"},      {'F', FLAG_TAKE, "take"},
    {'G', FLAG_GIVE, "give"},       {'H', FLAG_USERS, "users"},    {'I', FLAG_IDLER, "idler"},
    {'J', FLAG_CUSTOM1, nullptr},   {'K', FLAG_CUSTOM2, nullptr},  {'L', FLAG_CUSTOM3, nullptr},
    {'M', FLAG_CUSTOM4, nullptr},   {'N', FLAG_CUSTOM5, nullptr},
};

// Number of a flag character, or -1 when it has none.
inline int flag_number(char c)
{
    for (const auto &f : kv_flag_table)
        if (f.ch == c) return f.number;
    return -1;
}

inline bool has_char(const std::string &flags, char c) { return flags.find(c) != std::string::npos; }

inline bool has_flag(const std::string &flags, int number)
{
    if (number < 0) return false;
    for (char c : flags)
        if (flag_number(c) == number) return true;
    return false;
}

// 1 when added, 0 when already there.
int add_flag(std::string &flags, char c);
// 1 when it was present (every occurrence goes), 0 otherwise.
int remove_flag(std::string &flags, char c);
// "+abc-d" style change; returns the number of flags actually changed.
int change_flags(std::string &flags, const char *change);

// 1 group file, 2 configured private group, 0 unknown. When not exact the
// stored spelling is copied back into name.
int group_lookup(std::string &name, bool include_private, bool check_private_right, bool exact);
// Whether the work record has the group among its groups or private groups.
bool is_member(const std::string &group);
bool isgadmin(const kv_user *user, const std::string &group);
// Group-administrator test; 0 refuses, -1 and 1 allow (2 and 3: lock failures).
int gadmin_authority(const kv_user *admin, const kv_user *target, int mode);
// Whether the account is named on a `master` line (as "name" or "-name"):
// only a master changes another siteop.
bool listed_as_master(const std::string &name);
// The group's SIMULT when the group is full with online sessions of its
// members (counted in the online table by the caller), else 0.
int group_login_full(int online, const std::string &group);
