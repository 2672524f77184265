// Splitting command arguments into words: one rule for every command that
// takes its arguments apart (blanks, tabs and other white space separate).
#pragma once
#include <string>
#include <string_view>
#include <vector>

std::vector<std::string> split_words(std::string_view text);
inline std::vector<std::string> split_words(const char *text) { return split_words(std::string_view(text ? text : "")); }
inline std::vector<std::string> split_words(const std::string &text) { return split_words(std::string_view(text)); }
// The text after the first n words, without the white space around it.
std::string text_after_words(const char *text, int n);
