// Failed logins counted per client address across the sessions of the site,
// in a small shared file of the data directory (logs/login_failures, one
// line "address first-failure count blocked-until" per address, rewritten
// whole under logs/login_failures.lock). Setting:
//   login_failure_limit <failures> <window seconds> <block seconds>
// default 5 60 300; 0 failures turns the count off.
#pragma once
#include <string>

// True while the address is blocked after a burst of failures.
bool login_address_blocked(const std::string &address);
// Counts one failed login of the address; the one that completes a burst
// starts the block and writes an error.log line.
void login_failure_record(const std::string &address);
// A right password: the address's count starts again.
void login_failure_clear(const std::string &address);
