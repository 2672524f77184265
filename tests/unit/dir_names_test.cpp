// Reading a directory in large blocks and sorting its names: the same names,
// kinds and order as the C library's reader, and the byte order of memcmp.
#include "fsview/list.h"
#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class DirNames : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvdirnames-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // (name, type) as readdir gives them
    std::vector<std::tuple<std::string, unsigned char>> by_readdir() const
    {
        std::vector<std::tuple<std::string, unsigned char>> out;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = readdir(d)) out.emplace_back(e->d_name, e->d_type);
        closedir(d);
        return out;
    }
};

TEST_F(DirNames, SameNamesKindsAndOrderAsReaddirOverManyBlocks)
{
    // long names, so that the directory takes several read blocks
    for (int i = 0; i < 3000; ++i) {
        std::string name = "n" + std::to_string(i * 7919 % 3000) + std::string(static_cast<size_t>(i % 200), 'x');
        if (i % 3 == 0) fs::create_directory(dir + "/" + name);
        else if (i % 3 == 1) close(open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644));
        else fs::create_symlink("target", dir + "/" + name);
    }
    mkfifo((dir + "/fifo").c_str(), 0600);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    kv_dir_names names;
    ASSERT_EQ(read_dir_names(fd, names), 0);
    std::vector<std::tuple<std::string, unsigned char>> got;
    for (const auto &it : names.items) {
        EXPECT_EQ(std::string(names.name(it)), std::string(names.view(it))); // NUL-terminated as well
        got.emplace_back(std::string(names.view(it)), it.type);
    }
    EXPECT_EQ(got, by_readdir());
    EXPECT_EQ(got.size(), 3000u + 3u);
    // a second read starts over
    kv_dir_names again;
    ASSERT_EQ(read_dir_names(fd, again), 0);
    EXPECT_EQ(again.items.size(), names.items.size());
    close(fd);
}

TEST_F(DirNames, EmptyDirectoryAndAFileDescriptorThatIsNoDirectory)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    kv_dir_names names;
    ASSERT_EQ(read_dir_names(fd, names), 0);
    std::vector<std::string> got;
    for (const auto &it : names.items) got.emplace_back(names.view(it));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{".", ".."}));
    close(fd);
    int file = open((dir + "/f").c_str(), O_CREAT | O_RDWR, 0644);
    kv_dir_names none;
    EXPECT_EQ(read_dir_names(file, none), -1);
    EXPECT_TRUE(none.items.empty());
    close(file);
}

TEST(SortNames, ByteOrderAroundTheKeyLength)
{
    // names that agree in their first eight bytes, prefixes of each other,
    // bytes above 0x7f (after every ASCII byte) and control bytes
    std::vector<std::string> names = {
        "abcdefgh", "abcdefg", "abcdefghi", "abcdefgh\x01", "abcdefgh\xff", "abcdefgha", "abcdefgg", "abcdefgi",
        "a", "b", "\xc3\xbc", "\x7f", "\x01x", "Z", "z", "abcdefghij", "abcdefghii", "abcdefgh\x80", "",
        "abcdefghijklmnopq", "abcdefghijklmnopp", "abc", "ab", "abcdefgh ", "e00001", "e00010", "e0001",
    };
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string n = i % 2 ? "file-0" : "";
        size_t len = rng() % 14;
        for (size_t k = 0; k < len; ++k) n += static_cast<char>(1 + rng() % 255);
        names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end()); // names of a directory differ
    std::vector<std::string> shuffled = names;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<std::string_view> views(shuffled.begin(), shuffled.end());
    sort_names(views);
    std::vector<std::string> got(views.begin(), views.end());
    EXPECT_EQ(got, names); // std::string orders its bytes as unsigned, as memcmp does
}

} // namespace
