// Shell-style file-name patterns: matching and expansion against the tree.
#pragma once
#include <string>
#include <vector>

// Matches name against pattern (*, ?, [classes], {alternatives}).
bool glob_match(const char *pattern, const char *name);
// Expands pattern against the file system; see the .cpp for the rules.
int glob_expand(const std::string &pattern, std::vector<std::string> &out);
