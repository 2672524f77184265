// The password-file lookup reads the file at once and tests the lines
// before the one it looks for without parsing them: it must stop at exactly
// the lines the full parser refuses.
#include "accounts_fixture.h"
#include "accounts/pwfile.h"

using namespace acct_test;
using namespace kvpw;

namespace {

class PwLookup : public AccountSite {
protected:
    std::string pw() { return root + "/etc/passwd"; }
};

TEST_F(PwLookup, StopsWhereTheParserRefusesALine)
{
    const char *before[] = {
        "bob:h:102:200:g:/site:/bin/false",
        "zero:h:0:0::/:/bin/false",
        "padded:h: 7:2:g:/d:/s",      // atol skips the blank
        "blankzero:h: 0:2:g:/d:/s",   // 0 and not all digits
        "signed:h:+5:-3:g:/d:/s",
        "minuszero:h:-0:2:g:/d:/s",
        "tail:h:12ab:2:g:/d:/s",      // atol reads 12
        "letters:h:abc:2:g:/d:/s",
        "noid:h::2:g:/d:/s",
        "six:h:1:2:g:/d",
        "eight:h:1:2:g:/d:/s:x",
        "",
        "spaced:h:\t 9:2:g:/d:/s",
        "zeros:h:00:000:g:/d:/s",
        "zerosign:h:+0x:2:g:/d:/s",
    };
    for (const char *line : before) {
        SCOPED_TRACE(line);
        spit(pw(), std::string(line) + "\nalice:h:101:100:g:/site:/bin/false\n");
        pw_entry e;
        EXPECT_EQ(getpwnam("alice", e), parse_pw_line(line).has_value());
    }
    // a line longer than the parser's 1023 characters is tested as cut
    std::string gecos(1100, 'g');
    spit(pw(), "long:h:1:2:" + gecos + ":/d:/s\nalice:h:101:100:g:/site:/bin/false\n");
    pw_entry e;
    EXPECT_EQ(getpwnam("alice", e), parse_pw_line("long:h:1:2:" + gecos + ":/d:/s").has_value());
    // lines across the lookup's 64 KiB reads: a long valid one (its shell
    // field goes past the cut at 1023 characters), then the
    // account's own line cut by a block boundary
    std::string filler;
    for (int i = 0; filler.size() < 65536 - 20; ++i) filler += "u" + std::to_string(i) + ":h:1:2:g:/d:/s\n";
    spit(pw(), "long:h:1:2:g:/d:" + std::string(70000, 's') + "\n" + filler +
                   "alice:h:101:100:g:/site:/bin/false\n");
    ASSERT_TRUE(getpwnam("alice", e));
    EXPECT_EQ(e.pw_uid, 101u);
    EXPECT_TRUE(getpwnam("u7", e));
    // the line of the name itself must parse; no line feed at the end is fine
    spit(pw(), "bob:h:102:200:g:/site:/bin/false\nalice:h:101:x:g:/site:/bin/false");
    EXPECT_FALSE(getpwnam("alice", e));
    spit(pw(), "bob:h:102:200:g:/site:/bin/false\nalice:h:101:100:g:/site/:/bin/false");
    ASSERT_TRUE(getpwnam("alice", e));
    EXPECT_EQ(e.pw_uid, 101u);
    EXPECT_EQ(e.pw_dir, "/site");
    EXPECT_FALSE(getpwnam("carol", e));
}

} // namespace
