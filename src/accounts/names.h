// The one rule for the names of accounts and groups, tested before anything
// is written for them (password and group lines, userfiles, groupfiles).
#pragma once
#include <string_view>

// False for an empty name, one holding "/", "\\", ":", "'", "%", a blank or
// a control character, one starting with "." or "default." or ending with
// ".lock" (in any case). Lengths are the caller's: they differ by field.
bool name_rule_ok(std::string_view name);
