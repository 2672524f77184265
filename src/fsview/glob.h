// Shell-style file-name patterns: matching, and the expansion of a wildcard
// argument of LIST and NLST into the paths it names.
#pragma once
#include "config/glob_match.h"
#include <optional>
#include <string>
#include <vector>

struct kv_glob_state {
    // Why the last expansion failed, empty when it did not: "Arguments too
    // long", "Pathname too long" or "Bad directory components".
    std::string error;
    // Argument-space limit the results must fit in; 0 takes sysconf(ARG_MAX).
    long arg_max = 0;
};
extern kv_glob_state g_glob;

// Expands pattern against the tree below the working directory (a leading
// "~" stands for "/"). A pattern without metacharacters, "{" and "{}" come
// back as they are. Matches are sorted per brace alternative. Nothing when
// nothing matched or on an error (then g_glob.error says which).
std::optional<std::vector<std::string>> glob_expand(const std::string &pattern);
