// Whole-file replacement: the new text arrives under the final name with the
// asked mode, and whatever sits at the temporary name beforehand (a link
// planted there, a leftover of a dead process with the same id) is replaced,
// never written through.
#include "sys/files.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct scratch {
    std::string dir;
    scratch()
    {
        char t[] = "/tmp/kv-atomic-XXXXXX";
        dir = mkdtemp(t);
    }
    ~scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

TEST(AtomicWrite, ReplacesAndKeepsMode)
{
    scratch s;
    const std::string p = s.dir + "/data";
    std::ofstream(p) << "old";
    ASSERT_EQ(kv::atomic_write_file(p, "new text", 0640), 0);
    EXPECT_EQ(slurp(p), "new text");
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(AtomicWrite, WhatSitsAtTheTemporaryNameIsNeverWrittenThrough)
{
    const std::string tmp_suffix = ".tmp." + std::to_string(getpid());
    for (bool as_link : {true, false}) {
        scratch s;
        const std::string p = s.dir + "/data";
        const std::string victim = s.dir + "/victim";
        std::ofstream(victim) << "untouched";
        if (as_link) {
            ASSERT_EQ(symlink(victim.c_str(), (p + tmp_suffix).c_str()), 0);
        } else {
            std::ofstream(p + tmp_suffix) << "leftover of a dead process, longer than the new text";
        }
        ASSERT_EQ(kv::atomic_write_file(p, "fresh", 0600), 0) << as_link;
        EXPECT_EQ(slurp(p), "fresh") << as_link;
        EXPECT_EQ(slurp(victim), "untouched") << as_link;
        struct stat st{};
        EXPECT_EQ(lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << as_link;
        EXPECT_NE(access((p + tmp_suffix).c_str(), F_OK), 0) << as_link;
    }
}

} // namespace
