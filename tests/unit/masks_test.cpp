// Address masks: matching, mask files, the start-up check, the secure_ip
// policy and the display text.
#include "accounts_fixture.h"
#include "accounts/masks.h"
#include "accounts/userfile.h"

using acct_test::AccountSite;
using acct_test::entry;
using acct_test::spit;

namespace {

// The second field tells the two kinds apart: 0 is compared with the address and 1 with the host
// name.
kv_mask ip(const char *m) { return kv_mask{m, 0}; }
kv_mask dns(const char *m) { return kv_mask{m, 1}; }

// Adds no_ident to what the account fixture resets, since it decides whether the ident part of a
// mask counts. Tests start with ident lookups on.
class Masks : public AccountSite {
protected:
    void SetUp() override
    {
        AccountSite::SetUp();
        saved_no_ident = g_core.no_ident;
        g_core.no_ident = false;
    }
    void TearDown() override
    {
        g_core.no_ident = saved_no_ident;
        AccountSite::TearDown();
    }
    // match_user_masks takes no mask list; it reads that of the work account, so the list is
    // placed there first and replaces the one from the call before. The result is 1 for a match, 0
    // for none and -1 for a ban.
    int match(std::vector<kv_mask> masks, const char *host, const char *addr, const char *ident)
    {
        g_accounts.work.masks = std::move(masks);
        return match_user_masks(host, addr, ident);
    }
    bool saved_no_ident = false;
};

TEST_F(Masks, IdentAndHostPatterns)
{
    struct Case {
        kv_mask mask;
        const char *host, *addr, *ident;
        int want;
    } cases[] = {
        {ip("*@10.0.0."), "h", "10.0.0.77", "anyone", 1},     // trailing dot: every 10.0.0.x
        {ip("*@10.0.0."), "h", "10.0.1.77", "anyone", 0},
        {ip("bob@10.0.0."), "h", "10.0.0.77", "bob", 1},
        {ip("bob@10.0.0."), "h", "10.0.0.77", "*", 0},         // no ident answer
        {ip("10.0.0.5"), "h", "10.0.0.5", "whoever", 1},       // no "@": any ident
        {dns("*@*.Example.COM"), "BOX.EXAMPLE.COM", "10.9.9.9", "x", 1}, // names compare in lower case
        {ip("*@*.example.com"), "box.example.com", "10.9.9.9", "x", 0}, // an IP mask never sees the name
        {dns("*@10.9.9.9"), "box.example.com", "10.9.9.9", "x", 0},     // a DNS mask never sees the address
        {ip("a@b@10.0.0.1"), "h", "10.0.0.1", "a@b", 1},       // split at the last "@"
    };
    for (const Case &c : cases)
        EXPECT_EQ(match({c.mask}, c.host, c.addr, c.ident), c.want) << c.mask.mask << " " << c.addr << " " << c.ident;
    // An account without masks matches nothing.
    EXPECT_EQ(match({}, "h", "10.0.0.1", "x"), 0);
}

TEST_F(Masks, IdentIgnoredWithoutIdentLookups)
{
    g_core.no_ident = true;
    // The same mask and the same missing answer give 0 in the pattern table above; only the
    // setting differs.
    EXPECT_EQ(match({ip("bob@10.0.0.")}, "h", "10.0.0.3", "*"), 1);
}

TEST_F(Masks, MaskFileBanBeforeAllow)
{
    std::string file = root + "/masks.txt";
    spit(file, "# site masks\n!*@10.0.0.5   # the bad one\n*@10.0.0.\t \nbob@10.2.\n");
    // The leading "!" has two meanings: in an account's mask it names a file to read, while inside
    // that file it marks a ban.
    std::vector<kv_mask> masks = {ip(("!" + file).c_str())};
    EXPECT_EQ(match(masks, "h", "10.0.0.5", "x"), -1);
    EXPECT_EQ(match(masks, "h", "10.0.0.6", "x"), 1);
    EXPECT_EQ(match(masks, "h", "10.2.0.1", "bob"), 1);
    EXPECT_EQ(match(masks, "h", "10.2.0.1", "eve"), 0);
    // host patterns of the file are compared with the address only
    EXPECT_EQ(match(masks, "10.0.0.6", "192.168.1.1", "x"), 0);
    // the account's own masks still count after the file
    masks.push_back(ip("*@192.168.1.1"));
    EXPECT_EQ(match(masks, "h", "192.168.1.1", "x"), 1);
    // a missing file is as if none were named
    EXPECT_EQ(match({ip("!/no/such/file"), ip("*@10.0.0.5")}, "h", "10.0.0.5", "x"), 1);
}

TEST_F(Masks, MaskFileLines)
{
    struct Case {
        const char *in;
        int kind;
        const char *out;
    } cases[] = {
        {"*@10.0.0.\n", 1, "*@10.0.0."},  {"!bob@1.2.3.4 # no\n", -1, "bob@1.2.3.4"},
        {"   \t\n", 0, ""},               {"# only a comment\n", 0, ""},
        {"10.1.\t \t\n", 1, "10.1."},
    };
    for (const Case &c : cases) {
        // mask_file_line edits its argument, removing the "!", the comment and trailing blanks, so
        // each case needs its own string. It returns 1 for an allowed mask, -1 for a ban and 0 for
        // a line without a mask.
        std::string line = c.in;
        EXPECT_EQ(mask_file_line(line), c.kind) << c.in;
        // For a line without a mask the text left behind isn't compared, so callers shouldn't
        // build on it.
        if (c.kind) {
            EXPECT_EQ(line, c.out) << c.in;
        }
    }
}

TEST_F(Masks, ConnectionCheckOverAllAccounts)
{
    spit(data + "/users/alice", "USER a\nIP *@10.1.1.\n");
    spit(data + "/users/bob", "USER b\nIP !" + root + "/bob.masks\n");
    spit(root + "/bob.masks", "!*@10.7.7.7\n");
    // A lock file lies in the same directory as the accounts. The check comes across it while
    // going through them and notes it in korvud.log, which the last expectation reads.
    spit(data + "/users/bob.lock", "123");
    EXPECT_EQ(connection_allowed("h", "10.1.1.9", "*"), 1);
    EXPECT_EQ(connection_allowed("h", "10.2.2.2", "*"), 0);
    EXPECT_EQ(connection_allowed("h", "10.7.7.7", "*"), 0); // a ban is no admission
    std::string events = acct_test::slurp(data + "/logs/korvud.log");
    EXPECT_NE(events.find("Matched: bob.lock, Crop: .lock, .lock\n"), std::string::npos) << events;
}

// An empty field isn't counted, so "10..2" has two. wild is 1 or 0, not a count: "[1-5]?" gives 1.
TEST_F(Masks, Ipv4PatternClassification)
{
    struct Case {
        const char *host;
        bool numeric;
        int fields, wild;
    } cases[] = {
        {"10.1.2.3", true, 4, 0},   {"10.*", true, 2, 1},       {"10.1.2.[1-5]?", true, 4, 1},
        {"10..2", true, 2, 0},      {"256.1.1.1", false, 0, 0}, {"host.example", false, 0, 0},
        {"1.2.3.4.5", false, 0, 0}, {"*", true, 1, 1},
    };
    for (const Case &c : cases) {
        // Starting from -1 shows whether the function stored its results, as neither value is
        // expected in the table. They are compared only for numeric patterns.
        int f = -1, w = -1;
        EXPECT_EQ(classify_ipv4_pattern(c.host, f, w), c.numeric) << c.host;
        if (c.numeric) {
            EXPECT_EQ(f, c.fields) << c.host;
            EXPECT_EQ(w, c.wild) << c.host;
        }
    }
}

// Results by case: 1 accepted, 2 no ident part, 3 nothing after the "@", 4 a bare "*" as ident, 5
// a host name, 6 too few address fields. Under the rule with 3, "10.*" gets 6 and "10.1.2.*" gets
// 1.
TEST_F(Masks, SecureIpPolicy)
{
    config({entry({"secure_ip", "3", "0", "1", "*"})});
    struct Case {
        const char *mask;
        int want;
        bool name;
    } cases[] = {
        {"bob@10.*", 6, false},          {"bob@host.example.com", 5, true}, {"*@10.1.2.3", 4, false},
        {"bob@10.1.2.*", 1, false},      {"10.1.2.3", 2, false},            {"@10.1.2.3", 2, false},
        {"bob@", 3, false},
    };
    for (const Case &c : cases) {
        // Preset to the opposite of the expected value, so the function must set it in each case,
        // refusals included.
        bool name = !c.name;
        EXPECT_EQ(check_secure_ip(c.mask, name), c.want) << c.mask;
        EXPECT_EQ(name, c.name) << c.mask;
    }
    // a later rule may allow what an earlier one refused; one without a
    // permission list ends the walk
    config({entry({"secure_ip", "4", "0", "0", "*"}), entry({"secure_ip", "2", "1", "0", "*"})});
    bool name;
    // The rule with 4 refuses "10.1.*", then the rule with 2 accepts it.
    EXPECT_EQ(check_secure_ip("bob@10.1.*", name), 1);
    config({entry({"secure_ip", "4", "0", "0", "*"}), entry({"secure_ip", "2", "1", "0"}),
            entry({"secure_ip", "1", "1", "0", "*"})});
    // The second rule lacks its list, so the walk stops there. The third rule is not reached and
    // the refusal of the first stands.
    EXPECT_EQ(check_secure_ip("bob@10.1.*", name), 6);
}

TEST_F(Masks, DisplayText)
{
    g_accounts.session_user.masks = {ip("*@10.0.0.1"), dns("bob@*.example.com"), ip("x@10.2.")};
    std::string out;
    EXPECT_EQ(mask_display_text("0", out), 0);
    EXPECT_EQ(out, "*@10.0.0.1");
    // The index comes from the leading digits and the rest is ignored, so "1rest" picks mask 1 and
    // "002" below picks mask 2.
    EXPECT_EQ(mask_display_text("1rest", out), 0);
    EXPECT_EQ(out, "(DNS)bob@*.example.com");
    EXPECT_EQ(mask_display_text("5", out), 0);
    // out still held the text of the call before, so an index past the end must clear it.
    EXPECT_EQ(out, "");
    EXPECT_EQ(mask_display_text("002", out), 2);
    EXPECT_EQ(out, "x@10.2.");
}

} // namespace
