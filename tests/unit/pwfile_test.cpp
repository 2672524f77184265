// Password and group files: line formats, a write that leaves other lines
// untouched with a backup, the hard-link lock, group lookups.
#include "accounts_fixture.h"
#include "accounts/pwfile.h"
#include <csignal>
#include <sys/wait.h>

using namespace acct_test;
using namespace kvpw;

namespace {

// The paths are built from the fixture's root on each call, so the file, its "-" backup and its
// ".lock" all land in the test's own tree.
class PwFile : public AccountSite {
protected:
    std::string pw() { return root + "/etc/passwd"; }
    std::string gr() { return root + "/etc/group"; }
};

TEST(PwLines, Parse)
{
    // A line needs exactly seven fields, and both ids must start as numbers. A trailing slash is
    // dropped from the directory, though "/" alone stays. The uid wraps at 16 bits: 65537 - 65536
    // = 1.
    struct Case {
        const char *line;
        bool ok;
        unsigned uid;
        const char *dir;
    } cases[] = {
        {"alice:$x$:101:100:04-01-24:/site/alice/:/bin/false", true, 101, "/site/alice"},
        {"root:*:0:0::/:/bin/false", true, 0, "/"},
        {"six:x:1:2:g:/d", false, 0, ""},
        {"eight:x:1:2:g:/d:/s:x", false, 0, ""},
        {"nouid:x::2:g:/d:/s", false, 0, ""},
        {"letters:x:abc:2:g:/d:/s", false, 0, ""},
        {"nogid:x:5::g:/d:/s", false, 0, ""},
        {"wrap:x:65537:2:g:/d:/s", true, 1, "/d"},
        {"", false, 0, ""},
    };
    for (auto &c : cases) {
        auto e = parse_pw_line(c.line);
        ASSERT_EQ(e.has_value(), c.ok) << c.line;
        // For a refused line the uid and dir columns are only fillers and are not compared.
        if (!e) continue;
        EXPECT_EQ(e->pw_uid, c.uid) << c.line;
        EXPECT_EQ(e->pw_dir, c.dir) << c.line;
    }
}

TEST(GrLines, ParseAndWrite)
{
    struct Case {
        const char *line;
        bool ok;
        int gid, members;
        // A count of 0 is written as an empty field, so the list "alice,bob", which reads as 0
        // members, comes back as "staff:x:200:". A fifth field is dropped when the line is
        // written.
        const char *back;   // written form of the parsed entry
    } cases[] = {
        {"staff:Site staff:200:", true, 200, 0, "staff:Site staff:200:"},
        {"staff:Site staff:200:3", true, 200, 3, "staff:Site staff:200:3"},
        {"staff:x:200:alice,bob", true, 200, 0, "staff:x:200:"},
        {"staff:x:200:4:extra", true, 200, 4, "staff:x:200:4"},
        {"staff:x:200", false, 0, 0, ""},
        {"staff:x::1", false, 0, 0, ""},
    };
    for (auto &c : cases) {
        auto e = parse_gr_line(c.line);
        ASSERT_EQ(e.has_value(), c.ok) << c.line;
        if (!e) continue;
        EXPECT_EQ(e->gr_gid, c.gid);
        EXPECT_EQ(e->gr_members, c.members);
        EXPECT_EQ(format_gr_line(*e), c.back);
    }
    // The first piece holds 1021 characters and later ones 1020, each broken piece ending in a
    // backslash and a line feed. These 2046 characters therefore give two breaks and a rest of 5.
    std::string line(1021 + 1020 + 5, 'x');
    std::string out = continue_gr_line(line);
    EXPECT_EQ(out, std::string(1021, 'x') + "\\\n" + std::string(1020, 'x') + "\\\n" + "xxxxx\n");
    // Exactly 1021 characters is the edge: the line still fits and gets no backslash.
    EXPECT_EQ(continue_gr_line(std::string(1021, 'y')), std::string(1021, 'y') + "\n");
}

TEST_F(PwFile, UpdateKeepsOtherLinesAndBacksUp)
{
    // The "odd" line has blanks and a trailing slash that formatting a parsed entry would alter,
    // so it survives only if unchanged lines are written from their original text. "broken:line"
    // does not parse and disappears from the new file.
    const std::string old =
        "root:*:0:0::/:/bin/false\n"
        "alice:oldhash:101:100:01-01-20:/site:/bin/false\n"
        "odd:  spaced  :102:100:  x  :/site/:/bin/sh\n"
        "broken:line\n"
        "bob:h:103:100:g:/site:/bin/false\n";
    spit(pw(), old, 0640);
    // The order is lock, open for writing with mode 2, update, close, unlock. The result is
    // checked after pw_close, with the lock already released.
    ASSERT_EQ(pw_lock(), 1);
    ASSERT_EQ(pw_open(2), 1);
    pw_entry *e = pw_locate("alice");
    ASSERT_NE(e, nullptr);
    // The edit is made on a copy, so the new hash can reach the list only through pw_update.
    pw_entry changed = *e;
    changed.pw_passwd = "newhash";
    ASSERT_EQ(pw_update(changed), 1);
    // No entry is named carl, so the same call adds one, and it is written after the existing
    // lines.
    pw_entry carl{"carl", "h2", 104, 100, "g", "/site", "/bin/false"};
    ASSERT_EQ(pw_update(carl), 1);
    ASSERT_EQ(pw_close(), 1);
    ASSERT_EQ(pw_unlock(), 1);

    EXPECT_EQ(slurp(pw()),
              "root:*:0:0::/:/bin/false\n"
              "alice:newhash:101:100:01-01-20:/site:/bin/false\n"
              "odd:  spaced  :102:100:  x  :/site/:/bin/sh\n"
              "bob:h:103:100:g:/site:/bin/false\n"
              "carl:h2:104:100:g:/site:/bin/false\n");
    // The backup is the old file byte for byte, including the line that the new file drops.
    EXPECT_EQ(slurp(pw() + "-"), old);
    struct stat st;
    ASSERT_EQ(stat(pw().c_str(), &st), 0);
    // The mask removes the file type bits. Both the new file and the backup must keep mode 0640,
    // since they hold password hashes.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(stat((pw() + "-").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // After the unlock neither a lock nor a temporary file may remain.
    EXPECT_EQ(listing(root + "/etc"), (std::vector<std::string>{"group", "passwd", "passwd-"}));
}

TEST_F(PwFile, WriterRefusesFieldsThatBreakTheLine)
{
    spit(pw(), "alice:h:101:100:g:/site:/bin/false\n");
    ASSERT_EQ(pw_lock(), 1);
    ASSERT_EQ(pw_open(2), 1);
    pw_entry e = *pw_locate("alice");
    // A colon would add an eighth field and a line feed would start another entry. A control
    // character is refused as well.
    for (const char *dir : {"/site:/x", "/site\n", "/si\x01te"}) {
        e.pw_dir = dir;
        EXPECT_EQ(pw_update(e), 0) << dir;
    }
    // gr_lock_open reports success as 0, while pw_lock and pw_open report it as 1.
    ASSERT_EQ(gr_lock_open(), 0);
    gr_entry g{"staff", "a:b", 200, 0};
    EXPECT_EQ(gr_update(g), 0);
    // The same entry passes once its colon is gone, which shows that the field caused the refusal
    // and not the state of the list.
    g.gr_passwd = "ok";
    EXPECT_EQ(gr_update(g), 1);
    gr_unlock();
    EXPECT_EQ(pw_close(), 1);
    pw_unlock();
    // A refused update leaves nothing in the list, so closing writes the old contents.
    EXPECT_EQ(slurp(pw()), "alice:h:101:100:g:/site:/bin/false\n");
}

TEST_F(PwFile, HardLinkLock)
{
    spit(pw(), "alice:h:101:100:g:/site:/bin/false\n");
    const std::string lock = pw() + ".lock";
    // A live owner refuses, and no candidate file is left behind.
    pid_t live = fork();
    // The child only has to exist while the lock is tested. _exit keeps it from running the
    // parent's exit handlers should pause return.
    if (live == 0) {
        pause();
        _exit(0);
    }
    spit(lock, std::to_string(live));
    errno = 0;
    EXPECT_EQ(pw_lock(), 0);
    EXPECT_EQ(errno, EEXIST);
    kill(live, SIGKILL);
    // Reaping matters: a killed child that has not been waited for still has a process id and
    // could pass for a live owner.
    waitpid(live, nullptr, 0);
    EXPECT_EQ(listing(root + "/etc"), (std::vector<std::string>{"group", "passwd", "passwd.lock"}));
    // The same lock file, its owner now dead, is taken over.
    EXPECT_EQ(pw_lock(), 1);
    // The lock file holds the owner's process id as plain decimal text.
    EXPECT_EQ(slurp(lock), std::to_string(getpid()));
    EXPECT_EQ(pw_unlock(), 1);
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_EQ(pw_unlock(), 0);
    // A locked writer that is not the owner cannot close the file.
    ASSERT_EQ(gr_lock(), 1);
    ASSERT_EQ(gr_open(2), 1);
    // Pretending that another process took the lock makes gr_close fail with EACCES.
    g_accounts.grf.lock_pid = getpid() + 1;
    errno = 0;
    EXPECT_EQ(gr_close(), 0);
    EXPECT_EQ(errno, EACCES);
    std::filesystem::remove(gr() + ".lock");
}

TEST_F(PwFile, GroupModule)
{
    // The second line has 5 + 1100 + 6 = 1111 characters, more than the 1021 that fit, so writing
    // it needs one continuation.
    spit(gr(), "staff:Site staff:200:\nlong:" + std::string(1100, 'd') + ":300:2\n");
    // Written back with a continuation line; read back as one line.
    ASSERT_EQ(gr_lock_open(), 0);
    gr_entry n{"new", "Newcomers", 400, 0};
    ASSERT_EQ(gr_update(n), 1);
    ASSERT_EQ(gr_close_unlock(), 0);
    std::string text = slurp(gr());
    EXPECT_NE(text.find("\\\n"), std::string::npos);
    // "new:Newcomers:400:" and its line feed make 19 characters. The size test comes first because
    // compare throws if its start lies beyond the end of the text.
    EXPECT_TRUE(text.size() > 20 && text.compare(text.size() - 19, 19, "new:Newcomers:400:\n") == 0) << text;

    ASSERT_EQ(gr_open(0), 1);
    // The lookup ignores case and rewrites the caller's string to the stored spelling, so it needs
    // a variable and not a literal.
    std::string name = "STAFF";
    gr_entry *e = gr_locate(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(name, "staff");
    std::string l = "LONG";
    e = gr_locate(l);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->gr_passwd, std::string(1100, 'd'));
    EXPECT_EQ(e->gr_members, 2);
    EXPECT_EQ(gid_name(400), "new");
    // An id without an entry is shown as its number, padded with blanks to 8 characters.
    EXPECT_EQ(gid_name(7), "7       ");
    gr_entry byid;
    EXPECT_TRUE(getgrgid(300, byid));
    EXPECT_EQ(byid.gr_name, "long");
    EXPECT_EQ(gr_close(), 1);
}

TEST_F(PwFile, SequentialReaderAndNames)
{
    spit(pw(), "alice:h:101:100:g:/site:/bin/false\n\nbob:h:102:200:g:/site:/bin/false\n");
    pw_entry e;
    EXPECT_TRUE(getpwnam("alice", e));
    EXPECT_FALSE(getpwnam("bob", e));    // the blank line ends the scan
    EXPECT_EQ(endpwent(), 0);
    EXPECT_EQ(uid_name(102), "bob");     // the list keeps every line that parses
    EXPECT_EQ(uid_name(55), "55      ");
    EXPECT_EQ(pw_count(), 2u);
    // Group 200 counts as in use because bob's password entry names it.
    EXPECT_TRUE(gid_in_use(200));
    EXPECT_FALSE(gid_in_use(300));
    // A read-only list gives way to a writer.
    ASSERT_EQ(pw_lock(), 1);
    EXPECT_EQ(pw_open(2), 1);
    // While the writer has the list open, a request to open it for reading is refused.
    EXPECT_EQ(pw_open(0), 0);
    EXPECT_EQ(pw_remove("alice"), 1);
    EXPECT_EQ(pw_close(), 1);
    EXPECT_EQ(pw_unlock(), 1);
    // The blank line vanishes in the rewrite along with alice, since only lines that parse are
    // kept.
    EXPECT_EQ(slurp(pw()), "bob:h:102:200:g:/site:/bin/false\n");
    // pw_deluser returns 1 on failure and 0 on success. It changes the file in one call, with no
    // lock or open by the caller.
    EXPECT_EQ(pw_deluser("alice"), 1);
    EXPECT_NE(error_log().find("Could not delete alice from passwd: can't find user"), std::string::npos);
    EXPECT_EQ(pw_deluser("bob"), 0);
    EXPECT_EQ(slurp(pw()), "");
}

} // namespace
