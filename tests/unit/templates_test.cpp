// The text engine: cookies and conditions, listing slots, the formatters,
// numbered variants and the line commands of shown files.
#include "config/config.h"
#include "core/reply.h"
#include "core/session.h"
#include "scripts/scripts.h"
#include "text/templates.h"
#include <cstdlib>
#include <fcntl.h>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class TextEngine : public ::testing::Test {
protected:
    static constexpr uid_t script_uid = 4321;
    static constexpr gid_t script_gid = 4322;
    std::string dir;
    std::string saved_data_path;
    int sv[2] = {-1, -1};

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvtext_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved_data_path = g_core.data_path;
        g_core.data_path = dir;
        // programs of "%EXEC" lines run as an unprivileged account and write
        // their traces here
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        g_scripts.uid = script_uid;
        g_scripts.gid = script_gid;
        for (const char *d : {"/text", "/help", "/logs", "/site"}) ASSERT_EQ(mkdir((dir + d).c_str(), 0755), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        g_reply = kv_reply_state{};
        g_reply.control_fd = sv[0];
        g_text = kv_text_values{};
        g_listing = kv_listing_values{};
        g_config.entries.clear();
        g_config.templates.clear();
    }
    void TearDown() override
    {
        close(sv[0]);
        close(sv[1]);
        g_reply = kv_reply_state{};
        g_text = kv_text_values{};
        g_config.entries.clear();
        g_config.templates.clear();
        g_core.data_path = saved_data_path;
        g_scripts.uid = 0;
        g_scripts.gid = 0;
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string write(const std::string &rel, const std::string &text, mode_t mode = 0644)
    {
        std::string path = dir + "/" + rel;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        chmod(path.c_str(), mode);
        return path;
    }

    // Everything sent on the control connection so far.
    std::string replies()
    {
        reply_flush();
        shutdown(sv[0], SHUT_WR);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

    void config(const char *keyword, const char *value)
    {
        config_entry e;
        e.keyword = keyword;
        e.args.emplace_back(value);
        g_config.entries.push_back(e);
    }
};

TEST_F(TextEngine, CookieExpansions)
{
    config("sitename_long", "The Long Site");
    config("email", "ops@example.org");
    g_text.set_text("Iu", "alice");
    g_text.set_size_kib("IG", 3584);   // 3.5 MiB
    g_text.set_int("B", 4);
    g_text.set_real("A", 12.25);
    g_text.set_text("It", "%[%s]Iu %LOGOUT"); // a user's text is a value, never a template
    g_text.user_flags = "13";
    g_text.user_groups = {"staff"};
    g_listing.counter = 7;
    g_listing.set_slot(0, "/site/dir");
    g_listing.set_slot(2, "25");
    g_listing.set_slot(4, "200");
    g_listing.set_slot(5, "7340032");
    g_listing.set_slot(7, "-1");
    g_listing.set_slot(8, "-2");
    struct { const char *in, *out; } cases[] = {
        {"%[%s]Iu on %[%s]S", "alice on The Long Site"},
        {"%[%s]s|%[%s]E", "SITE|ops@example.org"},          // unset short name
        {"%[%.1f]IGMB", "3.5MB"},                             // a real format gets MiB
        {"%[%d]IGKB", "3584KB"},                              // an integer format gets KiB
        {"%[%5d]B users", "    4 users"},
        {"%[%.2f]A K/s %[%d]A", "12.25 K/s 12"},
        {"%[%s]It", "%[%s]Iu %LOGOUT"},
        {"%[%d]Iu", "%d"},                                    // a text never feeds %d
        {"%[%s %s %n %p]IG", "3584 %s %n %p"},                // extra conversions print as text
        {"%[%s]Q|%[%s]Iq", "%?|%?"},                          // not in the tables / no value
        {"100% sure", "100sure"},
        {"100%% sure", "100% sure"},
        {"end %", "end "},
        {"%[%s]", "%?"},                                      // name cut off at the end
        {"%[%s]D", "n/a"},                                    // no file being shown
        {"[%[%s]f1][%[%s]f2]", "[*][ ]"},
        {"%?1:op:user:? done", "op done"},
        {"%?A,=staff:member:other:?", "member"},
        {"%?A,=other:yes:no:?|", "no|"},
        {"%?2:%[%s]Iu:%[%d]B:?", "4"},                       // the chosen text is expanded
        {"%?1:open", "open"},                                 // no closing: to the end
        {"%[%d]c %[%s]ND %[%s]Gf", "7 /site/dir /site/dir"},  // every family reads the slots
        {"%[%.1f]Zp%%", "12.5%"},                             // slot 2 of slot 4
        {"%[%s]LU", "7.0MB"},                                 // a size text
        {"%[%s]gh %[%s]gi", "Unlimited Disabled"},
        {"%[%d]gl %[%.1f]gc", "7340032 200.0"},
    };
    for (auto &c : cases) EXPECT_EQ(expand_cookies(200, c.in), c.out) << c.in;
    g_text.user_flags = "";
    EXPECT_EQ(expand_cookies(200, "%?1:op:user:?"), "user");

    std::string longer = expand_cookies(200, std::string(3000, 'x'));
    EXPECT_EQ(longer.size(), 1023u);
    EXPECT_EQ(expand_cookies(200, "%[%300s]Iu").size(), 254u) << "a bracket format is cut at 254";
}

TEST_F(TextEngine, Formatters)
{
    const int64_t now = 1000000;
    struct { int64_t ago; const char *age, *duration; } times[] = {
        {0, " 0m  0s", "0 minutes"},
        {61, " 1m  1s", "1 minute"},
        {3600 + 120, " 1h  2m", "1 hour, 2 minutes"},
        {86400 + 3600 + 60, " 1d  1h", "1 day, 1 hour, 1 minute"},
        {2 * 86400 + 7200, " 2d  2h", "2 days, 2 hours, 0 minutes"},
        {-50, " 0m  0s", "0 minutes"}, // a time ahead of the clock
    };
    for (auto &t : times) {
        EXPECT_EQ(age_text_at(now - t.ago, now), t.age) << t.ago;
        EXPECT_EQ(duration_text_at(now - t.ago, now), t.duration) << t.ago;
    }
    struct { uint64_t bytes; const char *text; } sizes[] = {
        {0, "0.0B"},          {10240, "10240.0B"},          {10241, "10.0KB"},
        {5242880, "5120.0KB"}, {5242881, "5.0MB"},          {2147483648ULL, "2048.0MB"},
        {2147483649ULL, "2.0GB"}, {3ULL << 30 | 123, "3.0GB"},
    };
    for (auto &s : sizes) EXPECT_EQ(size_text(s.bytes), s.text) << s.bytes;
}

TEST_F(TextEngine, VariantsRotateWithTheClock)
{
    std::string head = write("text/new.head", "zero\n");
    EXPECT_EQ(text_variant(head, 12345), head) << "no variants: the file itself";
    write("text/new.head.1", "one\n");
    write("text/new.head.2", "two\n");
    write("text/new.head.4", "four, after a gap: never chosen\n");
    EXPECT_EQ(text_variant(head, 300), head);
    EXPECT_EQ(text_variant(head, 301), head + ".1");
    EXPECT_EQ(text_variant(head, 302), head + ".2");
    EXPECT_EQ(text_variant(head, 303), head);

    EXPECT_EQ(show_text(200, head.c_str()), 1);
    std::string out = replies();
    EXPECT_TRUE(out == "200- zero\r\n" || out == "200- one\r\n" || out == "200- two\r\n") << out;
}

TEST_F(TextEngine, ShowingAFile)
{
    EXPECT_EQ(show_text(200, (dir + "/text/absent").c_str()), 0);
    EXPECT_EQ(show_text(200, ""), 0);
    EXPECT_EQ(show_text(200, nullptr), 0);
    EXPECT_EQ(show_text_file(200, "empty"), 0);
    std::string path = write("text/welcome", "Hello %[%s]Iu!\r\n\rlead\nsplit\rgone\n\nlast");
    g_text.set_text("Iu", "bob");
    EXPECT_EQ(show_text(230, path.c_str()), 5);
    EXPECT_EQ(replies(), "230- Hello bob!\r\n230-  lead\r\n230- split\r\n230- \r\n230- last\r\n");
}

TEST_F(TextEngine, FileDateCookie)
{
    std::string path = write("text/dated", "changed %[%s]D\n");
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    time_t t = 1000000000;
    std::string expect = std::ctime(&t);
    expect.pop_back();
    EXPECT_EQ(show_text(200, path.c_str()), 1);
    EXPECT_EQ(replies(), "200- changed " + expect + "\r\n");
}

TEST_F(TextEngine, LineCommandsOfSiteTexts)
{
    std::string ops = write("text/ops", "for operators\n");
    std::string staff = write("text/staff", "for staff\n");
    std::string marker = dir + "/ran";
    std::string main = write("text/main", "top\n%=1/" + ops.substr(1) + "\n%@staff " + staff + "\n%!" + ops +
                                             "\n%EXEC /bin/touch " + marker + "\n%WHO\n%NEW10\nend\n");
    g_text.user_flags = "3";
    g_text.user_groups = {"staff"};
    EXPECT_EQ(show_text(200, main.c_str()), 8);
    EXPECT_EQ(replies(), "200- top\r\n200- for staff\r\n200- for operators\r\n200- end\r\n");
    struct stat st {};
    ASSERT_EQ(stat(marker.c_str(), &st), 0) << "the program of a site text ran";
    EXPECT_EQ(st.st_uid, script_uid);
}

TEST_F(TextEngine, ExecLinesShowTheProgramsOutput)
{
    // Arguments split at runs of blanks and tabs, never through a shell;
    // standard error comes in the same stream; the exit status changes
    // nothing; the program runs as the account.
    std::string prog = write("text/prog.sh",
                             "#!/bin/sh\necho \"n=$# 1=$1 2=$2 3=$3\"\necho oops >&2\necho \"uid=$(id -u) gid=$(id -g)\"\n"
                             "exit 7\n",
                             0755);
    std::string many = write("text/many.sh", "#!/bin/sh\ni=0\nwhile [ $i -lt 1200 ]; do echo $i; i=$((i+1)); done\n", 0755);
    std::string main = write("text/main", "before\n%EXEC  " + prog + " \t a;b   $(id)  \n%EXEC /nonexistent/prog\n%EXEC\n"
                                              "middle %[%s]Iu\n%EXEC " + many + "\nafter\n");
    g_text.set_text("Iu", "alice");
    EXPECT_EQ(show_text(226, main.c_str()), 7);
    std::string out = replies();
    std::string head = "226- before\r\n226- n=2 1=a;b 2=$(id) 3=\r\n226- oops\r\n226- uid=4321 gid=4322\r\n"
                       "226- middle alice\r\n";
    ASSERT_EQ(out.substr(0, head.size()), head);
    std::string rest = out.substr(head.size());
    // at most 999 lines of one program
    std::string expected;
    for (int i = 0; i < 999; ++i) expected += "226- " + std::to_string(i) + "\r\n";
    expected += "226- after\r\n";
    EXPECT_EQ(rest, expected);
}

TEST_F(TextEngine, LineCommandsFlaggedForOperators)
{
    std::string ops = write("text/ops", "for operators\n");
    std::string main = write("text/main", "%=A1/" + ops.substr(1) + "\n%@other " + ops + "\n");
    g_text.user_flags = "1";
    g_text.user_groups = {"staff"};
    show_text(200, main.c_str());
    EXPECT_EQ(replies(), "200- for operators\r\n");
}

TEST_F(TextEngine, UploadedFilesAreOnlyText)
{
    // A directory message of the served tree: users can upload it, so its
    // line commands are plain lines and run or show nothing.
    std::string secret = write("text/secret", "secret\n");
    std::string marker = dir + "/ran";
    std::string msg = write("site/.message", "%EXEC /bin/touch " + marker + "\n%!" + secret + "\n%WHO\n");
    EXPECT_EQ(show_text(250, msg.c_str()), 3);
    // A path that climbs out of the text folder is no site text either.
    write("site/climb", "%!" + secret + "\n");
    EXPECT_EQ(show_text(250, (dir + "/text/../site/climb").c_str()), 1);
    EXPECT_EQ(replies(), "250- XEC /bin/touch " + marker + "\r\n250- " + secret + "\r\n250- HO\r\n250- " + secret +
                             "\r\n");
    struct stat st {};
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "nothing ran";
}

TEST_F(TextEngine, FilesShowingThemselvesEnd)
{
    std::string self = dir + "/text/loop";
    write("text/loop", "again\n%!" + self + "\n");
    EXPECT_EQ(show_text(200, self.c_str()), 2);
    EXPECT_EQ(replies(), "200- again\r\n200- again\r\n200- again\r\n200- again\r\n");
}

TEST_F(TextEngine, TemplateBodies)
{
    write("text/test.body", "%[%3d]c. %[%-6s]Wu|%[%s]Wa\n\n%[%s]Wo\n");
    g_listing.counter = 2;
    g_listing.set_slot(4, "alice");
    g_listing.set_slot(1, "%[%s]Wu idle"); // a slot value is never expanded again
    g_listing.connect_time = site_now() - 7325; // minutes, so a slow run shows the same
    EXPECT_EQ(show_template_body(200, "test.body"), 2);
    EXPECT_EQ(show_template_body(200, "absent.body"), 1);
    std::string out = replies();
    EXPECT_EQ(out, "200-   2. alice |%[%s]Wu idle\r\n200-  2h  2m\r\n200- Can't read absent.body\r\n");
}

} // namespace

namespace {

TEST_F(TextEngine, LogoutEndsTheSession)
{
    // The text up to the cookie goes out, then record 173 closes the reply
    // and the session ends: nothing after the cookie is seen.
    std::string path = write("text/closing", "first\nlast words %LOGOUT never\nnever\n");
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(show_text(200, path.c_str()), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(replies(), "200- first\r\n200- last words \r\n221 No such string (number 173) found!\r\n");
}

} // namespace
