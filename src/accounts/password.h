// Password hashes of the password file (salted PBKDF2-HMAC-SHA1 text, old
// crypt(3) hashes converted on first use), password rules, and the routines
// that change one account's password line.
#pragma once
#include <cstdint>
#include <string>

constexpr size_t KV_HASH_LEN = 50;

// 0 when the random generator is seeded, 2 when it cannot be.
int seed_prng();
// PBKDF2-HMAC-SHA1 of password and salt (iterations rounds) into key. A
// session that has not logged in and has not loaded the crypto library gets
// it from the key helper. False on any failure.
bool password_key(const std::string &password, const unsigned char *salt, size_t salt_len, int iterations,
                  unsigned char *key, size_t key_len);
// Writes the 50-character hash text of password into out; a null salt draws
// 4 fresh random bytes. 0 on success, 1 when no random bytes or key could be had.
int hash_password(const std::string &password, std::string &out, const unsigned char *salt = nullptr);
// 0 when typed matches the stored field, 1 when not. Old hashes that match
// are converted to the current form.
int check_password(const std::string &name, const std::string &typed, const std::string &stored);
void AutoPassConverter(const std::string &name, const std::string &hash);
// True when password meets the rule template; message describes the rule.
bool check_secure_pass(const std::string &password, const std::string &rule, std::string &message);
// The secure_pass rules that concern the session user: true when the
// password meets one of them (or none concerns the user). Otherwise record
// 101 and each rule's message as continuation lines, and the last message as
// the final line (closing_record 0) or closing_record as the final reply.
bool secure_pass_allows(int code, const std::string &password, int closing_record);

// Stores field as the account's password field under the password file's
// lock. 0 on success, else the strings-file record of the failure: 93 lock,
// 94 open, 99 no such account, 96 update or write-back.
int set_password_field(const std::string &name, const std::string &field);

// Replies go out with the caller's code; results as documented per routine.
int userpass(int code, int admin_mode, const std::string &args);   // 0 ok, 1 failure
int ch_usergrp(int code, unsigned gid, const char *user);          // 0 ok, 1 failure
int homedir(int code, bool quiet, const std::string &user, const std::string &dir); // 1 changed
int pw_adduser(int code, const std::string &user, const std::string &password);     // 0 ok, 1 failure
