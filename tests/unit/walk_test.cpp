// The lstat tree walk: order and events, links reported and never followed
// (a loop ends), skipped subtrees, entries removed while walking, and paths
// too long for their buffer refused rather than cut.
#include "fsview/path.h"
#include "fsview/walk.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class TreeWalk : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvwalk.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    void file(const std::string &rel) { std::ofstream(root + "/" + rel) << "x"; }
    void dir(const std::string &rel) { ASSERT_EQ(mkdir((root + "/" + rel).c_str(), 0755), 0); }
    void link(const std::string &target, const std::string &rel)
    {
        ASSERT_EQ(symlink(target.c_str(), (root + "/" + rel).c_str()), 0);
    }

    // "E rel" / "> rel" / "< rel" per item, "L" marking links.
    std::vector<std::string> walk(bool skip_b = false, int *result = nullptr, kv_walk_error *err = nullptr)
    {
        std::vector<std::string> out;
        kv_tree_walk w(root);
        kv_walk_item it;
        int r;
        while ((r = w.next(it)) == 1) {
            const char *mark = it.event == WALK_DIR_ENTER ? ">" : it.event == WALK_DIR_LEAVE ? "<" : "E";
            out.push_back(std::string(mark) + (S_ISLNK(it.st.st_mode) ? "L " : " ") + it.relative + " " +
                          std::to_string(it.depth));
            EXPECT_EQ(it.path, root + "/" + it.relative);
            if (skip_b && it.event == WALK_DIR_ENTER && it.relative == "b") w.skip_children();
        }
        if (result) *result = r;
        if (err) *err = w.error();
        return out;
    }
};

TEST_F(TreeWalk, OrderEventsAndLinks)
{
    dir("b");
    file("b/f");
    dir("b/c");
    file("b/c/g");
    file("a");
    link(".", "b/loop");          // a loop back to its own directory
    link("/", "b/c/root");        // a link to a directory elsewhere
    link("missing", "dangling");
    int r = -2;
    std::vector<std::string> want = {"E a 1",   "> b 1",       "> b/c 2", "E b/c/g 3",
                                     "EL b/c/root 3", "< b/c 2", "E b/f 2", "EL b/loop 2",
                                     "< b 1",   "EL dangling 1"};
    EXPECT_EQ(walk(false, &r), want);
    EXPECT_EQ(r, 0);

    std::vector<std::string> skipped = {"E a 1", "> b 1", "< b 1", "EL dangling 1"};
    EXPECT_EQ(walk(true, &r), skipped);
    EXPECT_EQ(r, 0);
}

TEST_F(TreeWalk, EntriesRemovedDuringTheWalk)
{
    dir("d");
    file("d/one");
    file("d/two");
    kv_tree_walk w(root);
    kv_walk_item it;
    std::vector<std::string> seen;
    int r;
    while ((r = w.next(it)) == 1) {
        seen.push_back(it.relative);
        if (it.relative == "d/one") {
            ASSERT_EQ(unlink(it.path.c_str()), 0);
            ASSERT_EQ(unlink((root + "/d/two").c_str()), 0);
        }
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"d", "d/one", "d"}));
}

TEST_F(TreeWalk, FailuresStopTheWalk)
{
    // a root that is not a directory
    file("plain");
    {
        kv_tree_walk w(root + "/plain");
        kv_walk_item it;
        EXPECT_EQ(w.next(it), -1);
        EXPECT_STREQ(w.error().call, "opendir");
        EXPECT_EQ(w.error().err, ENOTDIR);
        EXPECT_EQ(w.next(it), 0);
    }
    // a path longer than the buffer is refused, never cut
    std::string rel;
    while (root.size() + rel.size() + 101 < KV_PATH_MAX) {
        rel += (rel.empty() ? "" : "/") + std::string(99, 'd');
        dir(rel);
    }
    std::string last = std::string(KV_PATH_MAX - root.size() - rel.size() - 2, 'x');
    file(rel + "/" + last);                  // exactly KV_PATH_MAX long: walked
    ASSERT_EQ(root.size() + 1 + rel.size() + 1 + last.size(), KV_PATH_MAX);
    int r = -2;
    kv_walk_error err;
    std::vector<std::string> items = walk(false, &r, &err);
    EXPECT_EQ(r, 0);
    ASSERT_FALSE(items.empty());
    std::string deepest = "E " + rel + "/" + last + " " + std::to_string((rel.size() + 1) / 100 + 1);
    EXPECT_NE(std::find(items.begin(), items.end(), deepest), items.end());
    dir(rel + "/" + last.substr(0, last.size() - 1)); // fits itself ...
    file(rel + "/" + last.substr(0, last.size() - 1) + "/y"); // ... but its entry does not
    walk(false, &r, &err);
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(err.call, "lstat");
    EXPECT_EQ(err.err, ENAMETOOLONG);
    EXPECT_GT(err.path.size(), KV_PATH_MAX);
}

} // namespace
