// Moves across file systems: a rename that the system refuses with EXDEV is
// done by copying and removing, keeping permission bits, owners and groups.
// Every failure is answered to the client at once (the move runs inside
// RNTO), so a caller that gets a failure only ends its command.
#pragma once
#include <sys/stat.h>

// Copies the regular file src to dst, which must not exist yet (a file that
// appeared meanwhile is never appended to), in the mode and ownership of
// st (the source's lstat). 1 copied; 0 failed with a final 550 sent and no
// partial dst left behind. A mode or owner that cannot be set is reported
// as a continuation line and does not fail the copy.
int filecopy(const char *src, const char *dst, const struct stat &st);

// Moves src (a file, a symbolic link, or a directory tree) to dst. Links
// are moved as links and never followed. Directories are made anew (or
// filled when dst is a directory already) and get the source's mode and
// owner once their entries are in. 1 moved; 0 failed with a final 550 sent,
// leaving what was moved in dst and the rest in src.
int kvrename(const char *src, const char *dst);
