// Reply output: numbered FTP reply lines, !-colour codes, buffered writers.
#include "core/reply.h"
#include "sys/channel.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// State shared by the reply and data writers. Each buffer has its own fill, which stays below the
// buffer size between calls because buffered_write empties a buffer as soon as it is full.
kv_reply_state g_reply;

namespace {

// Writes out a buffer; 0 on success, -1 on a short or failed write.
int flush_buffer(char *buf, size_t *fill, int fd)
{
    if (*fill == 0) return 0;
    ssize_t n = kv::channel_write(fd, buf, *fill);
    // Compared before the fill is reset. The reset happens on failure too, so bytes that did not
    // go out are dropped and not sent again.
    bool ok = n == static_cast<ssize_t>(*fill);
    *fill = 0;
    return ok ? 0 : -1;
}

// Sequence for one !-code character, or nullptr when it is not a code.
const char *colour_sequence(char c)
{
    // The sequences are stored without the ESC byte; expand_colour_text puts it in front.
    static const char *bg[] = {"[40m", "[41m", "[42m", "[43m", "[44m", "[45m", "[46m", "[47m"};
    static const char *fg[] = {"[30m", "[31m", "[32m", "[33m", "[34m", "[35m", "[36m", "[37m"};
    static const char *bold[] = {"[1;30m", "[1;31m", "[1;32m", "[1;33m", "[1;34m", "[1;35m", "[1;36m", "[1;37m"};
    static const char *blink[] = {"[5;30m", "[5;31m", "[5;32m", "[5;33m", "[5;34m", "[5;35m", "[5;36m", "[5;37m"};
    static const char *blinkbold[] = {"[5;1;30m", "[5;1;31m", "[5;1;32m", "[5;1;33m",
                                      "[5;1;34m", "[5;1;35m", "[5;1;36m", "[5;1;37m"};
    // The position of a letter is the index into the table. There is no q, so r is at 6 and gives
    // "[5;36m".
    static const char blink_letters[] = "klmnoprs";
    static const char blinkbold_letters[] = "KLMNOPRS";
    if (c == '0') return "[0m";
    if (c >= '1' && c <= '8') return bg[c - '1'];
    if (c >= 'a' && c <= 'h') return fg[c - 'a'];
    if (c >= 'A' && c <= 'H') return bold[c - 'A'];
    if (c == 'Z') return "[1m";
    // strchr also finds the terminating NUL, so without this test a "!" at the end of a text would
    // give index 8, past the table.
    if (c != '\0') {
        if (const char *p = std::strchr(blink_letters, c)) return blink[p - blink_letters];
        if (const char *p = std::strchr(blinkbold_letters, c)) return blinkbold[p - blinkbold_letters];
    }
    return nullptr;
}

} // namespace

void expand_colour_text(const char *text, bool colour, char *out, size_t outsize)
{
    // outsize includes the terminating NUL; the line holds outsize-1 chars.
    size_t max = outsize - 1, n = 0;
    for (const char *p = text; *p; ++p) {
        if (*p == '!') {
            char c = p[1];
            // A doubled mark stands for one literal "!"; the extra step over p keeps the second
            // from starting a code.
            if (c == '!') {
                if (n < max) out[n++] = '!';
                ++p;
                continue;
            }
            if (const char *seq = colour_sequence(c)) {
                // The code letter is skipped even when colour is off or space is short, so codes
                // vanish from the text instead of showing up in it.
                ++p;
                size_t len = std::strlen(seq);
                // A sequence goes in whole or not at all, counting ESC, its length and two spare
                // bytes. With max 1023 and "[0m", n may be at most 1017.
                if (colour && n + 1 + len + 2 <= max) {
                    out[n++] = 27;
                    std::memcpy(out + n, seq, len);
                    n += len;
                }
                continue;
            }
            // not a code: the "!" stays and the next character is handled normally
        }
        if (n < max) out[n++] = *p;
    }
    out[n] = '\0';
}

int buffered_write(char *buf, size_t size, size_t *fill, int fd, const char *data, size_t len)
{
    size_t taken = 0;
    while (taken < len) {
        // Never 0 on entry given the rule on fill, so each round makes progress. With 1000 of 1024
        // bytes used, 100 new bytes go in as 24, a flush, and then 76 that stay in the buffer.
        size_t room = size - *fill;
        size_t chunk = len - taken < room ? len - taken : room;
        std::memcpy(buf + *fill, data + taken, chunk);
        *fill += chunk;
        taken += chunk;
        if (*fill == size && flush_buffer(buf, fill, fd) != 0) return -1;
    }
    return static_cast<int>(taken);
}

int buffered_vprintf(char *buf, size_t size, size_t *fill, int fd, const char *format, va_list ap)
{
    char *text = nullptr;
    // Allocates as much as the text needs, so long listing lines are not cut; the text is freed
    // whether or not the write worked.
    int len = vasprintf(&text, format, ap);
    if (len < 0) return -1;
    int r = buffered_write(buf, size, fill, fd, text, static_cast<size_t>(len));
    std::free(text);
    return r;
}

void expand_colour_codes(char *buf, size_t size, size_t *fill, int fd, const char *text)
{
    // Raw output keeps the !-codes as typed and skips the 1023-character limit of the line buffer
    // below.
    if (g_reply.raw_output) {
        buffered_write(buf, size, fill, fd, text, std::strlen(text));
        return;
    }
    char line[1024];
    expand_colour_text(text, g_reply.colour_mode, line, sizeof line);
    buffered_write(buf, size, fill, fd, line, std::strlen(line));
}

void vreply(int code, bool final_line, bool flush, const char *format, va_list ap)
{
    kv_reply_state &r = g_reply;
    int fd = r.control_fd;
    // Telnet answers of the command reader may sit in stdout's buffer.
    if (!kv::channel_protected(fd)) std::fflush(stdout);
    // Code 230 starts a final line as "230 " and a continuation as "230- ", followed by bold white
    // when colour is on. The prefix bypasses colour expansion, so its escape byte is written here
    // directly.
    char prefix[32];
    if (final_line)
        std::snprintf(prefix, sizeof prefix, "%d ", code);
    else if (r.colour_mode)
        std::snprintf(prefix, sizeof prefix, "%d- %c[1;37m", code, 27);
    else
        std::snprintf(prefix, sizeof prefix, "%d- ", code);
    buffered_write(r.buf, sizeof r.buf, &r.fill, fd, prefix, std::strlen(prefix));

    // Formatting comes before expansion, so !-codes inside the arguments are expanded as well, and
    // a literal mark needs "!!". Text beyond 1022 characters is cut.
    char text[1023];
    std::vsnprintf(text, sizeof text, format, ap);
    expand_colour_codes(r.buf, sizeof r.buf, &r.fill, fd, text);

    // Undoes the bold white of the prefix before the line ends, so it does not run on into later
    // output.
    if (!final_line && r.colour_mode) {
        char end[32];
        std::snprintf(end, sizeof end, "%c[0m%c[0;37m\r\n", 27, 27);
        buffered_write(r.buf, sizeof r.buf, &r.fill, fd, end, std::strlen(end));
    } else {
        buffered_write(r.buf, sizeof r.buf, &r.fill, fd, "\r\n", 2);
    }
    if (flush) reply_flush();
}

void reply_final(int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vreply(code, true, true, format, ap);
    va_end(ap);
}

void reply_part(int code, const char *format, ...)
{
    // Continuation lines are dropped while this switch is off; reply_part_always ignores it.
    if (!g_reply.continuation_enabled) return;
    va_list ap;
    va_start(ap, format);
    vreply(code, false, true, format, ap);
    va_end(ap);
}

// Leaves the line in the buffer, so a flushing reply or reply_flush has to follow. The order holds
// because these lines share one buffer with the other replies.
void reply_part_buffered(int code, const char *format, ...)
{
    if (!g_reply.continuation_enabled) return;
    va_list ap;
    va_start(ap, format);
    vreply(code, false, false, format, ap);
    va_end(ap);
}

void reply_part_always(int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vreply(code, false, true, format, ap);
    va_end(ap);
}

void reply_flush() { flush_buffer(g_reply.buf, &g_reply.fill, g_reply.control_fd); }

void reply_errno(int code, const char *text)
{
    // Saved first, because the calls that build and send the reply may change errno.
    int e = errno;
    reply_final(code, "%s: %s.", text, std::strerror(e));
}

// fd is written to only when the buffer fills up. The rest waits for data_flush, which must get
// the same fd before output moves to another one.
int data_printf(int fd, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = buffered_vprintf(g_reply.data_buf, sizeof g_reply.data_buf, &g_reply.data_fill, fd, format, ap);
    va_end(ap);
    return r;
}

int data_flush(int fd) { return flush_buffer(g_reply.data_buf, &g_reply.data_fill, fd); }

