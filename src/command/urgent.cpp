// Out-of-band commands during a transfer: ABOR, STAT and NOOP read from the
// control connection by the loops that move data, and every other command
// refused until the transfer ends.
#include "command/urgent.h"
#include "command/lexer.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/channel.h"
#include "text/strings.h"
#include "transfer/dataconn.h"
#include "transfer/store.h"
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>


namespace {

unsigned idle_seconds() { return static_cast<unsigned>(g_core.idle_limit > 0 ? g_core.idle_limit : 0); }

// True when bytes wait on the control connection: decrypted ones held by
// the TLS layer, or any the kernel has (the end of the connection counts,
// so that it is noticed).
bool control_waiting(int fd)
{
    if (kv::channel_pending(fd) > 0) return true;
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

} // namespace

int urgent_command()
{
    g_core.sig_urg = 0;
    check_recorded_signals();
    if (g_core.transfer_state == XFER_NONE && g_dataconn.data_socket < 0 && g_dataconn.passive_socket < 0) return 0;
    int fd = g_reply.control_fd;
    if (!control_waiting(fd)) return 0;

    // The read itself must not time out as idle: the full limit while it
    // runs, what was left afterwards.
    unsigned left = alarm(idle_seconds());
    char line[512];
    if (!read_command_line(line, 511, fd)) dologout(0);
    for (char *p = line; *p && *p != ' ' && *p != '\r' && *p != '\n'; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');

    if (std::strcmp(line, "ABOR\r\n") == 0) {
        string_reply(426, 565, 0);
        if (g_core.transfer_state == XFER_UPLOAD) upload_aborted();
        string_reply(226, 566, 0);
        alarm(idle_seconds());
        return 1;
    }
    alarm(left);
    if (std::strcmp(line, "STAT\r\n") == 0) {
        long long done = static_cast<long long>(g_dataconn.byte_count);
        if (g_dataconn.expected_size >= 0)
            string_reply(213, 567, 0, done, static_cast<long long>(g_dataconn.expected_size));
        else
            string_reply(213, 568, 0, done);
    } else if (std::strcmp(line, "NOOP\r\n") == 0) {
        string_reply(200, 9, 0, "NOOP");
    } else {
        reply_final(500, "Unsupported command during transfer.");
    }
    return 0;
}
