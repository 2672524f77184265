// Fuzzes the configuration reader on arbitrary file contents: comments,
// escapes, ifip blocks against a fixed client address, includes, limits.
#include "config/config.h"
#include "core/session.h"
#include "common/fuzz_io.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // the file lives in memory-backed storage: no disk write per input
    kvfuzz::put_file("korvud.conf", std::string_view(reinterpret_cast<const char *>(data), size));
    const std::string path = kvfuzz::scratch_dir() + "/korvud.conf";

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
