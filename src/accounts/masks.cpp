// Address masks: matching a connection against an account's IP and DNS
// lines and its mask file, the start-up check over every account, the
// secure_ip policy for new masks and the display text of one mask.
#include "accounts/masks.h"
#include "accounts/accounts.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "config/glob_match.h"
#include "accounts/permission.h"
#include "core/log.h"
#include "core/session.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace {

// Both halves of a mask are cut to this length, and the whole mask to 99 characters before it is
// split.
constexpr size_t MASK_PATTERN_MAX = 95;
constexpr size_t MASK_TEXT_MAX = 99;

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ident_lookups_on() { return !g_core.no_ident; }

} // namespace

int match_mask_file(const std::string &path, const std::string &address, const std::string &ident)
{
    kv::unique_file f;
    {
        // Bans must hold whatever account the session already runs as.
        kv::root_guard root;
        // Root covers just the open: the guard ends with this block, and the lines are read
        // through the handle under the session's own ids.
        f.reset(std::fopen(path.c_str(), "re"));
    }
    // An unreadable file decides nothing, so match_user_masks goes on to the account's own mask
    // lines.
    if (!f) return 0;
    char buf[MASK_TEXT_MAX + 1];
    while (std::fgets(buf, sizeof buf, f.get())) {
        std::string line(buf);
        int kind = mask_file_line(line);
        if (kind == 0) continue;
        kv_mask_parts m = split_mask(line, ident_lookups_on());
        // The first matching line decides, allow or ban, so a ban has to stand above a wider allow
        // line. Mask files see the address here, not the host name.
        if (mask_part_matches(m, ident, address)) return kind;
    }
    return 0;
}

namespace {

bool all_of(std::string_view s, const char *set)
{
    for (char c : s)
        if (!std::strchr(set, c)) return false;
    return true;
}

} // namespace

kv_mask_parts split_mask(std::string_view mask, bool ident_lookups)
{
    kv_mask_parts m;
    mask = mask.substr(0, MASK_TEXT_MAX);
    size_t at = mask.rfind('@');
    if (at == std::string_view::npos) {
        m.ident = "*";
        m.host = std::string(mask.substr(0, MASK_PATTERN_MAX));
    } else {
        m.ident = std::string(mask.substr(0, std::min(at, MASK_PATTERN_MAX)));
        m.host = std::string(mask.substr(at + 1, MASK_PATTERN_MAX));
    }
    // With the ident pattern forced to "*", an ident written in the mask no longer narrows the
    // match.
    if (!ident_lookups) m.ident = "*";
    return m;
}

// "10.1." becomes "10.1.*". The pattern is lowered because match_user_masks lowers the host name
// before comparing.
std::string host_pattern(std::string_view pattern)
{
    std::string p = lower(pattern);
    if (!p.empty() && p.back() == '.') p += '*';
    return p;
}

bool mask_part_matches(const kv_mask_parts &m, const std::string &ident, const std::string &text)
{
    if (!glob_match(ident.c_str(), m.ident.c_str())) return false;
    return glob_match(text.c_str(), host_pattern(m.host).c_str()) != 0;
}

// Edits the caller's line in place: "!*@10.0.0.* # lab" becomes "*@10.0.0.*" and yields -1, so the
// text left can go straight to split_mask.
int mask_file_line(std::string &line)
{
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // The comment goes before the blanks are trimmed, so that blanks standing in front of "#" are
    // removed as well.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) return 0;
    if (line[0] == '!') {
        line.erase(0, 1);
        return line.empty() ? 0 : -1;
    }
    return 1;
}

int match_user_masks(const std::string &host, const std::string &address, const std::string &ident)
{
    const std::vector<kv_mask> &masks = g_accounts.work.masks;
    if (masks.empty()) return 0;
    // The mask file is asked first, and its allow or ban is final; a 0 falls through to the mask
    // lines.
    if (!masks[0].mask.empty() && masks[0].mask[0] == '!') {
        int r = match_mask_file(masks[0].mask.substr(1), address, ident);
        if (r != 0) return r;
    }
    std::string lhost = lower(host);
    for (const kv_mask &mk : masks) {
        if (mk.mask.empty()) continue;
        kv_mask_parts m = split_mask(mk.mask, ident_lookups_on());
        // Kind 1 is a DNS line and is tested against the lowered host name; other kinds are tested
        // against the address.
        if (mask_part_matches(m, ident, mk.kind == 1 ? lhost : address)) return 1;
    }
    return 0;
}

// "10.0.*.*" gives 4 fields and 2 wildcards. On false the counts cover just the fields read so
// far.
bool classify_ipv4_pattern(std::string_view host, int &fields, int &wildcards)
{
    fields = 0;
    wildcards = 0;
    size_t pos = 0;
    while (pos < host.size()) {
        std::string_view field;
        // The fourth field takes all the rest, dots included, so "1.2.3.4.5" leaves "4.5", which
        // fails the digit test and makes it a name.
        if (fields == 3) {
            field = host.substr(pos);
            pos = host.size();
        } else {
            size_t dot = host.find('.', pos);
            if (dot == std::string_view::npos) dot = host.size();
            field = host.substr(pos, dot - pos);
            pos = dot + 1;
        }
        if (field.empty()) continue;
        ++fields;
        if (all_of(field, "0123456789*?[]-") && !all_of(field, "0123456789")) {
            ++wildcards;
            continue;
        }
        if (!all_of(field, "0123456789")) return false;
        // The length is tested before the conversion, which keeps atoi within range.
        if (field.size() > 3) return false;
        int v = std::atoi(std::string(field).c_str());
        if (v > 255 || (v == 0 && field[0] != '0')) return false;
    }
    return true;
}

// Rules are tried in config order and the first one that passes admits the mask. A failing rule
// records its code and the search goes on, so the last failure is reported; with no applicable
// rule the answer is 1.
int check_secure_ip(const std::string &mask_in, bool &host_name)
{
    host_name = false;
    std::string mask = mask_in.substr(0, MASK_PATTERN_MAX);
    size_t at = mask.rfind('@');
    if (at == std::string::npos || at == 0) return 2;
    if (at + 1 == mask.size()) return 3;
    std::string ident = mask.substr(0, at), host = mask.substr(at + 1);
    int fields = 0, wild = 0;
    bool numeric = classify_ipv4_pattern(host, fields, wild);
    if (!numeric) host_name = true;

    int result = 1;
    for (const config_entry *e : config_lines("secure_ip")) {
        if (!e->arg(3)) break;
        if (!check_permission("secure_ip", true, 3, e)) continue;
        int min_fields = std::atoi(e->arg(0));
        int names_allowed = std::atoi(e->arg(1));
        int ident_required = std::atoi(e->arg(2));
        if (numeric) {
            // Fields without wildcards are what count: "10.0.*.*" has 4 - 2 = 2, so a minimum of 3
            // yields 6.
            if (min_fields > fields || min_fields > fields - wild) { result = 6; continue; }
        } else if (names_allowed <= 0) {
            result = 5;
            continue;
        }
        // An ident pattern that matches this probe text, as "*" does, is taken to match anybody.
        if (ident_required != 0 && glob_match("AbCdEfGhIHgFeDcBa", ident.c_str())) {
            result = 4;
            continue;
        }
        result = 1;
        break;
    }
    return result;
}

int mask_display_text(const char *digits, std::string &out)
{
    out.clear();
    // At most three digits keep n within 999. Without a digit n stays 0, which selects the first
    // mask and returns -1.
    int n = 0, used = 0;
    while (used < 3 && digits && digits[used] >= '0' && digits[used] <= '9') n = n * 10 + (digits[used++] - '0');
    const std::vector<kv_mask> &masks = g_accounts.session_user.masks;
    if (static_cast<size_t>(n) < masks.size()) {
        const kv_mask &m = masks[static_cast<size_t>(n)];
        out = (m.kind == 1 ? "(DNS)" : "") + m.mask;
    }
    return used - 1;
}
