// The site's checks before MKD and before a deletion, with real scripts run
// as an unprivileged account: which configuration line runs, the arguments
// the script gets, how its output lines and exit status become replies.
#include "config/config.h"
#include "core/reply.h"
#include "core/session.h"
#include "scripts/scripts.h"
#include "text/strings.h"
#include "transfer/fileops.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t ACCOUNT_UID = 4321;
constexpr gid_t ACCOUNT_GID = 4322;

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class CheckScripts : public ::testing::Test {
protected:
    std::string dir;
    std::string out_path;
    int out_fd = -1;
    std::string saved_data_path;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvfileops.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chmod(dir.c_str(), 0777); // the scripts leave their traces here as the account
        ASSERT_EQ(mkdir((dir + "/logs").c_str(), 0755), 0);
        saved_data_path = g_core.data_path;
        g_core.data_path = dir;
        g_scripts.uid = ACCOUNT_UID;
        g_scripts.gid = ACCOUNT_GID;
        g_config.entries.clear();
        g_strings.records = {{480, {"Unable to execute %s."}},
                             {560, {"%s: refused by the directory check."}},
                             {561, {"%s: the directory check failed."}}};
        fresh_replies();
    }
    void TearDown() override
    {
        g_scripts.uid = 0;
        g_scripts.gid = 0;
        g_config.entries.clear();
        g_strings.records.clear();
        g_reply = kv_reply_state{};
        g_core.data_path = saved_data_path;
        close(out_fd);
        std::filesystem::remove_all(dir);
    }

    void fresh_replies()
    {
        static int generation = 0;
        if (out_fd >= 0) close(out_fd);
        out_path = dir + "/replies." + std::to_string(++generation);
        out_fd = open(out_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(out_fd, 0);
        g_reply = kv_reply_state{};
        g_reply.control_fd = out_fd;
    }
    std::string replies()
    {
        reply_flush();
        return slurp(out_path);
    }

    std::string script(const std::string &name, const std::string &body)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }

    void config(std::initializer_list<const char *> words)
    {
        config_entry e;
        auto it = words.begin();
        e.keyword = *it++;
        for (; it != words.end(); ++it) e.args.emplace_back(*it);
        g_config.entries.push_back(e);
    }
};

// Both checks over a table of exit statuses: the script's lines come first
// ("#0" lines as 257, others as 550), then the refusal its status gives.
TEST_F(CheckScripts, ExitStatusesAndOutputLines)
{
    struct row {
        bool mkd;
        const char *exit; // the script's last command
        int result;
        const char *final_line;
    };
    const row rows[] = {
        {true, "exit 0", 0, ""},
        {true, "exit 2", 1, "550 new dir: refused by the directory check.\r\n"},
        {true, "exit 3", 1, "550 new dir: the directory check failed.\r\n"},
        {true, "exit 1", 1, "550 new dir: the directory check failed.\r\n"},
        {true, "kill -9 $$", 1, "550 new dir: the directory check failed.\r\n"},
        {false, "exit 0", 0, ""},
        {false, "exit 2", 1, "550 Denied by delscript.\r\n"},
        {false, "exit 3", 1, "550 Delscript could not be executed!.\r\n"},
        {false, "exit 1", 1, "550 Delscript could not be executed!.\r\n"},
        {false, "kill -9 $$", 1, "550 Delscript could not be executed!.\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.mkd ? "pre_dir_check " : "pre_del_check ") + r.exit);
        g_config.entries.clear();
        std::string p = script("check.sh", "echo '#0made by the check'\necho 'not wanted' >&2\necho '#1 plain'\n" +
                                               std::string(r.exit) + "\n");
        config({r.mkd ? "pre_dir_check" : "pre_del_check", p.c_str()});
        fresh_replies();
        std::string target = "/site/incoming/new dir";
        EXPECT_EQ(r.mkd ? pre_dir_check(target) : pre_del_check(target), r.result);
        EXPECT_EQ(replies(),
                  "257- made by the check\r\n550- not wanted\r\n550- #1 plain\r\n" + std::string(r.final_line));
    }
}

// The script gets the name and the parent, each as one argument whatever
// blanks and shell characters it holds; it runs as the account.
TEST_F(CheckScripts, ArgumentsArriveWhole)
{
    std::string trace = dir + "/trace";
    std::string p = script("args.sh", "printf '%s\\n' \"$#\" \"$1\" \"$2\" \"$(id -u):$(id -g)\" > " + trace + "\n");
    config({"pre_del_check", p.c_str()});
    config({"pre_dir_check", p.c_str()});
    for (bool mkd : {true, false}) {
        SCOPED_TRACE(mkd ? "pre_dir_check" : "pre_del_check");
        std::filesystem::remove(trace);
        std::string target = "/site/a b;c/x  y; $(id) `id` *";
        EXPECT_EQ(mkd ? pre_dir_check(target) : pre_del_check(target), 0);
        EXPECT_EQ(slurp(trace), "2\nx  y; $(id) `id` *\n/site/a b;c\n4321:4322\n");
    }
    // a name at the top has "/" as its parent
    std::filesystem::remove(trace);
    EXPECT_EQ(pre_dir_check("/top"), 0);
    EXPECT_EQ(slurp(trace), "2\ntop\n/\n4321:4322\n");
    EXPECT_EQ(replies(), "");
}

// The first line without a pattern or with one matching the whole path (case
// counts) runs; a line of the other check never does.
TEST_F(CheckScripts, FirstApplyingLineRuns)
{
    std::string a = script("a.sh", "echo a\nexit 2\n");
    std::string b = script("b.sh", "echo b\nexit 2\n");
    std::string c = script("c.sh", "echo c\nexit 2\n");
    config({"pre_del_check", c.c_str()});
    config({"pre_dir_check", a.c_str(), "/site/archive/*"});
    config({"pre_dir_check", b.c_str(), "/site/*"});
    config({"pre_dir_check", c.c_str()});
    struct row {
        const char *path;
        const char *ran;
    };
    for (const row &r : {row{"/site/archive/x", "a"}, row{"/site/ARCHIVE/x", "b"}, row{"/site/new/x", "b"},
                         row{"/other/x", "c"}}) {
        SCOPED_TRACE(r.path);
        fresh_replies();
        EXPECT_EQ(pre_dir_check(r.path), 1);
        EXPECT_EQ(replies(), "550- " + std::string(r.ran) + "\r\n550 x: refused by the directory check.\r\n");
    }
}

// Nothing to run allows the action; a script that cannot be started refuses
// it and says so in error.log.
TEST_F(CheckScripts, MissingAndUnstartableScripts)
{
    EXPECT_EQ(pre_dir_check("/site/x"), 0);
    config({"pre_dir_check", (dir + "/absent.sh").c_str()});
    config({"pre_del_check", (dir + "/absent.sh").c_str(), "/site/*"});
    EXPECT_EQ(pre_dir_check("/site/x"), 0);
    EXPECT_EQ(pre_del_check("/site/x"), 0);
    // a pattern that does not match leaves no line that applies
    g_config.entries.clear();
    std::string p = script("deny.sh", "exit 2\n");
    config({"pre_del_check", p.c_str(), "/archive/*"});
    EXPECT_EQ(pre_del_check("/site/x"), 0);
    EXPECT_EQ(replies(), "");

    // With one free descriptor left no pipe can be made.
    g_config.entries.clear();
    config({"pre_dir_check", p.c_str()});
    config({"pre_del_check", p.c_str()});
    for (bool mkd : {true, false}) {
        SCOPED_TRACE(mkd ? "pre_dir_check" : "pre_del_check");
        fresh_replies();
        int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowest_free, 0);
        close(lowest_free);
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        int result = mkd ? pre_dir_check("/site/x") : pre_del_check("/site/x");
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(replies(), "550 Unable to execute deny.sh.\r\n");
    }
    std::string log = slurp(dir + "/logs/error.log");
    EXPECT_NE(log.find("Unable to execute pre_dir_check script '" + p + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to execute pre_del_check script '" + p + "'"), std::string::npos) << log;
}

} // namespace

// ---- name rules and the take-back of a deleted upload ----

#include "accounts/accounts.h"

namespace {

config_entry rule(std::initializer_list<const char *> args)
{
    config_entry e;
    e.keyword = "file_names";
    for (const char *a : args) e.args.emplace_back(a);
    return e;
}

TEST(NameRule, ItemsThenCaseThenCapital)
{
    struct row {
        config_entry rule;
        const char *name, *want;
    };
    const row rows[] = {
        {rule({}), "Any Name", "Any Name"},
        {rule({"0", "lower"}), "NewDir", "newdir"},
        {rule({"0", "UPPER"}), "Rel-1.x", "REL-1.X"},
        {rule({"0", "keep"}), "MiXed", "MiXed"},
        {rule({"1"}), "abc", "Abc"},
        // the first item of a character decides; NULL (any case) deletes it
        {rule({"0", "none", "-_", "-.", "!NULL", "?null"}), "a-b!c?d", "a_bcd"},
        // replacement before the case change, the capital last of all
        {rule({"1", "lower", "A_"}), "ABcA", "_bc_"},
        {rule({"1", "lower", "a_"}), "xYZ", "Xyz"},
        // an item of neither form is no item: the character stays
        {rule({"0", "none", "a", "bxy"}), "ab", "ab"},
        {rule({"1", "none", "xNULL"}), "x", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(name_rule_convert(r.rule, r.name), r.want);
    }
}

// Only the last component changes; the first line of the key decides and a
// line without arguments changes nothing.
TEST(NameRule, LastComponentOfThePath)
{
    g_config.entries.clear();
    config_entry d = rule({"0", "lower"});
    d.keyword = "dir_names";
    g_config.entries.push_back(d);
    config_entry later = rule({"0", "upper"});
    later.keyword = "dir_names";
    g_config.entries.push_back(later);
    config_entry empty = rule({});
    g_config.entries.push_back(empty);
    std::string path = "/Site/Incoming/NewRel";
    apply_name_rule("dir_names", path);
    EXPECT_EQ(path, "/Site/Incoming/newrel");
    std::string bare = "Bare";
    apply_name_rule("dir_names", bare);
    EXPECT_EQ(bare, "bare");
    std::string file = "/Site/File";
    apply_name_rule("file_names", file);
    EXPECT_EQ(file, "/Site/File");
    g_config.entries.clear();
}

TEST(TakeBack, PeriodsAndFloors)
{
    const kv_period_starts starts{1000, 2000, 3000}; // month, week, day
    auto fresh = [] {
        kv_user u;
        for (int k : {STAT_ALLUP, STAT_MONTHUP, STAT_WKUP, STAT_DAYUP}) u.sections[2].stats[k] = {4, 4096, 40};
        return u;
    };
    struct row {
        int64_t mtime;
        bool month, week, day;
    };
    for (const row &r : {row{999, false, false, false}, row{1000, true, false, false}, row{2500, true, true, false},
                         row{3000, true, true, true}}) {
        SCOPED_TRACE(r.mtime);
        kv_user u = fresh();
        take_back_upload(u, 2, 1024 * 1024 + 1023, r.mtime, starts);
        const kv_stat after{3, 3072, 30}, kept{4, 4096, 40};
        auto same = [](const kv_stat &a, const kv_stat &b) {
            return a.files == b.files && a.kib == b.kib && a.seconds == b.seconds;
        };
        EXPECT_TRUE(same(u.sections[2].stats[STAT_ALLUP], after));
        EXPECT_TRUE(same(u.sections[2].stats[STAT_MONTHUP], r.month ? after : kept));
        EXPECT_TRUE(same(u.sections[2].stats[STAT_WKUP], r.week ? after : kept));
        EXPECT_TRUE(same(u.sections[2].stats[STAT_DAYUP], r.day ? after : kept));
        // the downloads and the other sections are not touched
        EXPECT_EQ(u.sections[2].stats[STAT_ALLDN].files, 0u);
        EXPECT_EQ(u.sections[0].stats[STAT_ALLUP].files, 0u);
    }
    // never below 0, and nothing taken from an empty triple
    kv_user u;
    u.sections[0].stats[STAT_ALLUP] = {1, 10, 7};
    u.sections[0].stats[STAT_DAYUP] = {0, 50, 9};
    take_back_upload(u, 0, 100 * 1024, 5000, starts);
    EXPECT_EQ(u.sections[0].stats[STAT_ALLUP].files, 0u);
    EXPECT_EQ(u.sections[0].stats[STAT_ALLUP].kib, 0u);
    EXPECT_EQ(u.sections[0].stats[STAT_ALLUP].seconds, 0u);
    EXPECT_EQ(u.sections[0].stats[STAT_DAYUP].kib, 50u);
    EXPECT_EQ(u.sections[0].stats[STAT_DAYUP].seconds, 9u);
}

} // namespace
