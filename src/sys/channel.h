// The control/data channel byte I/O seam. Plain read/write by default; the
// TLS layer installs its own routines when a descriptor is protected.
#pragma once
#include <cstddef>
#include <sys/types.h>

namespace kv {

struct channel_ops {
    // Return bytes moved, 0 at end of input, -1 on error (errno set).
    ssize_t (*read)(int fd, void *buf, size_t len);
    ssize_t (*write)(int fd, const void *buf, size_t len);
    // True when the descriptor runs through TLS (no stdio shortcuts then).
    bool (*is_protected)(int fd);
    // Bytes already decrypted and waiting in the TLS layer for this fd.
    size_t (*pending)(int fd);
};

void set_channel_ops(const channel_ops &ops);
const channel_ops &get_channel_ops();

ssize_t channel_read(int fd, void *buf, size_t len);
// Writes everything (short writes retried). Returns len or -1.
ssize_t channel_write(int fd, const void *buf, size_t len);
bool channel_protected(int fd);
size_t channel_pending(int fd);

} // namespace kv
