// The status line's templates and the cookies they show.
#include <gtest/gtest.h>
#include "transfer/statline.h"

namespace {

TEST(Statline, CookiesOfTheBuiltInLines)
{
    kv_user u;
    u.name = "tester";
    u.sections[0].ratio = 3;
    // 96928 / 1024 is 94.66, shown as 94.7MB in the built-in line.
    u.sections[0].credits = 96928;                        // KiB
    u.sections[0].stats[STAT_ALLUP].kib = 2048;
    u.sections[0].stats[STAT_ALLDN].kib = 3072;
    u.sections[0].stats[STAT_ALLDN].files = 4;
    kv_statline_values v;
    v.user = &u;
    v.speed = 1234.567;
    v.free_mb = 81857.4;
    v.section_name = "DEFAULT";
    EXPECT_EQ(expand_statline(builtin_statline(3), v),
              "!e[!G>>!g2.0MB!e][!G<<!g3.0MB!e][!GCredits:!g94.7MB!e][!GSpeed:!g1234.57K/s!e][!GFree:!g81857MB!e]!0");
    // The values are the same as above; only the chosen line differs, and it shows "Unlimited"
    // where the other shows the credits.
    EXPECT_EQ(expand_statline(builtin_statline(0), v),
              "!e[!G>>!g2.0MB!e][!G<<!g3.0MB!e][!GU!gnlimited!e][!GSpeed:!g1234.57K/s!e][!GFree:!g81857MB!e]!0");
    // The brackets hold a printf format for the cookie after them, and that format also decides
    // the precision: the speed 1234.567 becomes 1234.6 with %.1f, while the built-in lines show
    // 1234.57.
    struct { const char *line, *out; } cases[] = {
        {"%[%d]IJ KiB", "3072 KiB"},           // integer format: KiB
        {"%[%s]Iu in %[%s]b", "tester in DEFAULT"},
        {"%[%d]Ii files, %[%s]Ir", "4 files, 1:3"},
        {"%[%d]Q", "%?"},                        // not a cookie
        {"100% sure", "100sure"},               // a lone percent sign takes the next character
        {"%%", "%"},
        {"end %", "end "},
        {"%[%.1f]A", "1234.6"},
    };
    for (auto &c : cases) EXPECT_EQ(expand_statline(c.line, v), c.out) << c.line;
}

} // namespace
