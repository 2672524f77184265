// LIST, NLST and STAT with a path: the "*" limit, wildcard arguments, the
// data connection and the closing status line around the lister.
#pragma once
#include <string>
#include <vector>

struct kv_list_output;
struct kv_data_stream;
// Ends a listing sent on its data connection: the rest of the output, the
// closing status line (or the failure reply), then the connection. 0 when
// the listing went out whole, 1 when it failed or was abandoned.
int finish_listing(kv_list_output &out, kv_data_stream &stream);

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
