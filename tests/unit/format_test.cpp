// The checked formatter: printf conversions over typed arguments, and the
// placeholders that must come out as text instead of crashing.
#include "text/format.h"
#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct fmt_case {
    const char *format;
    std::vector<kv_fmt_arg> args;
    std::string want;
};

std::string run(const fmt_case &c, size_t max_len = 1023)
{
    return kv_format_span(c.format, c.args.data(), c.args.size(), max_len);
}

} // namespace

TEST(Format, Conversions)
{
    const std::string one = "one";
    const fmt_case cases[] = {
        {"plain text", {}, "plain text"},
        {"%d|%i", {5, -7}, "5|-7"},
        {"[%5d][%-5d][%05d][%+d][% d]", {42, 42, 42, 42, 42}, "[   42][42   ][00042][+42][ 42]"},
        {"%.3d", {7}, "007"},
        {"%u %x %X %o %#x", {255u, 255, 255, 8, 255}, "255 ff FF 10 0xff"},
        {"%u", {-1}, "18446744073709551615"},
        {"%d", {static_cast<long long>(INT64_MAX)}, "9223372036854775807"},
        {"%d", {static_cast<unsigned long long>(UINT64_MAX)}, "18446744073709551615"},
        {"%c%c", {'o', 'k'}, "ok"},
        {"[%3c]", {'x'}, "[  x]"},
        {"[%s][%8s][%-8s][%.2s]", {"ab", "ab", "ab", "abcdef"}, "[ab][      ab][ab      ][ab]"},
        {"[%*s][%-*s]", {4, "a", 3, "b"}, "[   a][b  ]"},
        {"[%*d]", {-4, 7}, "[7   ]"},
        {"[%.*s]", {3, "abcdef"}, "[abc]"},
        {"[%.*s]", {-1, "abc"}, "[abc]"},
        {"%.1f %.2e %g %G %F", {2.25, 1234.5, 0.5, 1e20, 1.5}, "2.2 1.23e+03 0.5 1E+20 1.500000"},
        {"%.0f", {7}, "7"}, // an integer for a real is converted
        {"100%% sure", {}, "100% sure"},
        {"%ld %lld %hd %hhd %zu %jd %td %qd %Lf", {1, 2, 3, 4, 5u, 6, 7, 8, 9.0}, "1 2 3 4 5 6 7 8 9.000000"},
        {"%s and %s", {one, std::string_view("two")}, "one and two"},
        {"%s", {static_cast<const char *>(nullptr)}, "(null)"},
    };
    for (const fmt_case &c : cases) EXPECT_EQ(run(c), c.want) << c.format;
}

// Formats written by site operators: a placeholder that does not fit its
// argument, has none, or is no conversion at all is written out as text.
TEST(Format, MismatchedPlaceholdersComeOutAsText)
{
    const fmt_case cases[] = {
        {"%n", {5}, "%n"},
        {"%p %d", {5}, "%p 5"},             // %p takes no argument
        {"%s", {42}, "42"},                  // a number for a text is printed
        {"%5s|%s", {-3, 2.5}, "   -3|2.5"},
        {"%d", {"text"}, "%d"},              // a text for a number is not
        {"%d %s", {"x", "y"}, "%d y"},       // ... but uses up its argument
        {"%f", {"x"}, "%f"},
        {"%c", {"x"}, "%c"},
        {"%x", {1.5}, "%x"},
        {"%*d", {"w", 5}, "%*d"},
        {"%.*s", {1.5, "abc"}, "%.*s"},
        {"%s %s %d", {"one"}, "one %s %d"},  // beyond the arguments
        {"%*d", {5}, "%*d"},                 // width argument but no value
        {"%", {1}, "%"},
        {"abc%", {}, "abc%"},
        {"%-", {1}, "%-"},
        {"%5", {1}, "%5"},
        {"%.", {1}, "%."},
        {"%l", {1}, "%l"},
        {"%y %d", {3}, "%y 3"},
        {"%1$s", {"a"}, "%1$s"},
        {"%5%", {}, "%5%"},
        {"%a", {1.0}, "%a"},
        {"%hhhhhhd", {9}, "9"},
        {"%c", {0}, ""},                     // a NUL character prints as nothing
    };
    for (const fmt_case &c : cases) EXPECT_EQ(run(c), c.want) << c.format;
}

TEST(Format, EmbeddedNulInFormatIsText)
{
    std::string f("a%\0d", 4);
    kv_fmt_arg arg(1);
    EXPECT_EQ(kv_format_span(f, &arg, 1), f);
}

TEST(Format, HugeFieldsAreBoundedByTheOutput)
{
    std::string out = kv_format("%999999999999999999999d", {1});
    EXPECT_EQ(out.size(), 1023u);
    out = kv_format("%.999999999f", {1.0});
    EXPECT_EQ(out.size(), 1023u);
    EXPECT_EQ(out.substr(0, 2), "1.");
    out = kv_format("%*s", {INT_MAX, "x"}, 50);
    EXPECT_EQ(out, std::string(49, ' ') + "x");
    out = kv_format("[%*d]", {static_cast<long long>(INT64_MIN), 1}, 10);
    EXPECT_EQ(out, "[1" + std::string(8, ' '));
}

TEST(Format, OutputIsCutAtMaxLen)
{
    EXPECT_EQ(kv_format("abcdef", {}, 3), "abc");
    EXPECT_EQ(kv_format("ab%s", {"cdef"}, 4), "abcd");
    EXPECT_EQ(kv_format("%d", {123456}, 2), "12");
    EXPECT_EQ(kv_format("%s", {"x"}, 0), "");
    std::string long_text(5000, 'y');
    EXPECT_EQ(kv_format("%s", {long_text}).size(), 1023u);
}

TEST(Format, KindsOfAFormat)
{
    struct row { const char *format; const char *kinds; };
    const row rows[] = {
        {"no placeholders", ""},
        {"%d %s %f", "dsf"},
        {"%lld %5.1f %-15s %c %x %u %G", "dfsdddf"},
        {"%*s %.*d %*.*s", "dsdddds"},
        {"100%% %n %p %y %", ""},
        {"%s%", "s"},
    };
    for (const row &r : rows) EXPECT_EQ(kv_format_kinds(r.format), r.kinds) << r.format;
}
