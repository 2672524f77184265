// Permission lists, path rules, the wildcard matcher, stat sections and the
// privpath / noretrieve / path-filter restrictions.
#include "accounts_fixture.h"
#include "accounts/permission.h"
#include "text/strings.h"
#include "text/templates.h"
#include <algorithm>

using namespace acct_test;

namespace {

// Every test here works the same way: config() lays down the rule lines, as() says who is logged
// in, the check is asked directly, and replies() shows what the client would have been told.
// Reading replies() also empties it, as the path-filter cases rely on: each expects its own line
// alone.
class Permission : public AccountSite {
protected:
    // Assigning a fresh kv_user first drops the flags and groups of the previous case. Only the
    // first slot of each group list is filled, so an omitted argument leaves an empty name there.
    void as(const char *name, const char *flags, const char *group = "", const char *priv = "")
    {
        kv_user &u = g_accounts.session_user;
        u = kv_user();
        u.name = name;
        u.flags = flags;
        u.groups[0] = group;
        u.private_groups[0] = priv;
    }
};

// A list is read left to right and the first entry that fits grants or, with "!", refuses. In l1,
// bob without flags passes "1" and "=staff" by and stops at "!-bob" before "*" could let him in;
// with flag 1 the first entry has already granted. Running off the end refuses, which is why "!1"
// alone admits nobody, carl included.
TEST_F(Permission, ListsFirstMatchDecides)
{
    config({entry({"l1", "1", "=staff", "!-bob", "*"}), entry({"l2", "!-bob", "1"}), entry({"l3"}),
            entry({"l4", "!1"}), entry({"l5", "1A"}), entry({"l6", "x", "=staff"}),
            entry({"l7", "-abcdefghijklmnopqrstuvwxyz"})});
    struct { const char *kw, *name, *flags, *group, *priv; bool ok; } cases[] = {
        {"l1", "op", "1", "", "", true},      {"l1", "carl", "", "staff", "", true},
        {"l1", "bob", "", "", "", false},     {"l1", "dave", "3", "", "", true},
        {"l1", "bob", "1", "", "", true},     // flag 1 comes first
        {"l2", "bob", "1", "", "", false},    {"l2", "op", "1", "", "", true},
        {"l2", "carl", "", "", "", false},
        {"l3", "op", "1", "", "", false},     // empty list
        {"absent", "op", "1", "", "", false}, // keyword missing
        {"l4", "op", "1", "", "", false},     {"l4", "carl", "", "", "", false},
        {"l5", "op", "1", "", "", true},      {"l5", "nuker", "A", "", "", false},
        {"l6", "carl", "", "", "staff", true},                   // private group
        {"l6", "carl", "", "Staff", "", false},                  // case counts
        {"l7", "abcdefghijklmnopqrstuvwx", "", "", "", true},   // first 24 characters
    };
    for (auto &c : cases) {
        as(c.name, c.flags, c.group, c.priv);
        EXPECT_EQ(check_permission(c.kw, true, 0), c.ok) << c.kw << " " << c.name;
    }
    // With true as the second argument a refusal stays silent; the next test passes false and gets
    // an answer.
    EXPECT_EQ(replies(), "");
}

TEST_F(Permission, RefusalIsAnsweredOnce)
{
    config({entry({"-who", "1"})});
    as("carl", "");
    EXPECT_FALSE(check_permission("-who", false, 0));
    EXPECT_EQ(replies(), "200 No such string (number 22) found!\r\n");

    // With the site's advert file for the right, the file is the answer:
    // its lines as continuation lines, then a final line of one blank.
    mkdir((data + "/misc").c_str(), 0755);
    // The advert is looked up under the keyword without its leading dash, so "-who" reads
    // misc/ad/who.
    mkdir((data + "/misc/ad").c_str(), 0755);
    // The text goes through the template expander: "%%" comes out as one percent sign and
    // "%[%s]Iu" as the value set for Iu below.
    spit(data + "/misc/ad/who", "Who needs the 1 flag.\n100%% for %[%s]Iu\n");
    g_text.set_text("Iu", "carl");
    EXPECT_FALSE(check_permission("-who", false, 0));
    EXPECT_EQ(replies(), "200- Who needs the 1 flag.\r\n200- 100% for carl\r\n200  \r\n");
}

// The matcher goes forward only. For "*.zip" on "a.b.zip" the star takes "a", settles on the first
// dot, and "zip" then fails against "b.zip". A star with more pattern behind it needs at least one
// character, while a closing star may take none, as "/site/" shows. The third field true makes
// case count.
TEST(Wildcard, Matcher)
{
    struct { const char *pattern, *text; bool exact, ok; } cases[] = {
        {"*.zip", "a.b.zip", true, false},   // the first dot after one character is taken
        {"*.zip", "ab.zip", true, true},
        {"*", ".profile", true, false},
        {".*", ".profile", true, true},
        {"", "anything", true, true},
        {"*", "", true, true},
        {"a?c", "abc", true, true},
        {"a?c", "ac", true, false},
        {"[a-c]x", "bx", true, true},
        {"[a-c]x", "dx", true, false},
        {"[A-C]x", "bx", false, true},
        {"[a-cx", "bx", true, false},        // not a five-character range
        {"*[0-9]", "abc7", true, true},
        {"*[A-Z]", "aq", false, true},
        {"*[A-Z]", "abcq", false, false},   // no going back once a character fits
        {"/site/*", "/site/", true, true},
        {"/site/*", "/site", true, false},
        {"/Site/*", "/site/x", true, false},
        {"/Site/*", "/site/x", false, true},
        {"*a", "a", true, false},            // the star always takes one character
        {"abc", "ab", true, false},
        {"ab", "abc", true, false},
        {"*/private/*", "/site/private/x", true, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.text, c.exact), c.ok) << c.pattern << " ~ " << c.text;
    // "[:and:]" separates alternative patterns, one fit being enough, and case is ignored: the
    // second one fits here despite its capitals.
    EXPECT_TRUE(match_any("/mp3/*[:and:]/MUSIC/*", "/music/x/"));
    EXPECT_FALSE(match_any("/mp3/*[:and:]/music/*", "/iso/x/"));
}

TEST_F(Permission, PathRules)
{
    config({entry({"upload", "/site/*", "*"}), entry({"upload", "/site/private/*", "1"}),
            entry({"makedir", "/home/[:username:]/*", "*"}), entry({"makedir", "/groups/[:groupname:]/*", "*"}),
            entry({"delete", "/site/private/*", "1"}), entry({"delete", "/site/*"}),
            entry({"delete", "/site/x/*", "*"})});
    as("carl", "", "staff");
    struct { const char *kw, *path; int kind; bool ok; } cases[] = {
        {"upload", "/site/private/x", 1, true},    // the general line comes first
        {"upload", "/elsewhere/x", 1, false},
        {"makedir", "/home/carl", 2, true},
        {"makedir", "/home/bob", 2, false},
        {"makedir", "/groups/staff/new", 2, true},
        {"delete", "/site/private/f", 1, false},
        {"delete", "/site/x/f", 1, false},         // the walk ends at the line without a list
        {"upload", "/site", 0, false},
        {"upload", "/site/", 0, true},
    };
    for (auto &c : cases) EXPECT_EQ(check_path_rule(c.kw, c.path, c.kind), c.ok) << c.kw << " " << c.path;
    EXPECT_EQ(replies(), "");
}

// Sections are numbered by their position in the config, from 0. The line with too few fields ends
// the numbering, so LATE is never reached, its path falls to DEFAULT and the count is 3. Credits
// go to the section itself on "yes" and to section 0 on "no", in either case of letters.
TEST_F(Permission, StatSections)
{
    config({entry({"stat_section", "DEFAULT", "*", "no"}), entry({"stat_section", "MP3", "/mp3/*", "yes"}),
            entry({"stat_section", "ISO", "/iso/*", "NO"}), entry({"stat_section", "BROKEN"}),
            entry({"stat_section", "LATE", "/late/*", "yes"})});
    struct { const char *path; int section; const char *name; int credit; } cases[] = {
        {"/mp3/x", 1, "MP3", 1}, {"/iso/x", 2, "ISO", 0}, {"/other/x", 0, "DEFAULT", 0},
        {"/mp3", 1, "MP3", 1}, {"/late/x", 0, "DEFAULT", 0},
    };
    for (auto &c : cases) {
        std::string name;
        EXPECT_EQ(stat_section_of(c.path, &name), c.section) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(credit_section_of(c.path), c.credit) << c.path;
    }
    EXPECT_EQ(stat_section_count(), 3);
    // Without any section line, section 0 named DEFAULT still answers.
    config({});
    std::string name;
    EXPECT_EQ(stat_section_of("/x", &name), 0);
    EXPECT_EQ(name, "DEFAULT");
}

TEST_F(Permission, PathRestrictions)
{
    // With no restriction lines configured, all three checks allow.
    as("carl", "", "staff");
    EXPECT_TRUE(private_path_allowed("/anything"));
    EXPECT_TRUE(may_retrieve("x"));
    EXPECT_TRUE(path_filter_allows("/site/Any Name"));
    config({entry({"privpath", "/site/staff", "=staff"}), entry({"privpath", "/site/ops/", "1"}),
            entry({"noretrieve", "passwd", ".ftpaccess"}), entry({"noretrieve", "group"}),
            entry({"path-filter", "nomatch", "/ftp-data/misc/pathfilter.txt", "^x$"}),
            entry({"path-filter", "*", "/ftp-data/misc/pathfilter.txt", "^[-A-Za-z0-9_.()]*$", "^\\.", "^-"})});
    // "/site/staff" covers the directory and what lies below it, but not "/site/staffroom", which
    // merely begins alike. Written with a trailing slash, "/site/ops/" covers only what is below.
    struct { const char *path; bool ok; } priv[] = {
        {"/site/staff", true}, {"/site/staff/x", true}, {"/site/ops", true}, {"/site/ops/x", false},
        {"/site/staffroom", true},
    };
    for (auto &c : priv) EXPECT_EQ(private_path_allowed(c.path), c.ok) << c.path;
    as("dave", "");
    EXPECT_FALSE(private_path_allowed("/site/staff/x"));
    EXPECT_TRUE(private_path_allowed("/site/staffroom"));
    EXPECT_FALSE(may_retrieve("passwd"));
    EXPECT_FALSE(may_retrieve("group"));
    EXPECT_TRUE(may_retrieve("passwd2"));

    // The first expression must fit the last path component and the later ones must not; text 50
    // reports the former failing, 51 the latter. The "nomatch" line has to be skipped for this
    // user, since its "^x$" would refuse Good_Name-1.0.
    struct { const char *path; bool ok; const char *reply; } filter[] = {
        {"/site/Good_Name-1.0", true, ""},
        {"/site/bad name", false, "553 No such string (number 50) found!\r\n"},
        {"/site/.hidden", false, "553 No such string (number 51) found!\r\n"},
        {"/site/-dash", false, "553 No such string (number 51) found!\r\n"},
    };
    for (auto &c : filter) {
        EXPECT_EQ(path_filter_allows(c.path), c.ok) << c.path;
        EXPECT_EQ(replies(), c.reply) << c.path;
    }
    // In basic regular expression syntax this interval is never closed; the name is refused, not
    // let through.
    config({entry({"path-filter", "*", "/f", "a\\{1"})});
    EXPECT_FALSE(path_filter_allows("/site/a"));
    EXPECT_EQ(replies().substr(0, 4), "553 ");
}

// The name passed in is what gets tested, without as() being called. The order rule of permission
// lists holds here too: alice is turned away before "*", and a missing keyword lists nobody.
TEST_F(Permission, UserLists)
{
    config({entry({"userrejectsecure", "!-alice", "-bob", "=staff", "*"})});
    EXPECT_FALSE(user_listed("userrejectsecure", "alice"));
    EXPECT_TRUE(user_listed("userrejectsecure", "bob"));
    EXPECT_TRUE(user_listed("userrejectsecure", "carl"));
    EXPECT_FALSE(user_listed("userrejectinsecure", "carl"));
    // An empty group name must not count as membership, because unused group slots can hold empty
    // names.
    EXPECT_TRUE(user_in_group("") == false);
}

} // namespace
