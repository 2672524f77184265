// The one name rule of account administration.
#include <gtest/gtest.h>
#include "siteadmin/useradmin.h"

TEST(AccountNameRule, RefusedAndAcceptedNames)
{
    struct row {
        const char *name;
        int record;
    } rows[] = {
        {"alice", 0},        {"Bob_2-x.y", 0},   {"a/b", 377},       {"a\\b", 377},      {"a:b", 377},
        {".hidden", 377},    {"x.lock", 377},    {"X.LoCk", 377},    {"default.user", 377},
        {"DEFAULT.staff", 377}, {"tab\there", 377}, {"del\x7f", 377}, {"", 377},
        {"abcdefghijklmnopqrstuvw", 0},            {"abcdefghijklmnopqrstuvwx", 52},
        {"it's", 377},       {"100%", 377},      {"lock", 0},         {"defaultuser", 0},
    };
    for (const row &r : rows) EXPECT_EQ(account_name_refusal(r.name), r.record) << r.name;
    EXPECT_EQ(account_name_refusal("sixteen_chars_xx", 15), 52);
    EXPECT_EQ(account_name_refusal("../users/x", 15), 377);
}
