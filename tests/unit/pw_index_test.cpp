// The hashed index of the password file: whatever state the index is in
// (fresh, made for an older file, damaged byte by byte, moved about, owned
// by someone else), a lookup gives the answer of the sequential reader.
#include "accounts_fixture.h"
#include "accounts/pw_index.h"
#include "accounts/pwfile.h"
#include <cstring>
#include <ctime>

using namespace acct_test;
using namespace kvpw;

namespace {

class PwIndex : public AccountSite {
protected:
    std::string pw() { return root + "/etc/passwd"; }
    std::string idx() { return pw_index_path(); }

    // Writes the file and an index for it.
    void with_index(const std::string &text)
    {
        spit(pw(), text);
        settle(pw());
        unlink(idx().c_str());
        ASSERT_TRUE(make_index());
    }

    // Waits until the coarse clock has left the tick of the file's last
    // change (an index is only written for a file that settled).
    void settle(const std::string &path)
    {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        for (;;) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME_COARSE, &now);
            if (now.tv_sec > st.st_ctim.tv_sec ||
                (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
                return;
            usleep(1000);
        }
    }

    bool make_index()
    {
        int fd = ::open(pw().c_str(), O_RDONLY);
        struct stat st {};
        fstat(fd, &st);
        std::string text = slurp(pw());
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        bool ok = pw_index_write(fd, st, text, now);
        ::close(fd);
        return ok;
    }

    // The index's own answer: 1, 0, or -1 (not usable).
    int indexed(const std::string &name, pw_entry &e)
    {
        int fd = ::open(pw().c_str(), O_RDONLY);
        struct stat st {};
        fstat(fd, &st);
        int r = pw_index_lookup(fd, st, name, e);
        ::close(fd);
        return r;
    }

    // The sequential reader's answer (the reference).
    std::optional<pw_entry> reference(const std::string &name)
    {
        std::string text = slurp(pw());
        pw_entry e;
        if (!pw_lookup_text(text, name, e)) return std::nullopt;
        return e;
    }

    // Every name agrees with the reference, through getpwnam and, when the
    // index answers at all, through the index alone.
    void expect_agrees(const std::vector<std::string> &names)
    {
        // the index as it is first (a lookup through getpwnam may replace it)
        for (const std::string &n : names) {
            SCOPED_TRACE("name " + n);
            auto want = reference(n);
            pw_entry e;
            int r = indexed(n, e);
            if (r >= 0) {
                ASSERT_EQ(r == 1, want.has_value());
                if (want) {
                    EXPECT_EQ(format_pw_line(e), format_pw_line(*want));
                }
            }
        }
        for (const std::string &n : names) {
            SCOPED_TRACE("name " + n);
            auto want = reference(n);
            pw_entry g;
            ASSERT_EQ(getpwnam(n, g), want.has_value());
            if (want) {
                EXPECT_EQ(format_pw_line(g), format_pw_line(*want));
            }
        }
    }
};

const char *SAMPLE = "alice:h1:101:100:first:/site:/bin/false\n"
                     "bob:h2:102:100:g:/site/:/bin/false\n"
                     "alice:h3:103:100:second:/site:/bin/false\n" // a later line of a name: never used
                     ":h4:104:100:empty name:/site:/bin/false\n"
                     "carol:h5:105:100:g:/site:/bin/false\n"
                     "broken:h6:x:100:g:/site:/bin/false\n"      // the reader stops here
                     "dave:h7:107:100:g:/site:/bin/false\n"
                     "erin:h8:108:100:g:/site:/bin/false";       // no line feed at the end

const std::vector<std::string> NAMES = {"alice", "bob", "", "carol", "broken", "dave", "erin", "mallory",
                                        "alic", "alice:", "Alice"};

TEST_F(PwIndex, AnswersAsTheSequentialReaderDoes)
{
    with_index(SAMPLE);
    pw_entry e;
    // the index answers on its own, both ways
    ASSERT_EQ(indexed("alice", e), 1);
    EXPECT_EQ(e.pw_passwd, "h1");
    EXPECT_EQ(indexed("mallory", e), 0);
    EXPECT_EQ(indexed("dave", e), 0);
    EXPECT_EQ(indexed("broken", e), 0);
    ASSERT_EQ(indexed("bob", e), 1);
    EXPECT_EQ(e.pw_dir, "/site");
    expect_agrees(NAMES);
    // a file whose last line is an account without a line feed, and lines
    // longer than one read of the confirming step
    with_index("long:h:1:2:g:/d:" + std::string(70000, 's') + "\nzed:h:9:2:g:/d:" + std::string(3000, 's'));
    ASSERT_EQ(indexed("zed", e), 1);
    EXPECT_EQ(e.pw_uid, 9u);
    EXPECT_EQ(e.pw_shell.size(), 1023u - std::string("zed:h:9:2:g:/d:").size());
    ASSERT_EQ(indexed("long", e), 1);
    expect_agrees({"long", "zed", "x"});
}

TEST_F(PwIndex, LookupMakesTheIndexAndAFileChangeMakesItStale)
{
    spit(pw(), SAMPLE);
    settle(pw());
    unlink(idx().c_str());
    pw_entry e;
    ASSERT_TRUE(getpwnam("carol", e));
    struct stat st {};
    ASSERT_EQ(stat(idx().c_str(), &st), 0) << "the lookup writes the index";
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "readable as the password file is";
    chmod(pw().c_str(), 0640);
    settle(pw());
    unlink(idx().c_str());
    ASSERT_TRUE(getpwnam("carol", e));
    ASSERT_EQ(stat(idx().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    chmod(pw().c_str(), 0644);
    settle(pw());
    ASSERT_TRUE(getpwnam("carol", e)); // the mode change made it stale: made again
    ASSERT_EQ(indexed("carol", e), 1);

    // outside edits: an account added, one removed, one renamed in place
    // (same size), a duplicate put before the first line of a name, the
    // line that stopped the reader mended; each seen at once
    const std::string edits[] = {
        std::string(SAMPLE).insert(0, "frank:h9:109:100:g:/site:/bin/false\n"),
        std::string(SAMPLE).erase(0, std::strlen("alice:h1:101:100:first:/site:/bin/false\n")),
        [] { std::string s = SAMPLE; s.replace(s.find("carol"), 5, "carl!"); return s; }(),
        std::string("alice:hX:199:100:new:/site:/bin/false\n") + SAMPLE,
        [] { std::string s = SAMPLE; s.replace(s.find("broken:h6:x"), 11, "broken:h6:6"); return s; }(),
    };
    for (const std::string &text : edits) {
        SCOPED_TRACE(text);
        with_index(SAMPLE);
        spit(pw(), text);
        settle(pw());
        EXPECT_EQ(indexed("alice", e), -1) << "made for another stamp";
        expect_agrees({"alice", "bob", "carol", "carl!", "frank", "dave", "broken", "erin"});
    }
    // the same inode and size and modification time, only the change time
    // tells them apart
    with_index(SAMPLE);
    struct stat before {};
    ASSERT_EQ(stat(pw().c_str(), &before), 0);
    std::string text = SAMPLE;
    text.replace(text.find("bob"), 3, "rob");
    {
        int fd = ::open(pw().c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    timespec t[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, pw().c_str(), t, 0), 0);
    EXPECT_EQ(indexed("bob", e), -1);
    expect_agrees({"bob", "rob"});
}

TEST_F(PwIndex, DamagedIndexNeverGivesAWrongAnswer)
{
    with_index(SAMPLE);
    const std::string good = slurp(idx());
    ASSERT_GT(good.size(), 96u);
    auto put = [&](const std::string &bytes) {
        spit(idx(), bytes, 0600);
    };
    // every byte flipped in turn, the file cut at every length
    for (size_t i = 0; i < good.size(); ++i) {
        SCOPED_TRACE("byte " + std::to_string(i));
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x41);
        put(bad);
        expect_agrees(NAMES);
        if (HasFatalFailure()) return;
    }
    for (size_t n = 0; n < good.size(); n += 7) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        put(good.substr(0, n));
        expect_agrees(NAMES);
        if (HasFatalFailure()) return;
    }
    // slots swapped or zeroed (a slot that moved keeps its own check value)
    size_t slots = (good.size() - 96) / 16;
    for (size_t a = 0; a < slots; ++a)
        for (size_t b = a + 1; b < slots; ++b) {
            SCOPED_TRACE("swap " + std::to_string(a) + " " + std::to_string(b));
            std::string bad = good;
            std::swap_ranges(bad.begin() + 96 + a * 16, bad.begin() + 96 + a * 16 + 16, bad.begin() + 96 + b * 16);
            if (bad == good) continue;
            put(bad);
            expect_agrees(NAMES);
            if (HasFatalFailure()) return;
        }
    std::string zeroed = good;
    std::fill(zeroed.begin() + 96, zeroed.end(), '\0');
    put(zeroed);
    expect_agrees(NAMES);
    // the index of another version of the file, or one that anyone may write
    with_index(std::string(SAMPLE).insert(0, "zoe:h:1:1:g:/site:/bin/false\n"));
    std::string other = slurp(idx());
    with_index(SAMPLE);
    put(other);
    pw_entry e;
    EXPECT_EQ(indexed("zoe", e), -1);
    expect_agrees({"zoe", "alice", "bob"});
    with_index(SAMPLE);
    chmod(idx().c_str(), 0622);
    EXPECT_EQ(indexed("alice", e), -1);
    chmod(idx().c_str(), 0600);
    ASSERT_EQ(chown(idx().c_str(), 1234, 0), 0);
    EXPECT_EQ(indexed("alice", e), -1);
}

TEST_F(PwIndex, NotWrittenForAFileChangedWithinTheClockTick)
{
    spit(pw(), SAMPLE);
    int fd = ::open(pw().c_str(), O_RDONLY);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    std::string text = slurp(pw());
    // the clock still in the tick of the change: a later change could keep the stamp
    EXPECT_FALSE(pw_index_write(fd, st, text, st.st_mtim));
    EXPECT_NE(access(idx().c_str(), F_OK), 0);
    // read while the file changed under the reader
    timespec later{st.st_mtim.tv_sec + 5, 0};
    EXPECT_FALSE(pw_index_write(fd, st, text.substr(1), later));
    struct stat old = st;
    old.st_size += 1;
    EXPECT_FALSE(pw_index_write(fd, old, text, later));
    EXPECT_TRUE(pw_index_write(fd, st, text, later));
    ::close(fd);
}

TEST_F(PwIndex, ManyAccountsAndHashNeighbours)
{
    // enough names that probing runs through neighbours; each one found at
    // its own line, the first of two lines of a name winning
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "u" + std::to_string(i) + ":h:" + std::to_string(i + 1) + ":100:g:/site:/bin/false\n";
    text += "u17:h:9999:100:later:/site:/bin/false\n";
    with_index(text);
    for (int i = 0; i < 3000; i += 1) {
        pw_entry e;
        ASSERT_EQ(indexed("u" + std::to_string(i), e), 1) << i;
        ASSERT_EQ(e.pw_uid, static_cast<unsigned>(i + 1));
    }
    pw_entry e;
    for (int i = 3000; i < 6000; ++i) ASSERT_EQ(indexed("u" + std::to_string(i), e), 0) << i;
}

} // namespace
