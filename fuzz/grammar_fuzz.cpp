// Fuzzes the whole command path: each line of the input goes through the
// command reader and the grammar, replies swallowed. The session counts as
// logged in for the commands whose actions touch no files and open no
// sockets, and as not logged in for all others (which then stop at the
// login check).
// Lines that end the session (QUIT, a failed TLS handshake, the login
// commands) are left out, and so is a last line without its line end: the
// reader would wait for more and end the session at the end of input.
#include "command/grammar.h"
#include "command/lexer.h"
#include "core/reply.h"
#include "core/session.h"
#include "transfer/dataconn.h"
#include "common/fuzz_io.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

namespace {
bool ends_session(const char *line)
{
    size_t n = 0;
    while (line[n] && line[n] != ' ' && line[n] != '\n' && line[n] != '\r') ++n;
    for (const char *word : {"QUIT", "AUTH", "USER", "PASS"})
        if (n == 4 && strncasecmp(line, word, 4) == 0) return true;
    return false;
}
// Commands that keep to the session's own state once logged in.
bool harmless_logged_in(const char *line)
{
    size_t n = 0;
    while (line[n] && line[n] != ' ' && line[n] != '\n' && line[n] != '\r') ++n;
    for (const char *word : {"TYPE", "STRU", "MODE", "ALLO", "REST", "PORT", "EPRT", "PROT", "PBSZ", "SSCN",
                             "NOOP", "SYST", "FEAT", "ABOR", "HELP", "IDNT"})
        if (n == std::strlen(word) && strncasecmp(line, word, n) == 0) return true;
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_core.logged_in = false;
    g_core.data_path.clear();
    g_dataconn.epsv_all = false;
    g_command = kv_command_state{};
    size_t pos = 0;
    for (int lines = 0; lines < 16 && pos < size; ++lines) {
        // find where the reader's line ends in the raw bytes
        kvfuzz::use_memory_channel(data + pos, size - pos);
        char probe[1024];
        if (!read_command_line(probe, 1023, g_reply.control_fd)) break;
        size_t used = kvfuzz::memory_channel_used();
        bool complete = used > 0 && data[pos + used - 1] == '\n';
        if (complete && !ends_session(probe)) {
            g_core.logged_in = harmless_logged_in(probe);
            kvfuzz::use_memory_channel(data + pos, used);
            g_command.state = LEX_WORD;
            yyparse_one();
            if (kvfuzz::memory_channel_used() != used) __builtin_trap(); // read past its line
            g_core.logged_in = false;
        }
        pos += used;
    }
    return 0;
}
