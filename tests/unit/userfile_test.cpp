// Userfile store: exact round trip of a hand-edited file, reading rules,
// lock files shared between processes, failed writes, small helpers.
#include "accounts_fixture.h"
#include <sys/stat.h>
#include "accounts/flags.h"
#include "accounts/userfile.h"
#include <chrono>
#include <cstring>
#include <functional>
#include <csignal>
#include <sys/wait.h>

using namespace acct_test;

namespace {

// Three stat sections are configured before each test, so the per-section lines are written with
// three entries: three values for CREDITS and RATIO, three triples for ALLUP and its relatives. A
// test that calls config again changes that count, and with it the text that format_userfile
// produces.
class Userfile : public AccountSite {
protected:
    void SetUp() override
    {
        AccountSite::SetUp();
        config({entry({"stat_section", "DEFAULT", "*", "no"}), entry({"stat_section", "MP3", "/mp3/*", "yes"}),
                entry({"stat_section", "ISO", "/iso/*"})});
    }
    // The name is appended unchecked, so the helper also reaches lock files such as "alice.lock"
    // and temporaries such as "alice.PID" beside the userfiles.
    std::string path(const std::string &name) { return data + "/users/" + name; }
};

// Written by hand: comments, CRLF ends, tabs, negative values, eleven GROUP
// lines, more IP lines than groups, an unknown keyword, a stray HOMEDIR.
const char *hand_written =
    "# alice, edited by hand\r\n"
    "USER   Alice  the\tadmin \r\n"
    "GENERAL 2,5000\t-1 102400 0\r\n"
    "LOGINS 3 -1 2 -1\r\n"
    "TIMEFRAME 22 6\r\n"
    "FLAGS 13A\r\n"
    "TAGLINE   Hello\t world   # not part of it\r\n"
    "  DIR /site/incoming\r\n"
    "ADDED 1600000000 root\r\n"
    "EXPIRES 0\r\n"
    "CREDITS -2048 300\r\n"
    "RATIO 3 -1 0 \r\n"
    "ALLUP 10 20480 30 1 2 3\r\n"
    "ALLDN 4 4096 9\r\n"
    "MONTHUP 1 1 1 2 2 2 3 3 3 4 4 4\r\n"
    "NUKE 1600000100 2 5\r\n"
    "TIME 42 1500000000 0 3600\r\n"
    "FAVOURITE pizza\r\n"
    "HOMEDIR /not/a/template\r\n"
    "GROUP\tstaff\t1\r\n"
    "GROUP g2\r\n" "GROUP g3 0\r\n" "GROUP g4 0\r\n" "GROUP g5 0\r\n" "GROUP g6 0\r\n"
    "GROUP g7 0\r\n" "GROUP g8 0\r\n" "GROUP g9 0\r\n" "GROUP g10 1\r\n" "GROUP g11 1\r\n"
    "PRIVATE secret\r\n"
    "IP *@127.0.0.1\r\n" "IP *@10.0.0.1\r\n" "IP *@10.0.0.2\r\n" "IP *@10.0.0.3\r\n"
    "IP *@10.0.0.4\r\n" "IP *@10.0.0.5\r\n" "IP *@10.0.0.6\r\n" "IP *@10.0.0.7\r\n"
    "IP *@10.0.0.8\r\n" "IP *@10.0.0.9\r\n" "IP *@10.0.0.10\r\n"
    "DNS ident@host.example.org\r\n"
    "IP\r\n";

// Differs from the input by rule: blanks are squeezed, the # part and unknown keywords go, and so
// does the HOMEDIR line. CREDITS is padded to three values, while the twelve values of MONTHUP are
// cut to nine, three for each section. Absent counters such as WKUP appear as zeros. Ten of the
// eleven GROUP lines survive, a missing admin mark becomes 0, and the bare IP line vanishes. The
// 3600 at the end of TIME turns into 0 because 1500000000 lies on an earlier day.
const char *expected_back =
    "USER Alice the admin\n"
    "GENERAL 2,5000 -1 102400 0\n"
    "LOGINS 3 -1 2 -1\n"
    "TIMEFRAME 22 6\n"
    "FLAGS 13A\n"
    "TAGLINE Hello world\n"
    "DIR /site/incoming\n"
    "ADDED 1600000000 root\n"
    "EXPIRES 0\n"
    "CREDITS -2048 300 0 \n"
    "RATIO 3 -1 0 \n"
    "ALLUP 10 20480 30 1 2 3 0 0 0 \n"
    "ALLDN 4 4096 9 0 0 0 0 0 0 \n"
    "WKUP 0 0 0 0 0 0 0 0 0 \n"
    "WKDN 0 0 0 0 0 0 0 0 0 \n"
    "DAYUP 0 0 0 0 0 0 0 0 0 \n"
    "DAYDN 0 0 0 0 0 0 0 0 0 \n"
    "MONTHUP 1 1 1 2 2 2 3 3 3 \n"
    "MONTHDN 0 0 0 0 0 0 0 0 0 \n"
    "NUKE 1600000100 2 5 0 0 0 0 0 0 \n"
    "TIME 42 1500000000 0 0\n"
    "GROUP staff 1\n"
    "GROUP g2 0\n" "GROUP g3 0\n" "GROUP g4 0\n" "GROUP g5 0\n" "GROUP g6 0\n"
    "GROUP g7 0\n" "GROUP g8 0\n" "GROUP g9 0\n" "GROUP g10 1\n"
    "PRIVATE secret\n"
    "IP *@127.0.0.1\n" "IP *@10.0.0.1\n" "IP *@10.0.0.2\n" "IP *@10.0.0.3\n"
    "IP *@10.0.0.4\n" "IP *@10.0.0.5\n" "IP *@10.0.0.6\n" "IP *@10.0.0.7\n"
    "IP *@10.0.0.8\n" "IP *@10.0.0.9\n" "IP *@10.0.0.10\n"
    "DNS ident@host.example.org\n";

TEST_F(Userfile, HandWrittenFileWritesBackExactly)
{
    // Mode 0600 is below the 644 that the loader asks for, which provokes the log message checked
    // further down and gives the later mode check something to prove.
    spit(path("alice"), hand_written, 0600);
    // Giving a file to another owner needs root, so ownership is set here and compared below only
    // in that case; other users still run the rest of the test.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path("alice").c_str(), 1234, 4321), 0);
    }

    ASSERT_EQ(lock_load_userfile("alice"), 0);
    // A reference to the shared record that lock_load_userfile fills; the same record is handed to
    // update_user, so nothing is copied between reading and writing.
    const kv_user &w = g_accounts.work;
    EXPECT_EQ(w.sections[0].credits, -2048);
    EXPECT_EQ(w.sections[1].ratio, -1);
    EXPECT_EQ(w.max_logins_per_ip, -1);
    EXPECT_EQ(w.idle_time, -1);
    // Masks are not held to the ten entries that groups are cut to; all eleven IP addresses
    // reappear in expected_back.
    EXPECT_EQ(w.masks.size(), 12u);
    // HOMEDIR has no effect in an ordinary account's file; it is taken up when default.user is
    // loaded, as the template tests show.
    EXPECT_TRUE(g_accounts.template_homedir.empty());

    ASSERT_EQ(update_user(&g_accounts.work), 0);
    EXPECT_EQ(slurp(path("alice")), expected_back);

    struct stat st;
    ASSERT_EQ(stat(path("alice").c_str(), &st), 0);
    // The mask strips the file type bits, leaving the permissions alone: 0600 before the update,
    // 0644 after it.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (geteuid() == 0) {
        // The rewrite goes through a temporary file, which would otherwise belong to the writing
        // process, so the old owner and group have to be carried over.
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    std::string log = error_log();
    std::string line = "Permissions on userfile " + path("alice") + " were 600 instead of 644 or better";
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    // Searching again from at + 1 finds a second copy if there is one. Had the first search
    // failed, npos + 1 wraps to 0 and this search merely covers the whole log again.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged more than once";
    // Only the userfile itself may remain: the lock and the temporary must both be gone once
    // update_user returns.
    EXPECT_EQ(listing(data + "/users"), std::vector<std::string>{"alice"});

    // What was written reads back to the same bytes.
    ASSERT_EQ(lock_load_userfile("alice"), 0);
    ASSERT_EQ(update_user(&g_accounts.work), 0);
    EXPECT_EQ(slurp(path("alice")), expected_back);
}

TEST_F(Userfile, ReadingRules)
{
    using namespace std::literals;
    struct Case {
        // A view keeps its own length, so texts with embedded NULs, written with the sv suffix,
        // reach the parser whole. A plain C string would end at the first NUL and those cases
        // would test nothing.
        std::string_view text;
        const char *what;
        std::function<bool(const kv_user &)> holds;
    };
    int64_t now = site_now();
    // The last TIME value counts only if the second value falls on the current day. With now in
    // that place 77 is kept; with 1500000000 or 0 it becomes 0.
    std::string today = "TIME 1 " + std::to_string(now) + " 0 77\n";
    std::vector<Case> cases = {
        {"USER x\n", "cleared values",
         [](const kv_user &u) {
             // Section 0 starts with ratio 3 and the others with -1, which holds even for index 9,
             // far beyond the three configured sections.
             return u.max_logins == 1 && u.sections[0].ratio == 3 && u.sections[1].ratio == -1 &&
                    u.sections[9].ratio == -1 && u.tagline == "No TagLine Set" && u.startup_dir == "/" &&
                    u.idle_time == -1 && u.max_sim_downloads == -1 && u.masks.empty();
         }},
        {"GENERAL 2,5000\n", "section and allotment",
         [](const kv_user &u) { return u.allotment_section == 2 && u.weekly_allotment == 5000; }},
        {"GENERAL 5000\n", "allotment alone",
         [](const kv_user &u) { return u.allotment_section == 0 && u.weekly_allotment == 5000; }},
        {"CREDITS 10 20\n", "fewer values than sections",
         [](const kv_user &u) {
             // The list ends after two values, so the third configured section reads as 0 instead
             // of repeating or shifting a value.
             return u.sections[0].credits == 10 && u.sections[1].credits == 20 && u.sections[2].credits == 0;
         }},
        {"CREDITS 1 2 3 4 5\n", "surplus values ignored", [](const kv_user &u) { return u.sections[3].credits == 0; }},
        {"RATIO 3 -1 \r\n", "CR is no value", [](const kv_user &u) { return u.sections[2].ratio == -1; }},
        {"TIME 1 1500000000 0 77\n", "earlier day", [](const kv_user &u) { return u.time_on_today == 0; }},
        {today.c_str(), "same day", [](const kv_user &u) { return u.time_on_today == 77; }},
        {"TIME 1 0 0 77\n", "never logged in", [](const kv_user &u) { return u.time_on_today == 0; }},
        {"LOGINS 12abc x\n", "digits up to the first other character",
         [](const kv_user &u) { return u.max_logins == 12 && u.max_logins_per_ip == 0; }},
        {"TAGLINE\n", "empty tagline", [](const kv_user &u) { return u.tagline.empty(); }},
        {"GROUP a 1\nGROUP b\n", "admin mark defaults to 0",
         [](const kv_user &u) { return u.groups[1] == "b" && u.gadmin[0] == 1 && u.gadmin[1] == 0; }},
        {"FLAGS 1\nusER y\nflags 3\n", "keywords are exact", [](const kv_user &u) { return u.flags == "1"; }},
        // a rewrite must read back the same: text stops at a NUL, and words
        // end at any white space (the set the fields are squeezed with)
        {"TAGLINE No \0\0\0x\n"sv, "tagline ends at a NUL", [](const kv_user &u) { return u.tagline == "No"; }},
        {"DIR \0/x\n"sv, "NUL before the value leaves the default",
         [](const kv_user &u) { return u.startup_dir == "/"; }},
        {"ADDED 5 k\x01\rite\x1c\n", "a CR inside ends the word",
         [](const kv_user &u) { return u.time_added == 5 && u.added_by == "k\x01"; }},
    };
    for (const Case &c : cases) {
        // A new record for each case keeps values set by one text from satisfying the check of the
        // next.
        kv_user u;
        parse_userfile(u, c.text);
        EXPECT_TRUE(c.holds(u)) << c.what;
    }
}

// The USER line carries the comment, not the account name. When the comment is empty the name is
// written in its place, so after one round trip the comment is "bob" where it was empty before.
TEST_F(Userfile, EmptyCommentWritesNameAndReadsItBack)
{
    kv_user u;
    u.name = "bob";
    std::string text = format_userfile(u);
    EXPECT_EQ(text.substr(0, 9), "USER bob\n");
    // The ratios come from the untouched record: 3 for section 0 and -1 for the other two.
    // Searching for both lines as one string also fixes their order.
    EXPECT_NE(text.find("CREDITS 0 0 0 \nRATIO 3 -1 -1 \n"), std::string::npos) << text;
    kv_user back;
    parse_userfile(back, text);
    EXPECT_EQ(back.comment, "bob");
    // Without stat_section lines section 0 still keeps its credits and ratio.
    config({});
    u.sections[0].credits = 7;
    // Zero differs from the default of 3, so reading 0 back proves that the value was stored and
    // not just left at its default.
    u.sections[0].ratio = 0;
    text = format_userfile(u);
    EXPECT_NE(text.find("CREDITS 7 \nRATIO 0 \n"), std::string::npos) << text;
    parse_userfile(back, text);
    EXPECT_EQ(back.sections[0].ratio, 0);
}

TEST_F(Userfile, TemplateHomedirExpandsNewName)
{
    // The name has to be set before the load, because the HOMEDIR line is expanded while the
    // template is being read.
    g_accounts.new_account_name = "carol";
    spit(path("default.user"), "USER t\nHOMEDIR /site/$kvuser_x/in  box\n");
    ASSERT_EQ(load_userfile("default.user"), 0);
    // Two rules meet here: the characters "_x" directly after $kvuser disappear with the variable,
    // and the value ends at the first blank, so "box" is dropped. The slash ends the variable and
    // stays.
    EXPECT_EQ(g_accounts.template_homedir, "/site/carol/in");
}

TEST_F(Userfile, AnonymousWithAdminFlagIsRefused)
{
    // The text is well formed; the load is refused because flags 1 and 8 occur together.
    spit(path("anon"), "USER a\nFLAGS 18\n");
    EXPECT_EQ(load_userfile("anon"), 1);
    EXPECT_NE(error_log().find("tried to load userfile for \"anon\" with both anonymous"), std::string::npos);
    // An empty file is an error just like a missing one, both giving 1, so a truncated userfile is
    // not taken for an account with default values.
    spit(path("empty"), "");
    EXPECT_EQ(load_userfile("empty"), 1);
    EXPECT_EQ(load_userfile("nobody"), 1);
    EXPECT_NE(error_log().find("Err: Userfile for nobody could not be opened."), std::string::npos);
}

TEST_F(Userfile, SessionRecordFollowsItsOwnFile)
{
    spit(path("alice"), "USER a\nCREDITS 5\n");
    // The session record is tied to a file by its name, so the name must be in place before the
    // load for the values to reach it.
    g_accounts.session_user.name = "alice";
    ASSERT_EQ(lock_load_userfile("alice"), 0);
    EXPECT_EQ(g_accounts.session_user.sections[0].credits, 5);
    // Only the work record is changed here. The session record is expected to follow through
    // update_user, so it agrees with what was written to disk.
    g_accounts.work.sections[0].credits = 9;
    ASSERT_EQ(update_user(&g_accounts.work), 0);
    EXPECT_EQ(g_accounts.session_user.sections[0].credits, 9);
}

TEST_F(Userfile, ValidNames)
{
    spit(path("alice"), "USER a\n");
    // The files with unacceptable names really exist, so a false result comes from the name itself
    // and not from a missing file. Likewise "../users/alice" would lead to an existing userfile,
    // and "dir" exists but is no regular file.
    spit(path("a%b"), "USER a\n");
    spit(path("x.LOCK"), "USER a\n");
    mkdir(path("dir").c_str(), 0755);
    struct { const char *name; bool ok; } cases[] = {
        {"alice", true}, {"x.LOCK", false}, {"a%b", false}, {"../users/alice", false},
        {"dir", false},  {"missing", false}, {"al:ice", false}, {"it's", false},
    };
    for (auto &c : cases) EXPECT_EQ(userfile_exists(c.name), c.ok) << c.name;
    // Locking applies the name rule too: x.LOCK is present on disk, yet the call fails.
    EXPECT_EQ(lock_userfile("x.LOCK"), 1);
}

TEST_F(Userfile, FailedWriteKeepsOldFileAndSaysSo)
{
    spit(path("alice"), "USER a\nCREDITS 5\n");
    ASSERT_EQ(lock_load_userfile("alice"), 0);
    // The temporary's name is taken by a directory: it cannot be created.
    std::string tmp = path("alice") + "." + std::to_string(getpid());
    // The writer names its temporary after the userfile plus its own process id, so a directory of
    // exactly that name blocks creation even for root, whom permissions would not stop.
    mkdir(tmp.c_str(), 0755);
    g_accounts.work.sections[0].credits = 6;
    EXPECT_EQ(update_user(&g_accounts.work), 1);
    // The old text survives because the new one goes to the temporary first; the userfile is
    // untouched until that has worked.
    EXPECT_EQ(slurp(path("alice")), "USER a\nCREDITS 5\n");
    EXPECT_NE(error_log().find("Unable to create userfile " + tmp), std::string::npos);
    // A failed update still gives up the lock. If it were kept, the next process would have to
    // wait for it to be broken.
    EXPECT_FALSE(std::filesystem::exists(path("alice.lock")));
    rmdir(tmp.c_str());
}

// Two processes adding to one account, each through lock, load and update.
TEST_F(Userfile, ConcurrentUpdatesLoseNothing)
{
    spit(path("alice"), "USER a\nCREDITS 1000\n");
    pid_t kids[2];
    for (pid_t &k : kids) {
        k = fork();
        ASSERT_GE(k, 0);
        // The children leave through _exit, so they neither return into the test runner and
        // continue with further tests nor flush output buffers copied from the parent. Code 1
        // means that lock or load failed, code 2 that the write failed.
        if (k == 0) {
            for (int i = 0; i < 200; ++i) {
                // The load belongs inside the loop: the other process may have written since the
                // last round, and adding to an older record would overwrite its increments.
                if (lock_load_userfile("alice") != 0) _exit(1);
                g_accounts.work.sections[0].credits += 1;
                g_accounts.work.sections[1].stats[STAT_ALLUP].files += 1;
                if (update_user(&g_accounts.work) != 0) _exit(2);
            }
            _exit(0);
        }
    }
    for (pid_t k : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(k, &status, 0), k);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_EQ(load_userfile("alice"), 0);
    // Two children with 200 rounds each add 400 to the initial 1000. A smaller sum means that one
    // update was made from stale values. The file counter starts at 0 and must reach 400 for the
    // same reason.
    EXPECT_EQ(g_accounts.work.sections[0].credits, 1400);
    EXPECT_EQ(g_accounts.work.sections[1].stats[STAT_ALLUP].files, 400u);
    EXPECT_EQ(listing(data + "/users"), std::vector<std::string>{"alice"});
    // Correct totals alone could hide a lock taken by force, so the log is checked as well:
    // waiting for a busy but moving lock must not end in breaking it.
    EXPECT_EQ(error_log().find("Forcing unlock"), std::string::npos) << "a live lock was broken";
}

TEST_F(Userfile, LockOfAnotherLiveProcessIsBrokenAfterAboutFourSeconds)
{
    spit(path("alice"), "USER a\n");
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The child does nothing but stay alive, so the process id in the lock file belongs to a
        // running process and the lock cannot count as left over.
        pause();
        _exit(0);
    }
    spit(path("alice.lock"), std::to_string(holder));
    auto t0 = std::chrono::steady_clock::now();
    int r = lock_userfile("alice");
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The holder is killed and reaped before the first assertion, since a failing ASSERT returns
    // at once and would leave the child sleeping.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(r, 0);
    // The lower bound shows that a live holder is given time, the upper one that the wait ends.
    // Both are loose to allow for a slow machine.
    EXPECT_GT(waited, 3.5);
    EXPECT_LT(waited, 8.0);
    // A lock file holds the bare process id of its owner without a newline; after the takeover it
    // must be ours, or unlock_userfile would not remove it.
    EXPECT_EQ(slurp(path("alice.lock")), std::to_string(getpid()));
    EXPECT_NE(error_log().find(" --> WARNING: Forcing unlock for alice! <--- "), std::string::npos);
    unlock_userfile("alice");
    EXPECT_FALSE(std::filesystem::exists(path("alice.lock")));
}

TEST_F(Userfile, OwnLockDoesNotWaitAndForeignLockIsNotRemoved)
{
    spit(path("alice"), "USER a\n");
    // A lock file with our own process id counts as already held, so locking succeeds without the
    // wait of about four seconds.
    spit(path("alice.lock"), std::to_string(getpid()));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_userfile("alice"), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
    // The lock changes hands behind our back. unlock_userfile compares the stored id with its own
    // and must leave the file alone, or it would release another process's lock.
    spit(path("alice.lock"), "1");
    unlock_userfile("alice");
    EXPECT_EQ(slurp(path("alice.lock")), "1");
}

TEST_F(Userfile, LockPathThatIsNoFileFailsAtOnce)
{
    spit(path("alice"), "USER a\n");
    ASSERT_EQ(mkdir(path("alice.lock").c_str(), 0755), 0);   // a directory never goes away by unlink
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_userfile("alice"), 1);
    // The directory must go before mkfifo can use the same path. The time limit below covers both
    // attempts together.
    rmdir(path("alice.lock").c_str());
    ASSERT_EQ(mkfifo(path("alice.lock").c_str(), 0644), 0);   // opening a FIFO would block
    EXPECT_EQ(lock_userfile("alice"), 1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    unlink(path("alice.lock").c_str());
}

TEST(UserfileHelpers, TimeFrame)
{
    time_t now = static_cast<time_t>(site_now());
    struct tm tm;
    localtime_r(&now, &tm);
    int h = tm.tm_hour;
    // Equal hours allow every time, and so does an hour outside 0 to 23. Otherwise the start hour
    // is included and the end hour is not: h to h + 1 allows the present hour, h + 1 to h refuses
    // it. The modulo keeps the cases valid late in the day: at h = 23 the window around the hour
    // is 22 to 0, which crosses midnight.
    struct { int start, end; bool ok; } cases[] = {
        {0, 0, true},  {5, 5, true},  {-1, 3, true}, {3, 24, true},
        {h, (h + 1) % 24, true},      {(h + 1) % 24, (h + 2) % 24, false},
        {(h + 23) % 24, (h + 1) % 24, true},   // a window around the hour, across midnight or not
        {(h + 1) % 24, h, false},     // everything but this hour
    };
    for (auto &c : cases) EXPECT_EQ(timeframe_allows(c.start, c.end), c.ok) << c.start << "-" << c.end << " at " << h;
}

TEST(UserfileHelpers, FormatGroupedAndSqueeze)
{
    // The size includes the closing NUL: "1,234,567" has nine characters, so 10 is enough and 9 is
    // not. A number that does not fit yields an empty string and length 0, never shortened digits
    // that could pass for a smaller number. The largest 64-bit value takes 26 characters.
    struct { uint64_t v; size_t size; const char *text; } cases[] = {
        {0, 10, "0"}, {999, 10, "999"}, {1000, 10, "1,000"}, {1234567, 10, "1,234,567"},
        {18446744073709551615ull, 40, "18,446,744,073,709,551,615"}, {1234567, 9, ""}, {5, 1, ""},
    };
    for (auto &c : cases) {
        char buf[40];
        size_t n = format_grouped(buf, c.size, c.v);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(n, std::strlen(c.text));
    }
    // Leading and trailing blanks go, inner runs of spaces and tabs become one space, and CR
    // counts as white space too.
    EXPECT_EQ(squeeze_spaces(" \t a  b\t\tc \r"), "a b c");
    EXPECT_EQ(squeeze_spaces(""), "");
}

TEST(UserfileHelpers, CalendarBoundaries)
{
    int64_t now = site_now(), day = start_of_day(), week = start_of_week(), month = start_of_month();
    EXPECT_LE(day, now);
    // The extra hour allows for a day of 25 hours when clocks are set back; the week check below
    // has the same margin on top of its six days.
    EXPECT_GT(day, now - 86400 - 3600);
    EXPECT_LE(week, day);
    EXPECT_GE(week, day - 6 * 86400 - 3600);
    EXPECT_LE(month, day);
    time_t w = static_cast<time_t>(week);
    struct tm tm;
    localtime_r(&w, &tm);
    // Weeks start on Sunday unless week_starts_monday is set, and the start is midnight in local
    // time.
    EXPECT_EQ(tm.tm_wday, 0);
    EXPECT_EQ(tm.tm_hour, 0);
    // The switch is global, so it is put back right after the call and before any check, leaving
    // later tests with Sunday weeks.
    g_core.week_starts_monday = true;
    w = static_cast<time_t>(start_of_week());
    g_core.week_starts_monday = false;
    localtime_r(&w, &tm);
    EXPECT_EQ(tm.tm_wday, 1);
    time_t m = static_cast<time_t>(month);
    localtime_r(&m, &tm);
    EXPECT_EQ(tm.tm_mday, 1);
}

} // namespace

// A creation killed between its temporary file and the link leaves
// "NAME.PID"; the next creation of that name removes it once the process is
// gone, but never a live writer's file or an account that has that name.
TEST_F(Userfile, CreationSweepsTheTemporaryFileOfADeadCreator)
{
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    // Reaping matters: an exited child that has not been waited for still occupies its process id
    // and could pass for a running creator.
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string orphan = "carl." + std::to_string(dead);
    // The parent process outlives this test, so its id stands for a creator that is still writing.
    const std::string live = "carl." + std::to_string(getppid());
    spit(path(orphan), "USER half\n");
    spit(path(live), "USER in progress\n");
    // This name looks like a leftover of process 999999999, but the passwd line below makes it an
    // account. That entry must protect it, since no process is expected to have so high an id.
    spit(path("carl.999999999"), "USER an account\n");
    spit(root + "/etc/passwd", "carl.999999999:x:200:100::/site:/bin/false\n");
    kv_user u;
    init_user(&u);
    u.name = "carl";
    ASSERT_EQ(create_userfile(&u), 0);
    EXPECT_TRUE(userfile_exists("carl"));
    EXPECT_FALSE(std::filesystem::exists(path(orphan)));
    EXPECT_TRUE(std::filesystem::exists(path(live)));
    EXPECT_TRUE(std::filesystem::exists(path("carl.999999999")));
}

// A session re-reads its own userfile around every transfer; whatever the
// reader keeps from the last read must never hide a change of the text, of
// the day (which decides the time online today) or of the section count.
TEST_F(Userfile, RereadFollowsTextDayAndSections)
{
    g_accounts.session_name = "alice"; // the session's own file is the one kept
    const std::string today = std::to_string(site_now());
    const std::string text = "USER a\nCREDITS 5 6 7\nTIME 3 " + today + " 0 120\nGROUP staff 1\nIP *@10.0.0.1\n";
    spit(path("alice"), text);
    ASSERT_EQ(load_userfile("alice"), 0);
    // A copy is needed because the next load overwrites the work record.
    kv_user first = g_accounts.work;
    EXPECT_EQ(first.sections[2].credits, 7);
    EXPECT_EQ(first.time_on_today, 120);

    // the same text read again gives the very record a fresh parse gives
    ASSERT_EQ(load_userfile("alice"), 0);
    kv_user fresh;
    // The comparison record is cleared and named by hand, since parse_userfile takes nothing but
    // text. Comparing the formatted texts covers every written field at once.
    clear_user(&fresh);
    fresh.name = "alice";
    parse_userfile(fresh, text);
    EXPECT_EQ(format_userfile(g_accounts.work), format_userfile(fresh));
    // Still one mask after two loads: a second read must replace the list, not append to it.
    EXPECT_EQ(g_accounts.work.masks.size(), 1u);
    EXPECT_EQ(g_accounts.work.groups[0], "staff");

    // an edit in place of the same size
    std::string edited = text;
    // Both strings have nine characters, so the file keeps its size and may even keep its time
    // stamp to the second. Only a look at the text itself reliably reveals the change.
    edited.replace(edited.find("CREDITS 5"), 9, "CREDITS 8");
    spit(path("alice"), edited);
    ASSERT_EQ(load_userfile("alice"), 0);
    EXPECT_EQ(g_accounts.work.sections[0].credits, 8);

    // the next day the same text no longer counts time online today
    const int64_t saved_offset = g_core.timezone_offset;
    // Moving the site clock forward by two days puts the stored login on an earlier day without
    // touching the file. The 120 must then become 0 while the credits stay.
    g_core.timezone_offset += 2 * 86400;
    ASSERT_EQ(load_userfile("alice"), 0);
    g_core.timezone_offset = saved_offset;
    EXPECT_EQ(g_accounts.work.time_on_today, 0);
    EXPECT_EQ(g_accounts.work.sections[0].credits, 8);

    // one section fewer after a configuration change: its values go
    config({entry({"stat_section", "DEFAULT", "*", "no"}), entry({"stat_section", "MP3", "/mp3/*", "yes"})});
    ASSERT_EQ(load_userfile("alice"), 0);
    // The file still says 8 6 7. With two sections the 6 is kept, and the third value is ignored,
    // even though an earlier read had stored it.
    EXPECT_EQ(g_accounts.work.sections[1].credits, 6);
    EXPECT_EQ(g_accounts.work.sections[2].credits, 0);
}

// The template account's HOMEDIR line names the account being created, so
// two reads of the same template for two new accounts differ.
TEST_F(Userfile, TemplateIsReadForEachNewAccount)
{
    spit(path("default.user"), "USER t\nHOMEDIR /site/$kvuser/in\n");
    // Carol comes up again after dave, so a result kept from either earlier read would show. The
    // slash after $kvuser ends the variable here.
    for (const char *name : {"carol", "dave", "carol"}) {
        g_accounts.new_account_name = name;
        ASSERT_EQ(load_userfile("default.user"), 0);
        EXPECT_EQ(g_accounts.template_homedir, std::string("/site/") + name + "/in");
    }
}

// Files far larger than one read: every line up to the last one counts.
TEST_F(Userfile, LargeFileIsReadToTheEnd)
{
    for (size_t masks : {1000u, 3000u}) {
        std::string text = "USER big\n";
        for (size_t i = 0; i < masks; ++i) text += "IP ident" + std::to_string(i) + "@10.1.2.3\n";
        // The credits come last, so a read that stops early leaves them at 0. With 1000 masks the
        // text is 20912 bytes long, already beyond the 16384 asserted below.
        text += "CREDITS 4242\n";
        ASSERT_GT(text.size(), 16384u);
        spit(path("big"), text);
        ASSERT_EQ(load_userfile("big"), 0) << masks;
        EXPECT_EQ(g_accounts.work.masks.size(), masks);
        // Numbering starts at 0, so the last of 1000 masks is ident999. Checking its full text
        // also catches a line damaged where two reads meet.
        EXPECT_EQ(g_accounts.work.masks.back().mask, "ident" + std::to_string(masks - 1) + "@10.1.2.3");
        EXPECT_EQ(g_accounts.work.sections[0].credits, 4242);
    }
}
