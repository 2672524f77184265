// Permission lists and path rules of the configuration: who may do what
// where, stat sections by path, and the privpath/noretrieve/path-filter rules.
// The user tested is always the session user record (accounts).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>
#include "config/config.h"

// Tests the session user against the list starting at argument first of
// entry (or of the keyword's first entry). Not quiet: refusals are answered.
bool check_permission(std::string_view keyword, bool quiet, size_t first, const config_entry *entry = nullptr);
void refuse_permission(std::string_view keyword);
bool user_listed(std::string_view keyword, const std::string &user_name);

bool wildcard_match(const char *pattern, const char *text, bool exact_case);
bool match_any(const char *pattern, const char *text);

// kind: 0 path as given, 1 a file (its directory is tested), 2 a directory.
bool check_path_rule(std::string_view keyword, const std::string &path, int kind);

// Number of stat_section lines in use (at least a name and a path, up to the
// first that lacks one; at most 10).
int stat_section_count();
int stat_section_of(const std::string &path, std::string *name_out);
int credit_section_of(const std::string &path);

bool private_path_allowed(const std::string &path);
// The privpath lines read once for many paths in a row (the entries of one
// listing): allows(path) answers as private_path_allowed(path) does.
class privpath_rules {
public:
    privpath_rules();
    bool allows(const std::string &path) const;

private:
    std::vector<const config_entry *> lines_;
    mutable std::vector<signed char> verdicts_; // per line: -1 not asked yet
};
bool may_retrieve(const std::string &file_name);
bool path_filter_allows(const std::string &path);
bool user_in_group(const std::string &name);
