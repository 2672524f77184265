// Fuzzes the address masks: the first line is "ident address host" of a
// connection, the lines up to a NUL are masks of the account (a leading "!"
// on the first names the mask file), the bytes after the NUL are that mask
// file. Matching, the secure_ip policy, the IPv4 pattern classifier and the
// display text all run over them.
#include "accounts/accounts.h"
#include "accounts/masks.h"
#include "core/session.h"
#include "common/fuzz_io.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size), masks, file, head, rest;
    kvfuzz::split(in, '\0', masks, file);
    kvfuzz::split(masks, '\n', head, rest);
    std::string_view ident, address, host, tail;
    kvfuzz::split(head, ' ', ident, tail);
    kvfuzz::split(tail, ' ', address, host);

    const std::string path = kvfuzz::scratch_dir() + "/masks";
    kvfuzz::put_file("masks", file);

    g_core.no_ident = size > 0 && (data[0] & 1);
    kv_user &w = g_accounts.work;
    w.masks.clear();
    bool first = true;
    while (!rest.empty() && w.masks.size() < 20) {
        std::string_view line;
        kvfuzz::split(rest, '\n', line, rest);
        kv_mask m;
        // "!" on the first mask names the file; keep it on ours
        m.mask = first && !line.empty() && line[0] == '!' ? "!" + path : std::string(line.substr(0, 99));
        m.kind = !line.empty() && (line.back() & 1);
        first = false;
        w.masks.push_back(m);

        bool host_name = false;
        int policy = check_secure_ip(m.mask, host_name);
        if (policy < 1 || policy > 6) std::abort();
        kv_mask_parts parts = split_mask(m.mask, true);
        if (parts.host.size() > 95 || parts.ident.size() > 95) std::abort();
        int fields = 0, wild = 0;
        if (classify_ipv4_pattern(parts.host, fields, wild) && (wild > fields || fields < 0)) std::abort();
        std::string copy(line);
        int kind = mask_file_line(copy);
        if (kind < -1 || kind > 1) std::abort();
    }
    int r = match_user_masks(std::string(host), std::string(address), std::string(ident));
    if (r < -1 || r > 1) std::abort();

    g_accounts.session_user.masks = w.masks;
    std::string shown;
    int digits = mask_display_text(std::string(head.substr(0, 4)).c_str(), shown);
    if (digits < -1 || digits > 2) std::abort();
    return 0;
}
