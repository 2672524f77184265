// Flags and group rules: flag changes, group lookups, group-administrator
// authority and the group login limit.
#include "accounts_fixture.h"
#include "accounts/flags.h"
#include "accounts/groupfile.h"

using namespace acct_test;

namespace {

// change_flags edits the string in place and returns how many changes took effect. With "+Z9!" on
// an empty string, Z and 9 count and the "!" is dropped, giving "9Z" and 2: the digit comes first
// although Z was added first. Removing both 1s from "311" counts as one change.
TEST(Flags, Change)
{
    struct { const char *before, *change, *after; int changed; } cases[] = {
        {"3", "+ab", "3AB", 2},
        {"3", "-3+3", "3", 2},
        {"13", "13", "13", 0},          // no sign: nothing
        {"1", "xy+2", "12", 1},         // before the first sign: ignored
        {"12", "+2-1", "2", 1},
        {"", "+Z9!", "9Z", 2},
        {"311", "-1", "3", 1},          // every occurrence goes
    };
    for (auto &c : cases) {
        std::string f = c.before;
        EXPECT_EQ(change_flags(f, c.change), c.changed) << c.before << " " << c.change;
        EXPECT_EQ(f, c.after) << c.before << " " << c.change;
    }
    EXPECT_EQ(flag_number('8'), FLAG_ANONYMOUS);
    EXPECT_EQ(flag_number('7'), FLAG_USEREDIT);
    EXPECT_EQ(flag_number('9'), -1);
    EXPECT_EQ(flag_number('O'), -1);
    EXPECT_TRUE(has_flag("3I", FLAG_IDLER));
    // flag_number gives -1 for '9', so has_flag must refuse -1 even when the string holds a 9.
    EXPECT_FALSE(has_flag("3Z9", -1));
}

// Only staff has a SIMULT line; the limit tests rely on other having none, and on ghost and nosuch
// appearing in neither the group list nor a group file.
class GroupRules : public AccountSite {
protected:
    void SetUp() override
    {
        AccountSite::SetUp();
        spit(root + "/etc/group", "staff:Staff:100:\nother:Other:200:\n");
        spit(data + "/groups/staff", "GROUP staff\nSIMULT 2\n");
        spit(data + "/groups/other", "GROUP other\n");
    }
};

TEST_F(GroupRules, Lookup)
{
    config({entry({"privgroup", "Secret", "Private"}), entry({"-chgrp-priv", "1"})});
    // Result 1 is a group from etc/group, 2 a private one, 0 no match. A match rewrites the name
    // to its stored spelling ("STAFF" becomes "staff"), a miss leaves it as typed, and exact turns
    // off the case folding.
    struct { const char *name; bool priv, right, exact; int result; const char *stored; } cases[] = {
        {"STAFF", false, false, false, 1, "staff"},
        {"STAFF", false, false, true, 0, "STAFF"},
        {"staff", false, false, true, 1, "staff"},
        {"secret", false, false, false, 0, "secret"},
        {"secret", true, false, false, 2, "Secret"},
        {"secret", true, true, false, 0, "secret"},   // the session user lacks flag 1
        {"nosuch", true, false, false, 0, "nosuch"},
    };
    for (auto &c : cases) {
        std::string n = c.name;
        EXPECT_EQ(group_lookup(n, c.priv, c.right, c.exact), c.result) << c.name;
        EXPECT_EQ(n, c.stored);
    }
    g_accounts.session_user.flags = "1";
    std::string n = "secret";
    EXPECT_EQ(group_lookup(n, true, true, false), 2);
}

TEST_F(GroupRules, AdminAuthority)
{
    kv_user admin, target, plain;
    admin.flags = "2";
    admin.groups[0] = "staff";
    admin.gadmin[0] = 1;
    admin.groups[1] = "other";
    admin.gadmin[1] = 0;
    target.groups[0] = "other";
    target.groups[1] = "staff";
    EXPECT_TRUE(isgadmin(&admin, "staff"));
    EXPECT_FALSE(isgadmin(&admin, "other"));
    // Modes 0 and 1 accept staff as the target's second group. The lock file is present after
    // these granted calls, so it is released before the next ones.
    EXPECT_EQ(gadmin_authority(&admin, &target, 0), 1);
    EXPECT_EQ(gadmin_authority(&admin, &target, 1), 1);
    EXPECT_TRUE(std::filesystem::exists(data + "/groups/staff.lock"));
    unlock_groupfile("staff");
    EXPECT_EQ(gadmin_authority(&admin, &target, 2), 0);   // staff is not the primary group
    // The swap puts staff in slot 0, the primary group, which is what mode 2 asks for.
    std::swap(target.groups[0], target.groups[1]);
    EXPECT_EQ(gadmin_authority(&admin, &target, 2), 1);
    EXPECT_EQ(g_accounts.group.max_simult, 2);
    unlock_groupfile("staff");
    EXPECT_EQ(gadmin_authority(&plain, &target, 0), -1);
    // A primary group without a group file gives 3 in mode 2, even for a user with no flags.
    target.groups[0] = "ghost";
    EXPECT_EQ(gadmin_authority(&plain, &target, 2), 3);
    kv_user stranger;
    stranger.groups[0] = "other";
    EXPECT_EQ(gadmin_authority(&admin, &stranger, 0), 0);
}

TEST_F(GroupRules, LoginLimit)
{
    // With SIMULT 2, a count of 2 still passes and 3 is refused.
    struct { int online; const char *group; int result; } cases[] = {
        {0, "staff", 0}, {2, "staff", 0}, {3, "staff", 2}, {9, "staff", 2}, {9, "other", 0}, {9, "ghost", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(group_login_full(c.online, c.group), c.result) << c.online << " " << c.group;
}

TEST_F(GroupRules, Membership)
{
    g_accounts.work.groups[0] = "staff";
    g_accounts.work.private_groups[0] = "secret";
    EXPECT_TRUE(is_member("staff"));
    EXPECT_TRUE(is_member("secret"));
    EXPECT_FALSE(is_member("other"));
    // The empty name must not match, although only the first slot of each list is filled.
    EXPECT_FALSE(is_member(""));
}

} // namespace
