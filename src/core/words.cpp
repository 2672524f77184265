// Splitting command arguments into words.
#include "core/words.h"
#include <cctype>

namespace {
// Both functions scan with one index, passing blanks and then a word; the cast keeps isspace
// defined for bytes above 127.
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
} // namespace

std::vector<std::string> split_words(std::string_view text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        // Trailing blanks leave start at the end of the text, so no empty word is added.
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

std::string text_after_words(const char *text, int n)
{
    std::string_view t(text ? text : "");
    size_t i = 0;
    // With fewer than n words, i stops at the end and the result is empty.
    for (int k = 0; k < n; ++k) {
        while (i < t.size() && blank(t[i])) ++i;
        while (i < t.size() && !blank(t[i])) ++i;
    }
    while (i < t.size() && blank(t[i])) ++i;
    size_t end = t.size();
    while (end > i && blank(t[end - 1])) --end;
    // Inner spacing survives: " a  b  c " with n = 1 gives "b  c".
    return std::string(t.substr(i, end - i));
}
