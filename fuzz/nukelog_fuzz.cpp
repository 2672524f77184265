// Fuzzes the nuke log and the argument pieces of SITE NUKE / UNNUKE: the
// record reader through the listings (SITE NUKES, SITE UNNUKES), the newest
// multiplier of a directory, the marking of a nuke's records by an unnuke and
// the append of a new one, and the multiplier, marker and reason rules.
// Input: one line of arguments (the first word is the multiplier and the
// directory, the rest the reason and the nukedir format), one byte n, n
// records of 376 bytes (what remains when fewer), then the marker name. The
// file lives in a scratch data directory in memory-backed storage.
#include "core/session.h"
#include "siteadmin/nuke.h"
#include "sitedb/nukelog.h"
#include "common/fuzz_io.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
    const char *body = " %[%s]Ks  %[%-12s]Kn %[%s]Ka  %[%s]KD (%[%s]Kr, %[%s]KN) %[%3d]I %1 %6\n";
    kvfuzz::put_file("text/nukes.body", body);
    kvfuzz::put_file("text/unnukes.body", body);
    kvfuzz::put_file("text/nukes.head", "nukes:\n");
    kvfuzz::put_file("text/nukes.foot", "end\n");
    g_core.data_path = dir;
}

void check_multiplier(const std::string &word, long max)
{
    long v = parse_multiplier(word, max);
    bool digits = !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
    if (v == -1 ? digits : !digits) std::abort();
    if (v < -2 || v > max) std::abort();
    if (v >= 0 && std::strtol(word.c_str(), nullptr, 10) != v) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    kvfuzz::use_memory_channel(nullptr, 0);
    std::string_view in(reinterpret_cast<const char *>(data), size), line, rest;
    kvfuzz::split(in, '\n', line, rest);
    size_t records = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % 8;
    rest = rest.substr(rest.empty() ? 0 : 1);
    size_t log_bytes = std::min(rest.size(), records * NUKELOG_RECORD_SIZE);
    kvfuzz::put_file("logs/nukelog", rest.substr(0, log_bytes));
    const std::string marker(rest.substr(log_bytes, 300));

    std::string args(line.substr(0, 300)), word, reason;
    size_t blank = args.find(' ');
    word = args.substr(0, blank);
    if (blank != std::string::npos) reason = args.substr(blank + 1);

    for (long max : {0L, 10L, 100000L, 999999999L}) {
        check_multiplier(word, max);
        long m = marker_multiplier(marker, max);
        if (m < -1 || m > max) std::abort();
    }
    std::string safe = nuke_marker_reason(reason);
    if (safe.size() != reason.size()) std::abort();
    for (char c : safe)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || std::strchr("*/;<>[]{}", c)) std::abort();
    std::string dirname = nukedir_format(reason, word);
    if (reason.find('%') == std::string::npos && dirname != reason) std::abort();

    site_nukes(200, args.c_str(), false);
    site_nukes(200, args.c_str(), true);
    const std::string dir = "/site/" + word;
    (void)nukelog_multiplier(dir);
    (void)nukelog_edit(dir, "unnuker", reason);
    (void)nukelog_multiplier(dir);
    // a new record is the newest one read back, when the file held whole
    // records (after a torn tail, appends stand off the record boundaries)
    long mult = parse_multiplier(word, 100);
    if (nukelog_update("nuker", "nukee", mult < 0 ? 3 : static_cast<unsigned>(mult), dir, reason, 1.5f) == 0 &&
        log_bytes % NUKELOG_RECORD_SIZE == 0 && nukelog_multiplier(dir) != (mult < 0 ? 3 : mult))
        std::abort();
    show_nukes(200, 3, false);
    return 0;
}
