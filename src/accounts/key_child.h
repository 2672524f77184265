// The key helper: a child process that derives password keys and draws
// salts with the crypto library, so that a session logging in never loads
// that library itself. It is started before the client sends its password
// (its loading overlaps the client's round trips), runs with no privilege,
// no descriptor but its channel and nothing of the session's state, and
// ends when its channel closes.
#pragma once
#include <cstddef>

// Starts the helper unless one runs. False when none could be started.
bool key_child_start();
// Closes the helper's channel and waits for it to end. Harmless when none runs.
void key_child_stop();
bool key_child_running();

// PBKDF2-HMAC-SHA1 of password and salt into key. False on any failure of
// the helper (which is then stopped).
bool key_child_derive(const char *password, size_t password_len, const unsigned char *salt, size_t salt_len,
                      int iterations, unsigned char *key, size_t key_len);
// n random bytes from the library's generator (n at most 64).
bool key_child_random(unsigned char *out, size_t n);
