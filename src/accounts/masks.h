// Address masks of the accounts (ident@host patterns kept as IP and DNS
// lines of the userfiles, optionally a mask file of allow and ban lines):
// matching a connection, the start-up check over all accounts, the policy
// test of a new mask and the display text of one mask.
#pragma once
#include <string>
#include <string_view>

// A mask split at its last "@" into ident and host patterns (each at most
// 95 characters); without "@" the ident pattern is "*". With ident lookups
// off (-I) the ident pattern is always "*".
struct kv_mask_parts {
    std::string ident;
    std::string host;
};
kv_mask_parts split_mask(std::string_view mask, bool ident_lookups);

// Host pattern as compared: lower case, and "*" appended when it ends in ".".
std::string host_pattern(std::string_view pattern);

// The ident must match the ident pattern and the text (address or lower-case
// host name) the host pattern.
bool mask_part_matches(const kv_mask_parts &m, const std::string &ident, const std::string &text);

// One line of a mask file after its clean-up (line feed, "#" comment and
// trailing blanks removed). 1 allow, -1 ban, 0 nothing to test.
int mask_file_line(std::string &line);

// Tests the masks of the account in the work record. 1 a mask allows,
// 0 none matches (or the account has none), -1 a ban line of the mask file
// matches.
int match_user_masks(const std::string &host, const std::string &address, const std::string &ident);

// The mask file named by an account's first mask ("!path"); 1 or -1 when
// a line allows or bans, 0 when none decides or the file cannot be read.
int match_mask_file(const std::string &path, const std::string &address, const std::string &ident);

// 1 when any account's masks allow the connection (a ban counts as no
// match), else 0: the first account in the users directory's order whose
// masks allow it admits it. Kept fast by an index of every account's masks
// and a cache of recent answers (mask_index.cpp).
int connection_allowed(const std::string &host, const std::string &address, const std::string &ident);
// At the end of a session admitted through a recorded answer: whether that
// answer can be carried over the session's own changes of the users
// directory, and the carry itself (where a change within one clock tick can
// keep a stamp it waits up to a tick or two, so the client is best let go
// first). The announcement is made before the goodbye reply: a client that
// connects again at once then waits briefly for the carried answer.
bool connection_check_carry_pending();
void connection_check_carry_announce();
void connection_check_carry();

// Field count and wildcard-field count of a host side read as an IPv4
// pattern; false when it is a host name.
bool classify_ipv4_pattern(std::string_view host, int &fields, int &wildcards);

// The secure_ip policy for a mask about to be added: 1 may be added, 2 no
// ident part, 3 no host part, 4 ident matches anybody while required, 5 host
// names not allowed, 6 too few numeric fields. host_name is set when the host
// side is a name.
int check_secure_ip(const std::string &mask, bool &host_name);

// Text of the session user's mask number (read from up to three digits of
// digits), "(DNS)" before a DNS mask; empty when there is no such mask.
// Returns the number of digits read less one.
int mask_display_text(const char *digits, std::string &out);
