// LIST, NLST and STAT with a path: the "*" limit, wildcard arguments, the
// data connection and the closing status line around the lister.
#pragma once
#include <string>
#include <vector>

// form: 0 LIST, 1 NLST, 2 STAT with a path. Returns 0 on success, 1 when
// the command failed (the client has had its reply).
int list_command(const char *arg, int form, int type);

// Expands a wildcard path of the client: the fixed part before the first
// component with a pattern character is resolved like any client path, the
// matches keep the client's own spelling of that part, and matches outside
// the home, in a private path or hidden by hidden_files are left out.
// 0 with the matches (sorted per brace alternative) in out, possibly none;
// -1 with the reason in error.
int expand_client_pattern(const std::string &pattern, std::vector<std::string> &out, std::string &error);
