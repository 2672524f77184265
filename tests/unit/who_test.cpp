// Who listings, kick and kill over an online table of this test: sessions
// are forked children of the test (the same program, so they count as
// sessions), with a stranger program holding a pid of a stale slot.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <regex>
#include <string>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accounts/userfile.h"
#include "accounts_fixture.h"
#include "config/config.h"
#include "online/online.h"
#include "online/who.h"
#include "text/strings.h"
#include "text/templates.h"
#include "transfer/site_text.h"

using acct_test::entry;
using acct_test::slurp;
using acct_test::spit;

namespace {

// Opens with size 0 and no IPC_CREAT, so the lookups find an existing object and never make one; a
// key with nothing behind it gives -1 and is skipped. SetUp() calls it to start from an empty
// table even if an earlier run left one under the same key, TearDown() to leave nothing behind.
void remove_key(key_t key)
{
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    id = semget(key, 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
}

// A process that waits to be ended: a child of this program, or another
// program (a stranger that took over a pid of a stale slot).
struct child {
    pid_t pid = -1;
    int status = 0;
    bool reaped = false;
    // A plain child stays a copy of this test program. A stranger is returned only after its exec:
    // the close-on-exec write end in the child is then the last one open, so the read below sees
    // end of file. Without that wait a probe could still find the test's own program under the
    // pid.
    explicit child(bool stranger = false)
    {
        // a stranger is only one once it runs the other program: the pipe
        // closes at its exec
        int p[2] = {-1, -1};
        if (stranger && pipe2(p, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            if (stranger) execlp("sleep", "sleep", "600", static_cast<char *>(nullptr));
            for (;;) pause();
        }
        if (stranger) {
            // The parent's own copy of the write end has to go first, or the read would never
            // reach end of file.
            close(p[1]);
            char c;
            while (read(p[0], &c, 1) > 0) {
            }
            close(p[0]);
        }
    }
    // A reaped pid may already belong to another process, so it is neither signalled nor waited
    // for again. Otherwise the SIGKILL ends the child whatever state a failed expectation left it
    // in, and the wait keeps it from staying a zombie.
    ~child()
    {
        if (!reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Whether it ended by SIGTERM (waits for it).
    bool terminated()
    {
        // Blocks until the child ends, so call it only where an end is expected. The status is
        // kept, and a second call answers from it.
        if (!reaped && waitpid(pid, &status, 0) == pid) reaped = true;
        return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    }
    // With WNOHANG, waitpid gives 0 only while the child exists and has not changed state, so this
    // returns at once.
    bool alive() { return !reaped && waitpid(pid, &status, WNOHANG) == 0; }
    operator pid_t() const { return pid; }
};

std::vector<kv_strings_raw> catalogue()
{
    std::vector<kv_strings_raw> recs;
    std::string error;
    strings_source_parse(slurp(std::string(KV_SOURCE_DIR) + "/site/strings/english.txt"), recs, error);
    return recs;
}

// Each test gets its own online table in shared memory, with the test process as the session in
// slot 0. session() writes further sessions straight into the table, account() puts userfiles on
// disk and viewer() sets who is asking; the tests then call the listing, kick and kill functions
// and read what replies() gathered.
class Who : public acct_test::AccountSite {
protected:
    key_t key = 0;

    void SetUp() override
    {
        AccountSite::SetUp();
        // The low 16 bits of the pid fill bits 8 to 23, which leaves the low byte free for key +
        // 1. Pid 4660 (0x1234) gives 0x57123400 for the table and 0x57123401 for the dirlog, so
        // test processes running side by side keep apart.
        key = static_cast<key_t>(0x57000000 | ((getpid() & 0xFFFF) << 8));
        remove_key(key);
        remove_key(key + 1);
        // Static, so the catalogue is parsed and packed once per process; each test only writes
        // the finished image into its own root.
        static std::string image = strings_binary(catalogue());
        spit(root + "/kvstrings.bin", image);
        ASSERT_EQ(load_strings(root + "/kvstrings.bin"), 1);
        mkdir((data + "/text").c_str(), 0755);
        spit(data + "/text/who.head", "HEAD\n");
        spit(data + "/text/who.foot", "FOOT\n");
        // The bars split the columns for the tests' patterns: user, group, action, two speed
        // totals, TLS text, directory, tagline and pid.
        spit(data + "/text/who.body", "%[%s]Wu|%[%s]Wg|%[%s]Wa|%[%s]Wx|%[%s]Wy|%[%s]Ws|%[%s]Wd|%[%s]Wt|%[%s]Wp\n");
        spit(data + "/text/swho.head", "SHEAD\n");
        spit(data + "/text/swho.foot", "SFOOT\n");
        spit(data + "/text/swho.body", "S %[%s]Wu %[%s]Wa\n");
        // Gid 100 is staff and gid 200 is leech. A slot with another gid, such as 555, has no name
        // here and is listed by its number.
        spit(root + "/etc/group", "staff::100:\nleech::200:\n");
        g_config.templates.clear();
        for (const char *name : {"viewer", "bob", "carol", "shadow", "boss", "master"}) account(name, "3");
        // Written a second time, now with flag 1, which makes these two siteops; the others keep
        // flag 3.
        account("boss", "1");
        account("master", "1");

        online_open_params p;
        p.key = key;
        p.dirlog_key = key + 1;
        p.slots = 8;
        online_slot prepared;
        online_prepare_slot(prepared, "me@viewer.example", 4242);
        online_open_info info;
        ASSERT_EQ(online_open(p, prepared, info), ONLINE_OPEN_OK);
        // The tests count on slot 0 being the viewer's, so session() may use slots 1 to 7 of the 8
        // opened.
        ASSERT_EQ(g_online.own_index, 0);
        online_set_login("viewer", "my tag", 100);
        viewer("viewer", "3");
        // Drops whatever setup sent, since the tests compare the whole reply text.
        replies();
    }
    void TearDown() override
    {
        // The table is closed before its keys are removed. The globals are reset because the next
        // test may run in the same process, and the base class cleans up last, after everything
        // built on top of it.
        online_close();
        remove_key(key);
        remove_key(key + 1);
        g_config.templates.clear();
        g_listing = kv_listing_values{};
        g_strings.records.clear();
        AccountSite::TearDown();
    }

    // Writes the userfile on disk, which is what a kick loads to learn about its target. The flags
    // of the acting user come from viewer() instead.
    void account(const char *name, const char *flags)
    {
        kv_user u;
        init_user(&u);
        u.name = name;
        u.flags = flags;
        spit(data + "/users/" + name, format_userfile(u));
    }
    // Changes only the session user in memory. A test can therefore give bob flag 1 while his
    // userfile still has flag 3.
    void viewer(const char *name, const char *flags)
    {
        init_user(&g_accounts.session_user);
        g_accounts.session_user.name = name;
        g_accounts.session_user.flags = flags;
        g_accounts.session_name = name;
    }

    static int64_t now_us()
    {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    }

    // A reference into the shared table itself, so a write is seen at once by the code under test
    // and a read shows what that code left there. The index is not checked.
    online_slot &slot(size_t i) { return static_cast<online_slot *>(g_online.table.get())[i]; }

    // Another session in slot i.
    void session(size_t i, pid_t pid, const char *user, const char *status, const char *dir, uint64_t bytes,
                 int idle_seconds, int32_t gid = 100)
    {
        online_slot &s = slot(i);
        // Clears the previous occupant, so a slot used twice in one test carries nothing over.
        std::memset(&s, 0, sizeof s);
        s.procid = pid;
        std::strcpy(s.username, user);
        std::strcpy(s.status, status);
        std::strcpy(s.currentdir, dir);
        std::snprintf(s.host, sizeof s.host, "%s@%s.example", user, user);
        std::snprintf(s.tagline, sizeof s.tagline, "%s's tag", user);
        s.groupid = gid;
        // Spreads the TLS states over the slots; slot 1 gets state 1, which the listing shows as
        // "ctrl".
        s.tls_state = static_cast<int16_t>(i % 3);
        s.bytes_xfer = bytes;
        // Backdates the start instead of waiting: 75 idle seconds put it 75 seconds before now,
        // split into whole seconds and the microseconds left over.
        int64_t t = now_us() - static_cast<int64_t>(idle_seconds) * 1000000;
        s.tstart = {static_cast<int32_t>(t / 1000000), static_cast<int32_t>(t % 1000000)};
    }

    // The listing's body lines (head and foot lines too), without codes.
    std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            std::string l = text.substr(pos, end - pos);
            // A continued line loses five characters and a last line four: "200- HEAD" gives
            // "HEAD", "200 FOOT" gives "FOOT". The longer form is tested first, or a continued
            // line would keep its blank.
            l = l.size() >= 5 && l[3] == '-' && l[4] == ' ' ? l.substr(5) : l.size() >= 4 ? l.substr(4) : l;
            out.push_back(l);
            // Steps over the CRLF. For text without a closing CRLF this lands past the end, which
            // ends the loop.
            pos = end + 2;
        }
        return out;
    }
};

// ---- The action column ----

TEST_F(Who, ActionTexts)
{
    // A fixed clock passed into who_action() makes each speed and idle time exact, unlike the
    // listing tests, which run on real time.
    const int64_t now = 1700000000LL * 1000000;
    // Speed is bytes / 1024 / seconds: 102400 bytes in 10 s give 10.0. Names shorter than 12
    // characters are padded to keep the column straight. Idle times show two units, so 11100 s
    // read "3h 5m". Mode 1 reduces the PORT status to its command, while mode 0 keeps the
    // arguments.
    struct {
        const char *status;
        uint64_t bytes;
        int64_t ago_us;
        int mode;
        const char *action;
        double speed;
    } cases[] = {
        // the file name after the last slash, cut to 12 characters
        {"STOR /deep/dir/averyveryverylongname.rar", 102400, 10000000, 1, "UL: averyveryver at 10.0K/s", 10.0},
        {"appe short.r", 1024, 1000000, 1, "UL: short.r      at 1.0K/s", 1.0},
        {"RETR /x/file.iso", 2048 * 1024, 2000000, 0, "DL: file.iso     at 1024.0K/s", 1024.0},
        {"RETR tiny", 400, 2000000, 1, "DL: tiny         at 0.0K/s", 0.0},  // below 500 bytes
        // a cut in the middle of a multi-byte character drops its part
        {"STOR abcdefghij\xc3\xa9xyz", 1024, 1000000, 1, "UL: abcdefghij   at 1.0K/s", 1.0},
        // no transfer running: idle or the status
        {"STOR done.rar", 0, 75000000, 1, "IDLE for 1m 15s", 0},
        {"LIST", 0, (3 * 3600 + 5 * 60) * 1000000LL, 1, "IDLE for 3h 5m", 0},
        {"LIST", 0, (2 * 86400 + 4 * 3600) * 1000000LL, 0, "IDLE for 2d 4h", 0},
        {"LIST   -la   /some/dir/deeper", 0, 2000000, 1, "LIST -la /som", 0},
        {"PORT 1,2,3,4,5,6", 0, 1000000, 1, "PORT", 0},
        {"PORT 1,2,3,4,5,6", 0, 1000000, 0, "PORT 1,2,3,4,5,6", 0},
        // another session's status is shown masked
        {"CWD \x1b[31mred", 0, 1000000, 1, "CWD ?[31mred", 0},
    };
    for (const auto &c : cases) {
        online_slot s{};
        std::strcpy(s.status, c.status);
        s.bytes_xfer = c.bytes;
        int64_t t = now - c.ago_us;
        s.tstart = {static_cast<int32_t>(t / 1000000), static_cast<int32_t>(t % 1000000)};
        // No case expects -1, so a call that leaves the speed unset fails.
        double speed = -1;
        EXPECT_EQ(who_action(s, c.mode, now, speed), c.action) << c.status;
        EXPECT_DOUBLE_EQ(speed, c.speed) << c.status;
    }
}

// ---- Listings over three sessions: uploading, idle, hidden ----

TEST_F(Who, ListingsHideForPlainViewersAndTotalUploads)
{
    config({entry({"hideinwho", "/private/*", "*"}), entry({"hideuser", "-shadow"}),
            entry({"-showhiddenusers", "1"})});
    child up, idle, hidden, secret;
    online_set_directory("/private/mine"); // the viewer's own session is always listed
    // 100 MiB over 1000 s is 102400 / 1000 = 102.4 KiB/s. Time goes on while the test runs, so the
    // speed shown can only be that or a little less.
    session(1, up, "bob", "STOR /incoming/some/release.name.rar", "/incoming", 100 * 1024 * 1024, 1000, 200);
    session(2, idle, "carol", "NOOP", "/incoming", 0, 75);
    session(3, hidden, "bob", "STOR /private/x/hidden.rar", "/private/x", 100 * 1024 * 1024, 1000);
    // Its directory is an open one, so only the hideuser entry can hide it.
    session(4, secret, "shadow", "LIST", "/incoming", 0, 0, 555);

    struct {
        const char *name, *flags;
        std::vector<std::string> users; // listed, in table order
    } viewers[] = {
        {"viewer", "3", {"viewer", "bob", "carol"}},
        {"boss", "1", {"viewer", "bob", "carol", "bob", "shadow"}},
    };
    for (const auto &v : viewers) {
        viewer(v.name, v.flags);
        // Without the filter all five sessions count for either viewer: the test's own and the
        // four above. With it the count must agree with the lines of the listing.
        EXPECT_EQ(count_online(false), 5);
        EXPECT_EQ(count_online(true), static_cast<int>(v.users.size())) << v.name;
        who_listing(200, WHO_FULL);
        std::vector<std::string> got = lines(replies());
        // One line per visible session plus the head and foot; an assertion, because the lines are
        // indexed below.
        ASSERT_EQ(got.size(), v.users.size() + 2) << v.name;
        EXPECT_EQ(got.front(), "HEAD");
        EXPECT_EQ(got.back(), "FOOT");
        for (size_t i = 0; i < v.users.size(); ++i)
            EXPECT_EQ(got[i + 1].substr(0, got[i + 1].find('|')), v.users[i]) << v.name << " entry " << i;

        // viewer: own session, its group, an idle action, TLS text, directory
        EXPECT_TRUE(std::regex_match(got[1], std::regex("viewer\\|staff\\|[^|]*\\|0\\.0K/s\\|0\\.0K/s\\|none\\|"
                                                        "/private/mine\\|my tag\\|" +
                                                        std::to_string(getpid()))))
            << got[1];
        // the upload with its speed (about 100 KiB/s) and the running totals
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[2], m, std::regex("bob\\|leech\\|UL: release.name at ([0-9.]+)K/s\\|"
                                                           "([0-9.]+)K/s\\|0\\.0K/s\\|ctrl\\|/incoming\\|bob's tag\\|" +
                                                           std::to_string(up.pid))))
            << got[2];
        double speed = std::stod(m[1]);
        EXPECT_GT(speed, 80.0);
        // The lower bound of 80 would take 1280 s to reach, which leaves ample room for a slow
        // machine.
        EXPECT_LE(speed, 102.4);
        // This is the first upload in table order, so the running total equals its own speed.
        EXPECT_EQ(m[2], m[1]);
        EXPECT_TRUE(std::regex_match(got[3], std::regex("carol\\|staff\\|IDLE for 1m 1[5-9]s\\|.*"))) << got[3];
        // Only boss sees five sessions; for viewer there is no fourth or fifth entry to look at.
        if (v.users.size() == 5) {
            // the hidden upload is listed and added to the total
            std::smatch h;
            ASSERT_TRUE(std::regex_match(got[4], h, std::regex("bob\\|staff\\|UL: hidden.rar   at ([0-9.]+)K/s\\|"
                                                               "([0-9.]+)K/s\\|.*")))
                << got[4];
            // The total after the second upload is the sum of both, near 204.8. The tolerance
            // covers figures that were each rounded to one decimal before being added here.
            EXPECT_NEAR(std::stod(h[2]), speed + std::stod(h[1]), 0.11);
            EXPECT_TRUE(std::regex_match(got[5], std::regex("shadow\\|555\\|.*"))) << got[5]; // unknown gid
        }
    }

    // SWHO: its own files; a "%WHO" line of a text file: body lines only
    viewer("viewer", "3");
    // Five lines are the SWHO head, three visible sessions and the foot. The listing inside a text
    // has the same three sessions in the who.body layout, without head or foot.
    who_listing(200, WHO_SHORT);
    std::vector<std::string> s = lines(replies());
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0], "SHEAD");
    EXPECT_TRUE(std::regex_match(s[1], std::regex("S viewer (Connecting\\.\\.\\.|IDLE for .*)"))) << s[1];
    EXPECT_EQ(s[3].substr(0, 8), "S carol ");
    EXPECT_EQ(s[4], "SFOOT");
    who_listing(200, WHO_IN_TEXT);
    s = lines(replies());
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].substr(0, 7), "viewer|");
}

// ---- Kick ----

TEST_F(Who, KickEndsEverySessionOfTheAccount)
{
    child a, b, c, other, stranger(true);
    session(1, a, "bob", "NOOP", "/", 0, 0);
    session(2, other, "carol", "NOOP", "/", 0, 0);
    session(3, b, "bob", "NOOP", "/", 0, 0);
    session(4, c, "bob", "RETR x", "/", 5000, 0);
    session(5, stranger, "bob", "NOOP", "/", 0, 0); // stale slot, its pid taken by another program

    // Only the first word names the account; the rest is ignored. Three of bob's four slots hold
    // real sessions, so three are counted, and the stranger's is cleared without counting.
    EXPECT_EQ(site_kick(200, "bob extra words"), 0);
    EXPECT_EQ(replies(), "200 Kicked 3 sessions.\r\n");
    EXPECT_TRUE(a.terminated());
    EXPECT_TRUE(b.terminated());
    EXPECT_TRUE(c.terminated());
    EXPECT_TRUE(other.alive());
    EXPECT_TRUE(stranger.alive()); // not signalled, its slot only cleared
    // Slots of ended sessions and the stale one are all freed, while carol's and the viewer's own
    // keep their pids.
    for (size_t i : {1, 3, 4, 5}) EXPECT_EQ(slot(i).procid, 0) << i;
    EXPECT_EQ(slot(2).procid, other.pid);
    EXPECT_EQ(slot(0).procid, getpid());
    std::string log = slurp(data + "/logs/sysop.log");
    for (pid_t p : {a.pid, b.pid, c.pid})
        EXPECT_NE(log.find("'viewer' killed PID " + std::to_string(p) + " (bob)."), std::string::npos) << log;
    // The log must tell the two outcomes apart: no kill line for the stranger, but a note that its
    // stale slot went.
    EXPECT_EQ(log.find("killed PID " + std::to_string(stranger.pid)), std::string::npos) << log;
    EXPECT_NE(log.find("stale slot of PID " + std::to_string(stranger.pid)), std::string::npos) << log;

    // terminated() has reaped this child, so no process holds the pid. The kick still succeeds
    // with a count of 0 and frees the slot.
    session(1, a, "bob", "NOOP", "/", 0, 0); // the pid is gone now: one more stale slot
    EXPECT_EQ(site_kick(200, "bob"), 0);
    EXPECT_EQ(replies(), "200 Kicked 0 session.\r\n");
    EXPECT_EQ(slot(1).procid, 0);
}

// Kicking a siteop takes both a name in the master entry and flag 1. The rows give bob only the
// flag, then master only the name, and both are refused; the last row has the two together. The
// "../users/bob" row would reach an existing userfile if the name were used as a path.
TEST_F(Who, KickRefusals)
{
    config({entry({"master", "master", "nobody"})});
    struct {
        const char *actor, *flags, *args;
        const char *reply;
        bool ends;
    } cases[] = {
        {"viewer", "3", "boss", "200 Only a master may kick a siteop.\r\n", false},
        {"bob", "1", "boss", "200 Only a master may kick a siteop.\r\n", false},     // siteop, not master
        {"master", "3", "boss", "200 Only a master may kick a siteop.\r\n", false},  // master, not siteop
        {"viewer", "3", "nosuch", "200 Cannot load the userfile of nosuch.\r\n", false},
        {"viewer", "3", "../users/bob", "200 Cannot load the userfile of ../users/bob.\r\n", false},
        {"viewer", "3", "   ", "200 Invalid Entry\r\n", false},
        {"master", "1", "boss", "200 Kicked 1 session.\r\n", true},
    };
    for (const auto &c : cases) {
        // A new child for each row, since a successful kick ends it; session() then fills slot 1
        // afresh.
        child boss;
        session(1, boss, "boss", "NOOP", "/", 0, 0);
        viewer(c.actor, c.flags);
        // The return value tells refusal (1) from success (0); the reply code is the 200 passed in
        // either way.
        EXPECT_EQ(site_kick(200, c.args), c.ends ? 0 : 1) << c.actor << " " << c.args;
        EXPECT_EQ(replies(), c.reply) << c.actor << " " << c.args;
        if (c.ends) {
            EXPECT_TRUE(boss.terminated());
        } else {
            EXPECT_TRUE(boss.alive()) << c.actor << " " << c.args;
            EXPECT_EQ(slot(1).procid, boss.pid);
        }
    }
}

// ---- Kill ----

TEST_F(Who, KillOnlyAnOccupiedSlotsPid)
{
    child target, boss, outside;
    session(1, target, "bob", "NOOP", "/", 0, 0);
    session(2, boss, "boss", "NOOP", "/", 0, 0);
    // Input that is not wholly a positive number in pid range is reported as process id 0: "12x"
    // is not read as 12, and 99999999999 does not fit 32 bits.
    const std::string none = "200- \r\n200 No session with process id 0.\r\n";
    const std::string outside_pid = std::to_string(outside.pid); // alive but in no slot
    const std::pair<std::string, std::string> refused[] = {
        {"0", none}, {"", none}, {"bob", none}, {"-1", none}, {"12x", none}, {"99999999999", none},
        {outside_pid, "200- \r\n200 No session with process id " + outside_pid + ".\r\n"},
        {std::to_string(boss.pid), "200 Only a master may kick a siteop.\r\n"}, // a siteop's session
    };
    for (const auto &[args, reply] : refused) {
        EXPECT_EQ(site_kill(200, args.c_str()), 1) << args;
        EXPECT_EQ(replies(), reply) << args;
        // Checked after each refusal, so the message names the argument that ended a process.
        EXPECT_TRUE(target.alive() && boss.alive() && outside.alive()) << args;
        EXPECT_EQ(slot(1).procid, target.pid);
        EXPECT_EQ(slot(2).procid, boss.pid);
    }
    // None of the refusals may leave a line in the log.
    EXPECT_EQ(slurp(data + "/logs/sysop.log"), "");

    // Blanks around the number are accepted.
    EXPECT_EQ(site_kill(200, (" " + std::to_string(target.pid) + " ").c_str()), 0);
    EXPECT_EQ(replies(), "200- \r\n200 Killed process " + std::to_string(target.pid) + " (bob).\r\n");
    EXPECT_TRUE(target.terminated());
    EXPECT_EQ(slot(1).procid, 0);
    EXPECT_NE(slurp(data + "/logs/sysop.log").find("'viewer' killed PID " + std::to_string(target.pid) + " (bob)."),
              std::string::npos);

    // a pid that another program now holds: the stale slot goes, nothing is signalled
    child stranger(true);
    session(3, stranger, "carol", "NOOP", "/", 0, 0);
    // Returns 1 because nothing was killed, although the stale slot is freed.
    EXPECT_EQ(site_kill(200, std::to_string(stranger.pid).c_str()), 1);
    EXPECT_EQ(slot(3).procid, 0);
    EXPECT_TRUE(stranger.alive());
}

TEST_F(Who, ProbeTellsSessionsFromOtherPrograms)
{
    // The plain child counts as a session merely by running the same program as the test; neither
    // process is in the table.
    child same, stranger(true);
    EXPECT_EQ(probe_session_process(same.pid), PROBE_SESSION);
    EXPECT_EQ(probe_session_process(stranger.pid), PROBE_STRANGER);
    EXPECT_EQ(probe_session_process(0), PROBE_GONE);
    EXPECT_EQ(probe_session_process(-1), PROBE_GONE);
    kill(same.pid, SIGKILL);
    // Waits for the child and is false because the signal was SIGKILL, not SIGTERM. The wait
    // matters: until it is reaped, a dead child still holds its pid as a zombie.
    EXPECT_FALSE(same.terminated()); // reaped
    EXPECT_EQ(probe_session_process(same.pid), PROBE_GONE);
}

// ---- Text files: the %WHO line ----

TEST_F(Who, WhoLineOfASiteTextSendsTheListingWhereItStands)
{
    child idle;
    session(1, idle, "carol", "NOOP", "/incoming", 0, 75);
    spit(data + "/text/inner", "inner before\n%WHO\ninner after\n");
    std::string text = data + "/text/online";
    // The listing is asked for directly and again through the included file, so it must appear
    // twice, each time between the right lines.
    spit(text, "top\n%WHO\n%!" + data + "/text/inner\n%NUKES10\nend\n");
    // a file users can upload: the line is text, no listing
    std::string uploaded = root + "/uploaded.msg";
    spit(uploaded, "a\n%WHO\nb\n");

    // The result counts the lines of the outer file, 5, not the lines sent. Those are 8: top, two
    // sessions, inner before, two sessions, inner after and end.
    EXPECT_EQ(show_site_text(250, text), 5);
    std::vector<std::string> got = lines(replies());
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0], "top");
    EXPECT_EQ(got[1].substr(0, 7), "viewer|");
    EXPECT_EQ(got[2].substr(0, 6), "carol|");
    EXPECT_EQ(got[3], "inner before");
    EXPECT_EQ(got[4].substr(0, 7), "viewer|");
    EXPECT_EQ(got[5].substr(0, 6), "carol|");
    EXPECT_EQ(got[6], "inner after");
    EXPECT_EQ(got[7], "end"); // a listing of a later feature sends nothing yet

    EXPECT_EQ(show_site_text(250, uploaded), 3);
    // Here "%W" is dropped like a code with no output and "HO" stays as text.
    EXPECT_EQ(replies(), "250- a\r\n250- HO\r\n250- b\r\n");
    EXPECT_EQ(show_site_text(250, root + "/missing"), 0);
    EXPECT_EQ(replies(), "");
}

} // namespace
