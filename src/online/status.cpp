// Text rules of the online table: which commands leave the status alone,
// masking of client bytes before others see them, the online-time text.
#include <cstdint>
#include <cstdio>
#include "online/online.h"

namespace {

// Folds only the first argument, and only ASCII letters, so b must already be upper case.
bool equals_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i]) return false;
    }
    return true;
}

// Length of the well-formed UTF-8 sequence at text[i] that is not a C1
// control, or 0.
size_t utf8_printable_length(std::string_view text, size_t i)
{
    auto c = static_cast<unsigned char>(text[i]);
    size_t len;
    uint32_t cp;
    // Stray continuation bytes, C0, C1 and F5 upwards cannot start a valid sequence and give 0.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return 0;
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms and surrogates. E0 80 AF would otherwise decode to 0x2F, a second
    // spelling of "/".
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    // C2 9B is well formed but decodes to 0x9B, a control that some terminals obey.
    if (cp >= 0x80 && cp <= 0x9F) return 0;
    return len;
}

} // namespace

// Compares whole words, and looks at site_command only when the command is SITE.
bool status_hidden_command(std::string_view command, std::string_view site_command)
{
    if (equals_nocase(command, "PASS") || equals_nocase(command, "PORT")) return true;
    if (!equals_nocase(command, "SITE")) return false;
    for (std::string_view hidden : {"CHPASS", "PASSWD", "ADDUSER", "GADDUSER"})
        if (equals_nocase(site_command, hidden)) return true;
    return false;
}

// Returns the length without the terminator. Each refused byte becomes one "?", so the result is
// never longer than the input.
size_t mask_control_text(std::string_view text, char *out, size_t outsize)
{
    if (outsize == 0) return 0;
    size_t o = 0;
    size_t i = 0;
    while (i < text.size() && o + 1 < outsize) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) { out[o++] = static_cast<char>(c); ++i; continue; }
        size_t len = c >= 0x80 ? utf8_printable_length(text, i) : 0;
        if (len == 0) { out[o++] = '?'; ++i; continue; }
        // The terminator needs a byte too: with outsize 4 and two bytes written, a two-byte
        // character no longer fits.
        if (o + len >= outsize) break;    // never cut a character in two
        for (size_t k = 0; k < len; ++k) out[o++] = text[i + k];
        i += len;
    }
    out[o] = '\0';
    return o;
}

std::string mask_control_text(std::string_view text)
{
    // Masking never lengthens the text, so one extra byte for the terminator is enough and nothing
    // is cut.
    std::string out(text.size() + 1, '\0');
    size_t n = mask_control_text(text, out.data(), out.size());
    out.resize(n);
    return out;
}

// out must hold 20 bytes. 3725 seconds give "01:02:05" and 65 give "   01:05", which keeps the
// column eight wide below 100 hours. A start in the future counts as zero.
void format_online_time_at(int64_t start, int64_t now, char *out)
{
    int64_t t = now - start;
    if (t < 0) t = 0;
    long long hours = static_cast<long long>(t / 3600);
    int minutes = static_cast<int>(t / 60 % 60);
    int seconds = static_cast<int>(t % 60);
    char text[48];
    if (hours > 0) std::snprintf(text, sizeof text, "%02lld:%02d:%02d", hours, minutes, seconds);
    else std::snprintf(text, sizeof text, "   %02d:%02d", minutes, seconds);
    std::snprintf(out, 20, "%.19s", text);
}
