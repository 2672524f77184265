// The one name rule of accounts and groups: what may become a group entry, a file
// name below groups/ or a field of the password and group files.
#include <gtest/gtest.h>
#include "accounts/names.h"

namespace {

TEST(NameRule, AccountsAndGroups)
{
    struct { const char *name; bool ok; } cases[] = {
        {"staff", true},        {"Staff-2", true},       {"a.b", true},
        {"", false},            {"../users/x", false},   {"a/b", false},
        {"a\\b", false},        {"a:b", false},          {".hidden", false},
        {"x.lock", false},      {"x.LOCK", false},       {"default.user", false},
        {"a b", false},         {"tab\there", false},    {"nl\n", false},
        {"del\x7f", false},     {"defaultx", true},      {".lock", false},
        {"it's", false},        {"100%", false},         {"DEFAULT.staff", false},
    };
    for (auto &c : cases) EXPECT_EQ(name_rule_ok(c.name), c.ok) << c.name;
}

} // namespace
