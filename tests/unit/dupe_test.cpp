// The dupe databases: record bytes, the check with its period, case flag and
// ignore patterns, removal (exact for DELE, glob for SITE UNDUPE), the
// whole-file write lock against another process, concurrent adds, packing
// (also while a writer waits), X-DUPE lines and the SITE commands.
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "config/config.h"
#include "core/session.h"
#include "sitedb_fixture.h"

namespace {

using namespace sitedb_test;

// Checks the dupe database by writing record files directly, calling the server's functions and
// reading the file back as records. The records are in the order they were added, newest last, and
// a time of 0 marks a removed one. Lock tests fork a holder and a writer and steer them with
// pipes, so the order of events does not depend on timing. The SITE command tests compare reply
// text and therefore empty the reply buffer with replies() before the call they check.
std::vector<dupe_record> records(const std::string &file)
{
    std::string bytes = slurp(file);
    // The division rounds down, so bytes after the last whole record are left out. The copy below
    // uses the rounded size and stays inside both buffers.
    std::vector<dupe_record> out(bytes.size() / sizeof(dupe_record));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(dupe_record));
    return out;
}

// Lays the records end to end as the file stores them, the reverse of records(). It bypasses
// add_dupe, so the test can choose times, uploaders and ignored names.
void put(const std::string &file, const std::vector<dupe_record> &recs)
{
    std::string bytes(reinterpret_cast<const char *>(recs.data()), recs.size() * sizeof(dupe_record));
    spit(file, bytes);
}

// A time of 0 makes a record that counts as removed.
dupe_record rec(const char *name, int64_t when, const char *who = "bob")
{
    dupe_record r;
    dupe_fill(r, name, static_cast<int32_t>(when), who);
    return r;
}

// Whether pid is blocked waiting for a POSIX lock (the kernel lists waiters
// with "->" in /proc/locks).
bool waiting_for_lock(pid_t pid)
{
    std::ifstream f("/proc/locks");
    // The spaces on both sides keep a short pid from matching inside a longer one, such as 12 in
    // 4123.
    std::string line, needle = " " + std::to_string(pid) + " ";
    while (std::getline(f, line))
        if (line.find("->") != std::string::npos && line.find("POSIX") != std::string::npos &&
            line.find(needle) != std::string::npos)
            return true;
    return false;
}

// Returns once pid waits for the lock, or has ended (the caller's exit
// check then fails).
void wait_until_blocked(pid_t pid)
{
    while (!waiting_for_lock(pid)) {
        siginfo_t info {};
        // WNOWAIT leaves an ended child in place, so that wait_exit can still collect its status.
        // With WNOHANG a running child gives success too, with si_pid still 0, hence the zeroed
        // info and the comparison with pid.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return;
        usleep(1000);
    }
}

// Returns the exit code, or 128 plus the signal number if the child was killed, so signal 9 gives
// 137. -1 means that the child could not be waited for.
int wait_exit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts each test with a period of seven days and with *.nfo and *.sfv ignored. Tests that need
// other settings replace the entries.
class Dupe : public SiteDb {
protected:
    std::string file;
    void SetUp() override
    {
        SiteDb::SetUp();
        file = data + "/logs/dupefile";
        config({entry({"dupe_check", "7"}), entry({"ignore_type", "*.nfo", "*.sfv"})});
    }
    int64_t days_ago(double d) { return site_now() - static_cast<int64_t>(d * 86400); }
};

TEST_F(Dupe, RecordBytesAtDocumentedOffsets)
{
    int64_t before = site_now();
    ASSERT_EQ(add_dupe("/site/incoming/Rel/file.zip"), 1);
    std::string bytes = slurp(file);
    ASSERT_EQ(bytes.size(), 288u);
    EXPECT_STREQ(bytes.c_str(), "file.zip");
    // The name takes 8 bytes and the rest of its field, up to the time at 256, must be zero.
    // Leftover memory would otherwise end up in the file.
    EXPECT_EQ(bytes.substr(8, 248), std::string(248, '\0'));
    int32_t t;
    std::memcpy(&t, bytes.data() + 256, 4);
    EXPECT_GE(t, before);
    EXPECT_STREQ(bytes.c_str() + 260, "alice");
    // The uploader field starts at 260 and alice ends at 265, which leaves 23 zero bytes up to
    // 288.
    EXPECT_EQ(bytes.substr(265), std::string(23, '\0'));

    dupe_record r;
    std::string longname(300, 'n'), longuser(40, 'u');
    dupe_fill(r, longname.c_str(), 5, longuser.c_str());
    // Both strings keep room for a terminator, so 300 characters are cut to 254 and 40 to 23.
    EXPECT_EQ(strnlen(r.name, sizeof r.name), 254u);
    EXPECT_EQ(strnlen(r.uploader, sizeof r.uploader), 23u);
}

// The search runs from the end of the file and stops at the first record older than the period. In
// the last case bar.zip, nine days old, ends it before the newer foo.zip is reached, so the result
// is 0.
TEST_F(Dupe, CheckTable)
{
    struct kase {
        const char *name;
        std::vector<config_entry> cfg;
        std::vector<dupe_record> file;
        const char *upload;
        int dupe;
    } cases[] = {
        {"same name three days ago", {entry({"dupe_check", "7"})}, {rec("foo.zip", days_ago(3))}, "/s/foo.zip", 1},
        {"other case, no flag", {entry({"dupe_check", "7"})}, {rec("foo.zip", days_ago(3))}, "/s/Foo.Zip", 0},
        {"other case, flag yes", {entry({"dupe_check", "7", "yes"})}, {rec("foo.zip", days_ago(3))}, "/s/Foo.Zip", 1},
        {"eight days ago", {entry({"dupe_check", "7"})}, {rec("foo.zip", days_ago(8))}, "/s/foo.zip", 0},
        {"checking off", {entry({"dupe_check", "0"})}, {rec("foo.zip", days_ago(1))}, "/s/foo.zip", 0},
        {"removed record", {entry({"dupe_check", "7"})}, {rec("foo.zip", 0)}, "/s/foo.zip", 0},
        {"ignored type", {entry({"dupe_check", "7"}), entry({"ignore_type", "*.nfo"})}, {rec("x.nfo", days_ago(1))}, "/s/x.nfo", 0},
        {"old record stops the search",
         {entry({"dupe_check", "7"})},
         {rec("foo.zip", days_ago(1)), rec("bar.zip", days_ago(9))},
         "/s/foo.zip",
         0},
    };
    for (const kase &c : cases) {
        g_config.entries = c.cfg;
        // Drops the session's loaded copy, so that this case reads the file written next and not
        // the records of the case before.
        g_dupe = kv_dupe_state{};
        put(file, c.file);
        replies();
        EXPECT_EQ(dupe_check(c.upload), c.dupe) << c.name;
        std::string r = replies();
        if (c.dupe) {
            // The reply repeats the name as uploaded, not as stored: Foo.Zip is reported although
            // the record says foo.zip. The matching records are all three days old, which fixes
            // the age text.
            std::string name = std::strrchr(c.upload, '/') + 1;
            EXPECT_NE(r.find("553- " + name + " already exists.\r\n553 Uploaded by bob  3d  0h ago.\r\n"), std::string::npos)
                << c.name << r;
        } else {
            EXPECT_EQ(r, "") << c.name;
        }
    }
}

TEST_F(Dupe, SearchGoesPastTheNewestBlock)
{
    std::vector<dupe_record> recs;
    recs.push_back(rec("deep.zip", days_ago(2)));
    // With deep.zip first there are two full blocks and six records. Counted from the end, the
    // oldest block holds deep.zip and f0 to f4, so the search must go on into that short block.
    for (size_t i = 0; i < DUPE_BLOCK * 2 + 5; ++i) recs.push_back(rec(("f" + std::to_string(i)).c_str(), days_ago(1)));
    put(file, recs);
    EXPECT_EQ(dupe_check("/s/deep.zip"), 1);
    EXPECT_EQ(dupe_check("/s/f3.zip"), 0);
    EXPECT_EQ(dupe_check("/s/f3"), 1);  // in the oldest block, two blocks back
}

TEST_F(Dupe, OwnUploadAndRemovalSeenAtOnce)
{
    EXPECT_EQ(dupe_check("/s/a.zip"), 0);  // loads the session's copy
    ASSERT_EQ(add_dupe("/s/a.zip"), 1);
    // The first check has already loaded a copy without this name, so the add must become visible
    // to it within the same session.
    EXPECT_EQ(dupe_check("/s/a.zip"), 1);
    undupe("/s/a.zip", false);  // DELE
    replies();
    EXPECT_EQ(dupe_check("/s/a.zip"), 0);
}

TEST_F(Dupe, IgnoredNamesAreNeverAddedOrRemoved)
{
    put(file, {rec("x.nfo", days_ago(1))});
    EXPECT_EQ(add_dupe("/s/y.nfo"), 0);
    // The record was put there directly, past the ignore list. Removal consults the same list, so
    // its time must stay set.
    undupe("/s/x.nfo", false);
    auto r = records(file);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].timeup, 0);
}

TEST_F(Dupe, QuietRemovalIsLiteralVerboseIsAPattern)
{
    put(file, {rec("a.r01", days_ago(1)), rec("b.r02", days_ago(1)), rec("*.r??", days_ago(1)), rec("c.r03", days_ago(9))});
    // The old record at the end does not stop the removal, as it would stop dupe_check; the one
    // before it is still cleared.
    undupe("/s/*.r??", false);  // DELE of a file really named "*.r??"
    auto r = records(file);
    EXPECT_NE(r[0].timeup, 0);
    EXPECT_NE(r[1].timeup, 0);
    EXPECT_EQ(r[2].timeup, 0);
    replies();
    put(file, {rec("a.r01", days_ago(1)), rec("b.r02", days_ago(1)), rec("keep.zip", days_ago(1)), rec("c.r03", days_ago(9))});
    site_undupe(200, "*.r??");
    // Each match is named in file order, then the total follows. c.r03 fits the pattern but is
    // nine days old, so it is neither named nor counted.
    EXPECT_EQ(replies(), "200- Removed a.r01\r\n200- Removed b.r02\r\n200- 2 removed.\r\n200 Command successful.\r\n");
    r = records(file);
    EXPECT_EQ(r[0].timeup, 0);
    EXPECT_EQ(r[1].timeup, 0);
    EXPECT_NE(r[2].timeup, 0);
    EXPECT_NE(r[3].timeup, 0);  // outside the checked period
}

TEST_F(Dupe, WriterWaitsForAnotherProcessesLock)
{
    spit(file, "");
    // The holder writes to held once it has the lock, and the test writes to go when the holder
    // may exit. Without the first signal the writer could start before the lock is taken.
    int go[2], held[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(held), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = ::open(file.c_str(), O_RDWR);
        char c = 0;
        // _exit ends the child without running the exit handlers and buffered output it inherited
        // from the test program.
        if (fd < 0 || dupe_lock(fd) != 0) _exit(1);
        if (write(held[1], "x", 1) != 1) _exit(1);
        if (read(go[0], &c, 1) != 1) _exit(1);
        _exit(0);  // the lock goes with the process
    }
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    pid_t writer = fork();
    if (writer == 0) _exit(add_dupe("/s/late.zip") == 1 ? 0 : 1);
    // Only once the writer is seen waiting does the empty file below prove anything; checked
    // earlier, it could be empty just because the writer had not started.
    wait_until_blocked(writer);
    EXPECT_EQ(records(file).size(), 0u);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    EXPECT_EQ(wait_exit(holder), 0);
    EXPECT_EQ(wait_exit(writer), 0);
    auto r = records(file);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(dupe_name(r[0]), "late.zip");
}

TEST_F(Dupe, WaitingWriterFollowsAReplacedFile)
{
    put(file, {rec("one.zip", days_ago(1))});
    int go[2], held[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(held), 0);
    pid_t holder = fork();
    if (holder == 0) {
        // What a packer does: lock, write the new file, rename it in place,
        // and only then let the lock go.
        int fd = ::open(file.c_str(), O_RDWR);
        char c = 0;
        if (fd < 0 || dupe_lock(fd) != 0) _exit(1);
        if (write(held[1], "x", 1) != 1) _exit(1);
        if (read(go[0], &c, 1) != 1) _exit(1);
        dupe_record r = rec("packed.zip", days_ago(1));
        std::string tmp = file + ".new";
        int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || write(out, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
        close(out);
        // The lock belongs to the old file, which no longer has a name after this. A writer that
        // simply went on with its open descriptor would add its record to a file nobody can find.
        if (rename(tmp.c_str(), file.c_str()) != 0) _exit(1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    pid_t writer = fork();
    if (writer == 0) _exit(add_dupe("/s/two.zip") == 1 ? 0 : 1);
    wait_until_blocked(writer);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    EXPECT_EQ(wait_exit(holder), 0);
    EXPECT_EQ(wait_exit(writer), 0);
    auto r = records(file);
    // The new record follows packed.zip and one.zip is gone, so the writer opened the replacement
    // once it had the lock.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(dupe_name(r[0]), "packed.zip");
    EXPECT_EQ(dupe_name(r[1]), "two.zip");
}

TEST_F(Dupe, TwentyConcurrentAddsLeaveTwentyRecords)
{
    std::vector<pid_t> kids;
    for (int i = 0; i < 20; ++i) {
        pid_t p = fork();
        if (p == 0) _exit(add_dupe(("/s/file" + std::to_string(i) + ".zip").c_str()) == 1 ? 0 : 1);
        kids.push_back(p);
    }
    for (pid_t p : kids) EXPECT_EQ(wait_exit(p), 0);
    // A set of names catches an overwritten record, and the size check of 5760 bytes catches
    // records that were written twice or only in part.
    std::set<std::string> names;
    for (const dupe_record &r : records(file)) {
        EXPECT_STREQ(r.uploader, "alice");
        names.insert(dupe_name(r));
    }
    EXPECT_EQ(names.size(), 20u);
    EXPECT_EQ(slurp(file).size(), 20 * 288u);
}

TEST_F(Dupe, PackKeepsEveryLiveRecord)
{
    std::vector<dupe_record> recs;
    std::vector<std::string> live;
    for (int i = 0; i < 4000; ++i) {
        std::string n = "r" + std::to_string(i);
        // Removed records come first, then those past the seven days; what remains is live. Of the
        // 4000, 1334 are removed and 381 are too old, so 2285 must survive in their old order.
        if (i % 3 == 0) recs.push_back(rec(n.c_str(), 0));
        else if (i % 7 == 0) recs.push_back(rec(n.c_str(), days_ago(10)));
        else {
            recs.push_back(rec(n.c_str(), days_ago(1)));
            live.push_back(n);
        }
    }
    put(file, recs);
    // The packed file is a new one, so it must be given these permission bits explicitly; the
    // check below looks for them.
    chmod(file.c_str(), 0640);
    std::string before = slurp(file);
    ASSERT_EQ(pack_dupefile(), 0);
    std::vector<std::string> after;
    for (const dupe_record &r : records(file)) after.push_back(dupe_name(r));
    EXPECT_EQ(after, live);
    EXPECT_EQ(slurp(file + ".old"), before);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_NE(slurp(data + "/logs/korvud.log").find("DEBUG: compressing dupefile"), std::string::npos);
    // The full listing shows that no working copy is left behind.
    EXPECT_EQ(listing(data + "/logs"), (std::vector<std::string>{"dupefile", "dupefile.old", "korvud.log"}));
}

// A packer killed before its rename left "dupefile.<pid>"; the next pack
// removes it once that process is gone.
TEST_F(Dupe, PackRemovesTheCopyOfAPackerThatDied)
{
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    // An ended child keeps its pid until it is waited for. Collecting it first makes the number in
    // the file name belong to no process.
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    put(file, {rec("keep", days_ago(1))});
    put(file + "." + std::to_string(dead), {rec("half", days_ago(1))});
    ASSERT_EQ(pack_dupefile(), 0);
    EXPECT_EQ(listing(data + "/logs"), (std::vector<std::string>{"dupefile", "dupefile.old", "korvud.log"}));
}

TEST_F(Dupe, XdupeLines)
{
    std::string dir = root + "/rel";
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "release-name.r%02d", i);
        names.push_back(n);
        spit(dir + "/" + n, "data");
    }
    spit(dir + "/empty.zip", "");
    spit(dir + "/info.nfo", "text");
    mkdir((dir + "/sub.zip").c_str(), 0755);
    std::string target = dir + "/new.zip";
    for (int mode : {1, 2, 3, 4}) {
        g_dupe.xdupe_mode = mode;
        replies();
        xdupe_list(target.c_str(), 553);
        std::string r = replies();
        std::vector<std::string> lines;
        for (size_t at = 0; at < r.size();) {
            size_t end = r.find("\r\n", at);
            lines.push_back(r.substr(at, end - at));
            at = end + 2;
        }
        std::string all;
        for (const std::string &l : lines) {
            ASSERT_EQ(l.compare(0, 5, "553- "), 0) << l;
            std::string text = l.substr(5);
            ASSERT_EQ(text.compare(0, 7, "X-DUPE:"), 0) << text;
            if (mode == 1) {
                EXPECT_LE(text.size(), 75u) << text;
            }
            all += text.substr(7) + " ";
        }
        // The spaces around the name make sure that a whole name is found and not a piece of a
        // longer one.
        for (const std::string &n : names) EXPECT_NE(all.find(" " + n + " "), std::string::npos) << mode << n;
        EXPECT_EQ(all.find("empty.zip"), std::string::npos);
        EXPECT_EQ(all.find("sub.zip"), std::string::npos);
        EXPECT_EQ(all.find("info.nfo"), std::string::npos);
        // Mode 1 fills lines of up to 75 characters: the 7 of the prefix and 17 for each name with
        // its space give exactly 75 for four names, so twelve names need 3 lines. Modes 2 and 3
        // send one name per line, mode 4 sends all on one.
        size_t expected = mode == 2 || mode == 3 ? names.size() : mode == 4 ? 1 : 3;
        EXPECT_EQ(lines.size(), expected) << mode << r;
    }
    replies();
    // The directory is taken from the target path, and one that cannot be opened gives an error
    // line instead of a list.
    xdupe_list((root + "/missing/x.zip").c_str(), 553);
    EXPECT_EQ(replies(), "553- local system error: opendir()\r\n");
}

TEST_F(Dupe, SiteXdupe)
{
    struct {
        const char *arg;
        int mode;
        const char *reply;
    } cases[] = {
        {"9", 3, "200 X-DUPE mode set to 3.\r\n"},  {"2", 2, "200 X-DUPE mode set to 2.\r\n"},
        {nullptr, 2, "200 X-DUPE mode is 2.\r\n"},  {"-4", 3, "200 X-DUPE mode set to 3.\r\n"},
        {"0", 0, "200 X-DUPE turned off.\r\n"},     {nullptr, 0, "200 X-DUPE is off.\r\n"},
    };
    replies();
    // The rows depend on their order: a row without an argument reports the mode that the row
    // before it set. Values out of range, above or below, become 3.
    for (const auto &c : cases) {
        site_xdupe(200, c.arg);
        EXPECT_EQ(g_dupe.xdupe_mode, c.mode) << (c.arg ? c.arg : "none");
        EXPECT_EQ(replies(), c.reply) << (c.arg ? c.arg : "none");
    }
}

TEST_F(Dupe, SitePredupe)
{
    replies();
    site_predupe(200, "/s/pre.zip");
    EXPECT_EQ(replies(), "200 Command successful.\r\n");
    site_predupe(200, "/s/pre.nfo");
    EXPECT_EQ(replies(), "200 /s/pre.nfo was not added.\r\n");
    // Only the last part of the path is stored, so the name is a dupe in another directory too.
    EXPECT_EQ(dupe_check("/other/pre.zip"), 1);
}

TEST_F(Dupe, SiteDupeSearchesTheDupelog)
{
    spit(data + "/logs/dupelog",
         "123005 Foo.Bar-GRP\n"
         "123105 Foo.Baz-GRP\n"
         "010106 foo.qux-grp\n"
         "010206 Foo.Late-GRP\n"
         "short\n"
         "xx0106 Foo.Bad-GRP\n");
    struct {
        const char *args;
        const char *reply;
    } cases[] = {
        {"-from 123105 -to 010106 foo",
         "200- 123105 foo.baz-grp\r\n200- 010106 foo.qux-grp\r\n200- 2 shown, 2 matched, 6 searched.\r\n"},
        {"FOO grp -max 2",
         "200- 010206 foo.late-grp\r\n200- xx0106 foo.bad-grp\r\n200- 2 shown, 5 matched, 6 searched.\r\n"},
        {"-from 1231 foo", "200- Option -from needs a date.\r\n"},
        {"-from 133105 foo", "200- Option -from needs a date.\r\n"},
        {"foo -max", "200- Option -max needs a value.\r\n"},
        {"foo -max x1", "200- -max needs a number.\r\n"},
        {"foo -max 0", "200- -max must be at least 1.\r\n"},
        {"-max 3", "200- Nothing to search for.\r\n"},
        {"", "200- Nothing to search for.\r\n"},
    };
    replies();
    for (const auto &c : cases) {
        sitedupe(200, c.args);
        EXPECT_EQ(replies(), c.reply) << c.args;
    }
    // Without the log the command must report the failure, which differs from a search without
    // matches.
    unlink((data + "/logs/dupelog").c_str());
    sitedupe(200, "foo");
    EXPECT_EQ(replies(), "200- Cannot open the dupe log.\r\n");
}

TEST_F(Dupe, DupelogLineRoundTrip)
{
    dupelog("/site/incoming/Some.Rel-GRP");
    std::string text = slurp(data + "/logs/dupelog");
    // Six digits and a space make the 7, and the newline adds 1.
    ASSERT_EQ(text.size(), 7 + std::strlen("Some.Rel-GRP") + 1);
    EXPECT_NE(dupe_date_value(text.c_str()), -1);
    EXPECT_EQ(text.substr(6), " Some.Rel-GRP\n");
    replies();
    sitedupe(200, "some.rel");
    EXPECT_NE(replies().find("some.rel-grp\r\n200- 1 shown, 1 matched, 1 searched."), std::string::npos);
}

TEST_F(Dupe, SiteFdupe)
{
    put(file, {rec("Alpha.zip", days_ago(1)), rec("beta.zip", days_ago(1)), rec("alpha2.zip", 0),
               rec("ALPHA3.rar", days_ago(2))});
    replies();
    site_fdupe(200, "alpha");
    std::string r = replies();
    EXPECT_NE(r.find(" Alpha.zip\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find(" ALPHA3.rar\r\n"), std::string::npos) << r;
    // alpha2.zip fits the word but has time 0, so it counts as searched and not as matched. That
    // gives 2 of 4.
    EXPECT_NE(r.find("200- 2 shown, 2 matched, 4 searched.\r\n"), std::string::npos) << r;
    // A leading number limits how many are shown; the matched total still counts both.
    site_fdupe(200, "1 alpha");
    EXPECT_NE(replies().find("200- 1 shown, 2 matched, 4 searched."), std::string::npos);
    site_fdupe(200, "nothing");
    EXPECT_EQ(replies(), "");
}

TEST(DupeDates, Values)
{
    // The result reads as year, month, day, so it sorts by date. Two-digit years up to 50 fall in
    // the 2000s and 51 starts the 1900s. Month 00, day 32, a letter or too few digits give -1.
    struct {
        const char *text;
        long value;
    } cases[] = {{"123105", 20051231}, {"010150", 20500101}, {"010151", 19510101},
                 {"000105", -1},       {"013205", -1},       {"12a105", -1}, {"1231", -1}};
    for (const auto &c : cases) EXPECT_EQ(dupe_date_value(c.text), c.value) << c.text;
}

} // namespace
