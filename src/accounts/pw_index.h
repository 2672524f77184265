// A hashed index of the password file (logs/passwd.idx) so that looking an
// account up costs the same whatever the number of lines. The index belongs
// to one stamp of the file (device, inode, size, change and modification
// times to the nanosecond) and is never trusted over the file: a name it
// knows is confirmed by reading that one line at its offset and parsing it
// with the line parser; a name it does not know is answered "no such
// account" only by an index whose stamp matches and whose header and every
// slot read on the way check out. Anything else and the caller reads the
// file as without an index.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include "accounts/accounts.h"

namespace kvpw {

// The index file of the password file of this site.
std::string pw_index_path();

// 1 found (out filled from the line at its offset), 0 not in the file, -1
// no usable index (missing, stale, damaged, or the line it points at is not
// the account's line): the caller scans the file. pw_fd is the open
// password file and st its fstat.
int pw_index_lookup(int pw_fd, const struct stat &st, const std::string &name, pw_entry &out);

// Makes the index of text, the whole password file as read from pw_fd,
// whose stamp was st before the read; now is the clock (coarse) taken before
// the read. The index gets the password file's read permissions (never
// more than 0644), root as owner. Nothing is written when the file changed during the read or
// within the tick of now (a later change could leave its stamp as it was).
// True when written.
bool pw_index_write(int pw_fd, const struct stat &st, std::string_view text, const timespec &now);

// The lookup over the text of the whole file, as the sequential reader
// answers it: the first line with that name, stopping at the first line
// that is no password line.
bool pw_lookup_text(std::string_view text, const std::string &name, pw_entry &out);

} // namespace kvpw
