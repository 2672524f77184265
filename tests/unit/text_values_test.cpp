// The user and group cookies as the text engine shows them, filled from the
// session's records.
#include "accounts_fixture.h"
#include "text/templates.h"
#include "transfer/text_values.h"

using namespace acct_test;

namespace {

class TextValues : public AccountSite {};

TEST_F(TextValues, UserCookies)
{
    spit(root + "/etc/passwd", "alice:x:2001:300:Alice Example:/site:/bin/false\n");
    kv_user u;
    u.name = "alice";
    u.tagline = "hello %[%s]Iu";
    u.flags = "13A";
    u.added_by = "root";
    u.expires = 0;
    u.max_logins = 0;
    u.max_logins_per_ip = 2;
    u.max_sim_downloads = -1;
    u.max_sim_uploads = 3;
    u.idle_time = -1;
    u.max_dl_speed = 50;     // bytes per second: below 0.1 KiB/s
    u.max_ul_speed = 10240;
    u.timeframe_start = 8;
    u.timeframe_end = 20;
    u.groups[0] = "staff";
    u.gadmin[0] = 1;
    u.groups[1] = "music";
    u.private_groups[0] = "inner";
    u.masks = {{"*@10.0.0.1", 0}, {"*@host.example", 1}};
    u.sections[1].credits = 2048;
    u.sections[1].ratio = 0;
    u.sections[1].stats[STAT_ALLUP] = {5, 10240, 20};
    u.sections[1].stats[STAT_WKDN] = {2, 512, 0};
    u.sections[1].times_nuked = 4;
    u.sections[0].credits = 1024;
    text_user_values(u, 1, 0);
    struct { const char *in, *out; } cases[] = {
        {"%[%s]Iu|%[%s]It|%[%s]IZ|%[%s]I-", "alice|hello %[%s]Iu|13A|root"},
        {"%[%s]IC", "Alice Example"},
        {"%[%s]I!|%[%s]IM|%[%s]I#", "Never|Unlimited|2"},
        {"%[%s]I*|%[%s]I^|%[%s]I@|%[%s]IE", "Unlimited|3|Disabled|8 20"},
        {"%[%.1f]Iz|%[%.1f]I&", "0.1|10.0"},
        {"%[%d]Ic|%[%s]Ir", "1024|Unlimited"},          // credits of the credit section, ratio of the stat section
        {"%[%d]If %[%.1f]IG %[%d]IG %[%.1f]IU", "5 10.0 10240 512.0"},
        {"%[%d]II %[%d]Ik %[%.1f]IV", "2 512 0.0"},      // no time: speed 0
        {"%[%d]IO|%[%s]Il", "4|---"},
        {"%[%s]Iy|%[%s]IY", "*staff music|inner"},
        {"%[%s]I0|%[%s]I1|%[%s]I2", "*@10.0.0.1|*@host.example|%?"},
        {"%?=inner:in:out:? %?=other,B:in:out:? %?A:nuker:-:?", "in out nuker"},
    };
    for (auto &c : cases) EXPECT_EQ(expand_cookies(200, c.in), c.out) << c.in;

    u.expires = 86400 * 365;
    u.max_dl_speed = 0;
    u.masks.clear();
    u.name = "nobody";
    text_user_values(u, 0, 0);
    EXPECT_EQ(expand_cookies(200, "%[%s]I!|%[%.1f]Iz|%[%s]I0|%[%s]IC|%[%s]Ir"), "1971-01-01|0.0|%?|UNKNOWN|1:3");
}

TEST_F(TextValues, GroupCookies)
{
    kv_group_record g;
    g.name = "staff";
    g.comment = "the staff";
    g.description = "Staff group";
    g.slots = -1;
    g.leech_slots = -2;
    g.allotment_slots = 4;
    g.max_allotment = 0;
    g.max_simult = 0;
    text_group_values(g);
    EXPECT_EQ(expand_cookies(200, "%[%s]Cg|%[%s]Cc|%[%s]Ci|%[%s]CS|%[%s]Cl|%[%s]Ca|%[%s]Cw|%[%s]Cs"),
              "staff|the staff|Staff group|Unlimited|Disabled|4|Unlimited|Unlimited");
    g.slots = 3;
    g.leech_slots = -1;
    g.max_allotment = 500;
    g.max_simult = 2;
    text_group_values(g);
    EXPECT_EQ(expand_cookies(200, "%[%s]CS|%[%s]Cl|%[%s]Cw|%[%s]Cs"), "3|Unlimited|500|2");
}

} // namespace
