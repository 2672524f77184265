// Fuzzes the site-database readers over arbitrary files: the dirlog (SITE
// NEW, SITE SEARCH, the backward walk of CWD), the dupelog (SITE DUPE) and
// the dupefile (SITE FDUPE, the dupe check, UNDUPE and the packing rewrite).
// Input: one line of command arguments, one byte n, n dirlog records of 288
// bytes, then the rest as both the dupefile and the dupelog. The files live
// in a scratch data directory in memory-backed storage.
#include "config/config.h"
#include "core/session.h"
#include "sitedb/dirlog.h"
#include "sitedb/dupe.h"
#include "common/fuzz_io.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {
void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    const std::string &dir = kvfuzz::scratch_dir();
    ::mkdir((dir + "/logs").c_str(), 0755);
    ::mkdir((dir + "/text").c_str(), 0755);
    kvfuzz::put_file("text/new.body", "%[%3d]I %1 %2 %3 %4 %5 %6\n");
    kvfuzz::put_file("korvud.conf", "dupe_check 7 yes\nignore_type *.nfo\n");
    g_core.data_path.clear();
    free_config();
    if (parseline(dir + "/korvud.conf") != 1) std::abort();
    g_core.data_path = dir;
}

bool visit(const char *path, int status, void *ctx)
{
    if (!path || status < 0 || status > 0xffff) std::abort();
    return ++*static_cast<int *>(ctx) >= 50;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    kvfuzz::use_memory_channel(nullptr, 0);
    std::string_view in(reinterpret_cast<const char *>(data), size), args, rest;
    kvfuzz::split(in, '\n', args, rest);
    size_t records = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % 8;
    rest = rest.substr(rest.empty() ? 0 : 1);
    size_t dirlog_bytes = std::min(rest.size(), records * DIRLOG_RECORD_SIZE);
    kvfuzz::put_file("logs/dirlog", rest.substr(0, dirlog_bytes));
    rest = rest.substr(dirlog_bytes);
    kvfuzz::put_file("logs/dupefile", rest);
    kvfuzz::put_file("logs/dupelog", rest);
    std::string a(args.substr(0, 200));

    g_dupe = kv_dupe_state{};
    site_new(200, a.c_str());
    site_search(200, a.c_str());
    int seen = 0;
    (void)dirlog_backwards(visit, &seen);
    sitedupe(200, a.c_str());
    site_fdupe(200, a.c_str());
    std::string upload = "/site/" + a.substr(0, a.find('/'));
    (void)dupe_check(upload.c_str());
    (void)dupedel(a.c_str(), 0, true, true);
    (void)pack_dupefile();
    return 0;
}
