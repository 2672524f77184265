// Fuzzes the configuration reader on arbitrary file contents: comments,
// escapes, ifip blocks against a fixed client address, includes, limits.
#include "config/config.h"
#include "core/session.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
char g_scratch[] = "/tmp/kvconfig_fuzzXXXXXX";

void remove_scratch() { unlink(g_scratch); }

std::string scratch_path()
{
    static bool made = [] {
        int fd = mkstemp(g_scratch);
        if (fd < 0) std::abort();
        close(fd);
        std::atexit(remove_scratch);
        return true;
    }();
    (void)made;
    return g_scratch;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = scratch_path();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    g_core.data_path.clear();  // no data directory: log lines are dropped
    g_config.client_address = "10.1.2.3";
    free_config();
    if (parseline(path) != 1) std::abort();  // the file exists, so it must be read
    if (g_config.include_depth != 0 || !g_config.include_stack.empty()) std::abort();
    for (const config_entry &e : g_config.entries) {
        if (e.keyword.empty() || e.keyword.size() > 20 || e.args.size() > 49) std::abort();
        const config_entry *cur = nullptr;
        if (!config_next(e.keyword, cur)) std::abort();
    }
    (void)config_int("timezone", 0);
    (void)config_string("datapath", nullptr);
    return 0;
}
