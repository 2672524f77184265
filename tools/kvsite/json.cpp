// JSON strings for the --json output of kvsite.
#include "json.h"
#include <cstdio>

namespace {

// Length of the UTF-8 sequence starting at i, or 0 when it is not one.
size_t utf8_length(std::string_view s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xe2 >> 4 is 0xe, so three bytes. A
    // continuation byte (0x80 to 0xbf) matches none of the patterns and yields 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // Must come before the loop below, which reads up to s[i + n - 1]: a three-byte lead as the
    // last byte of the text ends here.
    if (n == 0 || i + n > s.size()) return 0;
    if (n == 2 && c < 0xc2) return 0; // overlong
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
    unsigned char c1 = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
    if (n == 3 && ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0))) return 0; // overlong, surrogate
    if (n == 4 && ((c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90) || c > 0xf4)) return 0;
    return n;
}

} // namespace

std::string kvsite_json_string(std::string_view text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (size_t n = utf8_length(text, i)) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    out += '"';
    return out;
}
