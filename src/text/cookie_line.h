// The cookie scanner of one template line, shared by every listing that
// expands "%[format]NAME" cookies.
#pragma once
#include <cstddef>
#include <string>

// Expands line: "%%" gives "%"; a "%" before anything but "[" is dropped
// with the character after it; "%[format]NAME" is a cookie whose name is one
// letter, or two when two_letters(first, second) says so. expand(name,
// format, out) appends the cookie's text and returns false for an unknown
// name, which gives "%?". A cookie cut off at the line's end ends the line.
// The result is at most 1023 characters.
template <typename TwoLetters, typename Expand>
std::string expand_cookie_line(const std::string &line, TwoLetters two_letters, Expand expand)
{
    std::string out;
    size_t i = 0, n = line.size();
    while (i < n && out.size() < 1023) {
        char ch = line[i];
        if (ch != '%') {
            out.push_back(ch);
            ++i;
            continue;
        }
        if (i + 1 >= n) break;
        char next = line[i + 1];
        if (next == '%') {
            out.push_back('%');
            i += 2;
            continue;
        }
        if (next != '[') {
            i += 2;
            continue;
        }
        size_t close = line.find(']', i + 2);
        if (close == std::string::npos || close + 1 >= n) break;
        std::string format = line.substr(i + 2, close - i - 2);
        size_t at = close + 1;
        std::string name(1, line[at]);
        if (at + 1 < n && two_letters(line[at], line[at + 1])) name += line[at + 1];
        if (!expand(name, format, out)) out += "%?";
        i = at + name.size();
    }
    if (out.size() > 1023) out.resize(1023);
    return out;
}
