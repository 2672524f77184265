// Configuration reader: escapes and comments, keyword lookups, ifip blocks,
// includes (missing, nested, cyclic), the argument limit and its log line,
// and the template line cache.
#include "config/config.h"
#include "core/session.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A data directory with logs/ and text/ in a fresh temporary folder; the
// configuration list, template cache and client address start empty.
class ConfigTest : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kvconfXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(mkdir((root + "/logs").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/text").c_str(), 0755), 0);
        saved_data_path_ = g_core.data_path;
        g_core.data_path = root;
        // A fresh object drops the entries, the template cache and the client address together.
        // Tests repeat this assignment between table cases, where SetUp does not run.
        g_config = kv_config_state{};
    }

    void TearDown() override
    {
        g_config = kv_config_state{};
        g_core.data_path = saved_data_path_;
        std::string cmd = "rm -rf '" + root + "'";
        (void)std::system(cmd.c_str());
    }

    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = root + "/" + name;
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // its path is returned. Truncation lets a loop reuse the same name, and binary mode keeps
        // carriage returns and NUL bytes as given.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }

    // error.log lines without their time and pid stamp.
    std::vector<std::string> errors()
    {
        std::ifstream in(root + "/logs/error.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            // Cuts behind the first "] ", which ends the stamp. A line without that mark is kept
            // whole, so an unexpected format shows up in the comparison.
            size_t at = line.find("] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return out;
    }

    // Keywords of the list in order.
    static std::vector<std::string> keywords()
    {
        std::vector<std::string> out;
        for (const config_entry &e : g_config.entries) out.push_back(e.keyword);
        return out;
    }

    static std::vector<std::string> args_of(const char *keyword)
    {
        const config_entry *cur = nullptr;
        const config_entry *e = config_next(keyword, cur);
        // The placeholder separates a missing keyword from one without arguments, which gives an
        // empty list.
        return e ? e->args : std::vector<std::string>{"<no entry>"};
    }

private:
    std::string saved_data_path_;
};

using strings = std::vector<std::string>;

TEST_F(ConfigTest, EscapesCommentsAndWords)
{
    struct Case {
        const char *line;
        // Escapes are replaced after the line is split and its comment cut, so [:space:] does not
        // split a word and [:hash:] does not start a comment. In the nested case the inner
        // [:hash:] is replaced, and what remains is not read again as an escape. A backslash
        // before the first hash keeps it, and the later lone hash stays a word as well. A carriage
        // return is not a separator and remains in the argument.
        strings args;
    } cases[] = {
        {"kw a[:space:]b", {"a b"}},
        {"kw x[:hash:]y", {"x#y"}},
        {"kw [:space:][:hash:][:space:]", {" # "}},
        {"kw [:space[:hash:]:]", {"[:space#:]"}},
        {"kw keep # dropped words", {"keep"}},
        {"kw keep#dropped", {"keep"}},
        {"kw a\\#b # c", {"a\\#b", "#", "c"}},
        {"kw\t tab\t\tseparated  ", {"tab", "separated"}},
        {"kw crlf\r", {"crlf\r"}},
        {"kw", {}},
    };
    for (const Case &c : cases) {
        // Without the reset, args_of would find the kw entry of the first case, since it returns
        // the first match.
        g_config = kv_config_state{};
        ASSERT_EQ(parseline(write("c.conf", std::string(c.line) + "\n")), 1) << c.line;
        EXPECT_EQ(args_of("kw"), c.args) << c.line;
    }
}

TEST_F(ConfigTest, HashAtLineStartIsAWordNoLookupFinds)
{
    ASSERT_EQ(parseline(write("c.conf", "#kw commented\n# kw also\nkw real\n")), 1);
    // A hash in the first column does not cut the line. It becomes part of the keyword, or the
    // whole keyword when a space follows, so looking up kw passes over both lines.
    EXPECT_EQ(keywords(), (strings{"#kw", "#", "kw"}));
    EXPECT_EQ(args_of("kw"), (strings{"real"}));
}

TEST_F(ConfigTest, LookupsIgnoreCaseAndKeepFileOrder)
{
    ASSERT_EQ(parseline(write("c.conf", "DataPath /ftp-data\n"
                                        "timezone 3abc\n"
                                        "Cdpath /one\n"
                                        "other x\n"
                                        "CDPATH /two\n"
                                        "empty\n"
                                        "abcdefghijklmnopqrstuvwxyz long\n")),
              1);
    EXPECT_EQ(config_string("datapath", nullptr), std::optional<std::string>("/ftp-data"));
    // The number is read from the leading digits, so 3abc gives 3.
    EXPECT_EQ(config_int("TIMEZONE", 7), 3);
    EXPECT_EQ(config_int("missing", 7), 7);
    EXPECT_EQ(config_string("missing", "def"), std::optional<std::string>("def"));
    EXPECT_EQ(config_string("missing", nullptr), std::nullopt);
    // A keyword without arguments counts like a missing one here: the caller's default is
    // returned.
    EXPECT_EQ(config_string("empty", "def"), std::optional<std::string>("def"));
    EXPECT_EQ(config_int("empty", 5), 5);
    // The lookup word has 20 letters and the keyword in the file 26, yet they match: a long
    // keyword is found by its first 20 letters.
    EXPECT_EQ(config_string("abcdefghijklmnopqrst", nullptr), std::optional<std::string>("long"));

    strings walked;
    // A null cursor starts the walk at the head of the list. config_next moves it on and leaves it
    // null after the last match, so the same variable can start another walk.
    const config_entry *cur = nullptr;
    while (const config_entry *e = config_next("cdpath", cur)) walked.push_back(e->args.at(0));
    EXPECT_EQ(walked, (strings{"/one", "/two"}));
    EXPECT_EQ(cur, nullptr);

    free_config();
    cur = nullptr;
    // After free_config the same lookups find nothing, and config_int falls back to its default.
    EXPECT_EQ(config_next("datapath", cur), nullptr);
    EXPECT_EQ(config_int("timezone", -1), -1);
}

TEST_F(ConfigTest, IfipRetainsOrSkipsByClientAddress)
{
    const char *text = "before 1\n"
                       "ifip 172.16.* 10.*\n"
                       "inside 1\n"
                       "elseip\n"
                       "other 1\n"
                       "endifip\n"
                       "after 1\n";
    struct Case {
        const char *client;
        strings kept;
    } cases[] = {
        {"10.1.2.3", {"before", "inside", "after"}},
        {"172.16.0.9", {"before", "inside", "after"}},
        {"192.168.0.1", {"before", "other", "after"}},
    };
    for (const Case &c : cases) {
        g_config = kv_config_state{};
        // The address has to be set before parseline, because branches are chosen while the file
        // is read and the dropped lines leave no entry.
        g_config.client_address = c.client;
        ASSERT_EQ(parseline(write("c.conf", text)), 1);
        EXPECT_EQ(keywords(), c.kept) << c.client;
    }
}

TEST_F(ConfigTest, BlockTransitions)
{
    struct Case {
        const char *name;
        const char *text;
        strings kept;
    } cases[] = {
        {"elseip without ifip", "a 1\nelseip\nb 1\nendifip\nc 1\n", {"a", "c"}},
        {"second elseip skips again", "ifip 9.*\na 1\nelseip\nb 1\nelseip\nc 1\nendifip\nd 1\n", {"b", "d"}},
        {"elseip while skipping an else part skips on", "ifip 10.*\na 1\nelseip\nb 1\nelseip\nc 1\nendifip\nd 1\n",
         {"a", "d"}},
        {"ifip while skipping is dropped", "ifip 9.*\nifip 10.*\na 1\nendifip\nb 1\n", {"b"}},
        {"ifip inside a retained block starts anew", "ifip 10.*\na 1\nifip 9.*\nb 1\nendifip\nc 1\n", {"a", "c"}},
        {"first endifip ends all", "ifip 9.*\nifip 8.*\nendifip\na 1\nendifip\nb 1\n", {"a", "b"}},
        {"brace pattern", "ifip {9,10}.1.*\na 1\nendifip\n", {"a"}},
        {"keywords ignore case", "IFIP 9.*\na 1\nElseIP\nb 1\nENDIFIP\n", {"b"}},
    };
    for (const Case &c : cases) {
        g_config = kv_config_state{};
        g_config.client_address = "10.1.2.3";
        ASSERT_EQ(parseline(write("c.conf", c.text)), 1) << c.name;
        EXPECT_EQ(keywords(), c.kept) << c.name;
    }
}

TEST_F(ConfigTest, IncludeSplicesEntriesAndStartsOutsideBlocks)
{
    // The included file ends inside an open block; the includer is unaffected.
    std::string inc = write("inc.conf", "inner 1\nifip 9.*\nhidden 1\n");
    // This address does not match 9.*, so hidden is dropped. The skipping ends with the included
    // file, and last is kept although no endifip was read.
    g_config.client_address = "10.1.2.3";
    ASSERT_EQ(parseline(write("c.conf", "first 1\ninclude " + inc + "\nlast 1\n")), 1);
    EXPECT_EQ(keywords(), (strings{"first", "inner", "last"}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(ConfigTest, IncludeFailuresAreLoggedAndParsingGoesOn)
{
    std::string missing = root + "/nowhere.conf";
    g_config.client_address = "10.1.2.3";
    // The address fails 9.*, so the include stands in a skipped part, yet it is still attempted
    // and its failure logged. The failed open gives two log lines, one from the open and one from
    // the include; the include without a name gives the third.
    ASSERT_EQ(parseline(write("c.conf", "ifip 9.*\n"
                                        "include " + missing + "\n"
                                        "endifip\n"
                                        "include\n"
                                        "kept 1\n")),
              1);
    EXPECT_EQ(keywords(), (strings{"kept"}));
    EXPECT_EQ(errors(), (strings{"cannot open config file: No such file or directory",
                                 "Error including file " + missing + " in config file",
                                 "Missing filename for `include' in config file"}));
}

TEST_F(ConfigTest, IncludeCycleStops)
{
    std::string a = root + "/a.conf", b = root + "/b.conf";
    write("a.conf", "from_a 1\ninclude " + b + "\n");
    // b.conf includes its parent and then itself. Both are still being read at that moment, so
    // each include is refused with its own log line and the entries appear once.
    write("b.conf", "from_b 1\ninclude " + a + "\ninclude " + b + "\n");
    ASSERT_EQ(parseline(a), 1);
    EXPECT_EQ(keywords(), (strings{"from_a", "from_b"}));
    EXPECT_EQ(errors(), (strings{"Include loop: config file " + a + " is already being read",
                                 "Include loop: config file " + b + " is already being read"}));
    // Depth and stack must be back at their starting values, or a later parse would count from a
    // wrong level or refuse a file that is no longer open.
    EXPECT_EQ(g_config.include_depth, 0);
    EXPECT_TRUE(g_config.include_stack.empty());
}

TEST_F(ConfigTest, DeepIncludeChainStopsAtLimit)
{
    // 20 distinct files, each including the next: the chain is cut, not followed.
    for (int i = 0; i < 20; ++i)
        write("n" + std::to_string(i) + ".conf",
              "level" + std::to_string(i) + " 1\ninclude " + root + "/n" + std::to_string(i + 1) + ".conf\n");
    ASSERT_EQ(parseline(root + "/n0.conf"), 1);
    // n0 is read at depth 0 and n16 at depth 16, which makes 17 files with one entry each. n17
    // would be depth 17 and is refused, so n18 and n19 are not reached.
    EXPECT_EQ(g_config.entries.size(), 17u);
    EXPECT_EQ(errors(), (strings{"Includes nested too deep (>16) in config file: " + root + "/n17.conf"}));
}

TEST_F(ConfigTest, SixtyWordsKeepFortyNineArguments)
{
    std::string line = "kw";
    // With the keyword this makes 60 words. Arguments a50 to a59 are dropped, the line keeps its
    // first 49, and the following line is read as usual.
    for (int i = 1; i <= 59; ++i) line += " a" + std::to_string(i);
    ASSERT_EQ(parseline(write("c.conf", line + "\nnext 1\n")), 1);
    strings args = args_of("kw");
    ASSERT_EQ(args.size(), 49u);
    EXPECT_EQ(args.front(), "a1");
    EXPECT_EQ(args.back(), "a49");
    EXPECT_EQ(keywords(), (strings{"kw", "next"}));
    // The log line quotes the keyword and the first four arguments, then shortens the rest to
    // dots.
    EXPECT_EQ(errors(), (strings{"Too many args (>49) in config file: kw a1 a2 a3 a4 ..."}));
}

TEST_F(ConfigTest, FileShapes)
{
    struct Case {
        const char *name;
        // A std::string with an explicit length can carry the NUL byte of the last case; built
        // from a plain pointer, the text would end there before it reached the file.
        std::string text;
        strings kept;
    } cases[] = {
        {"comments and empty lines only", "# one\n\n   \n\t\n#two\n", {"#", "#two"}},
        {"empty file", "", {}},
        {"no final line feed", "a 1\nb 2", {"a", "b"}},
        {"NUL ends the text", std::string("a 1\n\0b 2\n", 10), {"a"}},
    };
    for (const Case &c : cases) {
        g_config = kv_config_state{};
        ASSERT_EQ(parseline(write("c.conf", c.text)), 1) << c.name;
        EXPECT_EQ(keywords(), c.kept) << c.name;
    }
    // Lines starting with "#" are kept whole, but no default lookup sees them.
    EXPECT_EQ(config_string("datapath", nullptr), std::nullopt);
}

TEST_F(ConfigTest, UnreadableFile)
{
    EXPECT_EQ(parseline(root + "/absent.conf"), 0);
    EXPECT_EQ(parseline(root), 0);  // a directory opens but cannot be read
    // The two failures happen at different steps: the absent file fails on opening, the directory
    // on reading. Both make parseline return 0, but the messages differ.
    EXPECT_EQ(errors(), (strings{"cannot open config file: No such file or directory",
                                 "error reading config file: Is a directory"}));
}

TEST_F(ConfigTest, ReadcookiesCachesLinesPerName)
{
    // Four shapes in one template: a normal line, an empty one that is dropped, one of 300 bytes
    // that is cut to 254, and a last line without a line feed that is kept.
    write("text/stats", "line one\n\n" + std::string(300, 'x') + "\nlast");
    write("text/other", "o1\n");
    write("text/blank", "\n\n");
    EXPECT_TRUE(readcookies("stats"));
    EXPECT_TRUE(readcookies("other"));
    // The file exists but holds nothing except empty lines, so no line is cached and the result is
    // false, as for a missing file.
    EXPECT_FALSE(readcookies("blank"));
    EXPECT_FALSE(readcookies("missing"));

    auto lines_of = [](const char *name) {
        strings out;
        const template_line *cur = nullptr;
        while (const template_line *t = template_next(name, cur)) out.push_back(t->text);
        return out;
    };
    EXPECT_EQ(lines_of("stats"), (strings{"line one", std::string(254, 'x'), "last"}));
    EXPECT_EQ(lines_of("other"), (strings{"o1"}));
    EXPECT_EQ(lines_of("blank"), strings{});
    // Although readcookies returned false, the cache holds a message line under the missing name,
    // so a walk over it yields that text. The blank template yields nothing.
    EXPECT_EQ(lines_of("missing"), (strings{"Can't read missing"}));
    // Template names must match exactly, in case and in full length, unlike the configuration
    // keywords.
    EXPECT_EQ(lines_of("STATS"), strings{});
    EXPECT_EQ(lines_of("stat"), strings{});
}

// The checker's reading: each entry knows its file and line (a line that
// starts with "#" is an entry no lookup finds), every ifip
// branch is kept and the structure lines are entries too; a session's
// reading drops the branch that does not match and keeps no structure lines.
TEST_F(ConfigTest, EntriesKnowWhereTheyWereWritten)
{
    std::string inc = write("inc.conf", "\n# note\nincluded 1\n");
    std::string conf = write("main.conf", "first a\n\nifip 10.*\nin_if 1\nelseip\nin_else 2\nendifip\ninclude " + inc +
                                              "\nlast z # comment\n");
    g_config.client_address = "192.168.0.1";
    ASSERT_EQ(parseline(conf), 1);
    std::vector<std::string> seen;
    for (const config_entry &e : g_config.entries)
        seen.push_back(e.keyword + "@" + (e.file == inc ? "inc" : "main") + ":" + std::to_string(e.line));
    EXPECT_EQ(seen, (std::vector<std::string>{"first@main:1", "in_else@main:6", "#@inc:2", "included@inc:3", "last@main:9"}));

    g_config = kv_config_state{};
    g_config.client_address = "192.168.0.1";
    // Set after the reset, which would clear it, and before parsing, which reads it.
    g_config.keep_every_line = true;
    ASSERT_EQ(parseline(conf), 1);
    seen.clear();
    for (const config_entry &e : g_config.entries) seen.push_back(e.keyword + ":" + std::to_string(e.line));
    // Now in_if and in_else are both kept, although the address matches just one branch. The
    // include line becomes an entry itself, directly before the entries of the file it names.
    EXPECT_EQ(seen, (std::vector<std::string>{"first:1", "ifip:3", "in_if:4", "elseip:5", "in_else:6", "endifip:7",
                                              "include:8", "#:2", "included:3", "last:9"}));
}

} // namespace
