// Fuzzes the bouncer's IDNT line (read by the command reader, checked, then
// taken as the connection identity) and the ident reply parser.
#include "command/lexer.h"
#include "core/identity.h"
#include "core/reply.h"
#include "core/session.h"
#include "common/fuzz_io.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_core.dns_retries = 0; // no name service: the address stands for the name
    g_core.id = kv_identity{};
    g_core.id.address = "10.9.8.7";

    kvfuzz::use_memory_channel(data, size);
    char line[512];
    if (read_command_line(line, 511, g_reply.control_fd)) {
        size_t n = std::strlen(line);
        std::string text(line, n);
        if (n > 5 && text.compare(0, 5, "IDNT ") == 0) {
            if (n >= 2 && line[n - 2] == '\r') line[n - 2] = '\0';
            else line[n - 1] = '\0';
            std::string arg = line + 5;
            idnt_problem p = idnt_argument_problem(arg);
            if (p != IDNT_OK) {
                if (!idnt_problem_format(p)) std::abort();
            } else {
                apply_idnt(arg);
                const kv_identity &id = g_core.id;
                if (id.ident.size() > 255 || id.host.size() > 255 || id.address.size() > 16) std::abort();
                if (!id.idnt_accepted || id.bouncer_address != "10.9.8.7") std::abort();
            }
        }
        std::string user;
        if (parse_ident_reply(line, 4321, 21, user) && user.size() > 255) std::abort();
        (void)is_dotted_ipv4(text);
    }
    return 0;
}
