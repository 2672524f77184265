// File-name pattern matcher (*, ?, [classes], {alternatives}). It sits in the
// configuration layer because the reader's ifip blocks use it; the file-system
// view re-exports it beside the expansion of listing arguments.
#pragma once

// 1 when name matches pattern, else 0. A name starting with "." only matches
// a pattern starting with "."; characters compare on their low seven bits.
int glob_match(const char *name, const char *pattern);
