// The default English catalogue against the table of records the server
// sends: every record is there, and its last line asks for exactly the
// values that callers pass.
#include "core/session.h"
#include "text/format.h"
#include "text/string_table.h"
#include "text/strings.h"
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Checks the English source text and the table kv_string_uses against each other. The suite setup
// parses the source, writes the binary image to a temporary file, loads it with load_strings and
// keeps a copy. Each fixture test starts from that copy in g_strings and clears it afterwards. One
// test walks from the table to the catalogue, one walks back, and the last examines the table
// without a catalogue.
const std::string catalogue_path = std::string(KV_SOURCE_DIR) + "/site/strings/english.txt";

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds the catalogue the way kvstrings does and loads it like the server.
class Catalogue : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::vector<kv_strings_raw> recs;
        std::string error;
        std::vector<std::string> warnings;
        ASSERT_EQ(strings_source_parse(read_all(catalogue_path), recs, error, &warnings), 0) << error;
        // Each warning is reported as a failure without stopping, so one run shows the whole list.
        for (const std::string &w : warnings) ADD_FAILURE() << "english.txt:" << w;
        char path[] = "/tmp/kvcatalogue.XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        std::string image = strings_binary(recs);
        ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        close(fd);
        std::string saved = g_core.data_path;
        g_core.data_path = "/nonexistent"; // a failure would log nowhere
        int loaded_ok = load_strings(path);
        // The path goes back before the result is asserted, because a failing ASSERT returns at
        // once and would leave the fake path in place for later tests.
        g_core.data_path = saved;
        ASSERT_EQ(loaded_ok, 1);
        unlink(path);
        loaded = g_strings;
    }
    void SetUp() override { g_strings = loaded; }
    void TearDown() override { g_strings.records.clear(); }
    static kv_strings_state loaded;
};
kv_strings_state Catalogue::loaded;

} // namespace

TEST_F(Catalogue, EveryRecordTheServerSendsFitsItsArguments)
{
    // An empty table would let the loop below pass without checking a record.
    ASSERT_GT(kv_string_uses_count, 0u);
    for (size_t i = 0; i < kv_string_uses_count; ++i) {
        const kv_string_use &use = kv_string_uses[i];
        const kv_string_record *rec = find_string_record(use.number);
        // Must stop the test here, since the following lines dereference rec.
        ASSERT_NE(rec, nullptr) << "record " << use.number << " missing from english.txt";
        EXPECT_EQ(kv_format_kinds(rec->lines.back()), use.kinds) << "record " << use.number << ": "
                                                                 << rec->lines.back();
        // Writing n + 1 < size() leaves out the last line without an unsigned subtraction; a
        // record of one line skips the loop.
        for (size_t n = 0; n + 1 < rec->lines.size(); ++n)
            EXPECT_EQ(kv_format_kinds(rec->lines[n]), "")
                << "record " << use.number << ": only the last line is filled in";
    }
}

TEST_F(Catalogue, HoldsNoRecordTheServerNeverSends)
{
    std::set<int> seen;
    for (const kv_string_record &rec : g_strings.records) {
        EXPECT_NE(kv_string_kinds(rec.number), nullptr) << "record " << rec.number << " is never sent";
        EXPECT_TRUE(seen.insert(rec.number).second) << "record " << rec.number << " appears twice";
    }
}

TEST(StringTable, NumbersAreValidAndListedOnce)
{
    std::set<int> seen;
    for (size_t i = 0; i < kv_string_uses_count; ++i) {
        const kv_string_use &use = kv_string_uses[i];
        EXPECT_TRUE(use.number >= 1 && use.number <= 20000) << use.number;
        EXPECT_TRUE(seen.insert(use.number).second) << use.number << " listed twice";
        // An empty kinds string passes too: it stands for a record that takes no values.
        EXPECT_EQ(std::string(use.kinds).find_first_not_of("dfs"), std::string::npos) << use.number;
        EXPECT_EQ(kv_string_kinds(use.number), use.kinds);
    }
    // 19999 lies inside the valid range but has no entry, so this shows that an unlisted number
    // yields null.
    EXPECT_EQ(kv_string_kinds(19999), nullptr);
}
