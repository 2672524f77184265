// Groupfile store: format both ways, cleared values, and the lock that needs
// the group in the group file.
#include "accounts_fixture.h"
#include "accounts/groupfile.h"

using namespace acct_test;

namespace {

// The site's directories come from the AccountSite fixture, and path() names a file in its group
// directory.
class Groupfile : public AccountSite {
protected:
    std::string path(const std::string &name) { return data + "/groups/" + name; }
};

TEST_F(Groupfile, ReadsAndWritesBack)
{
    // Each text is loaded and written back. The first row loses its carriage return, the SLOTS
    // numbers after the fourth, the text from "#" on and the EXTRA line. The last row has no SLOTS
    // and gets the defaults, not the 4 and 2 loaded just before it, because a load clears the
    // earlier values.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"GROUP  Site\tstaff \r\nSLOTS 5 -1 2 6000000000 9 9 9\nGROUPNFO The # hidden\nSIMULT 3\nEXTRA 1\n",
         "GROUP Site staff\nSLOTS 5 -1 2 6000000000\nGROUPNFO The\nSIMULT 3\n"},
        {"GROUP x\n", "GROUP x\nSLOTS -1 0 0 0\nGROUPNFO \nSIMULT 0\n"},
        {"GROUP x\nSLOTS 4 2\n", "GROUP x\nSLOTS 4 2 0 0\nGROUPNFO \nSIMULT 0\n"},
        {"SIMULT 2\n", "GROUP staff\nSLOTS -1 0 0 0\nGROUPNFO \nSIMULT 2\n"},
    };
    spit(root + "/etc/group", "staff:Staff:100:\n");
    for (auto &c : cases) {
        // Starting from mode 0600 makes the later check for 0644 show that the update sets the
        // mode.
        spit(path("staff"), c.in, 0600);
        ASSERT_EQ(lock_load_groupfile("staff"), 0) << c.in;
        EXPECT_TRUE(std::filesystem::exists(path("staff.lock")));
        EXPECT_EQ(update_groupfile(g_accounts.group), 0);
        EXPECT_EQ(slurp(path("staff")), c.out) << c.in;
        struct stat st;
        ASSERT_EQ(stat(path("staff").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        // The update must also release the lock, so staff.lock is gone again.
        EXPECT_EQ(listing(data + "/groups"), std::vector<std::string>{"staff"});
    }
}

TEST_F(Groupfile, RefusedLoadsAndLocks)
{
    spit(root + "/etc/group", "staff:Staff:100:\n");
    spit(path("staff"), "");
    EXPECT_EQ(load_groupfile("staff"), 1);
    spit(path("ghost"), "GROUP g\n");
    // Loading needs no line in the group file; locking the same group does.
    EXPECT_EQ(load_groupfile("ghost"), 0);
    EXPECT_EQ(lock_groupfile("ghost"), 1);      // no line in the group file
    EXPECT_EQ(lock_groupfile("STAFF"), 1);      // compared exactly
    EXPECT_FALSE(std::filesystem::exists(path("ghost.lock")));
}

} // namespace
