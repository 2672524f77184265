// Privileged stretches: raised to 0 inside, the account's ids back after,
// however they nest.
#include <gtest/gtest.h>
#include <unistd.h>
#include "sys/privilege.h"

namespace {

constexpr uid_t ACCOUNT_UID = 4321;
constexpr gid_t ACCOUNT_GID = 4322;

TEST(Privilege, NestedStretchesKeepRootUntilTheOuterOneEnds)
{
    ASSERT_EQ(geteuid(), 0u) << "the tests run as root";
    ASSERT_EQ(kv::set_effective_ids(ACCOUNT_UID, ACCOUNT_GID), 0);
    {
        kv::root_guard outer;
        EXPECT_TRUE(outer.ok());
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getegid(), 0u);
        {
            kv::root_guard inner;
            EXPECT_TRUE(inner.ok());
            EXPECT_EQ(geteuid(), 0u);
            {
                kv::root_guard innermost;
                EXPECT_EQ(geteuid(), 0u);
            }
        }
        // the inner ones ending must not take the outer one's privilege
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getegid(), 0u);
    }
    EXPECT_EQ(geteuid(), ACCOUNT_UID);
    EXPECT_EQ(getegid(), ACCOUNT_GID);

    // one after the others raises again and puts the account back again
    {
        kv::root_guard again;
        EXPECT_EQ(geteuid(), 0u);
    }
    EXPECT_EQ(geteuid(), ACCOUNT_UID);
    EXPECT_EQ(getegid(), ACCOUNT_GID);
    ASSERT_EQ(kv::set_effective_ids(0, 0), 0);

    // a stretch begun as root leaves root in place
    {
        kv::root_guard as_root;
        kv::root_guard nested;
    }
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
}

} // namespace
