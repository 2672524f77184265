// The upload loop over a kernel pipe: the socket fills the pipe with what has
// arrived (up to the pipe's room), the pipe is emptied into the file, and
// every such block is counted and followed by the control answers and the
// speed limiter, as in the read loop of store.cpp.
#include "transfer/recvfile.h"
#include "accounts/accounts.h"
#include "core/reply.h"
#include "online/online.h"
#include "sys/files.h"
#include "sys/splice.h"
#include "transfer/dataconn.h"
#include "transfer/store.h"
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int DATA_TIMEOUT_MS = 120 * 1000;
constexpr int ABORTED = -2;
// Room asked for: a block of up to this much per round. The system's pipe
// limits may give less, which only makes the blocks smaller.
constexpr size_t PIPE_ROOM = 1024 * 1024;
// A pipe smaller than this (its owner is over the system's allowance of pipe
// pages) would make many small blocks: the read loop does better then.
constexpr size_t PIPE_ROOM_LEAST = 64 * 1024;
constexpr size_t COPY_BLOCK = 64 * 1024;

// The data socket is non-blocking while the loop runs, so that a fill never
// waits; waiting is data_wait's, which answers the control connection.
class nonblocking {
public:
    explicit nonblocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL))
    {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~nonblocking()
    {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_);
    }
    nonblocking(const nonblocking &) = delete;
    nonblocking &operator=(const nonblocking &) = delete;
    bool ok() const { return flags_ >= 0; }

private:
    int fd_;
    int flags_;
};

// A file that takes no splice: what the pipe holds goes through a buffer.
// 0, or -1 with errno.
int copy_held(kv::splice_pipe &pipe, int fd)
{
    std::unique_ptr<char[]> buf(new (std::nothrow) char[COPY_BLOCK]);
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    while (pipe.held() > 0) {
        ssize_t n = pipe.take(buf.get(), COPY_BLOCK);
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        if (kv::write_all(fd, buf.get(), static_cast<size_t>(n)) != n) return -1;
    }
    return 0;
}

} // namespace

int receive_spliced(int sock, int file_fd)
{
    // A splice writes at the file position, which an appending file has not.
    int file_flags = ::fcntl(file_fd, F_GETFL);
    if (file_flags < 0 || (file_flags & O_APPEND)) return RECV_SPLICE_UNAVAILABLE;
    kv::splice_pipe pipe;
    if (!pipe.open(PIPE_ROOM) || pipe.capacity() < PIPE_ROOM_LEAST) return RECV_SPLICE_UNAVAILABLE;
    nonblocking mode(sock);
    if (!mode.ok()) return RECV_SPLICE_UNAVAILABLE;
    bool first = true;
    for (;;) {
        ssize_t n = pipe.fill(sock, pipe.capacity());
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                int w = data_wait(sock, POLLIN, DATA_TIMEOUT_MS);
                if (w < 0) return ABORTED;
                if (w == 0) {
                    errno = ETIMEDOUT;
                    reply_errno(426, "Data Connection");
                    return -1;
                }
                continue;
            }
            if (errno == EINTR) {
                if (answer_control() == 1) return ABORTED;
                continue;
            }
            if (first && errno == EINVAL) return RECV_SPLICE_UNAVAILABLE;
            reply_errno(426, "Data Connection");
            return -1;
        }
        if (n == 0) return 0;
        const uint64_t block = static_cast<uint64_t>(n);
        if (pipe.drain(file_fd) != 0) {
            // Only the first block can meet a file that takes no splice.
            bool unsupported = first && errno == EINVAL && pipe.held() == block;
            if (!unsupported || copy_held(pipe, file_fd) != 0) {
                g_store.write_failed = true;
                reply_errno(452, "Error writing file");
                return -1;
            }
            if (upload_after_block(block)) return ABORTED;
            return RECV_SPLICE_UNAVAILABLE;
        }
        first = false;
        if (upload_after_block(block)) return ABORTED;
    }
}
