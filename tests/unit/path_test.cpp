// Path resolution: joining, the home floor, "." and "..", symbolic links
// (relative, absolute, loops, the link limit) and over-long paths.
#include "fsview/path.h"
#include "accounts/accounts.h"
#include "core/session.h"
#include <cerrno>
#include <cstdio>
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
        // the walk takes one name at a time: empty names drop out
        {"/site", "/site/incoming", "a//b", "/site/incoming/a/b"},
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
        // a directory beside the home (its name longer) has no floor
        {"/site", "/sitea/b", "../../x", "/x"},
        {"/site/", "/site/a", "../../../x", "/site/x"},
    };
    for (const auto &c : cases) {
        set_dirs(c.home, c.cwd);
        EXPECT_EQ(resolved(c.client, false), c.expected) << "home " << c.home << " cwd " << c.cwd << " path " << c.client;
    }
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
    // without following, only the last name is kept as it is
    EXPECT_EQ(resolved("/today", false), home + "/today");
    EXPECT_EQ(resolved("/today/file", false), home + "/archive/0101/file");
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
    EXPECT_FALSE(reaches_inside_home(home + "/loopa"));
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

// A home beside another home, the data directory and a file outside, with
// links out of the home of every kind and two that stay inside. Whatever
// stands before or after a link, the result is where the system would end
// up, and it lies inside the home only when that place does.
class Confinement : public ::testing::Test {
protected:
    std::string root, home;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvconf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        home = root + "/site/u";
        fs::create_directories(home + "/sub/deep");
        fs::create_directories(root + "/site/other");
        fs::create_directories(root + "/data/users");
        std::FILE *f = std::fopen((root + "/secret").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        fs::create_directory_symlink("/", home + "/l_root");
        fs::create_directory_symlink("..", home + "/l_dotdot");
        fs::create_directory_symlink("../..", home + "/l_up2");
        fs::create_directory_symlink("../other", home + "/l_sibling");
        fs::create_directory_symlink(root + "/data", home + "/l_data");
        fs::create_symlink(root + "/secret", home + "/l_secret");
        fs::create_directory_symlink("sub/deep", home + "/l_in");
        fs::create_directory_symlink("..", home + "/sub/l_back"); // back to the home: inside
        set_dirs(home, home + "/sub");
    }
    void TearDown() override { fs::remove_all(root); }
};

TEST_F(Confinement, LinksAndDotsTable)
{
    // "@" stands for the tree's root, "~" for the home
    struct row {
        const char *client;
        const char *expected;
        bool inside;
    } rows[] = {
        // links out of the home, named directly or after "..", "." or "/"
        {"../l_root/etc", "/etc", false},
        {"/l_root", "/", false},
        {"/./l_root/..", "/", false},
        {"/l_dotdot", "@/site", false},
        {"../l_dotdot/other", "@/site/other", false},
        {"/l_dotdot/l_dotdot/x", "@/site/l_dotdot/x", false},
        {"l_back/l_dotdot/u/x", "~/x", true},   // out and back in: the place counts
        {"/l_up2/secret", "@/secret", false},
        {"/l_sibling/f", "@/site/other/f", false},
        {"/../l_sibling", "@/site/other", false},
        {"/l_data/users", "@/data/users", false},
        {"../l_secret", "@/secret", false},
        {"/sub/../l_secret", "@/secret", false},
        {"/l_secret/..", "@", false},
        // the client's own ".." stays at the home; a link's does not
        {"../../../../secret", "~/secret", true},
        {"/l_in/../../..", "~", true},
        {"/l_in/x", "~/sub/deep/x", true},
        {"l_back", "~", true},
        {"l_back/l_in/..", "~/sub", true},
        {"/l_in/../l_back/sub", "~/sub", true},
    };
    auto expand = [&](std::string t) {
        if (t[0] == '@') t = root + t.substr(1);
        else if (t[0] == '~') t = home + t.substr(1);
        return t;
    };
    for (const auto &r : rows) {
        std::string got = resolved(r.client, true);
        EXPECT_EQ(got, expand(r.expected)) << r.client;
        EXPECT_EQ(inside_home(got), r.inside) << r.client;
    }
}

TEST_F(Confinement, LastNameKeptWithoutFollowingButNotTheOnesBefore)
{
    // the link itself lies in the home, its target does not
    EXPECT_EQ(resolved("/l_secret", false), home + "/l_secret");
    EXPECT_EQ(resolved("../l_root", false), home + "/l_root");
    EXPECT_EQ(resolved("../l_root/", false), "/");   // "name/" goes through the link
    // a link before the last name is followed whatever the flag says
    EXPECT_EQ(resolved("/l_root/etc", false), "/etc");
    EXPECT_EQ(resolved("/l_dotdot/other", false), root + "/site/other");
    EXPECT_EQ(resolved("/l_in/x", false), home + "/sub/deep/x");
}

TEST_F(Confinement, PathsOfTheRootAsTheSystemOpensThem)
{
    struct row {
        std::string path;
        bool follow_last, inside;
    } rows[] = {
        {home + "/l_in", true, true},
        {home + "/l_root", true, false},
        {home + "/l_root", false, true},       // the link itself
        {home + "/l_root/etc", false, false},  // through it
        {home + "/l_data/", false, false},
        {home + "/sub/l_back/l_dotdot", true, false},
        {home + "/l_data/..", true, false},
        {"l_back", true, true},                // relative to the working directory
        {"../../other", true, false},
    };
    fs::path saved = fs::current_path();
    fs::current_path(home + "/sub");
    for (const auto &r : rows) EXPECT_EQ(reaches_inside_home(r.path, r.follow_last), r.inside) << r.path;
    fs::current_path(saved);
}

} // namespace

// A walk taken in pieces (as glob expansion takes a directory, then each
// name below it) must end where the walk of the whole text ends: the same
// place, the same link limit, the same length limit, whichever link the
// pieces meet first or last.
class WalkPieces : public ::testing::Test {
protected:
    std::string root, home;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvwalk-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        home = root + "/site/u";
        fs::create_directories(home + "/sub/deep");
        fs::create_directories(root + "/site/other");
        fs::create_directory_symlink("..", home + "/l_dotdot");
        fs::create_directory_symlink("sub/deep", home + "/l_in");
        fs::create_directory_symlink("..", home + "/sub/l_back");
        fs::create_directory_symlink(root, home + "/l_root");
        fs::create_symlink("loopb", home + "/loopa");
        fs::create_symlink("loopa", home + "/loopb");
        // a target that fills most of the room a path has
        std::string dots;
        for (int i = 0; i < 300; ++i) dots += "./";
        fs::create_directory_symlink("sub/" + dots, home + "/big");
        // c0 -> c1 -> ... -> c31 -> sub: 32 links, the most one walk takes
        for (int i = 0; i < 31; ++i) fs::create_symlink("c" + std::to_string(i + 1), home + "/c" + std::to_string(i));
        fs::create_directory_symlink("sub", home + "/c31");
        set_dirs(home, home + "/sub");
        saved_ = fs::current_path();
        fs::current_path(home + "/sub"); // relative texts start here
    }
    void TearDown() override
    {
        fs::current_path(saved_);
        fs::remove_all(root);
    }

private:
    fs::path saved_;
};

TEST_F(WalkPieces, PiecesEndWhereTheWholeEnds)
{
    std::string pad;
    while (pad.size() < 440) pad += "deep/../";
    const std::string texts[] = {
        "sub/deep/x",
        "l_in/../l_back/sub",
        "sub/l_back/l_dotdot/u/sub",
        "sub/l_back/l_dotdot/other",
        "l_root/site/u/l_in",
        "loopa/x",
        "c0/deep",
        "c0/l_back/l_in",       // 32 links, then one more
        "big/deep",
        "big/" + pad + "deep",  // the target and the names after it do not fit
        "sub/" + pad + "big",
        "../u/./sub//deep/",
    };
    for (const std::string &rel : texts) {
        for (const std::string &text : {home + "/" + rel, rel}) {
            for (bool follow_last : {true, false}) {
                std::string whole;
                g_fsview.link_count = 0;
                int r = kv_readlink(text, whole, follow_last);
                int whole_links = g_fsview.link_count;
                // every split at a "/"
                for (size_t cut = text.find('/'); cut != std::string::npos; cut = text.find('/', cut + 1)) {
                    kv_walk_point p;
                    walk_on(p, std::string_view(text).substr(0, cut + 1));
                    walk_on(p, std::string_view(text).substr(cut + 1), follow_last);
                    std::string at = text + " cut at " + std::to_string(cut) + (follow_last ? "" : " (last kept)");
                    if (r != 0) {
                        EXPECT_EQ(p.state, -1) << at;
                    } else if (whole == KV_TOO_MANY_LINKS) {
                        EXPECT_EQ(p.state, 1) << at;
                    } else {
                        EXPECT_EQ(p.state, 0) << at;
                        EXPECT_EQ(p.place, whole) << at;
                        EXPECT_EQ(p.links, whole_links) << at;
                    }
                    EXPECT_EQ(point_inside_home(p), reaches_inside_home(text, follow_last)) << at;
                }
            }
        }
    }
    // the table reaches each kind of end
    std::string out;
    g_fsview.link_count = 0;
    EXPECT_EQ(kv_readlink(home + "/big/" + pad + "deep", out), -1);
    g_fsview.link_count = 0;
    ASSERT_EQ(kv_readlink(home + "/c0/l_back/l_in", out), 0);
    EXPECT_EQ(out, KV_TOO_MANY_LINKS);
    g_fsview.link_count = 0;
    ASSERT_EQ(kv_readlink(home + "/c0/deep", out), 0);
    EXPECT_EQ(out, home + "/sub/deep");
}

TEST_F(WalkPieces, APlainNameIsNotReadButALinkAlwaysIs)
{
    // told that "deep" is no link, the walk takes it as it stands
    kv_walk_point p;
    walk_on(p, home + "/sub/");
    walk_on(p, "deep", true, true);
    EXPECT_EQ(p.place, home + "/sub/deep");
    // a name ending in "/" is gone through whatever the caller said
    kv_walk_point q;
    walk_on(q, home + "/");
    walk_on(q, "l_in/", true, true);
    EXPECT_EQ(q.place, home + "/sub/deep");
    // a point taken from the working directory starts there
    kv_walk_point w;
    walk_on(w, "l_back");
    EXPECT_EQ(w.place, home);
    kv_walk_point a;
    walk_on(a, "/");
    EXPECT_EQ(a.place, "/");
}
