// The fact choice of OPTS MLST and the FEAT line that shows it.
#include "fsview/mlsd.h"
#include <gtest/gtest.h>

namespace {

struct RestoreFacts {
    unsigned saved = g_mlst.enabled;
    ~RestoreFacts() { g_mlst.enabled = saved; }
};

TEST(MlstFacts, OptsChoosesKnownFactsInTheirOwnOrder)
{
    RestoreFacts restore;
    struct { const char *list, *now, *feat; } cases[] = {
        {"type;size;modify;perm;unique;UNIX.mode;UNIX.owner;UNIX.group;",
         "type;size;modify;perm;unique;UNIX.mode;UNIX.owner;UNIX.group;",
         "MLST type*;size*;modify*;perm*;unique*;UNIX.mode*;UNIX.owner*;UNIX.group*;"},
        // case does not matter; unknown names, empty items and order are ignored
        {"SIZE;;bogus;Type", "type;size;", "MLST type*;size*;modify;perm;unique;UNIX.mode;UNIX.owner;UNIX.group;"},
        {"unix.owner;", "UNIX.owner;", "MLST type;size;modify;perm;unique;UNIX.mode;UNIX.owner*;UNIX.group;"},
        {"", "", "MLST type;size;modify;perm;unique;UNIX.mode;UNIX.owner;UNIX.group;"},
        {"size", "size;", "MLST type;size*;modify;perm;unique;UNIX.mode;UNIX.owner;UNIX.group;"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mlst_set_facts(c.list), c.now) << c.list;
        EXPECT_EQ(mlst_feature_line(), c.feat) << c.list;
    }
}

} // namespace
