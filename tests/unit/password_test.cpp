// Password hashes and rules, and the routines that change a password line.
#include "accounts_fixture.h"
#include "accounts/password.h"
#include "accounts/pwfile.h"
#include "accounts/userfile.h"

using namespace acct_test;

namespace {

// Checks password hashing and composition rules directly, then the routines that edit a password
// line through a real passwd file under the fixture's root. Such a test writes the whole file with
// spit, calls one routine, and reads the result back either as a parsed field or as raw text, so
// damage to neighbouring lines shows too. The rules and the acting user come from the globals
// g_config and g_accounts, which a test must set before the call that depends on them. Steps
// within a test build on the file left by the step before.
class Password : public AccountSite {
protected:
    std::string pw() { return root + "/etc/passwd"; }
    std::string field_of(const std::string &name)
    {
        kvpw::pw_entry e;
        kvpw::getpwnam(name, e);
        kvpw::endpwent();
        return e.pw_passwd;
    }
};

// Key from Python's hashlib.pbkdf2_hmac("sha1", b"hunter2", bytes.fromhex("01020304"), 100, 20).
TEST(Hash, KnownVectorAndFreshSalts)
{
    const unsigned char salt[4] = {1, 2, 3, 4};
    std::string h;
    ASSERT_EQ(hash_password("hunter2", h, salt), 0);
    EXPECT_EQ(h, "$01020304$aa820e3385952b9571c6204259ed6b1d03ca0c7a");
    std::string a, b;
    ASSERT_EQ(hash_password("hunter2", a), 0);
    ASSERT_EQ(hash_password("hunter2", b), 0);
    // "$", 8 hex digits for the 4 salt bytes, "$" and 40 for the 20 key bytes make 50 characters.
    // Later tests use this length to recognise a new-style hash.
    EXPECT_EQ(a.size(), 50u);
    EXPECT_NE(a, b);
    EXPECT_EQ(seed_prng(), 0);
}

TEST_F(Password, CheckNewAndOldHashes)
{
    std::string h = "$01020304$aa820e3385952b9571c6204259ed6b1d03ca0c7a";
    // Same salt and key, but with other characters where the "$" signs stand. It must still match,
    // so the separators are skipped by position and not compared.
    std::string other_dollars = "x01020304:aa820e3385952b9571c6204259ed6b1d03ca0c7a";
    const std::string sha512 =
        "$6$kvsalt12$TuT3nlYOxN4QYutF1qrkuQ6Y7iO6zy5eBVW.tld36C.5YH/zLZewpoZPQWnnFJ/5rELacG0nM8p9YL/k8emRZ.";
    spit(pw(), "alice:" + sha512 + ":101:100:g:/site:/bin/false\nbob:*:102:100:g:/site:/bin/false\n");
    // A result of 0 means the password matches and 1 that it doesn't. "nobody" has no line in the
    // file, so these rows depend only on the stored text passed in.
    struct { const char *typed; const std::string &stored; int result; } cases[] = {
        {"hunter2", h, 0}, {"hunter3", h, 1}, {"hunter2", other_dollars, 0}, {"", h, 1},
    };
    for (auto &c : cases) EXPECT_EQ(check_password("nobody", c.typed, c.stored), c.result) << c.typed;
    // A stored "*" or empty field must match nothing, not even the same text typed in. Comparing
    // the two as plain text would open such accounts.
    EXPECT_EQ(check_password("bob", "*", "*"), 1);
    EXPECT_EQ(check_password("bob", "", ""), 1);

    // A wrong password leaves the old hash alone.
    EXPECT_EQ(check_password("alice", "OldSecret2", sha512), 1);
    EXPECT_EQ(field_of("alice"), sha512);
    // The right one is accepted and the line now holds a new-style hash.
    EXPECT_EQ(check_password("alice", "OldSecret1", sha512), 0);
    std::string now = field_of("alice");
    EXPECT_EQ(now.size(), 50u);
    EXPECT_EQ(check_password("alice", "OldSecret1", now), 0);
    // Replacing alice's hash changes the length of her line, so bob's line after it is compared
    // byte for byte.
    EXPECT_EQ(slurp(pw()).substr(slurp(pw()).find("bob:")), "bob:*:102:100:g:/site:/bin/false\n");
    EXPECT_FALSE(std::filesystem::exists(pw() + ".lock"));
}

TEST(Rules, SecurePass)
{
    // A rule is a sample password: its capitals, lowercase letters, digits and other signs are
    // minimum counts, its length is the minimum length, and dots add to the length alone.
    // "AB12!?.." thus asks for 2 capitals, 2 digits, 2 others and 8 characters; "XY34abcd" has no
    // others and fails. A null message means the text isn't compared.
    struct { const char *rule, *password; bool ok; const char *message; } cases[] = {
        {"Aa1.....", "Abcdefg1", true, "1 capital letter, 1 lowercase letter, 1 digit, 0 others, 8 length."},
        {"Aa1.....", "Abc1", false, nullptr},
        {"Aa1.....", "abcdefg1", false, nullptr},
        {"Aa1.....", "ABCDEFG1", false, nullptr},
        {"Aa1.....", "Abcdefgh", false, nullptr},
        {"AB12!?..", "XY34-...", true, "2 capital letters, 0 lowercase letters, 2 digits, 2 others, 8 length."},
        {"AB12!?..", "XY34abcd", false, nullptr},
        {"", "", true, "0 capital letters, 0 lowercase letters, 0 digits, 0 others, 0 length."},
    };
    for (auto &c : cases) {
        std::string msg;
        EXPECT_EQ(check_secure_pass(c.password, c.rule, msg), c.ok) << c.rule << " " << c.password;
        if (c.message) {
            EXPECT_EQ(msg, c.message);
        }
    }
}

TEST_F(Password, UserpassRulesAndLiteralFields)
{
    spit(pw(), "alice:h:101:100:g:/site:/bin/false\n");
    spit(data + "/users/alice", "USER a\nGROUP staff 0\n");
    // "weak" fails both of the first two rules, so both are listed in the reply. The third entry
    // has no group field and must add nothing, which is why the second rule's line is the final
    // one.
    config({entry({"secure_pass", "Aa1.....", "=staff"}), entry({"secure_pass", "!!!!!!!!!!", "*"}),
            entry({"secure_pass", "a"})});
    g_accounts.session_user.name = "root";
    g_accounts.session_user.flags = "1";
    g_accounts.session_user.groups[0] = "staff";

    EXPECT_EQ(userpass(200, 1, "alice weak"), 1);
    std::string r = replies();
    // Record 101, the first rule's message as a continuation, the next one final with "OR ".
    size_t first = r.find("1 capital letter, 1 lowercase letter, 1 digit, 0 others, 8 length.\r\n");
    ASSERT_NE(first, std::string::npos) << r;
    // Steps back to the line break before the match to reach the start of that reply line, where
    // "200-" marks a continuation.
    EXPECT_EQ(r.compare(r.rfind("\r\n", first) + 2, 4, "200-"), 0) << r;
    EXPECT_NE(r.find("200 OR 0 capital letters, 0 lowercase letters, 0 digits, 10 others, 10 length.\r\n"),
              std::string::npos) << r;
    EXPECT_EQ(field_of("alice"), "h");

    // The first rule that is met is enough; a longer password is cut to 20.
    EXPECT_EQ(userpass(200, 1, "alice Abcdefg1xxxxxxxxxxxxxxxxxx"), 0);
    EXPECT_EQ(check_password("alice", "Abcdefg1xxxxxxxxxxxx", field_of("alice")), 0);

    // A siteop stores "*" literally; anybody else gets it hashed (and rules).
    EXPECT_EQ(userpass(200, 1, "alice *"), 0);
    EXPECT_EQ(field_of("alice"), "*");
    // The rules are dropped because "*" has no capital, lowercase letter or digit and would be
    // refused before it could be hashed.
    g_config.entries.clear();
    g_accounts.session_user.flags = "3";
    EXPECT_EQ(userpass(200, 1, "alice *"), 0);
    EXPECT_EQ(field_of("alice").size(), 50u);

    EXPECT_EQ(userpass(200, 0, "ghost Abcdefg1"), 1);
    EXPECT_EQ(userpass(200, 0, "alice"), 1);
    EXPECT_EQ(userpass(200, 0, ""), 1);
    EXPECT_FALSE(std::filesystem::exists(pw() + ".lock"));
}

TEST_F(Password, AddUserIds)
{
    // The new uid is one above the highest in the file, wherever that line stands: 250 and 7 give
    // 251, and an empty file starts at 100. After 65535 no id is left, and a name already present
    // is refused. The uid in a failing row is not read.
    struct { std::string before; int result; unsigned uid; } cases[] = {
        {"", 0, 100},
        {"a:h:250:100:g:/:/bin/false\nb:h:7:100:g:/:/bin/false\n", 0, 251},
        {"a:h:65535:100:g:/:/bin/false\n", 1, 0},
        {"new:h:300:100:g:/:/bin/false\n", 1, 0},
    };
    g_accounts.template_homedir = "/site/new";
    for (auto &c : cases) {
        spit(pw(), c.before);
        EXPECT_EQ(pw_adduser(200, "new", "Secret1"), c.result) << c.before;
        kvpw::pw_entry e;
        bool found = kvpw::getpwnam("new", e);
        kvpw::endpwent();
        if (c.result != 0) {
            // A refused add must leave the file exactly as it was.
            EXPECT_EQ(slurp(pw()), c.before);
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(e.pw_uid, c.uid);
        EXPECT_EQ(e.pw_gid, 100);
        EXPECT_EQ(e.pw_dir, "/site/new");
        EXPECT_EQ(e.pw_shell, "/bin/false");
        EXPECT_EQ(e.pw_gecos.size(), 8u);
        EXPECT_EQ(check_password("new", "Secret1", e.pw_passwd), 0);
    }
    // The file still holds a highest uid of 300, so an id is free and the 24-character name itself
    // is what gets refused.
    EXPECT_EQ(pw_adduser(200, std::string(24, 'n'), "x"), 1);
}

TEST_F(Password, HomedirAndPrimaryGroup)
{
    const std::string line = "alice:h:101:100:g:/site/alice:/bin/false\n";
    spit(pw(), line);
    // homedir returns 1 when it has changed the line and 0 when it hasn't, the reverse of
    // ch_usergrp below, where 0 is success.
    EXPECT_EQ(homedir(200, true, "alice", "/site/x"), 0);         // no min_homedir
    config({entry({"min_homedir", "/site"})});
    EXPECT_EQ(homedir(200, true, "alice", "/elsewhere"), 0);
    EXPECT_EQ(slurp(pw()), line);
    EXPECT_EQ(homedir(200, false, "alice", ""), 0);
    EXPECT_EQ(homedir(200, true, "alice", "/site/new"), 1);
    // A colon separates the fields of the line, so a directory containing one would shift those
    // after it. The final comparison shows that /site/new stayed.
    EXPECT_EQ(homedir(200, true, "alice", "/site/a:b"), 0);
    EXPECT_EQ(ch_usergrp(200, 300, "alice"), 0);
    EXPECT_EQ(slurp(pw()), "alice:h:101:300:g:/site/new:/bin/false\n");
    EXPECT_EQ(ch_usergrp(200, 300, "ghost"), 1);
}

} // namespace
