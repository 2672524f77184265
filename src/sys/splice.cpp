// The Linux pipe splice behind splice_pipe.
#include "sys/splice.h"
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kv {

// Tracks a kernel pipe's content in held_: open() zeroes it, fill() adds what came from the
// socket, drain() and take() subtract what left. The count must match the pipe, since fill() sizes
// its request by it and drain() loops until it is 0.
bool splice_pipe::open(size_t capacity)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    held_ = 0;
    // Refused above the system's pipe size limit or the owner's pipe
    // allowance: the pipe keeps the room it has.
    if (capacity > 0) (void)::fcntl(write_.get(), F_SETPIPE_SZ, static_cast<int>(capacity));
    int room = ::fcntl(write_.get(), F_GETPIPE_SZ);
    cap_ = room > 0 ? static_cast<size_t>(room) : 4096;
    return true;
}

ssize_t splice_pipe::fill(int sock, size_t len)
{
    size_t room = cap_ - held_;
    if (len > room) len = room;
    // Returning 0 here would look like the end of the data, so a full pipe gives an error.
    if (len == 0) {
        errno = ENOBUFS;
        return -1;
    }
    ssize_t n = ::splice(sock, nullptr, write_.get(), nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) held_ += static_cast<size_t>(n);
    return n;
}

int splice_pipe::drain(int file_fd)
{
    while (held_ > 0) {
        ssize_t n = ::splice(read_.get(), nullptr, file_fd, nullptr, held_, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so one is supplied.
            if (n == 0) errno = EIO;
            return -1;
        }
        held_ -= static_cast<size_t>(n);
    }
    return 0;
}

ssize_t splice_pipe::take(void *buf, size_t len)
{
    // With nothing held, len becomes 0 and read returns at once; a longer read would block, as
    // write_ is still open.
    if (len > held_) len = held_;
    for (;;) {
        ssize_t n = ::read(read_.get(), buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) held_ -= static_cast<size_t>(n);
        return n;
    }
}

} // namespace kv
