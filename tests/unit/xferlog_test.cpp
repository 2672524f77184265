// Transfer log lines: the field layout, the hidden form, name masking.
#include <gtest/gtest.h>
#include <string>
#include "transfer/xferlog.h"

namespace {

// The base entry that each case of LineForms changes in one respect. The file name already holds a
// '?', and the line must show it as it is.
kv_xferlog_entry sample()
{
    kv_xferlog_entry e;
    e.when = 1700000000;          // the stamp comes from ctime of the site clock
    e.seconds = 12;
    e.host = "client.example";
    e.bytes = 5368709120ULL;      // above 32 bits
    e.file = "/site/a?b.bin";
    e.type = 'b';
    e.direction = 'o';
    e.user = "tester";
    e.group = "testers";
    e.ident_known = true;
    e.ident = "joe";
    return e;
}

std::string stamp(time_t t)
{
    // ctime_r writes 24 characters and a newline; the newline is left off because more fields
    // follow the stamp.
    char buf[64];
    ctime_r(&t, buf);
    return std::string(buf, 24);
}

TEST(Xferlog, LineForms)
{
    // Each expected text begins with the blank after the stamp. A missing ident becomes "0 *" and
    // an empty group "ftp". The hidden form replaces host and ident but keeps file, user and
    // group.
    struct {
        const char *what;
        void (*change)(kv_xferlog_entry &);
        const char *rest;
    } cases[] = {
        {"plain", [](kv_xferlog_entry &) {}, " 12 client.example 5368709120 /site/a?b.bin b _ o r tester testers 1 joe\n"},
        {"no ident", [](kv_xferlog_entry &e) { e.ident_known = false; },
         " 12 client.example 5368709120 /site/a?b.bin b _ o r tester testers 0 *\n"},
        {"no group", [](kv_xferlog_entry &e) { e.group.clear(); },
         " 12 client.example 5368709120 /site/a?b.bin b _ o r tester ftp 1 joe\n"},
        {"hidden", [](kv_xferlog_entry &e) { e.hidden = true; },
         " 12 disabled 5368709120 /site/a?b.bin b _ o r tester testers 1 disabled\n"},
        {"ascii upload", [](kv_xferlog_entry &e) { e.type = 'a'; e.direction = 'i'; e.seconds = 0; },
         " 0 client.example 5368709120 /site/a?b.bin a _ i r tester testers 1 joe\n"},
    };
    for (auto &c : cases) {
        // A new sample per case, so no change carries over to the next.
        kv_xferlog_entry e = sample();
        c.change(e);
        EXPECT_EQ(xferlog_line(e), stamp(e.when) + c.rest) << c.what;
    }
}

TEST(Xferlog, NamesLoseBlanksAndControls)
{
    // Fields are separated by blanks, so one inside a name would shift those after it. Each bad
    // byte becomes one replacement character, and the length stays the same.
    struct { const char *in; char with; const char *out; } cases[] = {
        {"/site/with blank.bin", '?', "/site/with?blank.bin"},
        {"/site/with blank.bin", '_', "/site/with_blank.bin"},
        {"/site/tab\there\nnl\x7f", '?', "/site/tab?here?nl?"},
        {"/site/ümlaut", '?', "/site/ümlaut"},   // bytes above 127 stay
        {"", '?', ""},
    };
    for (auto &c : cases) EXPECT_EQ(xferlog_name(c.in, c.with), c.out) << c.in;
}

} // namespace
