// Reading a directory in large blocks or in batches: the same names, kinds
// and order as the C library's reader.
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

// Gives each test a new temporary directory, fills it, and reads it through an open descriptor
// with read_dir_names or kv_dir_reader. The first test takes opendir and readdir as its reference.
// The batch test compares the reader with one whole read_dir_names result instead. Both sides must
// agree on order as well as on names, so the lists are compared unsorted except for the empty
// directory.
class DirNames : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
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
        // 7919 shares no factor with 3000, so the products give each number from 0 to 2999 once,
        // in scrambled order: i = 1 gives 1919.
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
    // The three extra entries are the fifo, "." and "..".
    EXPECT_EQ(got.size(), 3000u + 3u);
    // a second read starts over
    kv_dir_names again;
    // The first read left this descriptor at the end of the directory, so the function has to
    // rewind it to find the names again.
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

TEST_F(DirNames, BatchesGiveTheWholeReadInOrder)
{
    for (int i = 0; i < 1500; ++i)
        close(open((dir + "/" + std::string(static_cast<size_t>(1 + i % 120), 'a' + i % 26) + std::to_string(i)).c_str(),
                   O_CREAT | O_WRONLY, 0644));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    kv_dir_names whole;
    ASSERT_EQ(read_dir_names(fd, whole), 0);
    for (size_t block : {1024, 4096, 16384}) {
        // the batches, each read into a cleared list, follow one another
        kv_dir_reader reader(fd, block);
        std::vector<std::string> got;
        kv_dir_names batch;
        int r, batches = 0;
        while ((r = reader.next(batch)) == 1) {
            EXPECT_FALSE(batch.items.empty()) << block;
            // An item is turned into its name through the list that holds it, so the names are
            // copied out before items and text are cleared.
            for (const auto &it : batch.items) got.emplace_back(batch.view(it));
            batch.items.clear();
            batch.text.clear();
            ++batches;
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(reader.next(batch), 0) << "the end stays the end";
        std::vector<std::string> want;
        for (const auto &it : whole.items) want.emplace_back(whole.view(it));
        EXPECT_EQ(got, want) << block;
        // The letters alone come to 88950 bytes, so even the 16384 block needs several batches.
        EXPECT_GT(batches, 1) << block;
    }
    close(fd);
    // The file made for i = 0: one letter 'a' followed by the number.
    int file = open((dir + "/" + "a0").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    kv_dir_reader not_a_dir(file, 4096);
    kv_dir_names none;
    EXPECT_EQ(not_a_dir.next(none), -1);
    // The failure is repeated on a second call and does not turn into an end of directory.
    EXPECT_EQ(not_a_dir.next(none), -1);
    close(file);
}

} // namespace
