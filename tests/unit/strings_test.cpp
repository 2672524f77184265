// The strings file: loading with its checks and error.log lines, sending
// records with string_reply, and the text source used by kvstrings.
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "text/strings.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One record's bytes; length is the declared text length (may lie).
std::string rec(int32_t number, int32_t lines, const std::string &text, int32_t length = -1)
{
    // The header is three 32-bit integers in the machine's own byte order: number, text length,
    // line count. The text follows without a terminator. A negative length means the real size,
    // while rec(7, 1, "abc", 10) promises ten bytes and supplies three.
    int32_t h[3] = {number, length < 0 ? static_cast<int32_t>(text.size()) : length, lines};
    return std::string(reinterpret_cast<const char *>(h), sizeof h) + text;
}

// Each test gets its own data directory and a socket pair in place of the control connection:
// replies go into sv[0] and are read back from sv[1]. The globals for replies, string records and
// the data path are reset around each test, so no test sees the records or log lines of another.
class StringsFile : public ::testing::Test {
protected:
    std::string dir;
    std::string saved_data_path;
    int sv[2] = {-1, -1};

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvstrings_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved_data_path = g_core.data_path;
        ASSERT_EQ(mkdir((dir + "/logs").c_str(), 0755), 0);
        g_core.data_path = dir;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        g_reply = kv_reply_state{};
        g_reply.control_fd = sv[0];
        g_strings.records.clear();
    }
    void TearDown() override
    {
        close(sv[0]);
        close(sv[1]);
        g_reply = kv_reply_state{};
        g_strings.records.clear();
        // The path is put back before the directory is deleted, so the global does not go on
        // naming a directory that is gone.
        g_core.data_path = saved_data_path;
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string write_file(const std::string &bytes)
    {
        std::string path = dir + "/kvstrings.bin";
        // The same file is truncated on each call, so a test can load several images in turn
        // without leftovers from a longer one.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    int load(const std::string &bytes) { return load_strings(write_file(bytes)); }

    std::string error_log()
    {
        // A log that does not exist yet reads as an empty string, which lets a test compare the
        // text before and after a load without creating the file first.
        std::ifstream in(kv_log_path("error.log"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Everything sent on the control connection so far.
    std::string replies()
    {
        reply_flush();
        // Shutting down the write side gives the read loop its end of file; without it the last
        // read would block. No more replies can be sent afterwards, so a test calls this once,
        // after its last string_reply.
        shutdown(sv[0], SHUT_WR);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

// Only the end of the log is compared, so whatever the logger writes in front of the body does not
// matter. The size is checked first because the unsigned subtraction would wrap on a log shorter
// than the tail.
bool ends_with_line(const std::string &log, const std::string &body)
{
    std::string tail = body + "\n";
    return log.size() >= tail.size() && log.compare(log.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST_F(StringsFile, LoadFailuresAndTheirLogLines)
{
    struct row {
        const char *what;
        std::string bytes;
        int result;
        const char *log; // expected last error.log line, or "" for none
    };
    // A result of 1 means loaded and 0 refused. The refused rows sit just outside the limits:
    // numbers run from 1 to 20000, lines from 1 to 50 and text from 1 to 20480 bytes. Fewer than
    // 12 bytes left at the end are not an error. Lines are counted by content: "a\n\nb" has two,
    // so a declared 3 is refused. One bad record fails the load even when a good one precedes it.
    const row rows[] = {
        {"empty file", "", 1, ""},
        {"partial header ends the file", rec(1, 1, "a") + std::string(7, '\1'), 1, ""},
        {"number 0", rec(0, 1, "a"), 0, "kvstrings record #0 corrupted"},
        {"number 20001", rec(20001, 1, "a"), 0, "kvstrings record #20001 corrupted"},
        {"51 lines", rec(5, 51, "a"), 0, "kvstrings record #5 corrupted"},
        {"0 lines", rec(5, 0, "a"), 0, "kvstrings record #5 corrupted"},
        {"length 20481", rec(6, 1, std::string(20481, 'x')), 0, "kvstrings record #6 corrupted"},
        {"length 0", rec(6, 1, ""), 0, "kvstrings record #6 corrupted"},
        {"text cut short", rec(7, 1, "abc", 10), 0, "kvstrings record #7 corrupted"},
        {"empty line does not count", rec(8, 3, "a\n\nb"), 0, "kvstrings missing text: corrupted record #8"},
        {"text ends at NUL", rec(9, 2, std::string("a\0b", 3)), 0, "kvstrings missing text: corrupted record #9"},
        {"second record bad", rec(1, 1, "ok") + rec(30000, 1, "a"), 0, "kvstrings record #30000 corrupted"},
    };
    for (const row &r : rows) {
        // The log grows from row to row, so a row that expects no message has to compare the whole
        // text with its state before the load.
        std::string before = error_log();
        EXPECT_EQ(load(r.bytes), r.result) << r.what;
        std::string after = error_log();
        if (*r.log) {
            EXPECT_TRUE(ends_with_line(after, r.log)) << r.what << ": " << after;
        } else {
            EXPECT_EQ(after, before) << r.what;
        }
    }
    EXPECT_EQ(load_strings(dir + "/missing.bin"), 0);
}

TEST_F(StringsFile, LimitsThemselvesLoad)
{
    std::string lines50;
    for (int i = 0; i < 50; ++i) lines50 += "l" + std::to_string(i) + "\n";
    std::string big(20480, 'y');
    // These are the highest values that still load: 50 lines, number 20000 and 20480 bytes of
    // text. LoadFailuresAndTheirLogLines has the same limits exceeded by one.
    ASSERT_EQ(load(rec(1, 50, lines50) + rec(20000, 1, big)), 1);
    ASSERT_EQ(g_strings.records.size(), 2u);
    EXPECT_EQ(g_strings.records[0].lines.size(), 50u);
    EXPECT_EQ(g_strings.records[1].lines.at(0), big);
}

TEST_F(StringsFile, LinesAreSplitEscapedAndCounted)
{
    // Empty lines are skipped and reading stops at the declared count, so record 10 ends with
    // "last". The doubled backslashes put a literal \r\n escape in the file, which loading turns
    // into a real CR and LF inside one line. Record 11 ends at its NUL.
    std::string bytes = rec(10, 2, "\n\nfirst\\r\\nsecond\n\n\nlast\nignored beyond the count\n") +
                        rec(11, 1, std::string("cut\0here", 8)) + rec(12, 1, "first twelve") +
                        rec(12, 1, "second twelve");
    ASSERT_EQ(load(bytes), 1);
    const kv_string_record *r10 = find_string_record(10);
    ASSERT_NE(r10, nullptr);
    EXPECT_EQ(r10->lines, (std::vector<std::string>{"first\r\nsecond", "last"}));
    ASSERT_NE(find_string_record(11), nullptr);
    EXPECT_EQ(find_string_record(11)->lines, std::vector<std::string>{"cut"});
    // Record 12 is stored twice and the lookup returns the first.
    EXPECT_EQ(find_string_record(12)->lines, std::vector<std::string>{"first twelve"});
    EXPECT_EQ(find_string_record(13), nullptr);
}

TEST_F(StringsFile, OnlyTheLastLineIsExpanded)
{
    // In record 2 the %d and the lone percent sign of the first line are sent as they stand; the
    // arguments go to the last line only.
    ASSERT_EQ(load(rec(1, 1, "Hello %s, you have %d new") + rec(2, 2, "first %d 100%\nsecond %d")), 1);
    string_reply(200, 1, 0, "bob", 3);
    string_reply(200, 2, 0, 5);
    // A third argument of 1 keeps the reply open: the last line is still expanded, but gets "226-"
    // like the others so that more lines can follow.
    string_reply(226, 2, 1, 6);
    EXPECT_EQ(replies(), "200 Hello bob, you have 3 new\r\n"
                         "200- first %d 100%\r\n200 second 5\r\n"
                         "226- first %d 100%\r\n226- second 6\r\n");
}

TEST_F(StringsFile, EscapedLineBreaksTheReplyLine)
{
    ASSERT_EQ(load(rec(3, 1, "one\\r\\ntwo %d")), 1);
    // The line break comes from inside a single stored line, so the part after it goes out without
    // a reply code.
    string_reply(211, 3, 0, 7);
    EXPECT_EQ(replies(), "211 one\r\ntwo 7\r\n");
}

TEST_F(StringsFile, MissingRecord)
{
    // An empty file loads successfully with no records, so each lookup below misses. The notice
    // still obeys the keep-open flag, and arguments given for the missing text are dropped.
    ASSERT_EQ(load(""), 1);
    string_reply(550, 42, 1);
    string_reply(550, 43, 0, "ignored");
    EXPECT_EQ(replies(), "550- No such string (number 42) found!\r\n550 No such string (number 43) found!\r\n");
}

TEST_F(StringsFile, FileLinesThatShowNothing)
{
    // A file that cannot be shown is replaced by one notice line in the same place. It takes the
    // dash or the space that the line itself would have had, so a reply whose only line is such a
    // file is still closed properly.
    ASSERT_EQ(load(rec(1, 1, "%file:/missing.txt") + rec(2, 2, "%file:/gone.txt\nend")), 1);
    string_reply(200, 1, 0);
    string_reply(200, 1, 1);
    string_reply(200, 2, 0);
    string_reply(200, 1, 0);
    EXPECT_EQ(replies(), "200 Invalid file /missing.txt\r\n200- Invalid file /missing.txt\r\n"
                         "200- Invalid file /gone.txt\r\n200 end\r\n200 Invalid file /missing.txt\r\n");
}

TEST_F(StringsFile, FileLinesShowTheFile)
{
    std::string text = dir + "/info.txt";
    std::ofstream(text) << "first line\nsecond %%\n";
    // In record 2 a text line follows the file, so that line closes the reply and no blank one is
    // needed. The file's own lines are formatted too: "second %%" is shown with one percent sign.
    ASSERT_EQ(load(rec(1, 1, "%file:" + text) + rec(2, 2, "%file:" + text + "\nclosing %d")), 1);
    string_reply(200, 1, 0); // the file is the last line: a blank final line closes it
    string_reply(211, 2, 0, 7);
    string_reply(200, 1, 1); // kept open: no final line
    EXPECT_EQ(replies(), "200- first line\r\n200- second %\r\n200  \r\n"
                         "211- first line\r\n211- second %\r\n211 closing 7\r\n"
                         "200- first line\r\n200- second %\r\n");
}

TEST_F(StringsFile, ContinuationLinesFollowTheSetting)
{
    ASSERT_EQ(load(rec(1, 3, "info one\ninfo two\nlast %d")), 1);
    // With continuation lines off, only a line that closes a reply is sent. The first call is left
    // with "226 last 1"; the second keeps its reply open, so even its last line is a continuation
    // and nothing goes out.
    g_reply.continuation_enabled = false;
    string_reply(226, 1, 0, 1);
    string_reply(226, 1, 1, 2);
    EXPECT_EQ(replies(), "226 last 1\r\n");
}

TEST_F(StringsFile, OperatorFormatsNeverCrash)
{
    // Formats that would make printf read or write memory that is not
    // there; the checked formatter prints them as text.
    ASSERT_EQ(load(rec(1, 1, "%s %s %s %n %p %d %*.*s %ls %1$s %") + rec(2, 1, std::string(3000, '%') + "d")), 1);
    // One integer is passed for a format with many conversions. The first %s prints it as 5, and
    // from there on the arguments have run out, so the rest appears as written.
    string_reply(200, 1, 0, 5);
    string_reply(200, 2, 0);
    std::string out = replies();
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "200 5 %s %s %n %p %d %*.*s %ls %1$s %");
    std::string second = out.substr(out.find("\r\n") + 2);
    // After the code and its space 1022 characters of text fit, so the final d of the format is
    // cut off.
    EXPECT_EQ(second, "200 " + std::string(1022, '%') + "\r\n") << "cut at the reply line limit";
}

TEST_F(StringsFile, ArgumentTypes)
{
    ASSERT_EQ(load(rec(1, 1, "%s|%d|%d|%.1f|%s|%c")), 1);
    std::string name = "alice";
    int64_t big = INT64_C(5000000000);
    size_t n = 3;
    // Arguments keep their own type whatever the conversion says: 5000000000 does not fit in 32
    // bits, yet a plain %d prints it whole, and a std::string can be passed without c_str().
    string_reply(200, 1, 0, name, big, n, 2.5, "lit", 'z');
    EXPECT_EQ(replies(), "200 alice|5000000000|3|2.5|lit|z\r\n");
}

// ---- text source and file image (kvstrings) ----

TEST(StringsSource, PlainFormRoundTrip)
{
    // In the source text one leading backslash protects a line that begins with @ or #, and
    // parsing removes just that one: \\@ becomes \@. The \r\n escape is left as four characters
    // here, because it is decoded only when the strings file is loaded.
    const char *source = "# comment\n"
                         "\n"
                         "@7\n"
                         "Command successful.\n"
                         "@2\n"
                         "%file:/text/x.txt\n"
                         "\\@ at the start\n"
                         "\\# hash at the start\n"
                         "\\\\@ backslash and at\n"
                         "# comments inside a record are skipped\n"
                         "\\r\\n stays an escape %s\n";
    std::vector<kv_strings_raw> recs;
    std::string error;
    ASSERT_EQ(strings_source_parse(source, recs, error), 0) << error;
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].number, 7);
    EXPECT_EQ(recs[0].lines, 1);
    EXPECT_EQ(recs[0].text, "Command successful.");
    // The count is taken from the text: six lines follow the @2 header, and the comment is not one
    // of them.
    EXPECT_EQ(recs[1].lines, 5);
    EXPECT_EQ(recs[1].text, "%file:/text/x.txt\n@ at the start\n# hash at the start\n\\@ backslash and at\n"
                            "\\r\\n stays an escape %s");

    std::string text = strings_source_text(recs);
    std::vector<kv_strings_raw> again;
    ASSERT_EQ(strings_source_parse(text, again, error), 0) << error;
    // The records are compared through their file image. The source text itself may differ from
    // the original, since comments are lost, but writing it a second time must give the same text
    // again.
    EXPECT_EQ(strings_binary(again), strings_binary(recs));
    EXPECT_EQ(strings_source_text(again), text);
}

TEST(StringsSource, OddRecordsSurviveTheRoundTrip)
{
    // Records another tool may have written: empty lines, a NUL, a final
    // line feed, lines beyond the declared count, control bytes.
    std::string image = rec(1, 2, "a\n\nb") + rec(2, 1, std::string("x\0junk", 6)) + rec(3, 1, "line\n") +
                        rec(4, 1, "one\ntwo") + rec(5, 1, "\x01\x7f\\n\r tab\there") + rec(6, 1, "@x\n#y\n\n");
    std::vector<kv_strings_raw> recs;
    std::string error;
    ASSERT_EQ(strings_binary_parse(image, recs, error), 0) << error;
    // Record 4 declares one line but holds two. Counting the lines again would bring it back with
    // 2, so the text has to carry the declared count as well.
    std::string text = strings_source_text(recs);
    std::vector<kv_strings_raw> again;
    ASSERT_EQ(strings_source_parse(text, again, error), 0) << error << "\n" << text;
    // The comparison is with the original image, byte for byte, so a changed count, a lost line
    // feed or a text cut at its NUL would show.
    EXPECT_EQ(strings_binary(again), image);
}

TEST(StringsSource, BuildErrorsNameTheLine)
{
    struct row { std::string source; const char *error; };
    const row rows[] = {
        {"text first\n@1\nx\n", "1: text before the first record header"},
        {"@1\nok\n@two\n", "3: bad record header (text that begins with @ is written \\@)"},
        {"@1\nok\n@2 lines=1\nx\n", "3: bad record header (text that begins with @ is written \\@)"},
        {"@0\nx\n", "1: record number must be 1 to 20000"},
        {"@20001\nx\n", "1: record number must be 1 to 20000"},
        {"# c\n@5\n# only a comment\n@6\nx\n", "2: record 5 has no text"},
        {"@5\n", "1: record 5 has no text"},
        {"@9\n" + std::string(20481, 'x') + "\n", "1: record 9: a record's text has 1 to 20480 bytes"},
        {"@3 lines=51 raw\nx\n", "1: a record has 1 to 50 lines"},
        {"@3 lines=1 raw\n", "1: raw record without its text line"},
        {"@3 lines=1 raw\nbad \\q escape\n", "2: bad escape in raw record text"},
        {"@3 lines=2 raw\na\\n\\n\n", "1: record 3: fewer text lines than declared"},
        {"@3 lines=1 raw\nx\nmore\n", "3: a raw record has one text line"},
        {std::string("@4\nnul\0byte\n", 12), "2: NUL byte in text"},
    };
    for (const row &r : rows) {
        std::vector<kv_strings_raw> recs;
        std::string error;
        EXPECT_EQ(strings_source_parse(r.source, recs, error), -1) << r.source;
        EXPECT_EQ(error, r.error) << r.source;
    }
    std::string fifty;
    for (int i = 0; i < 51; ++i) fifty += "l\n";
    std::vector<kv_strings_raw> recs;
    std::string error;
    EXPECT_EQ(strings_source_parse("@1\n" + fifty, recs, error), -1);
    EXPECT_EQ(error, "1: record 1: a record has 1 to 50 lines");
}

TEST(StringsSource, RepeatedNumberIsAWarning)
{
    std::vector<kv_strings_raw> recs;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_EQ(strings_source_parse("@12\nfirst\n\n@12\nsecond\n", recs, error, &warnings), 0);
    EXPECT_EQ(recs.size(), 2u);
    EXPECT_EQ(warnings, std::vector<std::string>{"4: record 12 repeats the one of line 1; the first one is used"});
}

TEST(StringsSource, BinaryParseChecks)
{
    struct row { std::string image; int result; };
    // An empty image is valid and gives no records. Three stray bytes after a good record are
    // refused here, whereas load_strings accepts a partial header at the end of the file.
    const row rows[] = {
        {"", 0},
        {rec(1, 1, "a") + rec(2, 1, "b"), 0},
        {rec(0, 1, "a"), -1},
        {rec(1, 1, "abc", 9), -1},
        {rec(1, 2, "a"), -1},
        {rec(1, 1, "a") + "xyz", -1},
    };
    for (const row &r : rows) {
        std::vector<kv_strings_raw> recs;
        std::string error;
        EXPECT_EQ(strings_binary_parse(r.image, recs, error), r.result) << error;
        if (r.result == 0) {
            // An accepted image must come out unchanged when written again.
            EXPECT_EQ(strings_binary(recs), r.image);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}
