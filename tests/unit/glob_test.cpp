// File-name matcher and expansion of listing arguments against a small tree:
// hidden names, case, classes, nested brace lists, per-alternative sorting,
// the literal "{" forms and each error text.
#include "fsview/glob.h"
#include "accounts/accounts.h"
#include "fsview/path.h"
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using strings = std::vector<std::string>;

TEST(GlobMatch, Cases)
{
    struct Case {
        const char *name, *pattern;
        int want;
    } cases[] = {
        {".profile", "*", 0},
        {".profile", ".*", 1},
        {".profile", "?profile", 0},
        {"Foo.ZIP", "*.zip", 0},
        {"foo.zip", "*.zip", 1},
        {"foo.zip", "*", 1},
        {"", "*", 1},
        {"foo.zip", "f*o*.*p", 1},
        {"foo.zipx", "*.zip", 0},
        {"a", "?", 1},
        {"", "?", 0},
        {"ab", "?", 0},
        {"abc", "a?c", 1},
        {"b", "[a-c]", 1},
        {"d", "[a-c]", 0},
        {"x", "[xyz]", 1},
        {"-", "[a-]", 1},
        {"]", "[]]", 1},
        {"file7.r00", "*.r[0-9][0-9]", 1},
        {"file7.rar", "*.r[0-9][0-9]", 0},
        {"[", "[", 1},
        {"x.rar", "*.{zip,rar}", 1},
        {"x.ace", "*.{zip,rar}", 0},
        {"x.", "x.{zip,}", 1},
        {"ace", "a{b,c{d,e}}", 1},
        {"acf", "a{b,c{d,e}}", 0},
        {"ab", "a{b,c{d,e}}", 1},
        {"a{b", "a{b", 1},
        {"", "{}", 1},
        {"{ac", "{a{b,c}", 1},   // an unclosed '{' before a list stays a character
        {"{a", "{a{b,c}", 0},
        {"a}b", "{a}}b", 1},     // a '}' without its '{' is a character
        {"}b", "}{a,b}", 1},
        {"x{y}", "{x{y}", 0},
        {"{x{y", "{x{y", 1},
        {"10.1.2.3", "10.*", 1},
        {"192.168.0.1", "10.*", 0},
        {"\xe1", "a", 1},  // characters compare on their low seven bits
    };
    for (const Case &c : cases) EXPECT_EQ(glob_match(c.name, c.pattern), c.want) << c.name << " ~ " << c.pattern;
}

TEST(GlobMatch, PatternCharacters)
{
    struct Case {
        const char *text;
        bool want;
    } cases[] = {
        {"plain.txt", false}, {"a*", true}, {"a?", true}, {"[ab]", true}, {"{", true},
        {"~", true},          {"a~", false}, {"", false},  {"a]}", false},
    };
    for (const Case &c : cases) EXPECT_EQ(has_glob_chars(c.text), c.want) << c.text;
}

TEST(GlobMatch, BraceBlowUpIsRefused)
{
    // repeated alternatives add nothing: 40 lists of two empty ones stay one pattern
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "{,}";
    EXPECT_EQ(glob_match("a", (pattern + "b").c_str()), 0);
    EXPECT_EQ(glob_match("b", (pattern + "b").c_str()), 1);
    // 2^40 different patterns: matched without making them, the one that
    // matches comes last
    std::string name(40, 'a');
    std::string last_first, first_first;
    for (int i = 0; i < 40; ++i) {
        last_first += "{*b,[b],?}";
        first_first += "{?,[b]}";
    }
    EXPECT_EQ(glob_match((name + "x").c_str(), (last_first + "x").c_str()), 1);
    EXPECT_EQ(glob_match((name + "y").c_str(), (last_first + "x").c_str()), 0);
    EXPECT_EQ(glob_match((name + "x").c_str(), (first_first + "x").c_str()), 1);
    // a list inside a bracket class is expanded: then the alternatives are
    // counted, and the match that comes too late is not reached
    EXPECT_EQ(glob_match(("a" + name + "x").c_str(), ("[{a,b}]" + last_first + "x").c_str()), 0);
    EXPECT_EQ(glob_match("ab", "[{a,b}]b"), 1);
    EXPECT_EQ(glob_match("cb", "[{a,b}]b"), 0);
    // alternatives whose leading characters differ from the name cost nothing
    std::string letters;
    for (int i = 0; i < 40; ++i) letters += "{b,c,a}";
    EXPECT_EQ(glob_match(name.c_str(), letters.c_str()), 1);
}

// Unclosed braces before a list: the list still opens at its own '{'
// (the leading ones are characters), however many there are.
TEST(GlobMatch, ManyUnclosedBraces)
{
    std::string lead(3000, '{');
    EXPECT_EQ(glob_match((lead + "b").c_str(), (lead + "{a,b}").c_str()), 1);
    EXPECT_EQ(glob_match((lead + "c").c_str(), (lead + "{a,b}").c_str()), 0);
    EXPECT_EQ(glob_match("b", (lead + "{a,b}").c_str()), 0);
}

// A small tree in a temporary directory that is the working directory
// while the test runs.
class GlobExpand : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvglobXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        ASSERT_EQ(chdir(root.c_str()), 0);
        for (const char *d : {"sub", "sub2", "sub2/deep"}) ASSERT_EQ(mkdir(d, 0755), 0);
        for (const char *f : {"c.zip", "a.zip", "b.rar", "a.rar", "Foo.ZIP", ".hidden.zip", "file.txt", "sub/y.txt",
                              "sub/x.txt", "sub2/z.txt", "sub2/deep/w.txt"})
            std::ofstream(f) << "x";
        g_glob = kv_glob_state{};
    }

    void TearDown() override
    {
        g_glob = kv_glob_state{};
        ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
        std::string cmd = "rm -rf '" + root + "'";
        (void)std::system(cmd.c_str());
    }

    // Matches of pattern, or {"<error>", text} when the expansion failed.
    static strings expand(const std::string &pattern)
    {
        strings out{"<stale>"};
        std::string error = "<stale>";
        int r = glob_expand(pattern, out, &error);
        EXPECT_EQ(error, g_glob.error) << pattern;
        if (r != 0) {
            EXPECT_EQ(r, -1) << pattern;
            EXPECT_TRUE(out.empty()) << pattern;
            return {"<error>", error};
        }
        EXPECT_EQ(error, "") << pattern;
        return out;
    }

private:
    std::string saved_cwd_;
};

TEST_F(GlobExpand, Matches)
{
    struct Case {
        const char *pattern;
        strings want;
    } cases[] = {
        {"*.{zip,rar}", {"a.zip", "c.zip", "a.rar", "b.rar"}},
        {"*.zip", {"a.zip", "c.zip"}},
        {".*.zip", {".hidden.zip"}},
        {"*.ZIP", {"Foo.ZIP"}},
        {"[ab].*", {"a.rar", "a.zip", "b.rar"}},
        {"*/*.txt", {"sub/x.txt", "sub/y.txt", "sub2/z.txt"}},
        {"sub*/", {"sub/", "sub2/"}},
        {"sub2/*/w.txt", {"sub2/deep/w.txt"}},
        {"sub/{y,q,x}.txt", {"sub/y.txt", "sub/x.txt"}},
        {"{sub2,sub}/*", {"sub2/deep", "sub2/z.txt", "sub/x.txt", "sub/y.txt"}},
        {"{sub2/deep,sub}/?.txt", {"sub2/deep/w.txt", "sub/x.txt", "sub/y.txt"}},
        {"a.{zip,r{ar,00}}", {"a.zip", "a.rar"}},
        {"{", {"{"}},
        {"{}", {"{}"}},
        {"nothing-special", {"nothing-special"}},
    };
    for (const Case &c : cases) EXPECT_EQ(expand(c.pattern), c.want) << c.pattern;
}

TEST_F(GlobExpand, TildeIsTheRoot)
{
    EXPECT_EQ(expand("~"), strings{"/"});
    EXPECT_EQ(expand("~" + root.substr(1) + "/*.rar"), (strings{root + "/a.rar", root + "/b.rar"}));
}

TEST_F(GlobExpand, NothingOrError)
{
    std::string long_dir;
    while (long_dir.size() < 1100) long_dir += "abcdefghi/";
    struct Case {
        std::string pattern;
        strings want;
    } cases[] = {
        {"*.none", {}},
        {"sub/{q,r}", {}},
        {"sub/*/x", {}},
        {"missing/*", {"<error>", "Bad directory components"}},
        {"file.txt/*", {"<error>", "Bad directory components"}},
        {long_dir + "*", {"<error>", "Pathname too long"}},
    };
    for (const Case &c : cases) EXPECT_EQ(expand(c.pattern), c.want) << c.pattern;
    // A later expansion starts with a clear error text.
    EXPECT_EQ(expand("*.zip"), (strings{"a.zip", "c.zip"}));
}

TEST_F(GlobExpand, ArgumentSpaceLimits)
{
    // Count: "*" gives 8 results, which must stay below arg_max / 6 - 1.
    const strings too_long{"<error>", "Arguments too long"};
    g_glob.arg_max = 60;
    EXPECT_EQ(expand("*").size(), 8u);
    g_glob.arg_max = 59;
    EXPECT_EQ(expand("*"), too_long);

    // Bytes: two results of 45 characters cost 92 of arg_max - 4.
    ASSERT_EQ(mkdir("long", 0755), 0);
    std::ofstream("long/" + std::string(40, 'a')) << "x";
    std::ofstream("long/" + std::string(40, 'b')) << "x";
    g_glob.arg_max = 96;
    EXPECT_EQ(expand("long/*").size(), 2u);
    g_glob.arg_max = 95;
    EXPECT_EQ(expand("long/*"), too_long);
}

TEST_F(GlobExpand, BraceBlowUpIsRefused)
{
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "{,}";
    EXPECT_EQ(expand(pattern + "*.zip"), (strings{"<error>", "Arguments too long"}));
}


// Expansion in a home with links out of it and links that stay inside: a
// directory is read only when it lies in the home, a result stands in the
// home (or is itself a link kept in it), and each expansion reads the links
// afresh.
class GlobLinks : public ::testing::Test {
protected:
    std::string root, home;

    void SetUp() override
    {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/kvgloblinks-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        home = root + "/site/u";
        fs::create_directories(home + "/sub/deep");
        fs::create_directories(root + "/site/other");
        for (const std::string &f : {root + "/site/other/file", home + "/sub/deep/file", home + "/sub/file", home + "/mine"})
            std::ofstream(f) << "x";
        fs::create_directory_symlink("..", home + "/l_dotdot");             // out
        fs::create_directory_symlink("../other", home + "/l_sibling");      // out
        fs::create_directory_symlink(root + "/site/other", home + "/l_abs"); // out
        fs::create_directory_symlink("sub/deep", home + "/l_in");           // in
        fs::create_directory_symlink("..", home + "/sub/l_back");           // back to the home: in
        fs::create_symlink("loopb", home + "/loopa");
        fs::create_symlink("loopa", home + "/loopb");
        std::string dots;
        for (int i = 0; i < 300; ++i) dots += "./";
        fs::create_directory_symlink("sub/" + dots, home + "/big");         // in, but a long target
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        ASSERT_EQ(chdir(home.c_str()), 0);
        g_accounts.home_dir = home;
        g_glob = kv_glob_state{};
        g_glob.arg_max = 1 << 16;
    }

    void TearDown() override
    {
        g_glob = kv_glob_state{};
        g_accounts.home_dir.clear();
        ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
        std::filesystem::remove_all(root);
    }

    static strings expand(const std::string &pattern)
    {
        strings out;
        std::string error;
        if (glob_expand(pattern, out, &error) != 0) return {"<error>", error};
        return out;
    }

private:
    std::string saved_cwd_;
};

TEST_F(GlobLinks, LinksOutAreNotReadLinksInAre)
{
    std::string pad;
    while (pad.size() < 440) pad += "deep/../";
    struct Case {
        std::string pattern;
        strings want;
    } cases[] = {
        // a match that is a link is shown as it stands; below it only when inside
        {"l_*", {"l_abs", "l_dotdot", "l_in", "l_sibling"}},
        {"l_*/file", {"l_in/file"}},
        {"l_*/*", {"l_in/file"}},           // only l_in is read
        {"s*/l_back/sub/*", {"sub/l_back/sub/deep", "sub/l_back/sub/file", "sub/l_back/sub/l_back"}},
        {"sub/l_back/l_*/file", {"sub/l_back/l_in/file"}},
        {"sub/l_back/l_dotdot/*", {"<error>", "Bad directory components"}},
        {"sub/*/l_dotdot", {"sub/l_back/l_dotdot"}},  // the link itself lies in the home
        {"sub/*/l_dotdot/other/file", {}},             // through it: out
        {"sub/*/l_dotdot/u/mine", {"sub/l_back/l_dotdot/u/mine"}}, // out and back in: the place counts
        {"sub/*/../mine", {}},                         // ".." from the home climbs out of it
        {"*/../u/mine", {"l_abs/../u/mine", "l_sibling/../u/mine"}},
        {"sub/{deep,l_back}/../file", {"sub/deep/../file"}},
        // the start of the walk: the working directory, or "/" for a path from the root
        {"{" + root + "/site/other/file,sub/deep/file}", {"sub/deep/file"}},
        {"{" + home + "/mine,sub/../sub/file}", {home + "/mine", "sub/../sub/file"}},
        {"{l_in,l_abs}/fi?e", {"<error>", "Bad directory components"}}, // named, and out
        // loops and the room a path has, counted over the whole path
        {"loop?/x", {}},
        {"loopa/*", {"<error>", "Bad directory components"}},
        {"b*/deep/file", {"big/deep/file"}},
        {"b*/" + pad + "file", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(expand(c.pattern), c.want) << c.pattern;
}

TEST_F(GlobLinks, ALinkChangedBetweenExpansionsIsReadAgain)
{
    namespace fs = std::filesystem;
    const strings refused{"<error>", "Bad directory components"};
    EXPECT_EQ(expand("l_in/*"), strings{"l_in/file"});
    EXPECT_EQ(expand("s*/l_back/l_in/f*"), strings{"sub/l_back/l_in/file"});
    fs::remove(home + "/l_in");
    fs::create_directory_symlink(root + "/site/other", home + "/l_in");
    EXPECT_EQ(expand("l_in/*"), refused);
    EXPECT_EQ(expand("s*/l_back/l_in/f*"), strings{});
    // a directory that a match passes through, replaced by a link out
    fs::remove(home + "/l_in");
    fs::create_directory_symlink("sub/deep", home + "/l_in");
    EXPECT_EQ(expand("sub/*/file"), strings{"sub/deep/file"});
    fs::rename(home + "/sub/deep", home + "/deep2");
    fs::create_directory_symlink(root + "/site/other", home + "/sub/deep");
    EXPECT_EQ(expand("sub/*/file"), strings{});
    EXPECT_EQ(expand("sub/deep/*"), refused);
    EXPECT_EQ(expand("l_in/*"), refused);
    EXPECT_EQ(expand("sub/d*"), strings{"sub/deep"}); // the link itself is in the home
}

} // namespace
