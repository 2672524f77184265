// The kernel file-to-socket copy (Linux sendfile) behind one routine.
#include "sys/sendfile.h"
#include <cerrno>
#include <sys/sendfile.h>

namespace kv {

int send_file(int file_fd, int sock_fd, off_t offset, size_t nbytes, off_t *sent)
{
    off_t pos = offset;
    ssize_t n = ::sendfile(sock_fd, file_fd, &pos, nbytes);
    if (sent) *sent = n > 0 ? static_cast<off_t>(n) : 0;
    return n < 0 ? -1 : 0;
}

} // namespace kv
