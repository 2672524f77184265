// Password hashing and checking, password rules, and the lock-open-change-
// close-unlock sequences that change one account's password line.
#include "accounts/password.h"
#include "accounts/key_child.h"
#include "core/words.h"
#include "accounts/flags.h"
#include "accounts/pwfile.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "accounts/permission.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/privilege.h"
#include "text/strings.h"
#include "tls/ossl_load.h"
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <crypt.h>
#include <ctime>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

// Turns passwords into salted PBKDF2 hash texts, checks typed passwords against stored fields and
// edits password lines. Salts and keys come from the crypto library in this process or from the
// key helper, chosen anew for each request. The functions that change a line hold a pw_edit,
// change a copy of the located entry, hand it to pw_update and then commit. A successful check
// against an older crypt hash goes down the same path to store a fresh hash.
int seed_prng()
{
    if (RAND_status() == 1) return 0;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    uint32_t pid = static_cast<uint32_t>(getpid());
    // Time and process id can be guessed, so they are mixed in with an entropy credit of 0 and
    // cannot make the generator count as seeded.
    RAND_add(&now, sizeof now, 0.0);
    RAND_add(&pid, sizeof pid, 0.0);
    unsigned char pool[1024];
    size_t got = 0;
    while (got < sizeof pool) {
        // getrandom may deliver fewer bytes than asked, hence the loop. An error ends it, and a
        // partly filled pool is then not added; RAND_status below decides the result.
        ssize_t n = getrandom(pool + got, sizeof pool - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof pool) RAND_add(pool, sizeof pool, static_cast<double>(sizeof pool));
    // The pool is seed material. OPENSSL_cleanse is used because a plain memset of a dying buffer
    // may be optimized away.
    OPENSSL_cleanse(pool, sizeof pool);
    return RAND_status() == 1 ? 0 : 2;
}

namespace {

// The output size of SHA-1 in bytes, written as 40 hex digits in the hash text.
constexpr int KEY_LEN = 20;

// Who derives keys and draws salts. Programs that link the crypto library,
// and sessions that have loaded it, call it; a session that has not logged
// in asks the key helper (started before the password arrives, or now);
// once logged in, a session loads the library itself.
enum class key_source { library, helper, none };

// The order matters: a loaded library wins over a running helper, and a helper that still runs is
// used even after login. Only a session that is not logged in starts a new one.
key_source pick_source()
{
    if (ossl_loaded(kv_ossl_part::crypto)) return key_source::library;
    if (key_child_running() || (!g_core.logged_in && key_child_start())) return key_source::helper;
    if (g_core.logged_in) return key_source::library;
    log_error("Password hash: no key helper could be started.");
    return key_source::none;
}

// The choice "library" may also mean "not loaded yet", so each use of a crypto function after
// pick_source goes through here first.
bool library_ready()
{
    std::string why;
    if (ossl_load(kv_ossl_part::crypto, &why)) return true;
    log_error("Password hash: cannot load the crypto library: %s", why.c_str());
    return false;
}

bool random_bytes(unsigned char *out, size_t n)
{
    switch (pick_source()) {
    // RAND_bytes can report failure as 0 or as a negative value, so only 1 counts as success.
    case key_source::library: return library_ready() && RAND_bytes(out, static_cast<int>(n)) == 1;
    case key_source::helper: return key_child_random(out, n);
    case key_source::none: break;
    }
    return false;
}

// Equal texts, in a time that does not depend on where they differ.
bool same_bytes(const char *a, const char *b, size_t n)
{
    unsigned char diff = 0;
    // Differences are collected with OR and there is no early exit: one differing bit anywhere
    // leaves diff nonzero to the end.
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

// Fills key only when it returns true. A helper that fails is logged and not replaced by the
// library within the same call.
bool password_key(const std::string &password, const unsigned char *salt, size_t salt_len, int iterations,
                  unsigned char *key, size_t key_len)
{
    switch (pick_source()) {
    case key_source::library:
        return library_ready() && PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt,
                                                         static_cast<int>(salt_len), iterations,
                                                         static_cast<int>(key_len), key) == 1;
    case key_source::helper:
        if (key_child_derive(password.data(), password.size(), salt, salt_len, iterations, key, key_len)) return true;
        log_error("Password hash: the key helper did not answer.");
        return false;
    case key_source::none: break;
    }
    return false;
}

// With salt null a random one is drawn, for a new hash; check_password passes the stored salt to
// get the same text again. A given salt must hold 4 bytes. On failure out is left unchanged.
int hash_password(const std::string &password, std::string &out, const unsigned char *salt)
{
    unsigned char s[4];
    if (salt) {
        std::memcpy(s, salt, 4);
    } else if (!random_bytes(s, sizeof s)) {
        reply_final(503, "error getting rand bytes");
        return 1;
    }
    unsigned char key[KEY_LEN];
    // The iteration count is not recorded in the hash text, so changing 100 would make every hash
    // already stored fail its check.
    if (!password_key(password, s, sizeof s, 100, key, sizeof key)) return 1;
    char text[KV_HASH_LEN + 1];
    char *p = text;
    *p++ = '$';
    // Size 3 is two digits and the terminating NUL, which the next write overwrites. The text is
    // "$" at 0, the salt at 1 to 8, "$" at 9 and the key at 10 to 49, so 50 characters that
    // KV_HASH_LEN has to match.
    for (unsigned char b : s) p += std::snprintf(p, 3, "%02x", b);
    *p++ = '$';
    for (unsigned char b : key) p += std::snprintf(p, 3, "%02x", b);
    out.assign(text, KV_HASH_LEN);
    return 0;
}

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// Returns 0 for a match, 1 otherwise. The length of the stored field alone decides whether it is
// read as the "$salt$key" form or given to crypt.
int check_password(const std::string &name, const std::string &typed, const std::string &stored)
{
    if (stored.size() == KV_HASH_LEN) {
        unsigned char salt[4];
        for (int i = 0; i < 4; ++i) {
            // Skips the leading "$": byte 0 comes from characters 1 and 2, byte 3 from 7 and 8.
            // Digits "1f" give 1 * 16 + 15 = 31.
            int hi = hex_value(stored[1 + 2 * i]), lo = hex_value(stored[2 + 2 * i]);
            if (hi < 0 || lo < 0) return 1;
            salt[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        std::string mine;
        if (hash_password(typed, mine, salt) != 0) return 1;
        // The "$" separators are not part of the comparison.
        // both parts are always compared: the time taken tells nothing of where they differ
        const bool salt_same = same_bytes(mine.data() + 1, stored.data() + 1, 8);
        const bool key_same = same_bytes(mine.data() + 10, stored.data() + 10, 40);
        return salt_same && key_same ? 0 : 1;
    }
    // An empty field is no hash of anything.
    if (stored.empty()) return 1;
    // crypt_data is many kilobytes large, so it is kept off the stack, and it has to be zeroed
    // before its first use.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    // The stored field serves as the setting as well, since a crypt hash carries its method and
    // salt at its front.
    const char *result = crypt_rn(typed.c_str(), stored.c_str(), data.get(), sizeof(crypt_data));
    // A result starting with "*" is crypt's mark for failure and must not count as a match.
    if (!result || result[0] == '*' || stored != result) return 1;
    std::string fresh;
    // Only here is the plain password known to be right, so this is the moment to replace the old
    // hash. The result stays 0 even if that fails; the old field can then still be checked next
    // time.
    if (hash_password(typed, fresh) == 0) AutoPassConverter(name, fresh);
    return 0;
}

// The password has already been accepted when check_password calls this, so a failure is logged
// and not returned.
void AutoPassConverter(const std::string &name, const std::string &hash)
{
    switch (set_password_field(name, hash)) {
    case 0: break;
    case 93: log_error("AutoPassConverter: Lock on password file failed."); break;
    case 94: log_error("AutoPassConverter: Failed to open password file."); break;
    case 99: log_error("AutoPassConverter: User Unknown."); break;
    default: log_error("AutoPassConverter: Failed to update password entry."); break;
    }
}

// The rule is a pattern whose characters are counted by class, not by position; "." adds to the
// length only. "Aa1.." asks for one capital, one lowercase letter, one digit and 5 characters, so
// "Pass1" passes and "pass1" does not. The message is filled in either case.
bool check_secure_pass(const std::string &password, const std::string &rule, std::string &message)
{
    int need_upper = 0, need_lower = 0, need_digit = 0, need_other = 0;
    for (unsigned char c : rule) {
        if (c >= 'A' && c <= 'Z') ++need_upper;
        else if (c >= 'a' && c <= 'z') ++need_lower;
        else if (c >= '0' && c <= '9') ++need_digit;
        else if (c != '.') ++need_other;
    }
    auto s = [](int n) { return n == 1 ? "" : "s"; };
    char text[255];
    std::snprintf(text, sizeof text, "%d capital letter%s, %d lowercase letter%s, %d digit%s, %d other%s, %d length.",
                  need_upper, s(need_upper), need_lower, s(need_lower), need_digit, s(need_digit), need_other,
                  s(need_other), static_cast<int>(rule.size()));
    message = text;
    if (password.size() < rule.size()) return false;
    int upper = 0, lower = 0, digit = 0, other = 0;
    for (unsigned char c : password) {
        if (c >= 'A' && c <= 'Z') ++upper;
        else if (c >= 'a' && c <= 'z') ++lower;
        else if (c >= '0' && c <= '9') ++digit;
        else ++other;
    }
    // The counts are minimums, so extra characters of a class do no harm.
    return upper >= need_upper && lower >= need_lower && digit >= need_digit && other >= need_other;
}

namespace {

bool special_field(const std::string &p) { return p == "*" || p == "@"; }

} // namespace

// The secure_pass lines that apply are alternatives: meeting one is enough, and when none applies
// any password is allowed. On refusal the replies are sent here, and the caller must not send
// another.
bool secure_pass_allows(int code, const std::string &password, int closing_record)
{
    std::vector<std::string> messages;
    bool any = false;
    for (const config_entry *e : config_lines("secure_pass")) {
        if (!e->arg(0) || !e->arg(1)) break;
        if (!check_permission("secure_pass", true, 1, e)) continue;
        any = true;
        std::string msg;
        if (check_secure_pass(password, e->arg(0), msg)) return true;
        // Beyond 20 messages the rules are still tested, only no longer listed.
        if (messages.size() < 20) messages.push_back(msg);
    }
    if (!any) return true;
    string_reply(code, 101, 1);
    for (size_t i = 0; i < messages.size(); ++i) {
        const char *fmt = i == 0 ? "%s" : "OR %s";
        // With no closing record the last message has to be the final reply; otherwise that record
        // ends the answer after the loop.
        if (closing_record == 0 && i + 1 == messages.size()) reply_final(code, fmt, messages[i].c_str());
        else reply_part(code, fmt, messages[i].c_str());
    }
    if (closing_record != 0) string_reply(code, closing_record, 0);
    return false;
}

int userpass(int code, int admin_mode, const std::string &args)
{
    std::vector<std::string> w = split_words(args);
    if (w.empty()) {
        string_reply(code, 240, 0);
        return 1;
    }
    if (w.size() < 2) {
        string_reply(code, 241, 0);
        return 1;
    }
    // Cut before the rule check, so the check and the hash see the same password of at most 20
    // characters.
    const std::string name = w[0].substr(0, 23);
    const std::string password = w[1].substr(0, 20);
    const bool siteop = has_flag(g_accounts.session_user.flags, FLAG_SITEOP);
    // "*" and "@" go into the field unhashed only for a siteop in admin mode; from others they are
    // ordinary passwords, held to the rules and hashed.
    const bool literal = admin_mode && special_field(password) && siteop;
    if (literal) string_reply(code, 242, 1);
    else if (!secure_pass_allows(code, password, 0)) return 1;

    // Has to come before target is used: the loaded account is read from the shared work record.
    if (load_userfile(name) != 0) {
        string_reply(code, 370, 0, name);
        return 1;
    }
    const kv_user &me = g_accounts.session_user;
    const kv_user &target = g_accounts.work;
    if (gadmin_authority(&me, &target, 0) == 0) {
        string_reply(code, 308, 0, name);
        return 1;
    }
    // Users changing their own password skip the two rank rules below.
    if (target.name != me.name) {
        // a group administrator never sets a siteop's or a useredit account's
        // password, and another siteop's is set only by a master
        const bool gadmin = has_flag(me.flags, FLAG_GADMIN) && !siteop;
        if (gadmin && (has_flag(target.flags, FLAG_SITEOP) || has_flag(target.flags, FLAG_USEREDIT))) {
            string_reply(code, 488, 0);
            return 1;
        }
        if (has_flag(target.flags, FLAG_SITEOP) && !listed_as_master(me.name)) {
            string_reply(code, 308, 0, name);
            return 1;
        }
    }
    std::string field = password;
    if (!literal && hash_password(password, field) != 0) return 1;
    // The error values double as reply record numbers, so they are sent as they are.
    if (int record = set_password_field(name, field); record != 0) {
        string_reply(code, record, 0);
        return 1;
    }
    string_reply(code, 54, 0);
    return 0;
}

// Stores the field exactly as given, so hashing is the caller's job. Returns 0, the status of the
// edit, 99 for an unknown name or 96 when the update or the commit fails.
int set_password_field(const std::string &name, const std::string &field)
{
    using namespace kvpw;
    pw_edit edit;
    if (edit.status() != 0) return edit.status();
    pw_entry *e = pw_locate(name);
    if (!e) return 99;
    pw_entry changed = *e;
    changed.pw_passwd = field;
    if (!pw_update(changed)) return 96;
    return edit.commit() ? 0 : 96;
}

// Replies only on failure; after a 0 the final reply is still the caller's to send.
int ch_usergrp(int code, unsigned gid, const char *user)
{
    using namespace kvpw;
    KV_ASSERT(user);
    pw_edit edit;
    int record = edit.status() != 0 ? 93 : 0; // a file that cannot be opened is told as unlocked
    pw_entry *e = record ? nullptr : pw_locate(user);
    if (!record && !e) record = 99;
    if (!record) {
        pw_entry changed = *e;
        changed.pw_gid = static_cast<uint16_t>(gid);
        if (!pw_update(changed) || !edit.commit()) record = 96;
    }
    if (record) {
        string_reply(code, record, 0);
        return 1;
    }
    return 0;
}

// Returns 1 only when the directory was changed. An empty dir is a query, answered with record 53
// and a result of 0, the same as a failure.
int homedir(int code, bool quiet, const std::string &user, const std::string &dir)
{
    using namespace kvpw;
    // Without min_homedir in the configuration nothing goes further, not even a query.
    std::optional<std::string> min = config_string("min_homedir", nullptr);
    if (!min) {
        if (!quiet) string_reply(code, 97, 0);
        return 0;
    }
    if (!dir.empty() && dir.compare(0, min->size(), *min) != 0) {
        if (!quiet) string_reply(code, 98, 0);
        return 0;
    }
    pw_edit edit;
    if (edit.status() != 0) {
        if (!quiet) string_reply(code, edit.status(), 0);
        return 0;
    }
    pw_entry *e = pw_locate(user);
    if (!e) {
        if (!quiet) string_reply(code, 99, 0);
        return 0;
    }
    if (dir.empty()) {
        if (!quiet) string_reply(code, 53, 0, user, e->pw_dir);
        return 0;
    }
    pw_entry changed = *e;
    changed.pw_dir = dir;
    if (!pw_update(changed) || !edit.commit()) {
        if (!quiet) string_reply(code, 96, 0);
        return 0;
    }
    return 1;
}

int pw_adduser(int code, const std::string &user, const std::string &password)
{
    using namespace kvpw;
    if (user.size() >= 24) {
        string_reply(code, 52, 0, static_cast<int>(user.size()));
        return 1;
    }
    // Held from the scan to the commit, so that the name and uid found free below are still free
    // when the entry is written.
    pw_edit edit;
    if (edit.status() != 0) {
        string_reply(code, edit.status(), 0);
        return 1;
    }
    unsigned uid = 100;
    pw_rewind();
    while (pw_entry *e = pw_next()) {
        if (e->pw_name == user) {
            string_reply(code, 95, 0);
            return 1;
        }
        // The new uid is one above the highest in use and at least 100: with 0, 100 and 104 it is
        // 105, and the gap at 101 stays. The sum is kept in an unsigned int, so 65535 gives 65536
        // and is caught below instead of wrapping.
        if (e->pw_uid >= uid) uid = e->pw_uid + 1u;
    }
    // Ids are 16 bits wide: past 65535 the next one would be 0, root.
    if (uid > 65535) {
        reply_final(code, "No free uid left.");
        return 1;
    }
    pw_entry e;
    e.pw_name = user;
    if (hash_password(password, e.pw_passwd) != 0) return 1;
    e.pw_uid = static_cast<uint16_t>(uid);
    e.pw_gid = 100;
    char date[16];
    time_t now = static_cast<time_t>(site_now());
    struct tm tm;
    if (localtime_r(&now, &tm) && std::strftime(date, sizeof date, "%m-%d-%y", &tm) > 0) e.pw_gecos = date;
    e.pw_gecos = e.pw_gecos.substr(0, 10);
    e.pw_dir = g_accounts.template_homedir.empty() ? "/" : g_accounts.template_homedir;
    e.pw_shell = "/bin/false";
    if (!pw_update(e)) {
        string_reply(code, 96, 0);
        return 1;
    }
    // Checked before the commit, so a failure here leaves without committing the new entry.
    if (endpwent() != 0) {
        reply_final(code, "Failed endpwent().");
        return 1;
    }
    if (!edit.commit()) {
        reply_final(code, "Failed pw_close().");
        return 1;
    }
    return 0;
}
