// Log writer and log lister: line format of both stamps, the site clock,
// single-write appends under concurrent writers, login.log line shapes and
// the day and word filters of the lister.
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "text/strings.h"
#include "text/view_log.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A file that can't be opened gives an empty string, not an error. Tests depend on this: an empty
// result is how they see that no line was written.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. The stream's destructor flushes and closes it, so the text is
// on disk when the call returns and the code under test can read it at once.
void spit(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Line feeds are dropped and a last line without one is still kept: "a\nb" and "a\nb\n" both give
// {"a", "b"}, and an empty text gives no lines. A caller that cares about the final line feed must
// check the text itself.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// A data directory with logs/ in a fresh temporary folder; the session
// settings that the writer reads are reset around each test.
class LogTest : public ::testing::Test {
protected:
    std::string root;
    std::string logs;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kvlogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        logs = root + "/logs";
        ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
        // g_core is one global shared by the tests in this process. The fields changed below are
        // saved here and put back in TearDown, so a new test that touches another field of g_core
        // must save that one too.
        saved_data_path_ = g_core.data_path;
        saved_offset_ = g_core.timezone_offset;
        saved_hide_ = g_core.hide_identity;
        saved_level_ = g_core.event_level;
        saved_id_ = g_core.id;
        // The writer finds logs/ below data_path, so this redirects its output into the temporary
        // folder. The zeros that follow give known defaults: no clock shift, no hiding, and event
        // lines off until a test raises event_level.
        g_core.data_path = root;
        g_core.timezone_offset = 0;
        g_core.hide_identity = 0;
        g_core.event_level = 0;
        g_core.id = kv_identity{};
    }

    void TearDown() override
    {
        g_core.data_path = saved_data_path_;
        g_core.timezone_offset = saved_offset_;
        g_core.hide_identity = saved_hide_;
        g_core.event_level = saved_level_;
        g_core.id = saved_id_;
        std::string cmd = "rm -rf '" + root + "'";
        (void)!std::system(cmd.c_str());
    }

    // Takes a bare file name below logs/. As with slurp, a missing file reads as empty.
    std::string log_text(const char *file) { return slurp(logs + "/" + file); }

private:
    std::string saved_data_path_;
    int64_t saved_offset_ = 0;
    int saved_hide_ = 0, saved_level_ = 0;
    kv_identity saved_id_;
};

// ---- time stamp and prefix ----

class ScopedTz {
public:
    // Sets TZ for the life of the object, so expected stamps can be written as fixed text whatever
    // the zone of the machine. The change is process-wide; it must be a named local, as a
    // temporary would restore the old zone at the end of its statement.
    explicit ScopedTz(const char *tz)
    {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        // The value is copied before setenv runs, because the pointer from getenv may refer to
        // storage that setenv changes.
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        // The C library holds the zone in its own state and localtime_r need not reread TZ, so
        // tzset is called after each change of the variable.
        tzset();
    }
    ~ScopedTz()
    {
        // A variable that was unset must be unset again: an empty TZ is a different setting from
        // none, which is why had_ is kept apart from old_.
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(LogStamp, CtimeTextIsTheCtimeFormWithoutLineFeed)
{
    ScopedTz tz("UTC");
    struct Case {
        time_t t;
        const char *text;
    } cases[] = {
        {0, "Thu Jan  1 00:00:00 1970"},          // day padded with a blank
        {1700000000, "Tue Nov 14 22:13:20 2023"}, // two-digit day
        {951782400, "Tue Feb 29 00:00:00 2000"},  // leap day
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ctime_text(c.t), c.text) << c.t;
        // ctime_r needs at least 26 bytes: 24 characters, the line feed and the terminator. The
        // second comparison adds the line feed back and so ties ctime_text to the library's own
        // form, not just to the table.
        char buf[64];
        ASSERT_NE(ctime_r(&c.t, buf), nullptr);
        EXPECT_EQ(ctime_text(c.t) + "\n", buf) << c.t;
    }
}

// The process id fills exactly six columns, padded on the right or cut to its first six digits: 7
// becomes "7     " and 1234567 becomes "123456". The full prefix is thus a constant 24 + 2 + 6 + 2
// = 34 characters, and later tests and the fixed offsets in them build on that.
TEST(LogStamp, PrefixPadsAndCutsTheProcessId)
{
    ScopedTz tz("UTC");
    struct Case {
        int stamp;
        long pid;
        const char *prefix;
    } cases[] = {
        {LOG_STAMP_PID, 1234, "Thu Jan  1 00:00:00 1970 [1234  ] "},
        {LOG_STAMP_PID, 7, "Thu Jan  1 00:00:00 1970 [7     ] "},
        {LOG_STAMP_PID, 123456, "Thu Jan  1 00:00:00 1970 [123456] "},
        {LOG_STAMP_PID, 1234567, "Thu Jan  1 00:00:00 1970 [123456] "},
        {LOG_STAMP_TIME, 1234, "Thu Jan  1 00:00:00 1970 "},
        {LOG_STAMP_NONE, 1234, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(kv_log_prefix(c.stamp, 0, c.pid), c.prefix) << c.stamp << " " << c.pid;
}

// ---- kv_log ----

TEST_F(LogTest, WritesExactLinesForBothStamps)
{
    // The clock may tick during the calls, so the exact second isn't known. Reading it before and
    // after gives a range that must contain both stamps.
    time_t before = time(nullptr);
    kv_log(LOG_STAMP_PID, "error.log", "hello %s %d", "world", 5);
    kv_log(LOG_STAMP_TIME, "korvud.log", "TAGLINE: \"%.23s\" \"%s\" \"%s\"", "bob", "grp", "tag");
    time_t after = time(nullptr);

    std::string err = log_text("error.log");
    std::string ev = log_text("korvud.log");
    bool err_ok = false, ev_ok = false;
    // Tries each second of the range. The two flags are separate because the first line may carry
    // one second and the second line the next.
    for (time_t t = before; t <= after; ++t) {
        // The prefix is built from the plain time t. This equals the written stamp only because
        // SetUp left timezone_offset at 0.
        err_ok |= err == kv_log_prefix(LOG_STAMP_PID, t, getpid()) + "hello world 5\n";
        ev_ok |= ev == kv_log_prefix(LOG_STAMP_TIME, t, getpid()) + "TAGLINE: \"bob\" \"grp\" \"tag\"\n";
    }
    EXPECT_TRUE(err_ok) << err;
    EXPECT_TRUE(ev_ok) << ev;
}

TEST_F(LogTest, StampFollowsTheSiteClock)
{
    // The offset is in seconds and is added to the clock: at -18000 a line written at 22:13:20 is
    // stamped 17:13:20.
    g_core.timezone_offset = -5 * 3600;
    time_t before = time(nullptr);
    kv_log(LOG_STAMP_TIME, "korvud.log", "x");
    time_t after = time(nullptr);
    std::string line = log_text("korvud.log");
    // Stops the test here if the line is too short, so that substr below really takes a full
    // 24-character stamp.
    ASSERT_GE(line.size(), 24u);
    std::string stamp = line.substr(0, 24);
    // Both directions are tracked, so a writer that ignored the offset fails on the second flag as
    // well as on the first.
    bool shifted = false, unshifted = false;
    for (time_t t = before; t <= after; ++t) {
        shifted |= stamp == ctime_text(t - 5 * 3600);
        unshifted |= stamp == ctime_text(t);
    }
    EXPECT_TRUE(shifted) << stamp;
    EXPECT_FALSE(unshifted) << stamp;
}

// With LOG_STAMP_NONE the file holds nothing but the bodies, so one comparison covers order,
// appending and length. The 100000-character body would show any fixed-size buffer on the way.
TEST_F(LogTest, AppendsAndKeepsLongBodiesWhole)
{
    std::string big(100000, 'b');
    kv_log(LOG_STAMP_NONE, "sysop.log", "first");
    kv_log(LOG_STAMP_NONE, "sysop.log", "%s", big.c_str());
    // The body is a format string even when no arguments follow, so a literal percent sign has to
    // be doubled.
    kv_log(LOG_STAMP_NONE, "sysop.log", "100%% sure");
    EXPECT_EQ(log_text("sysop.log"), "first\n" + big + "\n100% sure\n");
}

TEST_F(LogTest, MissingLogsDirectoryLosesTheLineQuietly)
{
    // rmdir only removes an empty directory, which holds here because nothing has been logged yet
    // in this test.
    ASSERT_EQ(rmdir(logs.c_str()), 0);
    kv_log(LOG_STAMP_PID, "error.log", "lost");
    struct stat st {};
    // The writer must neither create the directory nor fall back to a file directly under the data
    // path. The call itself returns and reports nothing to the caller.
    EXPECT_NE(stat(logs.c_str(), &st), 0);
    EXPECT_NE(stat((root + "/error.log").c_str(), &st), 0);
}

TEST_F(LogTest, NewFileIs0644WhateverTheUmask)
{
    // 0 is what a session runs with after login; 077 would hide the log
    // from the operator's tools, 002 would open it to the group.
    const mode_t masks[] = {0, 002, 027, 077};
    for (mode_t mask : masks) {
        SCOPED_TRACE(mask);
        // The mode is set when the file is created, so each round must start without one.
        unlink((logs + "/login.log").c_str());
        // The umask belongs to the whole process. It is put back right after the write, before any
        // assertion can leave the function. With 077 a plain open asking for 0644 would yield
        // 0600, so the expected mode can't come from the open call alone.
        mode_t old = umask(mask);
        kv_log(LOG_STAMP_PID, "login.log", "x");
        umask(old);
        struct stat st {};
        ASSERT_EQ(stat((logs + "/login.log").c_str(), &st), 0);
        // The mask drops the file type bits from st_mode and leaves the permission and set-id bits
        // to compare.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    // a file that exists keeps the mode its owner gave it
    ASSERT_EQ(chmod((logs + "/login.log").c_str(), 0600), 0);
    kv_log(LOG_STAMP_PID, "login.log", "y");
    struct stat st {};
    ASSERT_EQ(stat((logs + "/login.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The file already holds the stamped "x" line from the last round, so only the tail is
    // compared.
    EXPECT_EQ(log_text("login.log").substr(log_text("login.log").size() - 2), "y\n");
}

// Line feed, carriage return and tab get their short forms; the other control bytes, 0x7f
// included, become \x and two lower-case hex digits. Backslashes, quotes and bytes from 0x80 up
// pass unchanged. Each case is checked on kv_log_escape alone and again through kv_log, since a
// caller sees only the latter.
TEST_F(LogTest, ControlCharactersOfTheBodyAreEscaped)
{
    struct Case {
        std::string arg, written;
    } cases[] = {
        {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},          // a line stays one line
        {"tab\there", "tab\\there"},
        {"del\x7f\x01\x1f", "del\\x7f\\x01\\x1f"},
        {"plain \\x1b, \"quotes\" and \xc3\xa9", "plain \\x1b, \"quotes\" and \xc3\xa9"}, // other bytes as they are
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(kv_log_escape(c.arg), c.written);
        unlink((logs + "/error.log").c_str());
        kv_log(LOG_STAMP_NONE, "error.log", "RETR (%s)", c.arg.c_str());
        EXPECT_EQ(log_text("error.log"), "RETR (" + c.written + ")\n");
    }
    // The length is given because a plain C string would end at the zero byte. For the same reason
    // this case can't go through kv_log with %s and is tested on the function only.
    EXPECT_EQ(kv_log_escape(std::string("a\0b", 3)), "a\\x00b");
    // the prefix and the line feed of a stamped line are untouched
    kv_log(LOG_STAMP_PID, "sysop.log", "'%s' x", "a\x1b" "b");
    std::string line = log_text("sysop.log");
    // 34 is the length of the full prefix: 24 characters of time, a blank, the bracketed
    // six-column process id and a blank. The body starts at that index.
    ASSERT_GT(line.size(), 34u);
    EXPECT_EQ(line.substr(24, 2), " [");
    EXPECT_EQ(line.substr(34), "'a\\x1bb' x\n");
}

// Eight processes append 150 lines each to the same file. Each line states its writer, its number
// and the length of its filling, so the parent can prove from the file alone that no line was cut,
// mixed, lost or written twice.
TEST_F(LogTest, ConcurrentWritersNeverTearLines)
{
    // Lines long enough that a writer split into several writes would be
    // interleaved with other processes' lines.
    const int writers = 8, lines_each = 150;
    std::vector<pid_t> kids;
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < lines_each; ++i) {
                std::string fill(500 + (i * 997 + w * 131) % 12000, static_cast<char>('a' + w));
                kv_log(LOG_STAMP_PID, "korvud.log", "W%d L%d %zu %s", w, i, fill.size(), fill.c_str());
            }
            // _exit leaves at once, without the exit handlers and the buffered output copied from
            // the parent. A normal return would carry on in this child with the rest of the test
            // program.
            _exit(0);
        }
        kids.push_back(pid);
    }
    // The file is complete only once all writers have ended, so they are collected before it is
    // read. The status check catches a child that crashed halfway.
    for (pid_t k : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(k, &status, 0), k);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::string text = log_text("korvud.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::set<std::pair<int, int>> seen;
    for (const std::string &line : split_lines(text)) {
        // "<ctime> [pid   ] W<w> L<i> <len> <fill>"
        ASSERT_GT(line.size(), 35u);
        // Index 25 is the bracket after the 24-character time and its blank; a line that begins in
        // the middle of another would fail here.
        ASSERT_EQ(line[25], '[') << line.substr(0, 60);
        int w = -1, i = -1;
        size_t len = 0;
        int used = 0;
        // %n stores the number of characters read so far and isn't counted in the result, hence 3
        // and not 4. The blank before it skips the separator, so used points at the first
        // character of the filling.
        ASSERT_EQ(std::sscanf(line.c_str() + 34, "W%d L%d %zu %n", &w, &i, &len, &used), 3) << line.substr(0, 60);
        std::string fill = line.substr(34 + static_cast<size_t>(used));
        // The length check finds cut or joined lines, and the letter check below finds foreign
        // bytes in a line of the right length.
        ASSERT_EQ(fill.size(), len) << "W" << w << " L" << i;
        ASSERT_EQ(fill.find_first_not_of(static_cast<char>('a' + w)), std::string::npos) << "W" << w << " L" << i;
        // insert reports false for a pair already present, so a line written twice fails here.
        // Together with the final count of 8 * 150 = 1200, each line must appear exactly once.
        EXPECT_TRUE(seen.insert({w, i}).second);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(writers * lines_each));
}

// ---- login.log lines ----

TEST_F(LogTest, LoginLogLinesFollowHidingAndEventLevel)
{
    // The table shows two rules. Login, logout and time-out lines need an event level above 0 and
    // hide the identity from hide 1 on. Refusal lines appear at level 0 already and hide the
    // identity only at hide 2; the expired line carries no identity at all.
    struct Case {
        const char *name;
        int level, hide;
        bool answered, bouncer;
        // A plain function pointer, so the lambdas assigned to it must not capture anything.
        void (*write)();
        const char *body; // nullptr: nothing written
    };
    // Static because lambdas without a capture can still use static locals. The lengths 30, 20 and
    // 70 each exceed the limits of the login line, which keeps 23, 15 and 64 characters.
    static const std::string U(30, 'u'), G(20, 'g'), T(70, 't');
    // Must stay alive as long as the table, since a case stores only its c_str pointer.
    const std::string cut_login = "LOGIN: id@host.example (10.1.2.3) NONE \"" + U.substr(0, 23) + "\" \"" +
                                  G.substr(0, 15) + "\" \"" + T.substr(0, 64) + "\"";
    auto login = [] { kv_log_login("bob", "staff", "hi there"); };
    auto login_long = [] { kv_log_login(U.c_str(), G.c_str(), T.c_str()); };
    auto logout = [] { kv_log_logout("bob", "staff", "hi there"); };
    auto timeout_anon = [] { kv_log_timeout("", 60); };
    auto timeout_bob = [] { kv_log_timeout("bob", 900); };
    auto failure = [] { kv_log_login_refusal(LOGIN_FAILURE, "bob"); };
    auto repeated = [] { kv_log_login_refusal(LOGIN_REPEATED_FAILURES, "bob"); };
    auto banned = [] { kv_log_login_refusal(LOGIN_BANNED_USER_HOST, "bob"); };
    auto expired = [] { kv_log_login_refusal(LOGIN_EXPIRED, U.c_str()); };
    auto non_bouncer = [] { kv_log_non_bouncer(); };
    auto refused = [] { kv_log_connection_refused(); };

    const Case cases[] = {
        {"login off", 0, 0, true, false, login, nullptr},
        {"login", 1, 0, true, false, login, "LOGIN: id@host.example (10.1.2.3) NONE \"bob\" \"staff\" \"hi there\""},
        {"login no ident", 2, 0, false, false, login,
         "LOGIN: <UNKNOWN>@host.example (10.1.2.3) NONE \"bob\" \"staff\" \"hi there\""},
        {"login bouncer", 1, 0, true, true, login,
         "LOGIN: id@host.example (10.1.2.3) 127.0.0.9 \"bob\" \"staff\" \"hi there\""},
        {"login hidden", 1, 1, true, false, login,
         "LOGIN: disabled@disabled (disabled) NONE \"bob\" \"staff\" \"hi there\""},
        {"login hidden bouncer", 1, 2, true, true, login,
         "LOGIN: disabled@disabled (disabled) disabled \"bob\" \"staff\" \"hi there\""},
        {"login cuts", 1, 0, true, false, login_long, cut_login.c_str()},
        {"logout off", 0, 2, true, false, logout, nullptr},
        {"logout", 1, 0, true, false, logout, "LOGOUT: id@host.example (10.1.2.3) \"bob\" \"staff\" \"hi there\""},
        {"logout hidden", 2, 1, true, false, logout, "LOGOUT: disabled@disabled (disabled) \"bob\" \"staff\" \"hi there\""},
        {"timeout before login", 1, 0, true, false, timeout_anon,
         "TIMEOUT: unknown (id@10.1.2.3) timed out after being idle 60 seconds."},
        {"timeout hidden", 1, 1, true, false, timeout_bob,
         "TIMEOUT: bob (disabled@disabled) timed out after being idle 900 seconds."},
        {"timeout off", 0, 0, true, false, timeout_bob, nullptr},
        {"failure level 0", 0, 0, true, false, failure, "bob: id@host.example (10.1.2.3): Login failure."},
        {"failure hide 1 shows identity", 0, 1, true, false, failure, "bob: id@host.example (10.1.2.3): Login failure."},
        {"failure hide 2", 0, 2, true, false, failure, "bob: disabled@disabled (disabled): Login failure."},
        {"repeated hide 2", 0, 2, true, false, repeated, "bob: disabled@disabled  (disabled): Repeated login failures."},
        {"banned", 0, 0, true, false, banned, "bob: id@host.example (10.1.2.3): Banned user@host."},
        {"expired", 0, 2, true, false, expired, "uuuuuuuuuuuuuuuuuuuuuuu: user expired."},
        {"non-bouncer", 0, 1, true, false, non_bouncer, "Connection attempt from non-bouncer: id@host.example (10.1.2.3)"},
        {"non-bouncer hidden", 0, 2, true, false, non_bouncer, "Connection attempt from non-bouncer: disabled"},
        {"refused", 0, 0, true, false, refused,
         "id@host.example (10.1.2.3): connection refused: ident@ip not added to any users."},
        {"refused hidden", 0, 2, true, false, refused,
         "disabled@disabled (disabled): connection refused: ident@ip not added to any users."},
    };
    const std::string path = logs + "/login.log";
    for (const Case &c : cases) {
        // A fresh file for each case, so the text read back is exactly what this case wrote, and a
        // case that writes nothing reads as empty.
        unlink(path.c_str());
        g_core.event_level = c.level;
        g_core.hide_identity = c.hide;
        g_core.id.ident = "id";
        g_core.id.host = "host.example";
        g_core.id.address = "10.1.2.3";
        // Without an ident answer the login line shows <UNKNOWN> although ident still holds "id",
        // so the flag decides and not the text.
        g_core.id.ident_answered = c.answered;
        g_core.id.idnt_accepted = c.bouncer;
        // A login without a bouncer prints NONE even when hiding is on; only an actual bouncer
        // address is replaced by "disabled".
        g_core.id.bouncer_address = c.bouncer ? "127.0.0.9" : "";
        c.write();
        std::string text = slurp(path);
        if (!c.body) {
            EXPECT_EQ(text, "") << c.name;
            continue;
        }
        // Stamp 2: 24-character time, blank, "[pid   ]", blank, body.
        ASSERT_GT(text.size(), 34u) << c.name;
        EXPECT_EQ(text.substr(24, 2), " [") << c.name;
        EXPECT_EQ(text.substr(32, 2), "] ") << c.name;
        EXPECT_EQ(text.substr(34), std::string(c.body) + "\n") << c.name;
    }
}

// ---- view_log ----

class ViewLogTest : public LogTest {
protected:
    // Points the reply channel at a file in the temporary folder and swaps in a small message
    // table, so a test can compare the exact bytes sent to the client.
    int out_fd = -1;
    std::vector<kv_string_record> saved_records;
    int saved_fd = 1;

    void SetUp() override
    {
        // The base must run first: the reply file lives under root, which exists only after it.
        LogTest::SetUp();
        std::string out = root + "/reply.out";
        out_fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out_fd, 0);
        saved_fd = g_reply.control_fd;
        g_reply.control_fd = out_fd;
        g_reply.colour_mode = false;
        saved_records = g_strings.records;
        // Only the texts view_log is expected to send here: end of list, missing, corrupted and
        // empty file. The short wordings keep the expected replies independent of the real string
        // file.
        g_strings.records = {
            {7, {"End of log"}},
            {154, {"No log %s"}},
            {309, {"Corrupted %s"}},
            {310, {"Empty %s"}},
        };
    }

    void TearDown() override
    {
        // The old descriptor goes back before the file is closed, so g_reply doesn't keep a closed
        // one. The base teardown comes last because it deletes the folder.
        g_reply.control_fd = saved_fd;
        ::close(out_fd);
        g_strings.records = saved_records;
        LogTest::TearDown();
    }

    // Everything replied so far, and starts afresh.
    std::string replies()
    {
        // Reads through a separate stream opened by path, which leaves the write position of
        // out_fd alone.
        std::string text = slurp(root + "/reply.out");
        (void)!ftruncate(out_fd, 0);
        // Truncating doesn't move the file position. Without this seek the next reply would land
        // at the old offset and leave a gap of zero bytes before it.
        lseek(out_fd, 0, SEEK_SET);
        return text;
    }

    // Local time days ago at 12:00, as a ctime text.
    static std::string days_ago(int days)
    {
        time_t now = time(nullptr);
        struct tm tmv {};
        localtime_r(&now, &tmv);
        // The day may drop to zero or below; mktime carries it into the month before, so day 3
        // minus 10 is valid.
        tmv.tm_mday -= days;
        // Noon leaves half a day of margin whatever the hour of the run: days_ago(2) is about 1.5
        // to 2.5 days old, so a 3-day window surely holds it and a 1-day window surely doesn't.
        tmv.tm_hour = 12;
        tmv.tm_min = tmv.tm_sec = 0;
        // A negative value lets mktime work out whether summer time applied on that day, which may
        // differ from today.
        tmv.tm_isdst = -1;
        return ctime_text(mktime(&tmv));
    }
};

TEST_F(ViewLogTest, FiltersByDaysAndWord)
{
    // The four lines differ in age and words so that each filter picks a distinct set. "foobar"
    // contains both foo and bar, which shows that the search is for a part of the text and not for
    // a whole word.
    const std::string today = days_ago(0) + " [100   ] 'alice' foo added user 'x'.";
    const std::string two = days_ago(2) + " [200   ] 'bob' bar deleted user 'y'.";
    const std::string two_foo = days_ago(2) + " [201   ] 'carol' foobar purged 'z'";
    const std::string ten = days_ago(10) + " [300   ] 'dave' foo renamed user";
    spit(logs + "/sysop.log", today + "\n" + two + "\n" + two_foo + "\n" + ten + "\n");

    struct Case {
        const char *arg;
        std::vector<std::string> lines;
    } cases[] = {
        {nullptr, {today, two, two_foo, ten}},
        {"", {today, two, two_foo, ten}},
        {"0", {today, two, two_foo, ten}},
        {"3", {today, two, two_foo}},
        {"   1", {today}},
        {"3 foo", {today, two_foo}},
        {"foo bar", {today, two_foo, ten}}, // only the first word is searched for
        {"20 foo bar", {today, two_foo, ten}},
        {"3x", {}},                         // not a number: the search word
        {"bar", {two, two_foo}},
        {"Foo", {}},                        // case-sensitive
    };
    for (const Case &c : cases) {
        // The result is 1 even when no line passes the filter; the client then gets only the
        // closing line.
        EXPECT_EQ(view_log(200, c.arg, "sysop.log"), 1) << (c.arg ? c.arg : "(none)");
        std::string expect;
        // Listed lines carry the code with a hyphen and the closing line carries it with a blank,
        // which marks the end of a multi-line reply.
        for (const std::string &l : c.lines) expect += "200- " + l + "\r\n";
        expect += "200 End of log\r\n";
        EXPECT_EQ(replies(), expect) << (c.arg ? c.arg : "(none)");
    }
}

TEST_F(ViewLogTest, MissingAndEmptyFiles)
{
    EXPECT_EQ(view_log(200, nullptr, "error.log"), 0);
    EXPECT_EQ(replies(), "200 No log error.log\r\n");
    spit(logs + "/error.log", "");
    // The file is found empty before the filter matters, so an argument changes neither the reply
    // nor the result of 0.
    EXPECT_EQ(view_log(200, "3 foo", "error.log"), 0);
    EXPECT_EQ(replies(), "200 Empty error.log\r\n");
}

TEST_F(ViewLogTest, UndatedLineStopsADayListing)
{
    const std::string good = days_ago(0) + " [1     ] fine";
    spit(logs + "/login.log", good + "\nbroken line\n" + good + "\n");

    // Without a number of days the line is listed like any other.
    EXPECT_EQ(view_log(200, "", "login.log"), 1);
    EXPECT_EQ(replies(), "200- " + good + "\r\n200- broken line\r\n200- " + good + "\r\n200 End of log\r\n");
    // A listing without a day limit needs no dates, so the broken line is no error and nothing is
    // logged.
    EXPECT_EQ(log_text("error.log"), "");

    EXPECT_EQ(view_log(200, "5", "login.log"), 0);
    // The lines before the bad one have already been sent, so the failure has to close the open
    // multi-line reply: the message goes out as a continuation and the bad line as the final line.
    // The good line after it isn't listed.
    EXPECT_EQ(replies(), "200- " + good + "\r\n200- Corrupted login.log\r\n200 broken line\r\n");
    std::string err = log_text("error.log");
    // The time and process id vary, so only the part from the closing bracket on is searched for.
    // The bracket still shows that the line was stamped with a process id.
    EXPECT_NE(err.find("] Error: login.log log is corrupted: broken line\n"), std::string::npos) << err;
}

TEST_F(ViewLogTest, UnknownMonthCountsAsJanuaryAndNowIsUnshifted)
{
    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    // Last year, so the line lies in the past on whatever day the test runs.
    const int year = tmv.tm_year + 1900 - 1;
    struct tm jan {};
    jan.tm_mday = 1;
    jan.tm_year = year - 1900;
    jan.tm_isdst = -1;
    // Age in whole days, rounded down. At 400.3 days age is 400: a window of 401 days includes the
    // line and one of 400 leaves it out, which pins the month to January within a day.
    const long age = static_cast<long>((now - mktime(&jan)) / 86400);
    const std::string line = "Mon Xyz  1 00:00:00 " + std::to_string(year) + " [1     ] odd month";
    spit(logs + "/sysop.log", line + "\n");

    // A large site-clock shift must not change which lines fall in the window.
    g_core.timezone_offset = 30 * 86400;
    // With the 30-day shift applied to the current time, the line would seem 30 days older and
    // miss the wider window as well.
    std::string in_arg = std::to_string(age + 1), out_arg = std::to_string(age);
    EXPECT_EQ(view_log(200, in_arg.c_str(), "sysop.log"), 1);
    EXPECT_EQ(replies(), "200- " + line + "\r\n200 End of log\r\n");
    EXPECT_EQ(view_log(200, out_arg.c_str(), "sysop.log"), 1);
    EXPECT_EQ(replies(), "200 End of log\r\n");
}

} // namespace
