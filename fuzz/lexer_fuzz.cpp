// Fuzzes the command reader: Telnet handling, line classification and the
// token states, on arbitrary client bytes.
#include "command/lexer.h"
#include "core/reply.h"
#include "core/session.h"
#include "common/fuzz_io.h"
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kvfuzz::use_memory_channel(data, size);
    g_core.logged_in = size > 0 && (data[0] & 1);
    for (int lines = 0; lines < 8; ++lines) {
        g_command.state = LEX_WORD;
        g_command.reply_sent = false;
        if (!read_command_line(g_command.line, 1023, g_reply.control_fd)) break;
        int t = lex_line_start();
        for (int i = 0; i < 2100 && t != TOK_RESTART && t != TOK_CRLF; ++i) {
            if (g_command.state == LEX_WORD) break;
            t = yylex();
        }
    }
    return 0;
}
