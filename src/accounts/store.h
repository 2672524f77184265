// Pieces shared by the userfile and groupfile stores: line splitting, the
// whole-file read and the atomic rewrite with its error.log messages.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kvstore {

// Appends printf-style text; never cuts.
void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Words separated by blanks and tabs, at most max_words.
std::vector<std::string_view> split_words(std::string_view rest, size_t max_words);

// Cuts a line at "#", a NUL and its CR, takes the keyword and the rest after one
// separator. False for a line without words.
bool split_line(std::string_view line, std::string_view &keyword, std::string_view &rest);

// 0 read, 1 empty or unreadable, -1 cannot open. The file is examined by
// reading it, so bad is always left false (callers keep their message for
// the day a separate examination comes back).
int read_whole(const std::string &path, std::string &out, bool &bad);

// Replaces path by text through "<path>.<pid>" and rename, keeping owner,
// group and mode (at least 0644). kind names the file in messages
// ("userfile", "groupfile"). 0 on success, 1 on failure (old file intact).
int write_store_file(const std::string &path, const std::string &text, const char *kind);

} // namespace kvstore
