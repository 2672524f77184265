// Socket-to-file copy inside the kernel: bytes go from a socket into a pipe
// and from the pipe into a file, never through a buffer of the process.
#pragma once
#include <cstddef>
#include <sys/types.h>
#include "sys/raii.h"

namespace kv {

class splice_pipe {
public:
    // Makes the pipe and asks for capacity bytes of room (the system may
    // give less). False with errno when there is no pipe.
    bool open(size_t capacity);
    // Room of the pipe in bytes.
    size_t capacity() const { return cap_; }
    // Bytes the pipe holds.
    size_t held() const { return held_; }

    // Moves what the socket has, up to len bytes (never more than the room
    // left), into the pipe. A socket in blocking mode waits for its first
    // byte; a non-blocking one gives EAGAIN when nothing is waiting. Bytes
    // moved, 0 at the end of the data, -1 with errno.
    ssize_t fill(int sock, size_t len);
    // Writes everything the pipe holds to file_fd at its position. 0, or -1
    // with errno; held() then tells what did not reach the file (EINVAL:
    // the file takes no splice, nothing of it was written).
    int drain(int file_fd);
    // Reads up to len held bytes into buf (for a file that takes no splice).
    ssize_t take(void *buf, size_t len);

private:
    unique_fd read_, write_;
    size_t cap_ = 0;
    size_t held_ = 0;
};

} // namespace kv
