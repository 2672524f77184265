// Shell-style file-name patterns: matching, and the expansion of a wildcard
// argument of LIST and NLST into the paths it names.
#pragma once
#include "config/glob_match.h"  // glob_match(name, pattern): name first
#include <string>
#include <vector>

struct kv_glob_state {
    // Why the last expansion failed, empty when it did not: "Arguments too
    // long", "Pathname too long" or "Bad directory components".
    std::string error;
    // Argument space the results must fit in; 0 takes sysconf(ARG_MAX).
    long arg_max = 0;
};
extern kv_glob_state g_glob;

// True when text holds a pattern character ("*", "?", "[", "{", or "~" first).
bool has_glob_chars(const std::string &text);
// Expands pattern against the tree below the working directory (a leading
// "~" stands for "/"): brace alternatives in turn, the matches of each sorted
// byte-wise. Text without pattern characters, "{" and "{}" come back as they
// are. Returns 0 with the matches in out (none when nothing matched), or -1
// with the reason in g_glob.error and in *error when given.
int glob_expand(const std::string &pattern, std::vector<std::string> &out, std::string *error = nullptr);
