// HELP layout: names in columns running down, "*" for unimplemented ones.
#include "command/lexer.h"
#include "command/tables.h"
#include "core/reply.h"
#include "text/strings.h"
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
// Gives show_help one end of a socket pair as its control connection and returns what arrives at
// the other end, split at each CRLF. Nothing is read until show_help returns, so the whole answer
// has to fit in the socket buffer.
std::vector<std::string> help_lines(const kv_cmd_entry *table, const char *arg)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    g_reply = kv_reply_state{};
    g_reply.control_fd = sv[0];
    g_strings.records.clear();
    show_help(table, arg);
    // Ends the stream for the reader; with sv[0] still open for writing, the loop below would wait
    // forever.
    shutdown(sv[0], SHUT_WR);
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(sv[0]);
    close(sv[1]);
    std::vector<std::string> lines;
    size_t pos = 0, nl;
    while ((nl = out.find("\r\n", pos)) != std::string::npos) {
        lines.push_back(out.substr(pos, nl - pos));
        pos = nl + 2;
    }
    return lines;
}
} // namespace

TEST(Help, CommandTableNineColumns)
{
    EXPECT_EQ(table_size(kv_cmdtab), 59u);
    auto lines = help_lines(kv_cmdtab, nullptr);
    // first a 214 continuation, 7 rows of names, a 214 continuation, the final 214
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0].substr(0, 4), "214-");
    // 76 / 8 = 9 columns, 7 rows; entry r + 7k stands in row r, so 59 names fill 9 columns of the first three
    EXPECT_EQ(lines[1], "   USER    PORT    RETR    MSAM*   ABOR    SITE    RMD     SIZE    MLSD ");
    // Row 3 holds entries 3, 10 and so on up to 52. The next would be 59, one past the last index,
    // so this row has eight names.
    EXPECT_EQ(lines[4], "   ACCT*   EPRT    MLFL*   ALLO    CWD     HELP    XPWD    PBSZ ");
    // rows run down the columns: row 2 starts with the second entry
    EXPECT_EQ(lines[2].substr(0, 11), "   PASS    ");
    EXPECT_EQ(lines[8].substr(0, 4), "214-");
    EXPECT_EQ(lines[9].substr(0, 4), "214 ");
}

TEST(Help, SiteTableFourColumns)
{
    EXPECT_EQ(table_size(kv_sitetab), 83u);
    auto lines = help_lines(kv_sitetab, nullptr);
    // One opening line, 21 rows and two closing lines: 83 names in four columns need 21 rows.
    ASSERT_EQ(lines.size(), 1u + 21 + 2);
    // Three blanks of indent come before a field of 16 characters, twice as wide as in the command
    // table.
    EXPECT_EQ(lines[1].substr(0, 3 + 16), "   CHMOD           ");
    std::istringstream row(lines[1]);
    std::string w;
    int words = 0;
    while (row >> w) ++words;
    EXPECT_EQ(words, 4);
    // the last row holds what is left: 83 = 4 * 21 - 1
    std::istringstream last(lines[21]);
    // This is row 20, with entries 20, 41 and 62; 83 would be past the end.
    words = 0;
    while (last >> w) ++words;
    EXPECT_EQ(words, 3);
}

TEST(Help, OneCommand)
{
    // Fixed formats make the replies exact. Record 232 takes the "SITE " prefix, the name and the
    // help text, and 233 also takes a width, which pads ACCT to eight characters.
    g_strings.records = {{232, {"%s%s %s"}}, {233, {"%s%-*s%s (unimplemented)"}}, {231, {"Unknown command %s."}}};
    // Unlike help_lines, this leaves the string records alone, so the formats set above stay in
    // force.
    auto show = [](const kv_cmd_entry *t, const char *a) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        g_reply = kv_reply_state{};
        g_reply.control_fd = sv[0];
        show_help(t, a);
        shutdown(sv[0], SHUT_WR);
        char buf[512];
        ssize_t n = read(sv[1], buf, sizeof buf);
        close(sv[0]);
        close(sv[1]);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    };
    // The lower-case argument finds the upper-case table entry.
    EXPECT_EQ(show(kv_cmdtab, "retr"), "214 RETR <sp> file-name\r\n");
    EXPECT_EQ(show(kv_sitetab, "who"), "214 SITE WHO [ <sp> ]: Show who's online\r\n");
    EXPECT_EQ(show(kv_cmdtab, "acct"), "214 ACCT    (specify account) (unimplemented)\r\n");
    EXPECT_EQ(show(kv_cmdtab, "nope"), "502 Unknown command nope.\r\n");
}
