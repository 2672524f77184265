// Showing a site text file with the listings its line commands ask for.
#pragma once
#include <string>
#include <string_view>

// Shows the text file at path like show_text, and sends the listings of
// its "%WHO" (the who listing) and "%NEW" (new directories: the two
// characters after the word give the count, a following "." the current
// directory instead of the home directory), "%NUKES" and "%UNNUKES" (the
// nukelog; the two characters after the word give the count), "%REQS" (open
// requests), "%ONEL" (one-liners) and "%LASTON" (last-online list) lines
// where they stand. Other listing lines send nothing yet. Returns what
// show_text returns.
int show_site_text(int code, const char *path);
inline int show_site_text(int code, const std::string &path) { return show_site_text(code, path.c_str()); }
