// The checked printf-style formatter for texts that come from outside the
// program. Each placeholder is parsed by our own grammar and checked against
// the kind of its argument; only a placeholder rebuilt by us from that
// grammar ever reaches snprintf, so no outside text is a format string.
#include "text/format.h"
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Cap for widths and precisions: nothing longer than the output can show is
// ever useful, and huge values must not make us allocate.
size_t field_cap(size_t max_len)
{
    const size_t hard = 65536;
    return max_len < hard ? max_len : hard;
}

struct placeholder {
    std::string flags;       // subset of "-+ #0'"
    bool has_width = false;
    bool width_from_arg = false;
    size_t width = 0;
    bool left = false;       // '-' given or negative '*' width
    bool has_prec = false;
    bool prec_from_arg = false;
    size_t prec = 0;
    char conv = 0;
};

bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\''; }

bool is_integer_arg(const kv_fmt_arg &a) { return a.kind == kv_fmt_arg::INT || a.kind == kv_fmt_arg::UINT; }

// Reads a run of digits with saturation.
size_t read_number(std::string_view f, size_t &i, size_t cap)
{
    size_t v = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        if (v <= cap) v = v * 10 + static_cast<size_t>(f[i] - '0');
        ++i;
    }
    return v > cap ? cap : v;
}

class writer {
public:
    explicit writer(size_t max_len) : max_(max_len) {}
    bool full() const { return out_.size() >= max_; }
    void put(std::string_view s)
    {
        if (full()) return;
        size_t room = max_ - out_.size();
        out_.append(s.substr(0, room));
    }
    void pad(size_t n, char c)
    {
        if (full()) return;
        size_t room = max_ - out_.size();
        out_.append(n < room ? n : room, c);
    }
    std::string take() { return std::move(out_); }
private:
    size_t max_;
    std::string out_;
};

// Text with width and precision applied the way %s does it.
void put_text(writer &w, const placeholder &p, std::string_view s)
{
    if (p.has_prec && s.size() > p.prec) s = s.substr(0, p.prec);
    size_t fill = p.has_width && p.width > s.size() ? p.width - s.size() : 0;
    if (!p.left) w.pad(fill, ' ');
    w.put(s);
    if (p.left) w.pad(fill, ' ');
}

// Builds "%<flags><width>.<prec><len><conv>" for snprintf from checked parts.
std::string native_pattern(const placeholder &p, const char *length, char conv)
{
    std::string pat = "%";
    for (char c : p.flags)
        if (c != '\'') pat += c; // grouping depends on the locale; leave it out
    if (p.left) pat += '-';
    if (p.has_width) pat += std::to_string(p.width);
    if (p.has_prec) {
        pat += '.';
        pat += std::to_string(p.prec);
    }
    pat += length;
    pat += conv;
    return pat;
}

// pat is always one placeholder rebuilt by native_pattern, never outside text.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
std::string native_format(const std::string &pat, T value)
{
    char small[128];
    int n = std::snprintf(small, sizeof small, pat.c_str(), value);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), pat.c_str(), value);
    big.resize(static_cast<size_t>(n));
    return big;
}
#pragma GCC diagnostic pop

std::string number_text(const kv_fmt_arg &a)
{
    char buf[64];
    switch (a.kind) {
    case kv_fmt_arg::INT: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(a.i)); break;
    case kv_fmt_arg::UINT: std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(a.u)); break;
    case kv_fmt_arg::DOUBLE: std::snprintf(buf, sizeof buf, "%g", a.d); break;
    default: return {};
    }
    return buf;
}

// Writes one converted placeholder; false when the argument does not fit
// (the caller then writes the placeholder text itself).
bool convert(writer &w, const placeholder &p, const kv_fmt_arg &a)
{
    switch (p.conv) {
    case 'd':
    case 'i':
        if (!is_integer_arg(a)) return false;
        if (a.kind == kv_fmt_arg::UINT && a.u > static_cast<uint64_t>(std::numeric_limits<long long>::max()))
            w.put(native_format(native_pattern(p, "ll", 'u'), static_cast<unsigned long long>(a.u)));
        else
            w.put(native_format(native_pattern(p, "ll", p.conv),
                                a.kind == kv_fmt_arg::INT ? static_cast<long long>(a.i)
                                                          : static_cast<long long>(a.u)));
        return true;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        if (!is_integer_arg(a)) return false;
        w.put(native_format(native_pattern(p, "ll", p.conv),
                            a.kind == kv_fmt_arg::UINT ? static_cast<unsigned long long>(a.u)
                                                       : static_cast<unsigned long long>(a.i)));
        return true;
    case 'c': {
        if (!is_integer_arg(a)) return false;
        unsigned char c = static_cast<unsigned char>(a.kind == kv_fmt_arg::INT ? a.i : static_cast<int64_t>(a.u));
        placeholder q = p;
        q.has_prec = false;
        // A NUL would end the reply text early; it prints as nothing.
        put_text(w, q, c ? std::string_view(reinterpret_cast<const char *>(&c), 1) : std::string_view());
        return true;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
        double v;
        if (a.kind == kv_fmt_arg::DOUBLE) v = a.d;
        else if (a.kind == kv_fmt_arg::INT) v = static_cast<double>(a.i);
        else if (a.kind == kv_fmt_arg::UINT) v = static_cast<double>(a.u);
        else return false;
        w.put(native_format(native_pattern(p, "", p.conv), v));
        return true;
    }
    case 's':
        if (a.kind == kv_fmt_arg::STR) put_text(w, p, a.s);
        else put_text(w, p, number_text(a));
        return true;
    default:
        return false;
    }
}

bool is_conversion(char c) { return c && std::strchr("diuoxXcfFeEgGs", c) != nullptr; }

// Parses the placeholder after a "%" at f[i]; i ends after it. p.conv is 0
// when the text ends inside the placeholder.
void parse_placeholder(std::string_view f, size_t &i, size_t cap, placeholder &p)
{
    while (i < f.size() && is_flag(f[i])) {
        if (f[i] == '-') p.left = true;
        else p.flags += f[i];
        ++i;
    }
    if (i < f.size() && f[i] == '*') {
        p.has_width = p.width_from_arg = true;
        ++i;
    } else if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        p.has_width = true;
        p.width = read_number(f, i, cap);
    }
    if (i < f.size() && f[i] == '.') {
        ++i;
        p.has_prec = true;
        if (i < f.size() && f[i] == '*') {
            p.prec_from_arg = true;
            ++i;
        } else {
            p.prec = read_number(f, i, cap);
        }
    }
    // Length modifiers are accepted and ignored: arguments carry their own width.
    while (i < f.size() && f[i] != '\0' && std::strchr("hlLqjzt", f[i])) ++i;
    p.conv = i < f.size() ? f[i] : '\0';
    if (i < f.size()) ++i;
}

} // namespace

std::string kv_format_span(std::string_view f, const kv_fmt_arg *args, size_t nargs, size_t max_len)
{
    if (!args) nargs = 0;
    writer w(max_len);
    const size_t cap = field_cap(max_len);
    size_t next = 0; // next argument
    size_t i = 0;
    while (i < f.size() && !w.full()) {
        size_t pct = f.find('%', i);
        if (pct == std::string_view::npos) {
            w.put(f.substr(i));
            break;
        }
        w.put(f.substr(i, pct - i));
        size_t start = pct;
        i = pct + 1;
        if (i < f.size() && f[i] == '%') {
            w.put("%");
            ++i;
            continue;
        }

        placeholder p;
        parse_placeholder(f, i, cap, p);
        std::string_view text = f.substr(start, i - start);

        if (!is_conversion(p.conv)) {
            // %n, %p, unknown or cut-off placeholders are plain text and take no argument.
            w.put(text);
            continue;
        }
        size_t needed = 1 + (p.width_from_arg ? 1 : 0) + (p.prec_from_arg ? 1 : 0);
        if (next + needed > nargs) {
            // Beyond the arguments: the rest of the placeholders print as text.
            next = nargs;
            w.put(text);
            continue;
        }
        bool fits = true;
        if (p.width_from_arg) {
            const kv_fmt_arg &a = args[next++];
            if (!is_integer_arg(a)) {
                fits = false;
            } else if (a.kind == kv_fmt_arg::INT && a.i < 0) {
                p.left = true;
                uint64_t mag = a.i == std::numeric_limits<int64_t>::min() ? uint64_t(1) << 63 : static_cast<uint64_t>(-a.i);
                p.width = mag > cap ? cap : static_cast<size_t>(mag);
            } else {
                uint64_t v = a.kind == kv_fmt_arg::INT ? static_cast<uint64_t>(a.i) : a.u;
                p.width = v > cap ? cap : static_cast<size_t>(v);
            }
        }
        if (p.prec_from_arg) {
            const kv_fmt_arg &a = args[next++];
            if (!is_integer_arg(a)) {
                fits = false;
            } else if (a.kind == kv_fmt_arg::INT && a.i < 0) {
                p.has_prec = false; // a negative precision counts as none
            } else {
                uint64_t v = a.kind == kv_fmt_arg::INT ? static_cast<uint64_t>(a.i) : a.u;
                p.prec = v > cap ? cap : static_cast<size_t>(v);
            }
        }
        const kv_fmt_arg &value = args[next++];
        if (!fits || !convert(w, p, value)) w.put(text);
    }
    return w.take();
}

std::string kv_format_kinds(std::string_view f)
{
    std::string kinds;
    size_t i = 0;
    while (i < f.size()) {
        size_t pct = f.find('%', i);
        if (pct == std::string_view::npos) break;
        i = pct + 1;
        if (i < f.size() && f[i] == '%') {
            ++i;
            continue;
        }
        placeholder p;
        parse_placeholder(f, i, 0, p);
        if (!is_conversion(p.conv)) continue;
        if (p.width_from_arg) kinds += 'd';
        if (p.prec_from_arg) kinds += 'd';
        kinds += std::strchr("fFeEgG", p.conv) ? 'f' : p.conv == 's' ? 's' : 'd';
    }
    return kinds;
}

std::string kv_format(std::string_view format, std::initializer_list<kv_fmt_arg> args, size_t max_len)
{
    return kv_format_span(format, args.begin(), args.size(), max_len);
}
