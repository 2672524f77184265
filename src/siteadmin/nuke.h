// SITE NUKE and SITE UNNUKE: the site's penalty for a bad release and its
// undoing. The directory is changed on disk first; only a change that took
// place is accounted (credits, statistics, dirlog, nukelog, korvud.log).
#pragma once
#include <string>

// SITE NUKE directory multiplier reason ("{...}" for a name with blanks).
// Sends every reply; 0 when nuked, 1 when refused or failed.
int site_nuke(int code, const char *args);
// SITE UNNUKE directory [reason].
int site_unnuke(int code, const char *args);

// ---- Pieces of the nuke rules ----

// The nukedir_style format with "%N" replaced by name, "%%" by "%" and any
// other "%" and character (or a "%" at the end) by "%?".
std::string nukedir_format(const std::string &format, const std::string &name);
// The reason as the marker directory's name carries it: control characters
// and each of "*/;<>[]{}" replaced by "_".
std::string nuke_marker_reason(const std::string &reason);
// The multiplier in a marker name: the digits between its first blank and
// the "x" after them ("NUKED 3x by ..." gives 3); -1 when there are none,
// something else stands there, or they exceed max.
long marker_multiplier(const std::string &name, long max);
// A multiplier argument: -1 when it holds anything but digits (or is
// empty), -2 when it exceeds max, else its value.
long parse_multiplier(const std::string &word, long max);
