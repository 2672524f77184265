// Default plain channel I/O; the TLS layer swaps these routines in.
#include "sys/channel.h"
#include <cerrno>
#include <unistd.h>

namespace kv {

namespace {
ssize_t plain_read(int fd, void *buf, size_t len)
{
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        if (n < 0 && errno == EINTR) return -1; // caller decides whether to retry
        return n;
    }
}
ssize_t plain_write(int fd, const void *buf, size_t len) { return ::write(fd, buf, len); }
bool plain_protected(int) { return false; }
size_t plain_pending(int) { return 0; }

// Process-wide table behind every channel_* call. set_channel_ops copies a whole table over it, so
// all four pointers must be filled in.
channel_ops g_ops{plain_read, plain_write, plain_protected, plain_pending};
} // namespace

void set_channel_ops(const channel_ops &ops) { g_ops = ops; }
const channel_ops &get_channel_ops() { return g_ops; }

ssize_t channel_read(int fd, void *buf, size_t len) { return g_ops.read(fd, buf, len); }

// Loops until len bytes are out, so a caller never sees a short count. With len 0 it returns 0
// without calling the installed routine.
ssize_t channel_write(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = g_ops.write(fd, p + done, len - done);
        if (n < 0) {
            // Nothing was moved, so the same range is tried again. channel_read has no such loop
            // and passes EINTR up to its caller.
            if (errno == EINTR) continue;
            return -1;
        }
        // A zero return makes no progress; without this exit the loop could spin forever.
        if (n == 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(len);
}

bool channel_protected(int fd) { return g_ops.is_protected(fd); }
size_t channel_pending(int fd) { return g_ops.pending(fd); }

} // namespace kv
