// The directory lister against a real tree: long lines field by field, the
// date rule, visibility rules, recursion, sorting, the name forms, and names
// that would break lines.
#include "fsview/list.h"
#include "fsview/path.h"
#include "accounts/accounts.h"
#include "accounts/pwfile.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/reply.h"
#include "core/session.h"
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds a configuration line from its words: the first becomes the keyword, the rest its
// arguments. The list must hold at least one word, because the first is read without a check.
config_entry entry(std::initializer_list<const char *> words)
{
    config_entry e;
    auto it = words.begin();
    e.keyword = *it++;
    for (; it != words.end(); ++it) e.args.emplace_back(*it);
    return e;
}

// Takes the full year and a month from 1 to 12 and converts them to the offsets struct tm uses.
// timegm reads the fields as UTC whatever TZ says.
time_t utc(int y, int mon, int d, int h, int m)
{
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = m;
    return timegm(&tm);
}

// Gives each test a fresh home directory with its own account files, and resets the configuration,
// settings and session user that the lister reads. Giving files to the owners 2000 and 2001 needs
// root rights.
class Lister : public ::testing::Test {
protected:
    std::string root, home;

    void SetUp() override
    {
        // Listings print local time, so the zone is fixed to make the expected dates hold on any
        // machine.
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/kvlist-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        home = root + "/site";
        fs::create_directories(home);
        write(root + "/passwd", "alice:x:2000:300:t:/site:/bin/false\nbob:x:2001:400:t:/site:/bin/false\n");
        write(root + "/group", "testers:t:300:\ncrew:t:400:\n");
        // The account files are closed before the paths change and again in TearDown before the
        // files are removed, because each test has its own copies.
        kvpw::pw_close();
        kvpw::gr_close();
        g_core.pwd_path = root + "/passwd";
        g_core.grp_path = root + "/group";
        g_accounts.home_dir = home;
        g_fsview.current_dir = home;
        g_accounts.session_user = kv_user{};
        g_config.entries.clear();
        g_settings = kv_settings{};
        g_reply.data_fill = 0;
        g_reply.colour_mode = false;
    }
    void TearDown() override
    {
        kvpw::pw_close();
        kvpw::gr_close();
        g_config.entries.clear();
        g_settings = kv_settings{};
        fs::remove_all(root);
    }
    void write(const std::string &path, const std::string &text)
    {
        std::ofstream f(path, std::ios::binary);
        f << text;
    }
    // The time is set last, since writing the contents would move it. A failed chown ends this
    // helper but not the test that called it.
    void file(const std::string &rel, size_t size, uid_t uid, gid_t gid, time_t mtime, mode_t mode = 0644)
    {
        std::string p = home + "/" + rel;
        write(p, std::string(size, 'x'));
        ASSERT_EQ(chown(p.c_str(), uid, gid), 0);
        chmod(p.c_str(), mode);
        touch(p, mtime);
    }
    void touch(const std::string &p, time_t t)
    {
        // Access and modification time get the same value. lutimes changes a link itself, so
        // dating "ln" leaves its target's time alone.
        timeval tv[2] = {{t, 0}, {t, 0}};
        lutimes(p.c_str(), tv);
    }
    // Runs the lister and returns what it wrote, with its exit status.
    std::string list(const std::string &arg, int nlst = 0, int *status = nullptr)
    {
        // The output file lies beside the home, not in it, so it never shows up in the listing
        // being made.
        std::string out_path = root + "/out";
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        kv_list_output out;
        out.fd = fd;
        int st = print_dir(arg.c_str(), nlst, out, false);
        // Output is collected in the buffer of out, so it must be flushed before the descriptor is
        // closed.
        list_flush(out);
        ::close(fd);
        if (status) *status = st;
        std::ifstream f(out_path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Splits at CRLF and keeps empty lines, which separate the parts of a recursive listing. A
    // last piece without CRLF is kept too, while a final CRLF adds no empty line.
    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return out;
    }
};

TEST_F(Lister, LongLinesFieldByField)
{
    time_t now = time(nullptr);
    file("old.txt", 5, 2000, 300, utc(2020, 1, 2, 3, 4));
    file("new.bin", 1234567, 2001, 400, now - 120, 0755);
    file("counted", 1, 2000, 301, utc(2021, 6, 7, 8, 9)); // one download on a testers file
    fs::create_directory(home + "/sub");
    touch(home + "/sub", utc(2019, 12, 31, 0, 0));
    fs::create_symlink("old.txt", home + "/ln");
    ASSERT_EQ(lchown((home + "/ln").c_str(), 2000, 300), 0);
    touch(home + "/ln", utc(2020, 1, 2, 3, 4));

    // The expected text for new.bin is built from the clock, because a file two minutes old is
    // shown with hour and minute instead of the year.
    char recent[64];
    struct tm tm {};
    time_t t = now - 120;
    gmtime_r(&t, &tm);
    strftime(recent, sizeof recent, "%b %e %H:%M", &tm);

    std::vector<std::string> got = lines(list("-l"));
    // The total line and five entries, sorted by name. The size of "ln" is 7, the length of its
    // target "old.txt".
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].rfind("total ", 0), 0u);
    EXPECT_EQ(got[1], "-rw-r--r--   1 alice    testers         1 Jun  7  2021 counted");
    EXPECT_EQ(got[2], "lrwxrwxrwx   1 alice    testers         7 Jan  2  2020 ln -> old.txt");
    EXPECT_EQ(got[3], std::string("-rwxr-xr-x   1 bob      crew      1234567 ") + recent + " new.bin");
    EXPECT_EQ(got[4], "-rw-r--r--   1 alice    testers         5 Jan  2  2020 old.txt");
    EXPECT_EQ(got[5].substr(0, 10), "drwxr-xr-x");
    EXPECT_NE(got[5].find("Dec 31  2019 sub"), std::string::npos) << got[5];

    // numeric ids: the group id without its download count
    got = lines(list("-ln counted"));
    // A file named outright gives a single line without a total, and its name is shown as a path
    // from the home, with a slash in front.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "-rw-r--r--   1 2000     300             1 Jun  7  2021 /counted");
    // no group column, block column
    got = lines(list("-lGs old.txt"));
    EXPECT_EQ(got[0], "   1 -rw-r--r--   1 alice           5 Jan  2  2020 /old.txt");
}

TEST_F(Lister, DateRule)
{
    // A fixed "now" makes the limits testable. 179 days back still shows the clock and 200 days
    // back shows the year; 50 minutes ahead counts as recent, but two hours ahead does not.
    time_t now = utc(2024, 6, 15, 12, 0);
    EXPECT_EQ(list_date(now, now), "Jun 15 12:00");
    EXPECT_EQ(list_date(now - 179 * 86400, now), "Dec 19 12:00");
    EXPECT_EQ(list_date(now - 200 * 86400, now), "Nov 28  2023");
    EXPECT_EQ(list_date(now + 3000, now), "Jun 15 12:50");
    EXPECT_EQ(list_date(now + 7200, now), "Jun 15  2024");
    // The special bits replace the execute letter: "t" and "s" where execute is set too, a capital
    // "S" where it is not, as for the group in 02640.
    EXPECT_EQ(mode_string(S_IFDIR | 01777), "drwxrwxrwt");
    EXPECT_EQ(mode_string(S_IFREG | 04754), "-rwsr-xr--");
    EXPECT_EQ(mode_string(S_IFREG | 02640), "-rw-r-S---");
}

TEST_F(Lister, HiddenPrivateAndDotEntriesStayOut)
{
    fs::create_directories(home + "/rel/deep");
    fs::create_directories(home + "/private/inner");
    fs::create_directories(home + "/privateer");
    file("rel/a.nfo", 1, 0, 0, 0);
    file("rel/keep.zip", 1, 0, 0, 0);
    file("rel/deep/b.nfo", 1, 0, 0, 0);
    file("rel/deep/c.rar", 1, 0, 0, 0);
    file("rel/.dot", 1, 0, 0, 0);
    // The rule names the home, yet it also hides the .nfo files in rel and rel/deep.
    g_config.entries.push_back(entry({"hidden_files", home.c_str(), "*.nfo"}));
    std::string priv = home + "/private";
    g_config.entries.push_back(entry({"privpath", priv.c_str(), "1"}));

    std::string all = list("-1R");
    EXPECT_EQ(all.find(".nfo"), std::string::npos) << all;
    EXPECT_EQ(all.find("inner"), std::string::npos) << all;
    EXPECT_EQ(all.find(".dot"), std::string::npos) << all;
    EXPECT_NE(all.find("privateer"), std::string::npos) << "a sibling that shares the prefix is not private";
    // Each directory below the start gets an empty line and a heading with its path from the home.
    // The private directory gets neither an entry nor a heading of its own.
    EXPECT_EQ(lines(all), (std::vector<std::string>{"privateer", "rel", "", "/privateer:", "", "/rel:", "deep", "keep.zip",
                                                     "", "/rel/deep:", "c.rar"}));
    // -a shows dot names; a private path named outright lists nothing
    EXPECT_NE(list("-1a rel").find(".dot"), std::string::npos);
    EXPECT_EQ(list("-l /private/inner"), "");
    EXPECT_EQ(list("-l private"), "");
    // outside the home the home is listed
    EXPECT_EQ(list("-1 /../..", 1), list("-1 /", 1));
    // Climbing past the top stops at the home, and its private directory stays hidden there as
    // well.
    EXPECT_EQ(list("-1 ../../../..", 1), "privateer\r\nrel\r\n");
}

// The filter a listing builds once per directory answers every entry as the
// one-by-one check does, whatever the order and shape of the rules.
TEST_F(Lister, DirectoryFilterAgreesWithTheEntryCheck)
{
    const std::string rel = home + "/rel";
    // The session user holds flag 3 but not flag 1, which decides the privpath rules below.
    g_accounts.session_user.flags = "3";
    std::vector<config_entry> rules = {
        entry({"hidden_files", home.c_str(), "*.nfo", "*.sfv"}),
        entry({"hidden_files", (home + "/other").c_str(), "*.zip"}),
        entry({"hidden_files", rel.c_str(), "[Ss]ample"}),
        entry({"privpath", (rel + "/staff").c_str(), "1"}),      // refused: flag 1 missing
        entry({"privpath", (rel + "/crew/").c_str(), "3"}),      // allowed by flag 3
        entry({"privpath", (rel + "/staff").c_str(), "*"}),      // never reached: the first line decides
        entry({"privpath", rel.c_str()}),                         // a short line ends the rules
        entry({"privpath", (rel + "/late").c_str(), "1"}),
    };
    const std::vector<std::string> dirs = {home, rel, home + "/other", rel + "/staff"};
    const std::vector<std::string> names = {"a.nfo", "b.sfv", "c.zip", "Sample", "sample", "staff", "staffer",
                                            "crew", "crewed", "late", "keep.rar", ".dot"};
    // each prefix of the rule list, so that every rule changes some answers
    for (size_t n = 0; n <= rules.size(); ++n) {
        // The rules are installed before any filter is built, so both ways of asking see the same
        // first n lines.
        g_config.entries.assign(rules.begin(), rules.begin() + static_cast<long>(n));
        int refused = 0;
        for (const std::string &d : dirs) {
            const entry_filter filter(d);
            for (const std::string &name : names) {
                bool one = list_entry_visible(d, name.c_str());
                EXPECT_EQ(filter.visible(name.c_str(), join_path(d, name)), one)
                    << n << " rules, " << d << " / " << name;
                refused += !one;
            }
        }
        // Agreement alone would also hold if both sides showed everything. From the first rule on,
        // a.nfo must be hidden somewhere.
        if (n > 0) {
            EXPECT_GT(refused, 0) << n << " rules hide something";
        }
    }
    // Fixed answers for the full list, in case both checks err in the same way. "staff" is refused
    // by its first line although a later one has "*", and "late" stays visible because its rule
    // follows the short line.
    g_config.entries.assign(rules.begin(), rules.end());
    EXPECT_FALSE(entry_filter(rel).visible("staff", rel + "/staff"));
    EXPECT_TRUE(entry_filter(rel).visible("crew", rel + "/crew"));
    EXPECT_TRUE(entry_filter(rel).visible("late", rel + "/late"));
    EXPECT_FALSE(entry_filter(rel).visible("x.nfo", rel + "/x.nfo"));
}

TEST_F(Lister, SortingAndForms)
{
    // Sizes and times are chosen so that each order differs: by time it is a.rar, c, b.zip, newest
    // first, and by size b.zip, c, a.rar, largest first. Sorting by extension puts the name
    // without one in front.
    file("b.zip", 300, 0, 0, 1000);
    file("a.rar", 100, 0, 0, 3000);
    file("c", 200, 0, 0, 2000);
    struct { const char *arg; std::vector<std::string> want; } cases[] = {
        {"-1", {"a.rar", "b.zip", "c"}},
        {"-1r", {"c", "b.zip", "a.rar"}},
        {"-1t", {"a.rar", "c", "b.zip"}},
        {"-1S", {"b.zip", "c", "a.rar"}},
        {"-1X", {"c", "a.rar", "b.zip"}},
        {"-1F", {"a.rar", "b.zip", "c"}},
        {"-1s", {"total 3", "   1 a.rar", "   1 b.zip", "   1 c"}},
    };
    for (const auto &c : cases) EXPECT_EQ(lines(list(c.arg, 1)), c.want) << c.arg;
    EXPECT_EQ(list("-C", 1), "a.rar  b.zip  c\r\n");
    // the lslong word comes first on LIST, never on NLST
    g_settings.lslong = "-1r";
    EXPECT_EQ(lines(list("")), (std::vector<std::string>{"c", "b.zip", "a.rar"}));
    EXPECT_EQ(lines(list("", 1)), (std::vector<std::string>{"a.rar", "b.zip", "c"}));
}

TEST_F(Lister, ColumnsRunDownWithTabs)
{
    // names of 30 characters: columns 32 wide, two of them in 80
    for (char c : std::string("abc")) file(std::string(30, c), 1, 0, 0, 0);
    std::string a(30, 'a'), b(30, 'b'), c(30, 'c');
    // Three names in two columns need two rows, so a and b fill the first column and c stands
    // beside a. A name ends at column 30, and one tab reaches the next column at 32.
    EXPECT_EQ(list("-C", 1), a + "\t" + c + "\r\n" + b + "\r\n");
}

TEST_F(Lister, ColoursIndicatorsAndDirectorySizes)
{
    fs::create_directories(home + "/rel");
    file("rel/a", 1500, 2000, 300, utc(2020, 1, 1, 0, 0));
    file("rel/b", 600, 2000, 300, utc(2020, 1, 1, 0, 0));
    file("run.sh", 10, 2000, 305, utc(2020, 1, 1, 0, 0), 0755);
    // The target does not exist, which gives the link its own colour below; with -F it gets the
    // same "@" as a working link.
    fs::create_symlink("gone", home + "/dead");
    fs::create_symlink("rel", home + "/tolink");

    EXPECT_EQ(lines(list("-1F", 1)), (std::vector<std::string>{"dead@", "rel/", "run.sh*", "tolink@"}));

    // colour codes by kind, the download count instead of the link count
    g_fsview.listing_colour = true;
    g_reply.colour_mode = true;
    // print_dir is called directly because list() passes false as the last argument, and the
    // colours are wanted here.
    std::string out_path = root + "/colour";
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    kv_list_output out;
    out.fd = fd;
    print_dir("-l", 0, out, true);
    list_flush(out);
    ::close(fd);
    g_reply.colour_mode = false;
    std::ifstream f(out_path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    EXPECT_EQ(text.rfind("\033[0m", 0), 0u);
    EXPECT_NE(text.find("\033[01;31mdead\033[0m -> gone"), std::string::npos) << text;
    EXPECT_NE(text.find("\033[01;34mrel\033[0m"), std::string::npos) << text;
    // The group id 305 carries both values: 300 is the group testers and the remaining 5 is the
    // download count, shown as Dl:5.
    EXPECT_NE(text.find("-rwxr-xr-x Dl:5 alice    testers        10 Jan  1  2020 \033[01;32mrun.sh\033[0m"),
              std::string::npos) << text;
    EXPECT_NE(text.find("\033[01;36mtolink\033[0m -> rel"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 3), "\033[m");

    // use_dir_size: a directory under a listed prefix shows its files' total
    g_settings.use_dir_size = 2;
    g_config.entries.push_back(entry({"use_dir_size", "K", home.c_str()}));
    std::vector<std::string> got = lines(list("-l"));
    // Without this flag the loop would pass even if no line for rel were found. The line for
    // tolink also ends in " rel", so lines with an arrow are skipped.
    bool seen = false;
    for (const std::string &l : got)
        if (l.size() > 4 && l.compare(l.size() - 4, 4, " rel") == 0 && l.find(" -> ") == std::string::npos) {
            EXPECT_EQ(l.substr(0, 42), "drwxr-xr-x   2 0        0               2 ") << l; // (1500 + 600) / 1024
            seen = true;
        }
    EXPECT_TRUE(seen);
}

TEST_F(Lister, NamesCannotBreakLines)
{
    // The name holds a line break followed by what looks like a server reply. Each of the two
    // control characters becomes one "?", so the listing stays on one line.
    file("evil\r\n226 done", 1, 0, 0, 0);
    EXPECT_EQ(list("-1", 1), "evil??226 done\r\n");
    // Only the tab and the escape character are replaced; the "[0m" after the escape is plain text
    // and stays.
    EXPECT_EQ(printable_name(std::string("a\tb\x1b[0m", 7)), "a?b?[0m");
}

} // namespace
