// USER and PASS, and the login completion that admits an account: identity
// switch, userfile, every admission rule in its fixed order, directories,
// the online slot and the LOGIN line. Also the account's part of logout.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>
#include "accounts/accounts.h"

struct kv_login_state {
    bool askpasswd = false;        // USER accepted, waiting for PASS
    kvpw::pw_entry saved;          // private copy of the last password entry found
    bool have_saved = false;
    bool have_entry = false;       // the login password entry (saved) is set
    int32_t failures = 0;          // wrong passwords since the last right one
    bool ghost_kill = false;       // a USER name began with "!"
    // The userfile lock this session took and still holds.
    bool userfile_locked = false;
    std::string locked_name;
    // Supplementary groups of the process before the account's were taken.
    std::vector<gid_t> root_groups;
    bool root_groups_saved = false;
};
extern kv_login_state g_login;

int user_command(const char *name);
int pass_command(const char *password);

// Looks the exact name up in the password file; on success the private copy
// holds it and is returned, otherwise nullptr (the previous copy stays).
const kvpw::pw_entry *sgetpwnam(const std::string &name);

// Logout steps of a logged-in session: LOGOUT line (not after an idle
// time-out, status 10) and the time online written back to the userfile.
void login_logout(int status);
// End of every session: the online slot and a userfile lock still held.
void login_release();

// Idle limits for an account's idle time and idler flag.
struct kv_idle_limits {
    int32_t idle_limit;
    int32_t max_idle_limit;
};
kv_idle_limits idle_limits_for(int32_t idle_time, bool idler, int32_t default_limit, int32_t max_limit);

// True when a password fits an "@" account: exactly one "@", neither first
// nor last.
bool address_password_ok(const std::string &password);
