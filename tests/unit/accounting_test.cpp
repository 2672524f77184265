// Download accounting: exact 64-bit charges, speed, statistics triples,
// section ratios and the creditloss rule that decides for a path.
#include "accounts_fixture.h"
#include "transfer/accounting.h"
#include <cstdint>
#include <limits>

using namespace acct_test;

namespace {

TEST(Accounting, ChargeMultipliesBeforeItDivides)
{
    const int64_t max = std::numeric_limits<int64_t>::max();
    // The largest byte count times 2048 needs about 75 bits, and even after dividing by 1024 the
    // result is near 2^65, so it must stop at the int64 maximum. Times 1 it fits after the
    // division, which shows that the input itself must not be clamped early.
    struct { uint64_t bytes; int64_t mult; int64_t kib; } cases[] = {
        {1023, 1, 0},
        {1024, 1, 1},
        {3 * 1024 * 1024, 1, 3072},
        {10 * 1024 * 1024, 3, 30720},
        {1536, 3, 4},                        // 4608/1024, not 3 × (1536/1024)
        {700, 3, 2},                         // 2100/1024: a file below a KiB still costs with a multiplier
        {5ULL * 1024 * 1024 * 1024 * 1024, 7, 35LL * 1024 * 1024 * 1024},   // 5 TiB × 7
        {std::numeric_limits<uint64_t>::max(), 1, static_cast<int64_t>(std::numeric_limits<uint64_t>::max() / 1024)},
        {std::numeric_limits<uint64_t>::max(), 2048, max},   // saturates
        {3000, -2, -5},                      // rounds towards zero
        {123456, 0, 0},
    };
    for (auto &c : cases) EXPECT_EQ(credit_charge(c.bytes, c.mult), c.kib) << c.bytes << " x " << c.mult;
    // Credits may go below zero, but at the lowest int64 value they stop instead of wrapping
    // around to a large positive balance.
    EXPECT_EQ(credits_after(10, 30), -20);
    EXPECT_EQ(credits_after(std::numeric_limits<int64_t>::min() + 1, 5), std::numeric_limits<int64_t>::min());
}

TEST(Accounting, SpeedAndElapsedTime)
{
    EXPECT_DOUBLE_EQ(elapsed_tenths({10, 950000}, {12, 50000}), 1.1);    // 100..120 tenths: 10.9 -> 12.0
    // 99,999 microseconds is just short of a tenth and is cut to none.
    EXPECT_DOUBLE_EQ(elapsed_tenths({10, 0}, {10, 99999}), 0.0);
    // 499 bytes in a second is about 0.49 KiB/s, yet exactly 0 is expected.
    EXPECT_DOUBLE_EQ(speed_of(499, 1.0), 0.0);
    EXPECT_DOUBLE_EQ(speed_of(10240, 2.0), 5.0);
    EXPECT_DOUBLE_EQ(speed_of(1024, 0.0), 10.0);     // under a tenth counts as one
    EXPECT_EQ(clamp_seconds(0), 1);
    EXPECT_EQ(clamp_seconds(-5), 1);
    EXPECT_EQ(clamp_seconds(100001), 100000);
    EXPECT_EQ(clamp_seconds(42), 42);
}

TEST(Accounting, DownloadTouchesTheFourTriplesAndOneCreditSection)
{
    kv_user u;
    u.sections[1].credits = 100;
    // Statistics go to section 2 and the charge of 30 to section 1, leaving 70 of its 100 credits.
    // The 6120 bytes count as 5 whole KiB, and zero seconds are raised to 1.
    apply_download(u, 2, true, 1, 30, 5 * 1024 + 1000, 0, true);
    for (int k : {STAT_ALLDN, STAT_WKDN, STAT_DAYDN, STAT_MONTHDN}) {
        EXPECT_EQ(u.sections[2].stats[k].files, 1u);
        EXPECT_EQ(u.sections[2].stats[k].kib, 5u);
        EXPECT_EQ(u.sections[2].stats[k].seconds, 1u);    // clamped
    }
    for (int k : {STAT_ALLUP, STAT_WKUP, STAT_DAYUP, STAT_MONTHUP}) EXPECT_EQ(u.sections[2].stats[k].files, 0u);
    EXPECT_EQ(u.sections[1].credits, 70);
    EXPECT_EQ(u.sections[2].credits, 0);
    // resumed, no statistics
    apply_download(u, 2, false, 1, 0, 2048, 5, false);
    // The third argument was false, so the 2048 bytes leave the statistics as they were.
    EXPECT_EQ(u.sections[2].stats[STAT_ALLDN].kib, 5u);
    // With a false last argument the file count stays at 1, while size and time still grow: 5 + 2
    // = 7 KiB and 1 + 5 = 6 seconds.
    apply_download(u, 2, true, 1, 0, 2048, 5, false);
    EXPECT_EQ(u.sections[2].stats[STAT_ALLDN].files, 1u);
    EXPECT_EQ(u.sections[2].stats[STAT_ALLDN].kib, 7u);
    EXPECT_EQ(u.sections[2].stats[STAT_ALLDN].seconds, 6u);
}

TEST(Accounting, SectionRatioFallsBackToSectionZero)
{
    kv_user u;
    u.sections[0].ratio = 3;
    u.sections[4].ratio = 0;
    u.sections[5].ratio = 2;
    EXPECT_EQ(section_ratio(u, 0), 3);
    // Section 1 was never set, and its -1 takes the 3 of section 0. A ratio of 0, as in section 4,
    // is a value of its own and must not fall back; section 42 does not exist and falls back too.
    EXPECT_EQ(section_ratio(u, 1), 3);   // -1
    EXPECT_EQ(section_ratio(u, 4), 0);
    EXPECT_EQ(section_ratio(u, 5), 2);
    EXPECT_EQ(section_ratio(u, 42), 3);
}

class CreditLoss : public AccountSite {};

TEST_F(CreditLoss, FirstMatchingLineDecides)
{
    // Order matters here. The line without a group list stops the search even for paths it does
    // not match, so "/late/x" never reaches the last line and gets the normal rules.
    config({entry({"creditloss", "3", "yes", "/site/mp3/*", "=music"}),
            entry({"creditloss", "0", "no", "/site/free/*", "*"}),
            entry({"creditloss", "5", "yes", "/site/*", "*"}),
            entry({"creditloss", "9", "yes", "/site/late/*"}),   // no list: ends the search
            entry({"creditloss", "7", "yes", "/late/*", "*"})});
    kv_user &u = g_accounts.session_user;
    u.name = "bob";
    struct { const char *group, *path; bool applies; int64_t mult; bool leech_refused; } cases[] = {
        {"music", "/site/mp3/a.mp3", true, 3, false},
        {"films", "/site/mp3/a.mp3", false, 1, false},   // first match refuses: normal rules, no fall-through
        {"films", "/site/free/x", true, 0, true},
        {"films", "/site/other/x", true, 5, false},
        {"films", "/late/x", false, 1, false},
        {"films", "/SITE/other/x", false, 1, false},     // exact case
    };
    for (auto &c : cases) {
        // Only the primary group changes between cases, so the same mp3 path is tried once inside
        // and once outside "=music".
        u.groups[0] = c.group;
        kv_creditloss r = creditloss_for(c.path);
        EXPECT_EQ(r.applies, c.applies) << c.path << " " << c.group;
        // The multiplier and the leech setting are compared only where a rule applies; the 1 and
        // false in the other rows are not checked.
        if (r.applies) {
            EXPECT_EQ(r.multiplier, c.mult) << c.path;
            EXPECT_EQ(r.leech_refused, c.leech_refused) << c.path;
        }
    }
}

} // namespace
