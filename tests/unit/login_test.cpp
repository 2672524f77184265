// Login rules that need no session: idle limits and "@" passwords.
#include <gtest/gtest.h>
#include "command/login.h"

TEST(Login, IdleLimitsFromTheAccount)
{
    struct Case {
        int32_t idle;
        bool idler;
        int32_t limit, max;
    } cases[] = {
        {-1, false, 900, 7200}, // not set: the site default
        {0, false, 0, 7200},    // 0: no time-out, maximum unchanged
        {300, false, 300, 300}, // a positive time is also the maximum
        {300, true, 0, 300},    // the idler flag: never timed out
        {-1, true, 0, 7200},
    };
    for (const Case &c : cases) {
        kv_idle_limits l = idle_limits_for(c.idle, c.idler, 900, 7200);
        EXPECT_EQ(l.idle_limit, c.limit) << c.idle << " " << c.idler;
        EXPECT_EQ(l.max_idle_limit, c.max) << c.idle << " " << c.idler;
    }
}

TEST(Login, AddressPasswords)
{
    for (const char *yes : {"me@host", "a@b"}) EXPECT_TRUE(address_password_ok(yes)) << yes;
    for (const char *no : {"", "@host", "me@", "a@b@c", "nohost"}) EXPECT_FALSE(address_password_ok(no)) << no;
}
