// The script runner with small shell scripts in a temporary directory:
// arguments without shell interpretation, exit statuses, output, the
// environment, descriptors and identity of the child, and the command
// reader's pre/post scripts and custom SITE commands.
#include "scripts/scripts.h"
#include "command/script_commands.h"
#include "accounts/accounts.h"
#include "accounts/userfile.h"
#include "accounts/accounts.h"
#include "config/config.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/privilege.h"
#include "text/strings.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Neither id is 0, and they differ from each other, so swapped user and group ids would show up in
// the results.
constexpr uid_t ACCOUNT_UID = 4321;
constexpr gid_t ACCOUNT_GID = 4322;

// A file that does not exist reads as an empty string, so callers cannot tell it from an empty
// file.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The first word becomes the keyword and the others the arguments. The list must hold at least one
// word, since the first is read without a check.
config_entry entry(std::initializer_list<const char *> words)
{
    config_entry e;
    auto it = words.begin();
    e.keyword = *it++;
    for (; it != words.end(); ++it) e.args.emplace_back(*it);
    return e;
}

// Gives each test a logged-in session for "alice", a temporary directory for scripts and traces,
// and a file that collects the replies. The session lives in globals, so SetUp fills them and
// TearDown clears them again.
class Scripts : public ::testing::Test {
protected:
    std::string dir;
    int out_fd = -1; // replies land in a file, so no reader is needed meanwhile
    // Numbers the reply files, so each capture within a test gets a path of its own.
    int generation = 0;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/kvscripts.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chmod(dir.c_str(), 0777); // the scripts write their traces here as the account
        g_core.logged_in = true;
        g_accounts.session_name = "alice";
        g_scripts.uid = ACCOUNT_UID;
        g_scripts.gid = ACCOUNT_GID;
        g_accounts.session_user = kv_user{};
        g_accounts.session_user.name = "alice";
        g_accounts.session_user.groups[0] = "couriers";
        g_config.entries.clear();
        // The final replies take their wording from these numbered records, and the texts expected
        // by the tests must match them.
        g_strings.records = {{7, {"Command successful."}},
                             {227, {"Command refused by the site."}},
                             {467, {"Site command failed."}}};
        // Runs last because the capture file is created inside the new directory.
        fresh_replies();
    }
    void TearDown() override
    {
        g_core.logged_in = false;
        g_scripts.uid = 0;
        g_scripts.gid = 0;
        g_config.entries.clear();
        g_strings.records.clear();
        g_accounts.session_user = kv_user{};
        // The reply state forgets its descriptor before that descriptor is closed, so it does not
        // keep a number that may be reused.
        g_reply = kv_reply_state{};
        close(out_fd);
        std::filesystem::remove_all(dir);
    }

    // Writes a shell script and returns its full path. A second call with the same name replaces
    // the first script, which the table-driven tests rely on.
    std::string script(const std::string &name, const std::string &body, mode_t mode = 0755)
    {
        std::string path = dir + "/" + name;
        {
            // The stream lives in its own block, so the text is flushed and the file closed before
            // the script is run.
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f << "#!/bin/sh\n" << body;
        }
        // An explicit chmod gives the exact mode whatever the umask is. With the default, the
        // unprivileged account can read and run the script.
        chmod(path.c_str(), mode);
        return path;
    }

    // A new capture of what the session sends.
    void fresh_replies()
    {
        if (out_fd >= 0) close(out_fd);
        out_path = dir + "/replies." + std::to_string(++generation);
        // Close-on-exec keeps this descriptor out of the scripts that are started.
        out_fd = open(out_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(out_fd, 0);
        // Starting from a fresh state means that no setting or text from the previous capture
        // carries over.
        g_reply = kv_reply_state{};
        g_reply.control_fd = out_fd;
    }
    std::string out_path;

    // Everything the session sent to the client so far.
    std::string replies()
    {
        // Replies may still sit in the session's buffer, so they are flushed before the file is
        // read.
        reply_flush();
        return slurp(out_path);
    }
};

// Runs a stream to its end: the lines and the exit status.
struct result {
    std::vector<std::string> lines;
    // The starting value differs from every exit status and from the -1 of script_close, so a
    // stream that never opened stands out.
    int status = -2;
};
// Reads to the end of the output before closing, so the script is not cut off by a broken pipe. A
// null stream gives no lines and status -2.
result finish(FILE *f)
{
    result r;
    if (!f) return r;
    std::string line;
    while (script_read_line(f, line)) r.lines.push_back(line);
    r.status = script_close(f);
    return r;
}

std::map<std::string, std::string> env_of(const std::vector<std::string> &lines)
{
    std::map<std::string, std::string> env;
    for (const std::string &l : lines) {
        // Splits at the first "=", so a value may itself contain one. Lines without "=" are
        // skipped.
        size_t eq = l.find('=');
        if (eq != std::string::npos) env[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return env;
}

} // namespace

TEST_F(Scripts, ArgumentsArriveExactlyAsGiven)
{
    // The shell's printf repeats its format for each argument, giving one bracketed line apiece,
    // so blanks and empty arguments stay visible. "$0" comes first to show the path the script was
    // started under.
    std::string p = script("args.sh", "printf '<%s>\\n' \"$0\" \"$@\"\n");
    // With a shell in between, these texts would be split, expanded or run. The empty text must
    // also survive as an argument of its own.
    const std::vector<std::string> texts = {"two  words", " lead", "it's \"q\"", "$(id)", "`id`", "a;b|c&d>e", "", "*"};
    result r = finish(korvud_popen_list(p.c_str(), texts));
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> want = {"<" + p + ">"};
    for (const std::string &t : texts) want.push_back("<" + t + ">");
    EXPECT_EQ(r.lines, want);

    // the variadic form is the same vector
    r = finish(korvud_popen(p.c_str(), 2, "x y", "$HOME"));
    EXPECT_EQ(r.lines, (std::vector<std::string>{"<" + p + ">", "<x y>", "<$HOME>"}));
}

TEST_F(Scripts, TokenizeSplitsAtBlanksAndTabsOnly)
{
    // The command is split first and then each text in turn; want is the complete vector, program
    // included.
    struct row {
        const char *command;
        std::vector<std::string> texts, want;
    };
    // Quotes and backslashes are ordinary characters and do not hold words together. Blank texts
    // add no piece, and with an empty command the program comes from the first text.
    const row rows[] = {
        {"/bin/x  a\tb", {" c  d ", "", "\t"}, {"/bin/x", "a", "b", "c", "d"}},
        {"/bin/x", {"'one two'", "\"q r\""}, {"/bin/x", "'one", "two'", "\"q", "r\""}},
        {"/bin/x", {"$(id);x", "a\\ b"}, {"/bin/x", "$(id);x", "a\\", "b"}},
        {"", {"", "  "}, {}},
        {"   ", {"prog arg"}, {"prog", "arg"}},
    };
    for (const row &r : rows) EXPECT_EQ(script_tokenize(r.command, r.texts), r.want) << r.command;

    // more than 99 pieces: the first 99
    std::string many;
    for (int i = 0; i < 150; ++i) many += "w" + std::to_string(i) + " ";
    std::vector<std::string> pieces = script_tokenize("/bin/x", {many});
    ASSERT_EQ(pieces.size(), 99u);
    // The program takes one of the 99 places, leaving 98 for w0 to w97.
    EXPECT_EQ(pieces.back(), "w97");

    // each text is cut to 1999 characters before it is split
    std::string longtext = std::string(1990, 'a') + " bbbbbbbbbbbbbbbbbbbbb";
    // The 1990 letters and the blank use 1991 characters of the 1999, so only 8 of the 21 b's are
    // left.
    pieces = script_tokenize("/bin/x", {longtext});
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2], std::string(8, 'b'));

    // a live run: the program is the first piece, nothing is interpreted
    std::string p = script("tok.sh", "printf '<%s>\\n' \"$@\"\n");
    // The command's own " fixed" comes before the texts, and the empty text adds nothing. Unlike
    // korvud_popen_list, this form breaks a text into several arguments.
    result res = finish(korvud_tokenize_popen((p + " fixed").c_str(), 2, "", "$(id)  ;  `id`"));
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.lines, (std::vector<std::string>{"<fixed>", "<$(id)>", "<;>", "<`id`>"}));
    // Nothing but blanks leaves no program to run, so no stream is returned.
    EXPECT_EQ(korvud_tokenize_popen(" \t ", 1, ""), nullptr);
}

TEST_F(Scripts, MoreThan99ArgumentsPassTheFirst99)
{
    std::string p = script("count.sh", "echo $#\n");
    std::vector<std::string> texts(120, "x");
    result r = finish(korvud_popen_list(p.c_str(), texts));
    EXPECT_EQ(r.lines, (std::vector<std::string>{"98"})); // the program is the first of the 99
}

TEST_F(Scripts, ExitStatuses)
{
    struct row {
        const char *body;
        int status;
    };
    // A script that exits keeps its own status. One ended by a signal gives 128 plus the signal
    // number, for example 128 + 9 = 137 for SIGKILL, so it cannot be mistaken for the 0 of
    // success.
    const row rows[] = {
        {"exit 0\n", 0},
        {"exit 1\n", 1},
        {"exit 2\n", 2},
        {"exit 15\n", 15},
        {"exit 255\n", 255},
        {"kill -KILL $$\n", 128 + SIGKILL}, // killed: never reported as a pass
        {"kill -TERM $$\n", 128 + SIGTERM},
    };
    for (const row &r : rows) {
        std::string p = script("st.sh", r.body);
        EXPECT_EQ(finish(korvud_popen(p.c_str(), 0)).status, r.status) << r.body;
    }
}

TEST_F(Scripts, ProgramsThatCannotRunExitOne)
{
    std::string noexec = script("noexec.sh", "echo ran\n", 0644);
    std::string nointerp = dir + "/badinterp.sh";
    {
        // Written by hand because script() would put a working interpreter line in front.
        std::ofstream f(nointerp);
        f << "#!/no/such/shell\necho ran\n";
    }
    chmod(nointerp.c_str(), 0755);
    // The four cases are a missing file, a file without the execute bit, a missing interpreter and
    // a directory.
    for (const std::string &p : {dir + "/missing.sh", noexec, nointerp, dir}) {
        result r = finish(korvud_popen(p.c_str(), 1, "arg"));
        // A failed start gives the same status 1 as a script that exits 1, so the empty output is
        // checked too.
        EXPECT_EQ(r.status, 1) << p;
        EXPECT_TRUE(r.lines.empty()) << p;
    }
    // no path search: a bare name is not looked up in PATH
    result r = finish(korvud_popen("true", 0));
    // Had "true" been found through PATH, the status would be 0.
    EXPECT_EQ(r.status, 1);
}

TEST_F(Scripts, ScriptCloseOnlyKnowsScriptStreams)
{
    EXPECT_EQ(script_close(nullptr), -1);
    FILE *plain = std::fopen("/dev/null", "r");
    ASSERT_NE(plain, nullptr);
    // A stream that the runner did not open is refused and left open, which is why the test closes
    // it itself.
    EXPECT_EQ(script_close(plain), -1);
    std::fclose(plain);
}

TEST_F(Scripts, OutputOfBothStreamsInOrderAndLongLinesInPieces)
{
    // printf pads "x" to 3000 characters and tr turns the 2999 blanks into y, which makes one line
    // longer than the reader's pieces.
    std::string p = script("out.sh", "echo one\necho two >&2\necho three\nprintf '%3000s\\n' x | tr ' ' y\n"
                                     "printf 'no line feed'\n");
    result r = finish(korvud_popen(p.c_str(), 0));
    ASSERT_EQ(r.status, 0);
    // Three short lines, three pieces of the long one (1023 + 1023 + 954 = 3000) and the last
    // line, which counts although it has no line feed.
    ASSERT_EQ(r.lines.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + 3),
              (std::vector<std::string>{"one", "two", "three"}));
    std::string joined = r.lines[3] + r.lines[4] + r.lines[5];
    EXPECT_EQ(r.lines[3].size(), 1023u);
    EXPECT_EQ(r.lines[4].size(), 1023u);
    EXPECT_EQ(joined, std::string(2999, 'y') + "x");
    EXPECT_EQ(r.lines[6], "no line feed");
}

TEST_F(Scripts, StatusIsCollectedWhenChildSignalsAreIgnored)
{
    std::string p = script("st.sh", "exit 6\n");
    struct sigaction ign {}, old {};
    // While SIGCHLD is ignored the system discards the status of children that exit, and a plain
    // wait would find nothing. The runner has to get the 6 all the same.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ign, &old);
    int status = finish(korvud_popen(p.c_str(), 0)).status;
    // The setting applies to the whole process, so it is put back as soon as the status is known.
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(status, 6);
}

TEST_F(Scripts, CheckScriptLines)
{
    // Only "#0" at the very start marks a line as good. The marker is removed and the blank after
    // it stays, hence two blanks in the 150 reply. A lone "#" or a blank before the marker counts
    // as a failure.
    std::string p = script("check.sh", "echo '#0 looks fine'\necho 'size too big'\necho '#'\necho ' #0 no'\n");
    FILE *f = korvud_popen(p.c_str(), 2, "file.zip", "/incoming");
    ASSERT_NE(f, nullptr);
    // Sending the lines leaves the stream open, so the caller still closes it to get the exit
    // status.
    script_send_check_lines(f, 150, 553);
    EXPECT_EQ(script_close(f), 0);
    EXPECT_EQ(replies(), "150-  looks fine\r\n553- size too big\r\n553- #\r\n553-  #0 no\r\n");
}

TEST_F(Scripts, OpenStreamsAreIndependent)
{
    // two scripts open at once: closing one collects only its own child
    std::string a = script("a.sh", "echo a\nexit 3\n");
    std::string b = script("b.sh", "echo b\nexit 4\n");
    FILE *fa = korvud_popen(a.c_str(), 0);
    FILE *fb = korvud_popen(b.c_str(), 0);
    ASSERT_TRUE(fa && fb);
    // The stream opened last is finished first, so a mix-up of the two children would swap 4 and
    // 3.
    result rb = finish(fb);
    result ra = finish(fa);
    EXPECT_EQ(rb.status, 4);
    EXPECT_EQ(ra.status, 3);
    EXPECT_EQ(ra.lines, (std::vector<std::string>{"a"}));
}

TEST_F(Scripts, EnvironmentCarriesUserSectionAndSpeed)
{
    // A reference to the global user, so these changes are what export_user_env sees.
    kv_user &u = g_accounts.session_user;
    u.flags = "13";
    u.tagline = "just a courier";
    u.private_groups[0] = "staff";
    u.sections[0].ratio = 3;
    g_core.id.ident = "al";
    g_core.id.host = "client.example";
    g_accounts.home_dir = std::string(80, 'h');
    g_accounts.section_name = "MP3";
    // The export changes the environment of the test process itself, so HOME is remembered here
    // and put back at the end.
    std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
    export_user_env(true);
    // The speed is rounded to a whole number, 1234.6 becoming 1235.
    script_export_speed(1234.6);
    std::string p = script("env.sh", "exec /usr/bin/env\n");

    // Looking up a missing name in the map yields an empty string, so a variable that was not
    // exported fails its comparison.
    std::map<std::string, std::string> env = env_of(finish(korvud_popen(p.c_str(), 0)).lines);
    EXPECT_EQ(env["USER"], "alice");
    EXPECT_EQ(env["FLAGS"], "13");
    EXPECT_EQ(env["TAGLINE"], "just a courier");
    EXPECT_EQ(env["GROUP"], "couriers");
    EXPECT_EQ(env["PGROUP"], "staff");
    EXPECT_EQ(env["RATIO"], "3");
    EXPECT_EQ(env["HOST"], "al@client.example");
    EXPECT_EQ(env["HOME"], std::string(54, 'h')); // "HOME=" and the value: 59 characters
    EXPECT_EQ(env["SECTION"], "MP3");
    EXPECT_EQ(env["SPEED"], "1235");

    // a change of directory changes only the section
    g_accounts.section_name = "ISO";
    export_user_env(false);
    script_export_speed(10);
    env = env_of(finish(korvud_popen(p.c_str(), 0)).lines);
    EXPECT_EQ(env["SECTION"], "ISO");
    EXPECT_EQ(env["USER"], "alice");
    EXPECT_EQ(env["SPEED"], "10");
    setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(Scripts, ChildHoldsOnlyItsOutputDescriptors)
{
    // a control connection on 0 as under inetd, an open file and a high
    // descriptor: none of them reaches the script
    int saved0 = dup(0);
    int ctl[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ctl), 0);
    ASSERT_EQ(dup2(ctl[0], 0), 0);
    std::string marker = dir + "/marker";
    // Opened without close-on-exec on purpose: only the runner's own clean-up can keep it from the
    // script.
    int mfd = open(marker.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(mfd, 0);
    // A number this high catches a clean-up that covers only the low descriptors.
    int high = dup2(mfd, 700);
    ASSERT_EQ(high, 700);

    std::string p = script("fds.sh", "exec /bin/ls -l /proc/self/fd/\n");
    result r = finish(korvud_popen(p.c_str(), 0));

    // Everything is put back before the first assertion, since a failing ASSERT returns at once
    // and would leave standard input replaced.
    dup2(saved0, 0);
    close(saved0);
    close(ctl[0]);
    close(ctl[1]);
    close(mfd);
    close(high);

    ASSERT_EQ(r.status, 0);
    std::map<int, std::string> fds;
    for (const std::string &l : r.lines) {
        size_t arrow = l.find(" -> ");
        if (arrow == std::string::npos) continue;
        // In a listing line such as "... 1 -> pipe:[123]" the descriptor number lies between the
        // last blank before the arrow and the arrow itself.
        size_t sp = l.rfind(' ', arrow - 1);
        fds[std::stoi(l.substr(sp + 1, arrow - sp - 1))] = l.substr(arrow + 4);
    }
    ASSERT_TRUE(fds.count(1) && fds.count(2));
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
    // The same target for both means that output and errors share one pipe, which preserves their
    // order.
    EXPECT_EQ(fds[1], fds[2]);
    for (const auto &[fd, target] : fds) {
        if (fd == 1 || fd == 2) continue;
        // only the listing's own handle on the directory it reads
        EXPECT_EQ(target.rfind("/proc/", 0), 0u) << fd << " -> " << target;
    }
    EXPECT_LE(fds.size(), 3u);
}

TEST_F(Scripts, ChildRunsAsTheAccountNeverRoot)
{
    ASSERT_EQ(geteuid(), 0u) << "the tests run as root";
    // The Uid and Gid lines each list the real, effective, saved and file system ids. All four
    // must be the account's, or the script could switch back to root.
    std::string p = script("id.sh", "grep -E '^(Uid|Gid|Groups):' /proc/self/status\n");
    // Runs the script and maps each label to its values, with outer blanks trimmed and the tabs
    // between the numbers turned into blanks.
    auto ids = [&] {
        std::map<std::string, std::string> m;
        for (const std::string &l : finish(korvud_popen(p.c_str(), 0)).lines) {
            size_t c = l.find(':');
            std::string v = l.substr(c + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
            std::replace(v.begin(), v.end(), '\t', ' ');
            m[l.substr(0, c)] = v;
        }
        return m;
    };
    const std::string uids = "4321 4321 4321 4321", gids = "4322 4322 4322 4322";

    // the session as root (a privileged step, holding root's groups) and as
    // the account
    std::vector<gid_t> saved_groups(static_cast<size_t>(getgroups(0, nullptr)));
    getgroups(static_cast<int>(saved_groups.size()), saved_groups.data());
    // Supplementary groups that would show in the child's Groups line if the runner did not drop
    // them.
    const gid_t root_groups[] = {0, 10};
    ASSERT_EQ(setgroups(2, root_groups), 0);
    std::map<std::string, std::string> m = ids();
    // The test process gets its own groups back before any result is checked.
    setgroups(saved_groups.size(), saved_groups.data());
    EXPECT_EQ(m["Uid"], uids);
    EXPECT_EQ(m["Gid"], gids);
    EXPECT_EQ(m["Groups"], "4322");
    // Only the effective ids change, so the process can return to root two lines later. The child
    // must still end up with all four ids set to the account's.
    ASSERT_EQ(kv::set_effective_ids(ACCOUNT_UID, ACCOUNT_GID), 0);
    m = ids();
    ASSERT_EQ(kv::set_effective_ids(0, 0), 0);
    EXPECT_EQ(m["Uid"], uids);
    EXPECT_EQ(m["Gid"], gids);

    // an account with user id 0 (or no account yet) runs nothing
    std::string touched = dir + "/touched";
    // The script leaves a file behind if it runs at all, even if its output were lost.
    std::string t = script("touch.sh", "echo ran; : > " + touched + "\n");
    g_scripts.uid = 0;
    result r = finish(korvud_popen(t.c_str(), 0));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_FALSE(std::filesystem::exists(touched));
}

// ---- pre- and post-command scripts ----

TEST_F(Scripts, PreScriptRepliesAndDecides)
{
    struct row {
        const char *name, *body;
        int status;
        std::string sent;
    };
    // The first three digits of a line are its code and the rest is kept, so "200 first" is sent
    // as "200-  first" with two blanks. On a refusal the last line becomes the final reply.
    // Without a code to use, the final reply is 500 with record 227, and the script's text is not
    // sent.
    const row rows[] = {
        {"passes", "echo '200 first'\necho '211-second'\nexit 0\n", 0, "200-  first\r\n211- -second\r\n"},
        {"silent pass", "exit 0\n", 0, ""},
        {"refuses", "echo '200 first'\necho '553 not here'\nexit 1\n", 1, "200-  first\r\n553  not here\r\n"},
        {"refuses without a code", "echo 'no code'\nexit 2\n", 2, "500 Command refused by the site.\r\n"},
        {"refuses silently", "exit 7\n", 7, "500 Command refused by the site.\r\n"},
        {"killed", "echo '550 x'\nkill -KILL $$\n", 128 + SIGKILL, "550  x\r\n"},
    };
    for (const row &r : rows) {
        fresh_replies();
        std::string p = script("pre.sh", r.body);
        // The exit status is passed through unchanged, and anything but 0 refuses the command.
        EXPECT_EQ(run_cscript(1, p.c_str(), "STOR file"), r.status) << r.name;
        EXPECT_EQ(replies(), r.sent) << r.name;
    }
}

TEST_F(Scripts, CommandScriptArgumentsAndPostOutput)
{
    std::string trace = dir + "/trace";
    // The arguments go to a file because the output of a post-script is discarded.
    std::string p = script("post.sh", "printf '<%s>\\n' \"$@\" > " + trace + "\necho '200 dropped'\nexit 5\n");
    EXPECT_EQ(run_cscript(2, p.c_str(), "SITE WHO  me; $(id)"), 5);
    // The whole command line is one argument with its double blank and its "$(id)" untouched,
    // followed by the user and the group.
    EXPECT_EQ(slurp(trace), "<SITE WHO  me; $(id)>\n<alice>\n<couriers>\n");
    EXPECT_EQ(replies(), ""); // a post-script says nothing to the client
}

TEST_F(Scripts, CommandScriptsNeedALoginAndAScript)
{
    std::string trace = dir + "/trace";
    std::string p = script("pre.sh", ": > " + trace + "\necho '500 no'\nexit 1\n");
    g_core.logged_in = false;
    // The result -1 means that no script was run, which no exit status can be confused with. It
    // applies both without a login and with an empty path.
    EXPECT_EQ(run_cscript(1, p.c_str(), "USER x"), -1);
    g_core.logged_in = true;
    EXPECT_EQ(run_cscript(1, "", "USER x"), -1);
    EXPECT_FALSE(std::filesystem::exists(trace));
    EXPECT_EQ(replies(), "");
}

TEST_F(Scripts, RunawayPreScriptIsStopped)
{
    // The loop never ends by itself, so the test finishes only if the runner stops reading and
    // closes the pipe.
    std::string p = script("flood.sh", "while :; do echo '200 more'; done\n");
    int st = run_cscript(1, p.c_str(), "LIST");
    // Once the reading end is closed, the script's next write ends it with SIGPIPE, and that
    // counts as a refusal.
    EXPECT_EQ(st, 128 + SIGPIPE);
    std::string out = replies();
    size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    // The limit includes the final line, so exactly this many lines reach the client.
    EXPECT_EQ(lines, static_cast<size_t>(KV_SCRIPT_PRE_LINES));
    EXPECT_NE(out.find("200  more\r\n"), std::string::npos); // the last line closes the refused reply
}

// ---- custom SITE commands ----

TEST_F(Scripts, CustomExecSendsOutputAndStatus)
{
    // A custom command needs a permission entry named "custom-" plus its name in lower case; "*"
    // admits everyone here.
    g_config.entries = {entry({"custom-foo", "*"})};
    struct row {
        const char *name, *body;
        int result;
        std::string sent;
    };
    // Once output has gone out under code 200, a failure can change only the final text. With no
    // output sent, the code can still be 530. Each nonzero exit status is reported as the result
    // 1.
    const row rows[] = {
        {"success", "echo line one\necho err >&2\nexit 0\n", 0,
         "200- line one\r\n200- err\r\n200 Command successful.\r\n"},
        {"failure with output", "echo why\nexit 2\n", 1, "200- why\r\n200 Site command failed.\r\n"},
        {"failure without output", "exit 3\n", 1, "530 Site command failed.\r\n"},
    };
    for (const row &r : rows) {
        fresh_replies();
        std::string p = script("foo.sh", r.body);
        // The words are the keyword, the command name, the kind and the program to run.
        config_entry e = entry({"site_cmd", "FOO", "EXEC", p.c_str()});
        EXPECT_EQ(run_custom_site(200, "", &e), r.result) << r.name;
        EXPECT_EQ(replies(), r.sent) << r.name;
    }
}

TEST_F(Scripts, CustomExecArgumentsAreSplitNeverInterpreted)
{
    g_config.entries = {entry({"custom-foo", "*"})};
    std::string p = script("foo.sh", "printf '<%s>\\n' \"$@\"\n");
    // The target may carry arguments of its own, which are split off like the others.
    std::string target = p + " --mode";
    // Extra words in the configuration line are split as well, so "a  b" arrives as two arguments.
    config_entry e = entry({"site_cmd", "FOO", "EXEC", target.c_str(), "a  b"});
    EXPECT_EQ(run_custom_site(200, "  x\t  $(id) ; `id` \"q r\"  ", &e), 0);
    // The order is the target's arguments, then those of the configuration, then the client's.
    // Quotes stay part of the pieces they touch.
    EXPECT_EQ(replies(), "200- <--mode>\r\n200- <a>\r\n200- <b>\r\n200- <x>\r\n200- <$(id)>\r\n200- <;>\r\n"
                         "200- <`id`>\r\n200- <\"q>\r\n200- <r\">\r\n200 Command successful.\r\n");
}

TEST_F(Scripts, CustomExecOutputIsBounded)
{
    // Allows three lines of output. The truncation notice is sent in addition to them.
    g_config.entries = {entry({"custom-foo", "*"}), entry({"max_sitecmd_lines", "3"})};
    std::string p = script("yes.sh", "while :; do echo y; done\n");
    config_entry e = entry({"site_cmd", "FOO", "EXEC", p.c_str()});
    // A script cut off by the limit still counts as a success, and null is accepted for a command
    // without arguments.
    EXPECT_EQ(run_custom_site(200, nullptr, &e), 0);
    EXPECT_EQ(replies(), "200- y\r\n200- y\r\n200- y\r\n200- *** Truncated ***\r\n200 Command successful.\r\n");
}

TEST_F(Scripts, CustomCommandPermissionAndKinds)
{
    std::string trace = dir + "/trace";
    std::string p = script("foo.sh", ": > " + trace + "\n");
    g_accounts.session_user.groups[0] = "couriers";
    // The entry admits only the group staff while the user is in couriers, so the command is
    // refused before the program starts.
    g_config.entries = {entry({"custom-foo", "=staff"})};
    g_strings.records.push_back({22, {"Permission denied."}});
    config_entry e = entry({"site_cmd", "FOO", "EXEC", p.c_str()});
    EXPECT_EQ(run_custom_site(200, "", &e), 1);
    EXPECT_FALSE(std::filesystem::exists(trace));

    // From here on each command is permitted, so a remaining failure comes from its kind.
    g_config.entries = {entry({"custom-foo", "=couriers"}), entry({"custom-rules", "*"}),
                        entry({"custom-odd", "*"})};
    // The kind is given in lower case here and in upper case elsewhere; both are accepted.
    config_entry text = entry({"site_cmd", "RULES", "text", "/ftp-data/text/rules.txt"});
    EXPECT_EQ(run_custom_site(214, "", &text), 0);
    config_entry odd = entry({"site_cmd", "ODD", "SPAWN", p.c_str()});
    // An unknown kind returns 1 and starts nothing, even though the command is permitted.
    EXPECT_EQ(run_custom_site(200, "", &odd), 1);
    EXPECT_FALSE(std::filesystem::exists(trace));
    // The capture spans all three calls, so the text is searched for the 214 line and not compared
    // as a whole.
    std::string out = replies();
    // the text engine shows nothing yet: the final line alone
    EXPECT_NE(out.find("214 Command successful.\r\n"), std::string::npos) << out;
}
