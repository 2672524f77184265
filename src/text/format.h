// A checked printf-style formatter over typed arguments, for texts that come
// from outside the program (strings file, templates). A placeholder that does
// not fit its argument, or has none, is written out as text.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

struct kv_fmt_arg {
    enum kind_t { INT, UINT, DOUBLE, STR } kind;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::string_view s;

    kv_fmt_arg(int v) : kind(INT), i(v) {}
    kv_fmt_arg(long v) : kind(INT), i(v) {}
    kv_fmt_arg(long long v) : kind(INT), i(v) {}
    kv_fmt_arg(unsigned v) : kind(UINT), u(v) {}
    kv_fmt_arg(unsigned long v) : kind(UINT), u(v) {}
    kv_fmt_arg(unsigned long long v) : kind(UINT), u(v) {}
    kv_fmt_arg(double v) : kind(DOUBLE), d(v) {}
    kv_fmt_arg(const char *v) : kind(STR), s(v ? v : "(null)") {}
    kv_fmt_arg(const std::string &v) : kind(STR), s(v) {}
    kv_fmt_arg(std::string_view v) : kind(STR), s(v) {}
};

// Expands format with args; the result is cut at max_len bytes.
std::string kv_format(std::string_view format, std::initializer_list<kv_fmt_arg> args, size_t max_len = 1023);
std::string kv_format_span(std::string_view format, const kv_fmt_arg *args, size_t nargs, size_t max_len = 1023);

// The argument kinds a format asks for, in order: 'd' for an integer
// (d i u o x X c, and each "*" width or precision), 'f' for a real
// (f F e E g G), 's' for a text. Placeholders that print as text (%n, %p,
// unknown conversions) ask for nothing.
std::string kv_format_kinds(std::string_view format);
