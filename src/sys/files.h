// File helpers shared by every store: atomic rewrite through a temporary file
// in the same directory, single-write appends, whole-file reads.
#pragma once
#include <string>
#include <vector>
#include <string_view>
#include <sys/types.h>

namespace kv {

// Calls f for each line of text (split at line feeds; the feeds are not
// passed, a last line without one is).
template <typename F> void for_each_line(std::string_view text, F f)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) lf = text.size();
        f(text.substr(pos, lf - pos));
        pos = lf + 1;
    }
}

// Writes data to path atomically: temporary file beside it, fsync-free
// write, close, rename. mode is applied to the new file; uid/gid too when
// not -1. Returns 0 on success, -1 on failure (the old file is left intact
// and the temporary removed).
int atomic_write_file(const std::string &path, std::string_view data, mode_t mode,
                      uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));

// Opens path write-only for appending. A missing file is created with
// exactly mode, whatever the process's umask. Only calls that are safe in a
// signal handler. Returns the descriptor (close-on-exec) or -1.
int open_append(const char *path, mode_t mode);

// Appends one record with a single write on an O_APPEND descriptor (a new
// file gets exactly mode, see open_append).
int append_record(const std::string &path, std::string_view data, mode_t mode = 0644);

// The "<base>.<pid>" files (temporary files, lock candidates) of processes
// that are gone, never this process's: full paths, for the caller to remove.
std::vector<std::string> dead_pid_files(const std::string &base);
// Removes every one of them.
void remove_dead_pid_files(const std::string &base);

// Reads exactly size bytes at pos (retrying on EINTR): 0, or -1 with errno
// (EIO for a short read, as at the end of the file).
int pread_exact(int fd, void *buf, size_t size, off_t pos);

// Writes exactly size bytes at pos (retrying on EINTR and short writes):
// 0, or -1 with errno.
int pwrite_exact(int fd, const void *buf, size_t size, off_t pos);

// Reads a whole file; returns 0 and fills out, or -1.
int read_file(const std::string &path, std::string &out);

// Writes everything, retrying on EINTR and short writes. Returns bytes or -1.
ssize_t write_all(int fd, const void *buf, size_t len);

} // namespace kv
