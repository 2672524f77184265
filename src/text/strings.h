// The strings file: numbered reply texts loaded once at start-up.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>
#include "text/format.h"

struct kv_string_record {
    int number = 0;
    std::vector<std::string> lines;
};

struct kv_strings_state {
    std::vector<kv_string_record> records; // file order
};
extern kv_strings_state g_strings;

// Loads the strings file; returns 1 on success, 0 on failure (logged).
int load_strings(const std::string &path);

// Sends record number with reply code; more != 0 keeps the reply open.
void string_reply_args(int code, int number, int more, const kv_fmt_arg *args, size_t nargs);
template <typename... A>
void string_reply(int code, int number, int more, const A &...a)
{
    const kv_fmt_arg args[] = {kv_fmt_arg(a)..., kv_fmt_arg(0)};
    string_reply_args(code, number, more, args, sizeof...(A));
}

// The refusal of a command whose work is not built: 502 with record 555.
// Returns 1 (the command failed).
int reply_unimplemented(const char *name);

// The first record with this number (later duplicates are never seen), or
// nullptr.
const kv_string_record *find_string_record(int number);

// ---- The strings file as bytes and as its text source (kvstrings) ----

// One record as it lies in the file: number, declared line count, and the
// text bytes exactly (line feeds, escapes and all).
struct kv_strings_raw {
    int32_t number = 0;
    int32_t lines = 0;
    std::string text;
    int source_line = 0; // line of its header in the text source, 0 if none
};

// Checks a record as the loader does; empty on success, else the reason.
std::string strings_raw_problem(const kv_strings_raw &rec);

// Reads a text source. Returns 0 and fills out, or -1 with error set to
// "LINE: reason". Warnings (repeated numbers and the like) are appended
// to warnings, one "LINE: text" per entry.
int strings_source_parse(std::string_view source, std::vector<kv_strings_raw> &out, std::string &error,
                         std::vector<std::string> *warnings = nullptr);
// Writes records as text source; parsing it gives the same records back.
std::string strings_source_text(const std::vector<kv_strings_raw> &records);

// The binary file image of records.
std::string strings_binary(const std::vector<kv_strings_raw> &records);
// Splits a binary file image into records with the loader's checks.
// Returns 0, or -1 with error set.
int strings_binary_parse(std::string_view image, std::vector<kv_strings_raw> &out, std::string &error);
