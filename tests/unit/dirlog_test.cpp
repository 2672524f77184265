// The directory log: record bytes read back at the documented offsets, file
// and byte counts of uploads and deletions, the shared cache and how an
// outside change or a damaged record is handled, renames and re-made
// directories, and the SITE NEW / SITE SEARCH / CWD n readers.
#include <gtest/gtest.h>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "config/config.h"
#include "core/session.h"
#include "sitedb_fixture.h"

namespace {

using namespace sitedb_test;

// Drives the directory log through logdir, dirlog_update and dirlog_edit, then looks at the result
// from three sides: the raw file bytes, the record found through the shared cache, and the replies
// of the SITE readers. Records are 288 bytes each, so expected positions are multiples of 288.
// Tests of outside changes write the file directly and then call lookup, which has to notice the
// change. Lookups and direct cache calls run between korvud_lock and korvud_unlock, because the
// cache is shared.
template <typename T> T raw(const std::string &bytes, size_t off)
{
    // Copying the bytes avoids reading through a pointer that may not be aligned for T.
    T v;
    std::memcpy(&v, bytes.data() + off, sizeof v);
    return v;
}

// pos stays at -1 when nothing was found, which the tests check as less than 0; rec is then all
// zero.
struct found {
    off_t pos = -1;
    dirlog_record rec{};
};

// find_in_dirlog as a writer calls it: under the semaphore, cache given back.
found lookup(const char *path)
{
    korvud_lock();
    dirlog_hit h = find_in_dirlog(path);
    found f;
    if (h) {
        f.pos = h.pos;
        f.rec = h.rec;
    }
    return_dirlog_cache(static_cast<dirlog_cache *>(g_online.dirlog_cache.get()));
    korvud_unlock();
    return f;
}

// Builds a record without the server's own functions. Fields that are not passed stay zero, and
// the caller may give a status the server would not write.
dirlog_record make(const char *path, uint16_t status = 0, uint16_t files = 0, uint64_t bytes = 0)
{
    dirlog_record r{};
    r.status = status;
    r.uptime = static_cast<int32_t>(site_now());
    r.files = files;
    r.bytes = bytes;
    dirlog_set_name(r, path);
    return r;
}

// What an outside tool does: one record appended with its own write.
void outside_append(const std::string &file, const dirlog_record &r)
{
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    // ASSERT macros return without a value, so this helper has to be void. A failure here ends the
    // helper but not the test that called it.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, &r, sizeof r), static_cast<ssize_t>(sizeof r));
    close(fd);
}

// The search resumes one character after each hit, so overlapping matches would be counted too.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Dirlog : public SiteDb {
protected:
    void SetUp() override
    {
        SiteDb::SetUp();
        config({entry({"dirlog", "/site/incoming/*", "*"})});
    }
};

TEST_F(Dirlog, RecordBytesAtDocumentedOffsets)
{
    int64_t before = site_now();
    logdir("/site/incoming/Rel");
    // The size needs 33 bits, so a count stored in 32 bits would fail the check at offset 16.
    dirlog_update("/site/incoming/Rel", 0x123456789ULL, 0);
    std::string bytes = slurp(dirlog_file());
    ASSERT_EQ(bytes.size(), 288u);
    EXPECT_EQ(raw<uint16_t>(bytes, 0), 0);
    EXPECT_EQ(raw<uint16_t>(bytes, 2), 0);
    EXPECT_GE(raw<int32_t>(bytes, 4), before);
    EXPECT_EQ(raw<uint16_t>(bytes, 8), 1001);
    EXPECT_EQ(raw<uint16_t>(bytes, 10), 300);
    EXPECT_EQ(raw<uint16_t>(bytes, 12), 1);
    EXPECT_EQ(raw<uint64_t>(bytes, 16), 0x123456789ULL);
    EXPECT_STREQ(bytes.c_str() + 24, "/site/incoming/Rel");
    // The name field takes 255 bytes from offset 24, so it ends at 279; the 9 bytes left over must
    // be zero.
    EXPECT_EQ(bytes.substr(279), std::string(9, '\0'));
}

// The path is 315 characters long. Its first 254 are kept and the terminator lands at byte 278,
// still inside the name field.
TEST_F(Dirlog, LongNameIsCutTo254)
{
    std::string path = "/site/incoming/" + std::string(300, 'x');
    logdir(path.c_str());
    std::string bytes = slurp(dirlog_file());
    ASSERT_EQ(bytes.size(), 288u);
    EXPECT_EQ(std::strlen(bytes.c_str() + 24), 254u);
    EXPECT_EQ(bytes[24 + 254], '\0');
}

TEST_F(Dirlog, UploadAndDeleteCounts)
{
    struct step {
        uint64_t size;
        // 0 counts an uploaded file of that size, 1 takes a deleted one away. The counts are
        // unsigned and stop at zero: 100 bytes less 500 gives 0 and does not wrap.
        int mode;
    };
    struct kase {
        const char *name;
        std::vector<step> steps;
        uint16_t files;
        uint64_t bytes;
    } cases[] = {
        {"two uploads, second deleted", {{100, 0}, {50, 0}, {50, 1}}, 1, 100},
        {"delete more than recorded", {{100, 0}, {500, 1}}, 0, 0},
        {"delete from an empty record", {{70, 1}}, 0, 0},
        {"zero-byte upload counts a file", {{0, 0}}, 1, 0},
    };
    int n = 0;
    for (const kase &c : cases) {
        // A directory of its own for each case, so that its counts start from zero.
        std::string dir = "/site/incoming/case" + std::to_string(n++);
        logdir(dir.c_str());
        for (const step &s : c.steps) dirlog_update(dir.c_str(), s.size, s.mode);
        found f = lookup(dir.c_str());
        ASSERT_GE(f.pos, 0) << c.name;
        EXPECT_EQ(f.rec.files, c.files) << c.name;
        EXPECT_EQ(f.rec.bytes, c.bytes) << c.name;
    }
}

TEST_F(Dirlog, UploadCountsInEveryParentWithARecord)
{
    logdir("/site/incoming/Rel");
    logdir("/site/incoming/Rel/CD1");
    logdir("/site/other/Rel2");  // outside the dirlog rule
    // The path ends in a slash, yet the record stored without one must be found. The same 1000
    // bytes are then added to the parent Rel, which gets one file as well.
    dirlog_update("/site/incoming/Rel/CD1/", 1000, 0);
    EXPECT_EQ(lookup("/site/incoming/Rel/CD1").rec.bytes, 1000u);
    EXPECT_EQ(lookup("/site/incoming/Rel").rec.bytes, 1000u);
    EXPECT_EQ(lookup("/site/incoming/Rel").rec.files, 1u);
    dirlog_update("/site/other/Rel2", 5, 0);
    EXPECT_EQ(lookup("/site/other/Rel2").rec.files, 0u);
}

TEST_F(Dirlog, OutsideAppendClearsTheCache)
{
    logdir("/site/incoming/A");
    // The remembered miss matters: if it outlived the append below, the new record for B would not
    // be found.
    EXPECT_LT(lookup("/site/incoming/B").pos, 0);  // now cached as known absent
    ASSERT_EQ(error_log().find("external utility"), std::string::npos);
    outside_append(dirlog_file(), make("/site/incoming/B", 0, 3, 30));
    found f = lookup("/site/incoming/B");
    // The appended record is the second one, so it starts at 288.
    EXPECT_EQ(f.pos, 288);
    EXPECT_EQ(f.rec.files, 3);
    EXPECT_NE(error_log().find("external utility modified dirlog, remembered filesize 288 is not actual 576, this is not an error, cleaning cache..."),
              std::string::npos);
    // The server's own writes keep the cache: no second line.
    logdir("/site/incoming/C");
    dirlog_update("/site/incoming/C", 1, 0);
    EXPECT_EQ(count_of(error_log(), "external utility"), 1u);
}

TEST_F(Dirlog, CachedPositionIsCheckedAgainstTheRecord)
{
    logdir("/site/incoming/A");
    logdir("/site/incoming/B");
    ASSERT_EQ(lookup("/site/incoming/B").pos, 288);
    // An outside tool rewrites the file in place (same size): B moves to 0.
    std::string bytes;
    dirlog_record b = make("/site/incoming/B", 0, 9, 9), a = make("/site/incoming/A");
    bytes.append(reinterpret_cast<const char *>(&b), sizeof b);
    bytes.append(reinterpret_cast<const char *>(&a), sizeof a);
    spit(dirlog_file(), bytes);
    // The size is still 576, so the size comparison sees no change. Only the name stored at 288,
    // now A, shows that the cached position is stale and that the file must be searched again.
    found f = lookup("/site/incoming/B");
    EXPECT_EQ(f.pos, 0);
    EXPECT_EQ(f.rec.files, 9);
}

TEST_F(Dirlog, DamagedRecordMovesTheFileAside)
{
    logdir("/site/incoming/A");
    // Status 4 is what makes this record count as damaged; its size and name are in order.
    outside_append(dirlog_file(), make("/site/incoming/B", 4));
    std::string before = slurp(dirlog_file());
    // A's own record was intact, but one bad record sends the whole file aside, so A is no longer
    // found either.
    EXPECT_LT(lookup("/site/incoming/A").pos, 0);
    EXPECT_NE(error_log().find("your dirlog seems to be damaged, moving to .damaged and creating new one !!!"),
              std::string::npos);
    EXPECT_EQ(slurp(data + "/logs/dirlog.damaged"), before);
    struct stat st {};
    ASSERT_EQ(stat(dirlog_file().c_str(), &st), 0);
    // The replacement already exists and is empty, so the next record goes to position 0.
    EXPECT_EQ(st.st_size, 0);
    // The fresh file works and the cache agrees with it.
    logdir("/site/incoming/A");
    EXPECT_EQ(lookup("/site/incoming/A").pos, 0);
}

TEST_F(Dirlog, RemadeDirectoryReusesItsRecord)
{
    logdir("/site/incoming/A");
    logdir("/site/incoming/B");
    dirlog_update("/site/incoming/A", 10, 0);
    // With no new name, the call changes only the status. The record stays in the file, which lets
    // the same place be used again later.
    dirlog_edit("/site/incoming/A", nullptr, DIRLOG_DELETED);
    EXPECT_EQ(lookup("/site/incoming/A").rec.status, DIRLOG_DELETED);
    g_accounts.session_uid = 2002;
    logdir("/site/incoming/A");
    found f = lookup("/site/incoming/A");
    // Position 0 and an unchanged file size of two records show that nothing was appended. The old
    // count is dropped and the uploader becomes the current user.
    EXPECT_EQ(f.pos, 0);
    EXPECT_EQ(f.rec.status, DIRLOG_NEW);
    EXPECT_EQ(f.rec.uploader, 2002);
    EXPECT_EQ(f.rec.files, 0);
    EXPECT_EQ(slurp(dirlog_file()).size(), 576u);
}

TEST_F(Dirlog, RenameKeepsThePlace)
{
    logdir("/site/incoming/Old");
    logdir("/site/incoming/Other");
    // This puts New into the cache as absent. The rename has to replace that entry, or the next
    // lookup would still report a miss.
    EXPECT_LT(lookup("/site/incoming/New").pos, 0);  // known absent before the rename
    dirlog_edit("/site/incoming/Old", "/site/incoming/New", 0);
    EXPECT_EQ(lookup("/site/incoming/New").pos, 0);
    EXPECT_LT(lookup("/site/incoming/Old").pos, 0);
    dirlog_edit("/site/incoming/New", nullptr, DIRLOG_NUKED);
    EXPECT_EQ(lookup("/site/incoming/New").rec.status, DIRLOG_NUKED);
    dirlog_edit("/site/incoming/New", nullptr, 9);  // not a status: left alone
    EXPECT_EQ(lookup("/site/incoming/New").rec.status, DIRLOG_NUKED);
}

TEST_F(Dirlog, CacheListMovesHitsToTheFrontAndDropsTheOldest)
{
    dirlog_cache *c = cache();
    ASSERT_NE(c, nullptr);
    korvud_lock();
    init_dirlog_cache(c);
    // Fills all 512 entries in order. Each position is the index times 288, so /d7 stands for
    // 2016.
    for (int i = 0; i < 512; ++i) add_dir_to_cache(c, ("/d" + std::to_string(i)).c_str(), i * 288);
    EXPECT_STREQ(c->entries[0].path, "/d0");
    // The result is the index after the move, so a hit gives 0. The entries that stood before /d7
    // each shift back by one.
    EXPECT_EQ(search_cache_for_dir(c, "/d7"), 0);
    EXPECT_STREQ(c->entries[0].path, "/d7");
    EXPECT_EQ(c->entries[0].pos, 7 * 288);
    EXPECT_STREQ(c->entries[1].path, "/d0");
    add_dir_to_cache(c, "/new", -1);       // full: front (/d7) dropped, new one last
    EXPECT_STREQ(c->entries[0].path, "/d0");
    EXPECT_STREQ(c->entries[511].path, "/new");
    // State -1 goes with a path remembered as absent, while 0 marks an unused entry, as the
    // removal below leaves in the last slot.
    EXPECT_EQ(c->entries[511].state, -1);
    EXPECT_EQ(search_cache_for_dir(c, "/d7"), -1);
    remove_dir_from_cache(c, "/d0");
    EXPECT_STREQ(c->entries[0].path, "/d1");
    EXPECT_EQ(c->entries[511].state, 0);
    korvud_unlock();
}

TEST_F(Dirlog, FreshCacheSegmentIsInitialised)
{
    // SetUp created the segment: its first use clears every entry and
    // remembers the size of the missing file.
    korvud_lock();
    dirlog_cache *c = get_dirlog_cache();
    ASSERT_NE(c, nullptr);
    // The first use also resets the created flag, so that a later call does not clear the cache
    // again.
    EXPECT_FALSE(g_online.dirlog_cache_created);
    // -1 stands for a file that does not exist, which differs from 0 for an empty one.
    EXPECT_EQ(c->filesize, -1);
    EXPECT_EQ(c->entries[0].pos, -1);
    EXPECT_EQ(c->entries[0].state, 0);
    korvud_unlock();
}

TEST_F(Dirlog, BotScriptRefusesBadCharacters)
{
    std::string bot = root + "/botscript";
    spit(bot, "#!/bin/sh\n", 0755);
    config({entry({"dirlog", "/site/incoming/*", "*"}), entry({"botscript_path", bot.c_str()})});
    logdir("/site/incoming/a;b");
    dirlog_edit("/site/incoming/a;b", nullptr, DIRLOG_DELETED);
    // Two lines are expected because logdir and dirlog_edit would each run the script.
    EXPECT_EQ(count_of(error_log(), "bad chars in path, not executing botscript. (path=/site/incoming/a;b)"), 2u);
    // A missing script is no error at all.
    config({entry({"dirlog", "/site/incoming/*", "*"}), entry({"botscript_path", (root + "/none").c_str()})});
    logdir("/site/incoming/x|y");
    EXPECT_EQ(count_of(error_log(), "bad chars"), 2u);
}

struct walk {
    std::vector<std::string> seen;
    size_t stop_after = 100;
};

// Returning true ends the walk. The default limit of 100 is above the number of records used here,
// so the walk then runs to the first record.
bool visit(const char *path, int status, void *ctx)
{
    auto *w = static_cast<walk *>(ctx);
    w->seen.push_back(std::string(path) + ":" + std::to_string(status));
    return w->seen.size() >= w->stop_after;
}

// The walk returns -1 when there is no log, 1 when it ran out of records, and 0 when the visitor
// stopped it.
TEST_F(Dirlog, BackwardsWalkForTheCwdShortcut)
{
    walk w;
    EXPECT_EQ(dirlog_backwards(visit, &w), -1);
    logdir("/site/incoming/A");
    logdir("/site/incoming/B");
    logdir("/site/incoming/C");
    dirlog_edit("/site/incoming/B", nullptr, DIRLOG_NUKED);
    EXPECT_EQ(dirlog_backwards(visit, &w), 1);
    EXPECT_EQ(w.seen, (std::vector<std::string>{"/site/incoming/C:0", "/site/incoming/B:1", "/site/incoming/A:0"}));
    walk two;
    two.stop_after = 2;
    EXPECT_EQ(dirlog_backwards(visit, &two), 0);
    EXPECT_EQ(two.seen.size(), 2u);
}

TEST(DirlogText, SizeColumnAndAge)
{
    struct {
        uint16_t files;
        uint64_t bytes;
        const char *text;
    } sizes[] = {
        {0, 999, "   =Empty= "},
        {1, 1073741824ULL, "  1F1048.6M"},
        {2, 1073741825ULL, "  2F 1.000G"},
        {12, 1024000, " 12F   1.0M"},
    };
    // Without files the bytes are ignored. Up to 1073741824 bytes the size is divided by 1024000,
    // giving 1048.6M; above that the divisor is 1073741824, giving 1.000G. The file count takes
    // three places before the F.
    for (const auto &s : sizes) EXPECT_EQ(dirlog_size_column(s.files, s.bytes), s.text) << s.bytes;
    struct {
        int64_t ago;
        const char *text;
    } ages[] = {{5, " 0m  5s"}, {3599, "59m 59s"}, {3600, " 1h  0m"}, {86399, "23h 59m"}, {86400 * 3 + 7200, " 3d  2h"}};
    // The current time is passed in, so the result does not depend on the clock. The two largest
    // units are shown: 3 days and 7200 seconds give 3d 2h, without minutes.
    for (const auto &a : ages) EXPECT_EQ(age_text_at(1000000 - a.ago, 1000000), a.text) << a.ago;
}

TEST(DirlogText, NewBodyCookies)
{
    std::string slots[10] = {"/site/incoming/Rel", "Rel", "  1F   1.0M", "alice", " 5m  0s"};
    // The part in brackets is a printf format, so %-5s pads Rel to five places. An unknown cookie
    // such as Nq gives %?, a doubled percent sign gives one, and the stray %x disappears.
    EXPECT_EQ(expand_new_body("%[%-5s]Nd|%[%s]ND|%[%s]Ns|%[%s]Nm|%[%s]Na|%[%s]Nq|100%%|%x", slots),
              "Rel  |/site/incoming/Rel|  1F   1.0M|alice| 5m  0s|%?|100%|");
    EXPECT_EQ(expand_new_body("%[%d]Nd", slots), "%d");  // a text never feeds %d
}

// Adds a body template that prints each entry's name in brackets, so that the tests can pick the
// names out of a reply without depending on the rest of its layout.
class DirlogReaders : public Dirlog {
protected:
    void SetUp() override
    {
        Dirlog::SetUp();
        mkdir((data + "/text").c_str(), 0755);
        spit(data + "/text/new.body", "[%[%s]Nd]\n");
        g_accounts.home_dir = "/site";
    }
    void TearDown() override
    {
        // These settings are global and would otherwise carry over into the next test.
        g_accounts.home_dir.clear();
        Dirlog::TearDown();
    }
    // The bracketed names of a SITE NEW reply, in order.
    std::vector<std::string> names(const std::string &reply)
    {
        std::vector<std::string> out;
        for (size_t at = reply.find('['); at != std::string::npos; at = reply.find('[', at + 1))
            out.push_back(reply.substr(at + 1, reply.find(']', at) - at - 1));
        return out;
    }
};

TEST_F(DirlogReaders, SiteNewListsNewestFirstAndSkipsNukedAndDeleted)
{
    for (int i = 0; i < 13; ++i) logdir(("/site/incoming/D" + std::to_string(i)).c_str());
    dirlog_edit("/site/incoming/D12", nullptr, DIRLOG_NUKED);
    dirlog_edit("/site/incoming/D11", nullptr, DIRLOG_DELETED);
    dirlog_edit("/site/incoming/D10", nullptr, DIRLOG_UNNUKED);
    // Taking the replies also empties the buffer, so the next call returns only what site_new
    // sends.
    replies();
    // A count of 0 falls back to ten entries. D12 and D11 are skipped without using up a place, so
    // the list runs from D10 to D1 and D0 is left out.
    site_new(200, "0");
    std::string r = replies();
    EXPECT_EQ(names(r), (std::vector<std::string>{"D10", "D9", "D8", "D7", "D6", "D5", "D4", "D3", "D2", "D1"}));
    EXPECT_NE(r.find("200 Command successful."), std::string::npos);
    site_new(200, "3");
    EXPECT_EQ(names(replies()), (std::vector<std::string>{"D10", "D9", "D8"}));
}

TEST_F(DirlogReaders, SiteNewPrefixes)
{
    logdir("/site/incoming/A");
    logdir("/elsewhere/B");
    logdir("/SITE/incoming/C");
    replies();
    site_new(200, nullptr);
    EXPECT_EQ(names(replies()), (std::vector<std::string>{"C", "A"}));  // home, case ignored
    g_fsview.current_dir = "/site/incoming";
    // The dot limits the list to the current directory instead of the home directory. The number
    // before it is the count.
    site_new(200, "5 .");
    EXPECT_EQ(names(replies()), (std::vector<std::string>{"C", "A"}));
    g_fsview.current_dir = "/site/other";
    site_new(200, ".");
    EXPECT_TRUE(names(replies()).empty());
    g_fsview.current_dir.clear();
}

TEST_F(DirlogReaders, SiteNewWithoutDirlogStillEnds)
{
    replies();
    site_new(200, nullptr);
    // With no log to read, the closing line must still be sent, or the client would wait for the
    // end of the reply.
    EXPECT_EQ(replies(), "200 Command successful.\r\n");
}

TEST_F(DirlogReaders, SiteSearch)
{
    logdir("/site/incoming/Some.Movie-GRP");
    logdir("/site/incoming/Other.Movie-XYZ");
    logdir("/site/incoming/Empty.Movie-GRP");
    logdir("/elsewhere/Some.Movie-GRP");
    dirlog_update("/site/incoming/Some.Movie-GRP", 2048000, 0);
    dirlog_edit("/site/incoming/Other.Movie-XYZ", nullptr, DIRLOG_NUKED);
    replies();
    // Both words have to match, in either case, so the XYZ entry drops out. The home prefix /site
    // is taken off the paths shown.
    site_search(200, "MOVIE grp");
    std::string r = replies();
    EXPECT_NE(r.find("200- Searching for: MOVIE grp\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("200- /incoming/Some.Movie-GRP (1F/2.0M/"), std::string::npos) << r;
    EXPECT_NE(r.find("200- /incoming/Empty.Movie-GRP =Empty="), std::string::npos) << r;
    EXPECT_EQ(r.find("XYZ"), std::string::npos) << r;
    EXPECT_EQ(r.find("elsewhere"), std::string::npos) << r;
    EXPECT_NE(r.find("200 2 found.\r\n"), std::string::npos) << r;
    site_search(200, "movie");
    r = replies();
    // Unlike SITE NEW, the search keeps nuked directories and marks them, which raises the total
    // from 2 to 3.
    EXPECT_NE(r.find("/incoming/Other.Movie-XYZ *NUKED*"), std::string::npos) << r;
    EXPECT_NE(r.find("200 3 found."), std::string::npos) << r;
}

} // namespace
