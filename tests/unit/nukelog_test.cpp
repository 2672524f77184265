// The nukelog record on disk (bytes at their offsets, names that fill their
// field, directories that do not fit), the unnuke mark of the newest
// record, and the small rules of nuke names, markers and multipliers.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "accounts_fixture.h"
#include "core/session.h"
#include "siteadmin/nuke.h"
#include "sitedb/nukelog.h"

namespace {

using acct_test::slurp;

// Copies the bytes with memcpy because a field can start at any offset of the buffer, where a cast
// pointer might be misaligned. The range is not checked, so the tests assert the file size before
// they read.
template <typename T> T raw(const std::string &bytes, size_t off)
{
    T v;
    std::memcpy(&v, bytes.data() + off, sizeof v);
    return v;
}

class Nukelog : public acct_test::AccountSite {};

TEST_F(Nukelog, RecordBytesAtDocumentedOffsets)
{
    // Taken before the update, so the stamped time can only be equal or later.
    int64_t before = site_now();
    ASSERT_EQ(nukelog_update("admin", "averylongnukee", 3, "/site/Rel", "bad release", 2.5f), 0);
    std::string b = slurp(nukelog_path());
    ASSERT_EQ(b.size(), 376u);
    EXPECT_EQ(raw<uint16_t>(b, 0), 0);
    EXPECT_EQ(raw<uint16_t>(b, 2), 0);
    EXPECT_GE(raw<int32_t>(b, 4), before);
    EXPECT_EQ(b.substr(8, 12), std::string("admin") + std::string(7, '\0'));
    EXPECT_EQ(b.substr(20, 12), std::string(12, '\0'));
    EXPECT_EQ(b.substr(32, 12), "averylongnuk");   // 12 characters, no terminator
    EXPECT_EQ(raw<uint16_t>(b, 44), 3);
    EXPECT_EQ(raw<uint16_t>(b, 46), 0);
    EXPECT_EQ(raw<float>(b, 48), 2.5f);
    EXPECT_STREQ(b.c_str() + 52, "bad release");
    EXPECT_STREQ(b.c_str() + 112, "/site/Rel");
    // The directory field runs from 112 to 366 (255 bytes), and the record is zero from there to
    // its end at 376.
    EXPECT_EQ(b.substr(367), std::string(9, '\0'));
}

TEST_F(Nukelog, DirectoryThatDoesNotFitIsRefusedNotCut)
{
    // "/site/" is 6 characters, so 6 + 248 = 254, which with its terminator just fills the 255
    // bytes of the directory field. One more character must be refused.
    std::string fits = "/site/" + std::string(248, 'x');      // 254 characters
    std::string too_long = "/site/" + std::string(249, 'y');  // 255
    EXPECT_EQ(nukelog_update("admin", "bob", 1, too_long, "r", 1.0f), 1);
    // The refused call must not leave a partial record behind, because readers step through the
    // file in units of 376 bytes.
    EXPECT_EQ(slurp(nukelog_path()), "");
    EXPECT_EQ(nukelog_update("admin", "bob", 1, fits, "r", 1.0f), 0);
    std::string b = slurp(nukelog_path());
    ASSERT_EQ(b.size(), 376u);
    EXPECT_EQ(std::string(b.c_str() + 112), fits);
    EXPECT_EQ(nukelog_multiplier(fits), 1);
}

// Records 0 and 2 name the same directory with different multipliers, so the multiplier query
// shows which one counts: 5 from the newest, then 2 once that one is marked.
TEST_F(Nukelog, EditMarksTheNewestRecordOfTheDirectory)
{
    nukelog_update("admin", "alice", 2, "/site/Rel", "first", 1.0f);
    nukelog_update("admin", "alice", 4, "/site/Other", "other", 1.0f);
    nukelog_update("admin", "bob", 5, "/site/Rel", "second", 1.0f);
    EXPECT_EQ(nukelog_multiplier("/site/Rel"), 5);
    ASSERT_EQ(nukelog_edit("/site/Rel", "siteop", "fixed"), 0);
    EXPECT_EQ(nukelog_multiplier("/site/Rel"), 2);   // the older one is still nuked
    std::string b = slurp(nukelog_path());
    ASSERT_EQ(b.size(), 3 * 376u);
    EXPECT_EQ(raw<uint16_t>(b, 0), 0);
    EXPECT_EQ(raw<uint16_t>(b, 2 * 376), 1);
    EXPECT_STREQ(b.c_str() + 2 * 376 + 20, "siteop");
    EXPECT_STREQ(b.c_str() + 2 * 376 + 52, "fixed");
    // A directory without any record gives 1 from the edit and -1 from the multiplier query.
    EXPECT_EQ(nukelog_edit("/site/None", "siteop", "x"), 1);
    EXPECT_EQ(nukelog_multiplier("/site/None"), -1);
}

// One nuke of three uploaders, with a record of another directory (written
// by a nuke at the same time) between them: the unnuke marks all three and
// neither the other directory nor the older nuke of the same directory.
TEST_F(Nukelog, EditMarksEveryUploaderOfTheNewestNuke)
{
    // This older nuke differs from the later one in multiplier and reason, while alice, bob and
    // erin share nuker, multiplier and reason.
    nukelog_update("admin", "carol", 2, "/site/Rel", "older", 1.0f);
    nukelog_update("admin", "alice", 3, "/site/Rel", "bad", 1.0f);
    nukelog_update("other", "dave", 3, "/site/Other", "bad", 1.0f);
    nukelog_update("admin", "bob", 3, "/site/Rel", "bad", 1.0f);
    nukelog_update("admin", "erin", 3, "/site/Rel", "bad", 1.0f);
    ASSERT_EQ(nukelog_edit("/site/Rel", "siteop", "fixed"), 0);
    std::string b = slurp(nukelog_path());
    ASSERT_EQ(b.size(), 5 * 376u);
    // One mark per record in file order: carol's older nuke and dave's other directory stay 0.
    const uint16_t want[] = {0, 1, 0, 1, 1};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(raw<uint16_t>(b, i * 376), want[i]) << "record " << i;
    EXPECT_STREQ(b.c_str() + 1 * 376 + 20, "siteop");
    EXPECT_STREQ(b.c_str() + 4 * 376 + 52, "fixed");
    EXPECT_EQ(nukelog_multiplier("/site/Rel"), 2);   // the older nuke is still in force
    // With the newest nuke already marked, the next edit reaches back to carol's record, and a
    // third finds nothing left and returns 1.
    ASSERT_EQ(nukelog_edit("/site/Rel", "siteop", "again"), 0);
    EXPECT_EQ(raw<uint16_t>(slurp(nukelog_path()), 0), 1);
    EXPECT_EQ(nukelog_edit("/site/Rel", "siteop", "x"), 1);
}

// %N becomes the directory name and %% a single percent sign. Any other character after a percent
// sign turns into a question mark, and so does a missing one at the end.
TEST(NukeRules, NameFormat)
{
    const struct { const char *format, *want; } cases[] = {
        {"NUKED-%N", "NUKED-Rel"}, {"%N.NUKED", "Rel.NUKED"}, {"100%%-%N", "100%-Rel"},
        {"x%d%N", "x%?Rel"}, {"end%", "end%?"}, {"plain", "plain"},
    };
    for (const auto &c : cases) EXPECT_EQ(nukedir_format(c.format, "Rel"), c.want) << c.format;
}

// Separators, brackets and control bytes in a reason become underscores, while spaces stay. For
// the numbers, -1 means malformed text; parse_multiplier reports a well-formed value above the
// maximum as -2, but marker_multiplier gives -1 for that too.
TEST(NukeRules, MarkerReasonAndMultiplier)
{
    EXPECT_EQ(nuke_marker_reason("a*b/c;d<e>f[g]h{i}j\tk\x7fl m"), "a_b_c_d_e_f_g_h_i_j_k_l m");
    const struct { const char *name; long want; } cases[] = {
        {"NUKED 3x by admin - bad", 3}, {"NUKED 0x by a - b", 0}, {"NUKED x by a", -1},
        {"NUKED 3y by a", -1}, {"NUKED", -1}, {"NUKED 70000x by a", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(marker_multiplier(c.name, 65535), c.want) << c.name;
    // The maximum here is 10, so "11" gives -2. The 20-digit word must give -2 as well instead of
    // wrapping round to some small number.
    const struct { const char *word; long want; } words[] = {
        {"3", 3}, {"007", 7}, {"0", 0}, {"10", 10}, {"11", -2}, {"99999999999999999999", -2},
        {"3x", -1}, {"-1", -1}, {"", -1}, {"+3", -1},
    };
    for (const auto &w : words) EXPECT_EQ(parse_multiplier(w.word, 10), w.want) << w.word;
}

} // namespace
