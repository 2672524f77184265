// File-to-socket copy in the kernel, in the shape the send loop wants: an
// explicit offset, a byte count and the number of bytes sent reported also
// when the call stops early (a non-blocking socket that is full, a signal).
#pragma once
#include <cstddef>
#include <sys/types.h>

namespace kv {

// Sends up to nbytes of file_fd from offset to sock_fd. *sent gets the bytes
// that went out (0 at the end of the file). Returns 0, or -1 with errno
// (EAGAIN: the socket is full, EINTR: a signal came; *sent may still be
// above 0 then). The file position of file_fd is not used or moved.
int send_file(int file_fd, int sock_fd, off_t offset, size_t nbytes, off_t *sent);

} // namespace kv
