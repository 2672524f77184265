// The strings file: numbered reply texts loaded once at start-up.
#pragma once
#include <initializer_list>
#include <string>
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

// Hook to show a "%file:/" line through the text engine; returns the number
// of lines shown (<= 0 when nothing could be shown).
extern int (*g_show_text_hook)(int code, const char *path);

// Builds the binary strings file from its text source (the format that
// tools/kvstrings reads); used by kvstrings and by kvsite init. Returns 1 and
// fills out, or 0 with a message naming the offending source line in error.
int kvstrings_compile(std::string_view source, std::string &out, std::string &error);
