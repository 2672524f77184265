// A throw-away site for the account tests: data directory with users/,
// groups/ and logs/, password and group files, configuration entries set in
// memory, and the replies captured in a file.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "accounts/accounts.h"
#include "config/config.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"

namespace acct_test {

// Gives an account test its own site under /tmp and points the process-wide state at it. SetUp
// builds the tree, sets the paths in g_core, rebuilds g_accounts, empties g_config and swaps the
// reply descriptor for a file. Code under test then runs against those globals, and replies() and
// error_log() read back what it wrote. TearDown flushes into the same file before it restores the
// descriptor and removes the tree.
inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    // The inner block has closed the stream by now, so the text is on file. chmod applies the mode
    // exactly, while a mode given at creation would pass through the umask.
    chmod(path.c_str(), mode);
}

inline config_entry entry(std::initializer_list<const char *> words)
{
    config_entry e;
    auto it = words.begin();
    // The first word is read without a check, so the list must hold at least a keyword. {"cdpath",
    // "/one"} gives keyword cdpath and one argument.
    e.keyword = *it++;
    for (; it != words.end(); ++it) e.args.emplace_back(*it);
    return e;
}

class AccountSite : public ::testing::Test {
protected:
    std::string root, data;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvacct.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        data = root + "/ftp-data";
        for (const char *d : {"/ftp-data", "/ftp-data/users", "/ftp-data/groups", "/ftp-data/logs", "/etc"})
            mkdir((root + d).c_str(), 0755);
        spit(root + "/etc/passwd", "");
        spit(root + "/etc/group", "");
        g_core.data_path = data;
        g_core.pwd_path = root + "/etc/passwd";
        g_core.grp_path = root + "/etc/group";
        g_core.timezone_offset = 0;
        g_core.logged_in = false;
        // Destroying and rebuilding in place resets every member while the global keeps its
        // address.
        g_accounts.~kv_accounts_state();
        new (&g_accounts) kv_accounts_state();
        g_config.entries.clear();
        reply_fd = ::open((root + "/replies").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        saved_fd = g_reply.control_fd;
        g_reply.control_fd = reply_fd;
    }

    void TearDown() override
    {
        reply_flush();
        g_reply.control_fd = saved_fd;
        ::close(reply_fd);
        g_accounts.~kv_accounts_state();
        new (&g_accounts) kv_accounts_state();
        g_config.entries.clear();
        std::filesystem::remove_all(root);
    }

    void config(std::initializer_list<config_entry> entries) { g_config.entries.assign(entries); }

    // Replies sent so far, and forget them.
    std::string replies()
    {
        reply_flush();
        std::string text = slurp(root + "/replies");
        // Truncating does not move the file offset. Without the seek the next reply would land at
        // the old offset, behind a gap of NUL bytes.
        ftruncate(reply_fd, 0);
        lseek(reply_fd, 0, SEEK_SET);
        return text;
    }

    std::string error_log() { return slurp(data + "/logs/error.log"); }

    // Names in a directory other than the ones given.
    std::vector<std::string> listing(const std::string &dir)
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
        // Directory order is unspecified, so sorting lets tests compare against a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    int reply_fd = -1;
    int saved_fd = 1;
};

} // namespace acct_test
