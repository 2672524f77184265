// The statistics line that closes every transfer and listing: the site's
// statline.txt template or a built-in one, with the cookies it uses.
#pragma once
#include <string>
#include "accounts/accounts.h"

// What the status line's cookies show.
struct kv_statline_values {
    const kv_user *user = nullptr;
    int stat_section = 0;         // of the current directory
    int credit_section = 0;
    std::string section_name;
    double speed = 0;             // KiB/s
    double free_mb = 0;
};

// The built-in template for a ratio (0: without the credits field).
const char *builtin_statline(int ratio);

// Expands the cookies of one template line with the values of v (and the
// session's other cookie values).
std::string expand_statline(const std::string &line, const kv_statline_values &v);

// Sends the status line as the final 226 reply that closes every transfer
// and listing.
void send_statline();
