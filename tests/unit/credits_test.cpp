// The GIVE/TAKE amount reader: suffixes, refusals and the edge of int64.
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include "siteadmin/usercmds.h"

// Runs parse_credit_amount over a table and checks the refusal code and the amount, counted in
// KiB: m multiplies by 1024 and g by 1048576. The largest accepted M value, 9007199254740991,
// gives 2^63 - 1024; one more would reach 2^63 and is refused with 444.
TEST(CreditAmount, Table)
{
    struct row {
        const char *word;
        int refusal;
        int64_t kib;
    } rows[] = {
        {"0", 0, 0},
        {"17", 0, 17},
        {"3m", 0, 3072},
        {"3M", 0, 3072},
        {"2g", 0, 2097152},
        {"9223372036854775807", 0, INT64_MAX},
        {"9223372036854775808", 444, 0},
        {"9007199254740991M", 0, INT64_C(9007199254740991) * 1024},
        {"9007199254740992M", 444, 0},
        {"8796093022207G", 0, INT64_C(8796093022207) * 1048576},
        {"8796093022208G", 444, 0},
        {"", 443, 0},
        {"G", 443, 0},
        {"2k", 443, 0},
        {"2MM", 443, 0},
        {"+5", 443, 0},
        {"5 ", 443, 0},
    };
    for (const row &r : rows) {
        // No accepted row yields -1, so a refused word must leave out untouched.
        int64_t out = -1;
        EXPECT_EQ(parse_credit_amount(r.word, out), r.refusal) << r.word;
        if (r.refusal == 0) EXPECT_EQ(out, r.kib) << r.word;
        else EXPECT_EQ(out, -1) << r.word;
    }
}
