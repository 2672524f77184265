// Connection identity: ident replies, IDNT arguments and their effect.
#include <gtest/gtest.h>
#include "core/identity.h"
#include "core/session.h"

TEST(IdentReply, OnlyTheAnswerForOurPortPair)
{
    // The calls below pass 6193 as the client port and 23 as the server port, in the order the
    // reply names them. Blanks around the separators are optional, and the user name ends at its
    // first blank.
    struct Case {
        const char *line;
        bool ok;
        const char *user;
    } cases[] = {
        {"6193, 23 : USERID : UNIX : stjohns\r\n", true, "stjohns"},
        {"6193,23:USERID:UNIX:bob\r\n", true, "bob"},
        {"6193 , 23 : USERID : OTHER,US-ASCII :  alice\n", true, "alice"},
        {"6193, 23 : USERID : UNIX : name with blanks\r\n", true, "name"},
        {"6193, 24 : USERID : UNIX : bob\r\n", false, ""},      // server port differs
        {"6194, 23 : USERID : UNIX : bob\r\n", false, ""},      // client port differs
        {"6193, 23 : ERROR : NO-USER\r\n", false, ""},
        {"6193, 23 : USERID : UNIX\r\n", false, ""},            // no user id
        {"garbage\r\n", false, ""},
        {"", false, ""},
    };
    for (const Case &c : cases) {
        std::string user;
        EXPECT_EQ(parse_ident_reply(c.line, 6193, 23, user), c.ok) << c.line;
        // The user name is compared for accepted replies only.
        if (c.ok) {
            EXPECT_EQ(user, c.user) << c.line;
        }
    }
}

TEST(Idnt, ArgumentProblems)
{
    // The part after the colon is optional, but a second "@" or a second colon is refused, each
    // with its own code.
    EXPECT_EQ(idnt_argument_problem("u@10.1.1.1"), IDNT_OK);
    EXPECT_EQ(idnt_argument_problem("u@10.1.1.1:host.example"), IDNT_OK);
    EXPECT_EQ(idnt_argument_problem("u10.1.1.1"), IDNT_NO_AT);
    EXPECT_EQ(idnt_argument_problem("u@x@10.1.1.1"), IDNT_TWO_AT);
    EXPECT_EQ(idnt_argument_problem("u@10.1.1.1:a:b"), IDNT_TWO_COLON);
    EXPECT_STREQ(idnt_problem_format(IDNT_TWO_AT), "IDNT contains more than one @ (%s)");
}

TEST(Idnt, DottedAddresses)
{
    // An address needs exactly four numbers from 0 to 255, with no empty part and no trailing dot.
    for (const char *yes : {"10.1.1.1", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(is_dotted_ipv4(yes)) << yes;
    for (const char *no : {"", "10.1.1", "10.1.1.1.", "10.1.1.256", "1.2.3.4.5", "host.example", "10..1.1",
                           "1.2.3.1234"})
        EXPECT_FALSE(is_dotted_ipv4(no)) << no;
}

class ApplyIdnt : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = g_core;
        g_core.id = kv_identity{};
        g_core.id.address = "127.0.0.9";
        g_core.id.host = "bouncer.example";
        g_core.bouncer_mode = 2;
        g_core.dns_retries = 0; // the host of a bare address is the address
    }
    void TearDown() override
    {
        g_core.id = saved.id;
        g_core.bouncer_mode = saved.bouncer_mode;
        g_core.dns_retries = saved.dns_retries;
    }
    kv_core_session saved;
};

TEST_F(ApplyIdnt, NamedHostIsTakenAsGiven)
{
    apply_idnt("u@10.1.1.1:client.example");
    EXPECT_EQ(g_core.id.ident, "u");
    EXPECT_EQ(g_core.id.address, "10.1.1.1");
    EXPECT_EQ(g_core.id.host, "client.example");
    // The address the connection came from moves here before the client's address takes its place.
    EXPECT_EQ(g_core.id.bouncer_address, "127.0.0.9");
    EXPECT_TRUE(g_core.id.idnt_accepted);
    EXPECT_TRUE(g_core.id.ident_answered);
    // Once the client's identity has been accepted, the mode drops from 2 to 0.
    EXPECT_EQ(g_core.bouncer_mode, 0);
}

TEST_F(ApplyIdnt, WithoutNameTheAddressIsLookedUp)
{
    // Both calls work on the same session, so the second one also shows that an address already
    // replaced is replaced again. With no lookup retries, the address itself stands in as the
    // host.
    apply_idnt("someone@10.1.1.2");
    EXPECT_EQ(g_core.id.address, "10.1.1.2");
    EXPECT_EQ(g_core.id.host, "10.1.1.2");
    // a numeric "host" is no name: the lookup of the address decides
    apply_idnt("x@10.1.1.3:10.9.9.9");
    EXPECT_EQ(g_core.id.address, "10.1.1.3");
    EXPECT_EQ(g_core.id.host, "10.1.1.3");
}
