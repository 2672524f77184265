// Uploads: the ASCII form a client sends turned back into the stored one,
// the credits an upload earns per ratio, the creditcheck rule and calc_crc.
#include "accounts_fixture.h"
#include "transfer/accounting.h"
#include "transfer/store.h"
#include <cstdint>
#include <limits>
#include <string>

using namespace acct_test;

namespace {

TEST(AsciiUpload, CrLfBecomesLfAndBareLineFeedsAreCounted)
{
    struct { std::string in; std::string out; uint64_t bare; } cases[] = {
        {"a\r\nb\r\n", "a\nb\n", 0},
        {"a\nb\n", "a\nb\n", 2},
        {"a\rb", "a\rb", 0},                 // CR before anything else stays
        {"a\r\r\n", "a\r\n", 0},             // the first CR stays, the pair becomes LF
        {"end\r", "end\r", 0},               // a CR at the very end is kept
        {"", "", 0},
        {"\n\r\n\n", "\n\n\n", 2},
    };
    for (auto &c : cases) {
        // whole, and cut into one-byte blocks: the result must not depend on
        // where the blocks of the data connection end
        for (size_t step : {c.in.size() + 1, size_t{1}}) {
            kv_ascii_in st;
            std::string out;
            for (size_t i = 0; i < c.in.size(); i += step)
                ascii_receive(std::string_view(c.in).substr(i, step), out, st);
            ascii_receive_finish(out, st);
            EXPECT_EQ(out, c.out) << "step " << step;
            EXPECT_EQ(st.bare_lf, c.bare) << "step " << step;
        }
    }
}

TEST(UploadCredits, RatioTimesBytesInWholeKiB)
{
    struct { uint64_t bytes; int ratio, user_ratio; int64_t kib; } cases[] = {
        {3 * 1024 * 1024, 3, 3, 9216},
        {1000, 3, 3, 2},                 // 3000 / 1024, multiplied first
        {1023, 1, 1, 0},
        {3 * 1024 * 1024, 0, 3, 0},      // creditcheck ratio 0
        {3 * 1024 * 1024, 5, 0, 0},      // leech account earns nothing
        {5ULL << 40, 7, 3, 35LL << 30},  // 5 TiB × 7 stays exact
        {std::numeric_limits<uint64_t>::max(), 2048, 1, std::numeric_limits<int64_t>::max()},
    };
    for (auto &c : cases)
        EXPECT_EQ(upload_credit(c.bytes, c.ratio, c.user_ratio), c.kib) << c.bytes << " x " << c.ratio;
}

TEST(UploadCredits, FourUploadTriplesAndTheCreditSection)
{
    kv_user u;
    u.sections[2].credits = std::numeric_limits<int64_t>::max() - 1;
    apply_upload(u, 1, true, 2, 10, 5000, 0, true);
    for (int kind : {STAT_ALLUP, STAT_WKUP, STAT_DAYUP, STAT_MONTHUP}) {
        EXPECT_EQ(u.sections[1].stats[kind].files, 1u);
        EXPECT_EQ(u.sections[1].stats[kind].kib, 4u);
        EXPECT_EQ(u.sections[1].stats[kind].seconds, 1u);   // clamped up to one second
    }
    for (int kind : {STAT_ALLDN, STAT_WKDN, STAT_DAYDN, STAT_MONTHDN}) EXPECT_EQ(u.sections[1].stats[kind].files, 0u);
    EXPECT_EQ(u.sections[2].credits, std::numeric_limits<int64_t>::max());   // saturates
    // resumed, without statistics: credits only
    apply_upload(u, 1, false, 0, -7, 2048, 5, false);
    EXPECT_EQ(u.sections[1].stats[STAT_ALLUP].files, 1u);
    EXPECT_EQ(u.sections[0].credits, -7);
    apply_upload(u, 0, true, 0, 3, 2048, 5, false);
    EXPECT_EQ(u.sections[0].stats[STAT_ALLUP].files, 0u);
    EXPECT_EQ(u.sections[0].stats[STAT_ALLUP].kib, 2u);
}

class CreditCheck : public AccountSite {};

TEST_F(CreditCheck, FirstMatchingAdmittedLineGivesTheRatio)
{
    config({entry({"creditcheck", "/site/mp3/*", "5", "=music"}),
            entry({"creditcheck", "/site/mp3/*", "2"}),
            entry({"creditcheck", "/site/free/*", "0", "*"})});
    kv_user &u = g_accounts.session_user;
    u.name = "bob";
    struct { const char *group, *path; int ratio; } cases[] = {
        {"music", "/site/mp3/a.mp3", 5},
        {"films", "/site/mp3/a.mp3", 2},     // a refusing list passes on to the next line
        {"films", "/site/free/a", 0},
        {"films", "/site/other/a", 3},       // none: the user's own
        {"films", "/SITE/free/a", 3},        // exact case
    };
    for (auto &c : cases) {
        u.groups[0] = c.group;
        EXPECT_EQ(upload_ratio(c.path, 3), c.ratio) << c.path << " " << c.group;
    }
}

TEST_F(CreditCheck, CalcCrcPatternsByPathOrName)
{
    config({entry({"calc_crc", "*.zip", "/site/all/*"}), entry({"calc_crc", "*.rar"})});
    EXPECT_TRUE(crc_wanted("/site/x/a.zip"));
    EXPECT_TRUE(crc_wanted("/site/all/a.bin"));
    EXPECT_FALSE(crc_wanted("/site/x/a.rar"));   // only the first line counts
    EXPECT_FALSE(crc_wanted("/site/x/a.zip.txt"));
    config({});
    EXPECT_FALSE(crc_wanted("/site/x/a.zip"));
}

} // namespace
