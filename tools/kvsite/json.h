// JSON output of the kvsite commands (--json): text values as JSON strings.
#pragma once
#include <string>
#include <string_view>

// text as a quoted JSON string: quotes, backslashes and control characters
// escaped; bytes that are not UTF-8 become U+FFFD, so the output always parses.
std::string kvsite_json_string(std::string_view text);
