// PBKDF2 with HMAC-SHA1: the key derivation of stored passwords, done here
// so that checking a password needs no crypto library in the session.
#pragma once
#include <cstddef>

// Derives key_len bytes of key from the password and salt in iterations
// rounds (at least one).
void pbkdf2_hmac_sha1(const void *password, size_t password_len, const unsigned char *salt, size_t salt_len,
                      unsigned iterations, unsigned char *key, size_t key_len);
