// Fuzzes the data-connection arguments: the EPRT splitter and checks, the
// EPSV words (before the login, so no socket is ever opened), and the PORT
// numbers as the command reader and grammar take them from a PORT line of a
// logged-in session (PORT only records the address).
#include "command/grammar.h"
#include "command/lexer.h"
#include "core/reply.h"
#include "core/session.h"
#include "transfer/dataconn.h"
#include "common/fuzz_io.h"
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::string arg(reinterpret_cast<const char *>(data + 1), size - 1);
    if (size_t cut = arg.find_first_of(std::string("\r\n\0", 3)); cut != std::string::npos) arg.resize(cut);
    if (arg.size() > 1000) arg.resize(1000); // one command line

    // EPRT
    kv_eprt_parse p = parse_eprt(arg.c_str(), flags & 1, flags & 2);
    if (p.code == 0) {
        if (p.protocol != 1 && p.protocol != 2) std::abort();
        if (p.protocol == 2 && !(flags & 1)) std::abort();
        if (p.port < 0 || p.port > 65535) std::abort();
        unsigned char buf[sizeof(in6_addr)];
        if (inet_pton(p.protocol == 1 ? AF_INET : AF_INET6, p.address.c_str(), buf) != 1) std::abort();
    } else if (p.code != 500 && p.code != 522) {
        std::abort();
    } else if (p.reply.empty()) {
        std::abort();
    }

    g_dataconn = kv_dataconn_state{};
    g_dataconn.ipv6 = flags & 1;
    g_dataconn.epsv_all = flags & 2;
    kvfuzz::use_memory_channel(nullptr, 0);

    // EPSV with an argument, not logged in
    g_core.logged_in = false;
    (void)epsv_command(arg.c_str());
    if (g_dataconn.passive_socket >= 0) std::abort();

    // PORT through the command path, logged in
    std::string line = "PORT " + arg + "\r\n";
    g_core.logged_in = true;
    g_command = kv_command_state{};
    kvfuzz::use_memory_channel(reinterpret_cast<const uint8_t *>(line.data()), line.size());
    yyparse_one();
    if (kvfuzz::memory_channel_used() != line.size()) __builtin_trap();
    if (!g_dataconn.use_default && g_dataconn.active_family == 0 && g_dataconn.dest4.sin_family != AF_INET)
        std::abort();
    g_core.logged_in = false;
    return 0;
}
