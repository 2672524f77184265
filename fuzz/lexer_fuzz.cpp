// Fuzzes the command reader: Telnet handling, line classification and the
// token states, on arbitrary client bytes.
#include "command/lexer.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/channel.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
const uint8_t *g_data;
size_t g_size, g_pos;

ssize_t mem_read(int, void *buf, size_t len)
{
    if (g_pos >= g_size) return 0;
    size_t n = len < g_size - g_pos ? len : g_size - g_pos;
    std::memcpy(buf, g_data + g_pos, n);
    g_pos += n;
    return static_cast<ssize_t>(n);
}
ssize_t null_write(int, const void *, size_t len) { return static_cast<ssize_t>(len); }
bool no(int) { return false; }
size_t none(int) { return 0; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kv::set_channel_ops({mem_read, null_write, no, none});
    g_data = data;
    g_size = size;
    g_pos = 0;
    g_reply.control_fd = 1;
    g_core.logged_in = size > 0 && (data[0] & 1);
    for (int lines = 0; lines < 8; ++lines) {
        g_command.state = LEX_WORD;
        g_command.reply_sent = false;
        if (!read_command_line(g_command.line, 1023, 0)) break;
        int t = lex_line_start();
        for (int i = 0; i < 2100 && t != TOK_RESTART && t != TOK_CRLF; ++i) {
            if (g_command.state == LEX_WORD) break;
            t = yylex();
        }
    }
    return 0;
}
