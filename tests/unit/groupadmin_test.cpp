// Rules of group administration: new group names, the id of a new group and
// the numbers of groupfile settings.
#include <gtest/gtest.h>
#include <climits>
#include "siteadmin/groupadmin.h"

namespace {

// The number expected is 0 for an accepted name, otherwise the refusal. Fifteen characters pass,
// sixteen give 333 as the empty name does, and a bad character or a reserved-looking name gives
// 317.
TEST(GroupAdmin, NewNames)
{
    struct { const char *name; int record; } cases[] = {
        {"staff", 0},          {"abcdefghijklmno", 0}, {"abcdefghijklmnop", 333}, {"", 333},
        {"../users/x", 317},   {"a/b", 317},           {"a b", 317},              {"x\x01y", 317},
        {"x.lock", 317},       {"default.g", 317},     {".g", 317},               {"a:b", 317},
        {"caf\xc3\xa9", 317},
    };
    for (auto &c : cases) EXPECT_EQ(group_name_refusal(c.name), c.record) << c.name;
}

TEST(GroupAdmin, NewIds)
{
    // A new id is the highest used one plus 100, without rounding: 350 leads to 450. Since 60000 +
    // 100 would pass the top, the search then goes back to the lowest unused multiple of 100, here
    // 200. The top itself may still be given out.
    struct { std::vector<int> used; int id; } cases[] = {
        {{}, 100},
        {{0, 100, 300}, 400},
        {{100, 350}, 450},
        {{100, 60000}, 200},            // past the top: the first gap
        {{100, 200, 65534}, 300},       // ids above 60000 do not count as highest
        {{59900}, 60000},
    };
    for (auto &c : cases) EXPECT_EQ(new_group_id(c.used), c.id);
    // With all 600 multiples of 100 taken there is neither room above nor a gap, and 0 reports
    // that no id is left.
    std::vector<int> full;
    for (int id = 100; id <= 60000; id += 100) full.push_back(id);
    EXPECT_EQ(new_group_id(full), 0);
}

TEST(GroupAdmin, SettingNumbers)
{
    // The prefix chooses the base as in C, so "010" is 8 and "08" fails on its second digit. Both
    // bounds are inclusive, and the whole text must be a number.
    struct { const char *text; int64_t lo, hi; bool ok; int64_t value; } cases[] = {
        {"0x10", INT16_MIN, INT16_MAX, true, 16},   {"010", INT16_MIN, INT16_MAX, true, 8},
        {"-12", INT16_MIN, INT16_MAX, true, -12},   {"+7", INT16_MIN, INT16_MAX, true, 7},
        {"32767", INT16_MIN, INT16_MAX, true, 32767}, {"32768", INT16_MIN, INT16_MAX, false, 0},
        {"70000", INT16_MIN, INT16_MAX, false, 0},  {"-32769", INT16_MIN, INT16_MAX, false, 0},
        {"12abc", INT16_MIN, INT16_MAX, false, 0},  {"08", INT16_MIN, INT16_MAX, false, 0},
        {"", INT16_MIN, INT16_MAX, false, 0},       {" 5", INT16_MIN, INT16_MAX, false, 0},
        {"0x", INT16_MIN, INT16_MAX, false, 0},     {"-1", 0, INT64_MAX, false, 0},
        {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
        {"9223372036854775808", 0, INT64_MAX, false, 0},
    };
    for (auto &c : cases) {
        int64_t v = 0;
        EXPECT_EQ(group_setting_number(c.text, c.lo, c.hi, v), c.ok) << c.text;
        // The value is compared for accepted texts only; in the refused rows it is a filler.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

} // namespace
