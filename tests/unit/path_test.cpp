// Path resolution: joining, the home floor, "." and "..", symbolic links
// (relative, absolute, loops, the link limit) and over-long paths.
#include "fsview/path.h"
#include "accounts/accounts.h"
#include "core/session.h"
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void set_dirs(const std::string &home, const std::string &cwd)
{
    g_accounts.home_dir = home;
    g_fsview.current_dir = cwd;
}

std::string resolved(const std::string &client, bool follow)
{
    std::string out = "(untouched)";
    int r = resolve_path(client.c_str(), out, follow);
    return r == 0 ? out : "error " + std::to_string(errno);
}

struct text_case {
    const char *home, *cwd, *client;
    const char *expected;
};

TEST(ResolvePath, JoinsAndCollapsesWithoutLinks)
{
    const text_case cases[] = {
        {"/site", "/site/incoming", "x", "/site/incoming/x"},
        {"/site", "/site/incoming", "/x", "/site/x"},
        {"/site", "/site/incoming", "///x", "/site/x"},
        {"/site", "/site/incoming", "../../../x", "/site/x"},
        {"/site", "/site/incoming", "/../../x", "/site/x"},
        {"/site", "/site/incoming", "a/./b/", "/site/incoming/a/b"},
        {"/site", "/site/incoming", "a//b", "/site/incoming/a//b"},
        {"/site", "/site/incoming", "", "/site/incoming"},
        {"/site", "/site/incoming", "/", "/site"},
        // a final ".." or "." is collapsed too and never leaves the home
        {"/site", "/site", "..", "/site"},
        {"/site", "/site/incoming", "..", "/site"},
        {"/site", "/site/incoming", ".", "/site/incoming"},
        {"/site", "/site/incoming", "/..", "/site"},
        // "." goes before "..": a/./.. is the directory holding a
        {"/site", "/site/incoming", "a/./../x", "/site/incoming/x"},
        {"/site", "/site/incoming", "a//../x", "/site/incoming/x"},
        // the floor is the home on a component boundary
        {"/site/", "/site/incoming", "../../x", "/site/x"},
        {"/", "/", "../../x", "/x"},
        {"/", "/incoming", "/../x", "/x"},
        {"/", "/incoming", "..", "/"},
    };
    for (const auto &c : cases) {
        set_dirs(c.home, c.cwd);
        EXPECT_EQ(resolved(c.client, false), c.expected) << "home " << c.home << " cwd " << c.cwd << " path " << c.client;
    }
}

TEST(ResolvePath, FloorComparesWholeComponents)
{
    // a path beside the home (not below it) climbs to the root, not to a
    // position inside its own name
    EXPECT_EQ(collapse_dots("/site2/../x", "/site"), "/x");
    EXPECT_EQ(collapse_dots("/site/../x", "/site"), "/site/x");
    EXPECT_EQ(collapse_dots("/other/a/../../../x", "/site"), "/x");
}

TEST(ResolvePath, OverLongPathsAreRefused)
{
    set_dirs("/site", "/site");
    std::string longname(KV_PATH_MAX, 'a');
    std::string out = "kept";
    EXPECT_EQ(resolve_path(longname.c_str(), out, false), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(out, "kept");
    // exactly at the limit is fine
    std::string fits(KV_PATH_MAX - std::string("/site/").size(), 'b');
    EXPECT_EQ(resolve_path(fits.c_str(), out, false), 0);
    EXPECT_EQ(out.size(), KV_PATH_MAX);
}

TEST(PathText, WithinJoinAndClientForm)
{
    struct { const char *path, *dir; bool within; } w[] = {
        {"/site", "/site", true},    {"/site/a", "/site", true},  {"/site2", "/site", false},
        {"/site/a", "/site/", true}, {"/sitea/b", "/site/", false}, {"/x", "/", true},
        {"/", "/", true},            {"/sit", "/site", false},
    };
    for (const auto &c : w) EXPECT_EQ(path_within(c.path, c.dir), c.within) << c.path << " in " << c.dir;

    EXPECT_EQ(join_path("", "x"), "x");
    EXPECT_EQ(join_path(".", "x"), "x");
    EXPECT_EQ(join_path("/", "x"), "/x");
    EXPECT_EQ(join_path("/a", "x"), "/a/x");
    EXPECT_EQ(join_path("/a/", "x"), "/a/x");

    set_dirs("/site", "/site");
    EXPECT_EQ(client_path("/site"), "/");
    EXPECT_EQ(client_path("/site/a/b"), "/a/b");
    EXPECT_EQ(client_path("/site2/a"), "/site2/a");
    set_dirs("/", "/");
    EXPECT_EQ(client_path("/a"), "/a");
}

// A real tree for the link walk; absolute targets name real paths because
// the tests do not change their root.
class LinkTree : public ::testing::Test {
protected:
    std::string root, home;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvpath-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        home = root + "/site";
        fs::create_directories(home + "/archive/0101");
        fs::create_directories(home + "/a");
        fs::create_directories(home + "/old");
        fs::create_directory_symlink(home + "/archive/0101", home + "/today");
        fs::create_directory_symlink("../old", home + "/a/cur");
        fs::create_symlink("loopb", home + "/loopa");
        fs::create_symlink("loopa", home + "/loopb");
        set_dirs(home, home + "/a");
    }
    void TearDown() override { fs::remove_all(root); }
    void chain(int links)
    {
        // c0 -> c1 -> ... -> c<links-1> -> end
        fs::create_directories(home + "/end");
        for (int i = 0; i < links; ++i) {
            std::string next = i + 1 < links ? "c" + std::to_string(i + 1) : "end";
            fs::create_symlink(next, home + "/c" + std::to_string(i));
        }
    }
};

TEST_F(LinkTree, FollowsAbsoluteAndRelativeLinks)
{
    EXPECT_EQ(resolved("/today/file", true), home + "/archive/0101/file");
    EXPECT_EQ(resolved("/today/file", false), home + "/today/file");
    EXPECT_EQ(resolved("/a/cur/f", true), home + "/old/f");
    EXPECT_EQ(resolved("cur/f", true), home + "/old/f");
    EXPECT_EQ(resolved("cur", true), home + "/old");
    // the link walk collapses double slashes
    EXPECT_EQ(resolved("/a//cur//f", true), home + "/old/f");
    // a link followed by ".." climbs from the link's target
    EXPECT_EQ(resolved("/today/../x", true), home + "/archive/x");
}

TEST_F(LinkTree, LoopsAndTheLinkLimit)
{
    EXPECT_EQ(resolved("/loopa/x", true), KV_TOO_MANY_LINKS);
    EXPECT_EQ(resolved("/loopa", false), home + "/loopa");
    chain(KV_LINK_LIMIT);
    EXPECT_EQ(resolved("/c0/f", true), home + "/end/f");
    EXPECT_EQ(g_fsview.link_count, KV_LINK_LIMIT);
    fs::remove(home + "/c0");
    fs::create_symlink("c1", home + "/cX");
    fs::create_symlink("cX", home + "/c0"); // one more link on the way
    EXPECT_EQ(resolved("/c0/f", true), KV_TOO_MANY_LINKS);
}

TEST_F(LinkTree, OverLongLinkTargetIsRefused)
{
    std::string target(900, 'x');
    fs::create_symlink(target + "/" + target, home + "/big");
    std::string out = "kept";
    EXPECT_EQ(resolve_path("/big", out, true), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(out, "kept");
}

} // namespace
