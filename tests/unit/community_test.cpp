// Requests file text, one-liner and last-online records, the lastonline
// modes, and the pure parts of the statistics reports (argument words,
// stable ranking, speeds and shares without division by zero, TRAFFIC lines).
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "sitedb/stats.h"
#include "sitedb/laston.h"
#include "sitedb/oneliners.h"
#include "sitedb/requests.h"

namespace {

// Runs the record builders and report helpers on values made in memory, so the tests need no site
// directory or configuration. Request tests build entries, format them and parse the text back.
// Record tests overfill fixed-width fields and read them again with field_text. The remaining
// tests feed flags, argument words, rows and counters to the last-online and statistics helpers.
// No state is shared between the tests, so their order does not matter.
TEST(Requests, LinesRoundTripAndWidths)
{
    kv_request r = make_request("alice", 1700000000, "Some.Release-GRP");
    // Both columns are 24 bytes wide: 5 letters and 19 spaces, then 10 digits and 14 spaces, 48
    // bytes in total.
    EXPECT_EQ(r.head, std::string("alice") + std::string(19, ' ') + "1700000000" + std::string(14, ' '));
    EXPECT_EQ(r.text.size(), 75u);
    EXPECT_EQ(request_requester(r), "alice");
    EXPECT_EQ(request_requester_word(r), "alice");
    EXPECT_EQ(request_text(r), "Some.Release-GRP");
    // a long name and text are cut to their columns
    kv_request l = make_request(std::string(30, 'n'), 1, std::string(90, 't'));
    // No separator follows the name column, so a name that fills its 24 bytes is followed directly
    // by the time at offset 24.
    EXPECT_EQ(l.head.substr(0, 25), std::string(24, 'n') + "1");
    EXPECT_EQ(l.text, std::string(75, 't'));

    std::vector<kv_request> all = {r, l};
    std::string text = format_requests(all);
    std::vector<kv_request> back = parse_requests(text);
    ASSERT_EQ(back.size(), 2u);
    // Comparing the formatted text as a whole also catches lost padding, which the trimmed getters
    // would hide.
    EXPECT_EQ(format_requests(back), text);
}

TEST(Requests, RewriteCutsOverlongLines)
{
    // lines of an outside tool: longer than 49 / 79 bytes with the line feed
    std::string file = std::string(60, 'h') + "\n" + std::string(100, 'b') + "\nlast-head";
    std::vector<kv_request> r = parse_requests(file);
    ASSERT_EQ(r.size(), 2u);
    // The limits leave one byte for the line feed: 49 - 1 = 48 for the head and 79 - 1 = 78 for
    // the text. The text limit is wider than the 75 bytes make_request fills.
    EXPECT_EQ(r[0].head, std::string(48, 'h'));
    EXPECT_EQ(r[0].text, std::string(78, 'b'));
    EXPECT_EQ(r[1].head, "last-head");
    // A final head without a text line still counts as a request, with empty text.
    EXPECT_EQ(r[1].text, "");
    EXPECT_TRUE(parse_requests("").empty());
}

TEST(Records, BoundedFieldCopies)
{
    bool cut = false;
    oneliner_record o = make_oneliner(std::string(40, 'u'), "grp", std::string(80, 't'), 7, std::string(120, 'm'), &cut);
    EXPECT_TRUE(cut);
    EXPECT_EQ(field_text(o.user), std::string(23, 'u'));   // a terminator is always kept
    EXPECT_EQ(field_text(o.tagline), std::string(63, 't'));
    EXPECT_EQ(field_text(o.message), std::string(100, 'm')); // full field, no terminator
    EXPECT_EQ(o.time, 7);
    EXPECT_EQ(o.group[3], '\0');
    EXPECT_EQ(o.group[23], '\0');
    // cut is still true from the first call, so this shows both that exactly 100 bytes fit and
    // that the flag is reset.
    make_oneliner("u", "g", "t", 0, std::string(100, 'm'), &cut);
    EXPECT_FALSE(cut);

    laston_activity a;
    a.downloaded = a.lost = true;
    laston_record l = make_laston("bob", "staff", "tag", 100, 200, 0x1'0000'0005ULL, 9, a);
    // Each flag has a fixed place, and an unset one leaves a dash: downloaded and lost fill the
    // second and third. The explicit length of 6 avoids relying on a terminator.
    EXPECT_EQ(std::string(l.activity, 6), "-DL---");
    EXPECT_EQ(l.bytes_up, 5u);   // the low 32 bits
    EXPECT_EQ(l.bytes_down, 9u);
    EXPECT_EQ(l.reserved[0] | l.reserved[1], 0);
    EXPECT_EQ(field_text(l.user), "bob");
}

TEST(LastOnline, ModesAndLetters)
{
    laston_activity idle, timed_out, active_timed_out, nuker;
    timed_out.timed_out = true;
    active_timed_out.timed_out = active_timed_out.uploaded = true;
    nuker.nuked = true;
    // Mode 0 records every session. Mode 1 leaves out a session that did nothing but time out, and
    // mode 2 keeps those with real activity, so neither idle nor timed_out counts. The values 5
    // and -1 behave like mode 0.
    struct {
        long mode;
        const laston_activity &a;
        bool recorded;
    } cases[] = {
        {0, idle, true},  {0, timed_out, true},  {1, idle, true},    {1, timed_out, false},
        {1, active_timed_out, true}, {2, idle, false}, {2, timed_out, false}, {2, nuker, true},
        {5, timed_out, true}, {-1, idle, true},
    };
    for (const auto &c : cases) EXPECT_EQ(laston_records(c.mode, c.a), c.recorded) << c.mode;
    laston_activity all;
    all.uploaded = all.downloaded = all.lost = all.timed_out = all.added_user = all.nuked = true;
    EXPECT_EQ(activity_letters(all), "UDLTAN");
    EXPECT_EQ(activity_letters(idle), "------");
}

TEST(LastOnline, ArgumentWords)
{
    // The first number and the first type word win: the later 7 and Upload change neither count 5
    // nor type D.
    laston_filter f = parse_laston_args("5 =Group D -bob 7 Upload");
    EXPECT_EQ(f.count, 5);
    EXPECT_EQ(f.group, "Group");
    EXPECT_EQ(f.user, "bob");
    EXPECT_EQ(f.type, 'D');
    laston_filter none = parse_laston_args("");
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.type, 0);
}

TEST(Stats, ArgumentWords)
{
    struct {
        const char *args;
        int count;
        const char *group;
        // -1 means that no section was given. The first usable number is the count and the next
        // one the section, so "7 9" gives 7 and 9. A count of 0 keeps the default of 10, and of
        // two groups the last one wins.
        int section;
    } cases[] = {
        {"", 10, "", -1},          {"5 =staff", 5, "staff", -1}, {"0", 10, "", -1},
        {"20 3", 20, "", 3},       {"x", 10, "", 0},              {"=a =b", 10, "b", -1},
        {"unknown 4", 4, "", -1},  {"7 9", 7, "", 9},
    };
    for (const auto &c : cases) {
        kv_report_args a = parse_report_args(c.args);
        EXPECT_EQ(a.count, c.count) << c.args;
        EXPECT_EQ(a.group, c.group) << c.args;
        EXPECT_EQ(a.section, c.section) << c.args;
    }
}

TEST(Stats, RankingIsStableAndSpeedsNeverDivideByZero)
{
    std::vector<kv_user_row> rows;
    for (int i = 0; i < 40; ++i) {
        kv_user_row r;
        r.name = "u" + std::to_string(i);
        // Six rows (0, 7, 14, 21, 28, 35) get 500 and the other 34 get 100. So many ties make an
        // unstable sort likely to show.
        r.kib = i % 7 == 0 ? 500 : 100;
        r.nukes = static_cast<uint32_t>(i % 2);
        rows.push_back(r);
    }
    std::vector<kv_user_row> by_kib = rows;
    sort_user_rows(by_kib, false);
    std::vector<std::string> want;
    // Builds the expected order: the first pass collects the 500 rows, the second the 100 rows,
    // each in their original sequence.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 40; ++i)
            if ((i % 7 == 0) == (pass == 0)) want.push_back("u" + std::to_string(i));
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(by_kib[i].name, want[i]);
    std::vector<kv_user_row> by_nukes = rows;
    sort_user_rows(by_nukes, true);
    EXPECT_EQ(by_nukes[0].name, "u1");
    // The twenty odd rows have one nuke each and fill places 0 to 19, so u0, the first row without
    // a nuke, comes at 20.
    EXPECT_EQ(by_nukes[20].name, "u0");

    EXPECT_EQ(row_speed(1000, 0), 0.0);
    EXPECT_EQ(row_speed(1000, 4), 250.0);
    EXPECT_EQ(row_share(5, 0), 0.0);
    EXPECT_EQ(row_share(5, 20), 25.0);
}

TEST(Stats, TrafficLinesOfAnEmptySite)
{
    uint64_t files[STAT_KINDS] = {};
    double mib[STAT_KINDS], secs[STAT_KINDS];
    // One MiB in one second gives the 1024 K/s expected in every line.
    for (int k = 0; k < STAT_KINDS; ++k) mib[k] = secs[k] = 1;
    std::vector<std::string> lines = traffic_lines(files, mib, secs);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "!E| !DTotal Uploads   !F| !H     0 !F|!H       1 !F|!H 1024 K/s  !E|");
    EXPECT_EQ(lines[7], "!E| !DDay Downloads   !F| !H     0 !F|!H       1 !F|!H 1024 K/s  !E|");
    // lines follow the labels, not the counter order of the userfile
    files[STAT_MONTHUP] = 3;
    files[STAT_WKUP] = 2;
    lines = traffic_lines(files, mib, secs);
    EXPECT_NE(lines[2].find("Month Uploads   !F| !H     3"), std::string::npos);
    EXPECT_NE(lines[4].find("Week Uploads    !F| !H     2"), std::string::npos);
    // a zero second count (never from the report, whose sums start at 1) does not divide by zero
    secs[STAT_ALLUP] = 0;
    EXPECT_NE(traffic_lines(files, mib, secs)[0].find(" 1024 K/s"), std::string::npos);
}

} // namespace
