// Start-up keywords copied out of the configuration.
#include "config/settings.h"
#include "config/config.h"
#include "core/log.h"
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Copies start-up keywords from the parsed configuration into one global settings object. The
// entries must have been read with parseline first; read_startup_settings then looks up each
// keyword, converts its text and applies limits and defaults, leaving port lines to
// parse_port_ranges. It should run once, because cscript entries are appended to those already
// held.
kv_settings g_settings;

namespace {
// Returns an empty string both for a missing keyword and for a line without arguments, so callers
// cannot tell them apart.
std::string first_arg(const char *kw)
{
    const config_entry *cur = nullptr;
    const config_entry *e = config_next(kw, cur);
    return e && e->arg(0) ? std::string(e->arg(0)) : std::string();
}
} // namespace

std::vector<kv_port_range> parse_port_ranges(const char *keyword, const std::vector<std::string> &args)
{
    std::vector<kv_port_range> out;
    for (const std::string &a : args) {
        if (out.size() >= 50) break;
        kv_port_range r;
        size_t dash = a.find('-');
        if (dash == std::string::npos) {
            // A single port becomes a range of equal ends: "5000" gives 5000 to 5000. Text that is
            // no number gives 0.
            r.low = r.high = std::atol(a.c_str());
        } else {
            std::string lo = a.substr(0, dash), hi = a.substr(dash + 1);
            r.low = std::atol(lo.c_str());
            r.high = std::atol(hi.c_str());
            // "6000-5000" is logged and stored as 5000 to 6000, so low never exceeds high.
            if (r.low > r.high) {
                log_error("Incorrect %s range %s-%s: reversing", keyword, lo.c_str(),
                       hi.c_str());
                std::swap(r.low, r.high);
            }
        }
        out.push_back(r);
    }
    return out;
}

void read_startup_settings()
{
    kv_settings &s = g_settings;
    std::string v = first_arg("botscript_path");
    if (!v.empty()) s.botscript_path = v.substr(0, 1023);
    v = first_arg("mmap_amount");
    long m = v.empty() ? 4 : std::atol(v.c_str());
    // Missing, non-numeric and out-of-range values all end as 4: 0 and 51 do, while 50 is kept.
    s.mmap_amount = (m >= 1 && m <= 50) ? static_cast<int>(m) : 4;
    s.banner = first_arg("banner");
    s.login_prompt = first_arg("login_prompt");
    s.sitename_long = first_arg("sitename_long");
    s.free_space = config_int("free_space", 0);
    v = first_arg("use_dir_size");
    char u = v.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
    s.use_dir_size = u == 'B' ? 1 : u == 'K' ? 2 : u == 'M' ? 3 : 0;
    {
        const config_entry *cur = nullptr;
        if (const config_entry *e = config_next("lslong", cur)) {
            if (e->arg(0)) s.lslong = std::string(e->arg(0)).substr(0, 30);
            if (e->arg(1)) s.lslong_max_stars = static_cast<uint8_t>(std::atoi(e->arg(1)));
        }
    }
    v = first_arg("file_dl_count");
    if (!v.empty()) s.file_dl_count = static_cast<uint8_t>(std::atoi(v.c_str()));
    {
        const config_entry *cur = nullptr;
        while (const config_entry *e = config_next("cscript", cur)) {
            // The cursor has already moved on, so skipping a short line cannot loop forever.
            if (e->argc() < 3) continue;
            kv_cscript c;
            c.command = std::string(e->arg(0)).substr(0, 20);
            c.kind = strcasecmp(e->arg(1), "pre") == 0 ? 1 : strcasecmp(e->arg(1), "post") == 0 ? 2 : 0;
            c.script = std::string(e->arg(2)).substr(0, 50);
            s.cscripts.push_back(c);
        }
    }
    {
        const config_entry *cur = nullptr;
        if (const config_entry *e = config_next("pasv_ports", cur)) s.pasv_ports = parse_port_ranges("pasv_ports", e->args);
        // Without this reset the search would start after the pasv_ports line and miss an
        // active_ports line above it.
        cur = nullptr;
        if (const config_entry *e = config_next("active_ports", cur))
            s.active_ports = parse_port_ranges("active_ports", e->args);
    }
    {
        const config_entry *cur = nullptr;
        if (const config_entry *e = config_next("sim_xfers", cur)) {
            // An absent argument leaves its limit at the default of -1.
            if (e->arg(0)) s.sim_downloads = std::atoi(e->arg(0));
            if (e->arg(1)) s.sim_uploads = std::atoi(e->arg(1));
        }
    }
    // The comparison is case-sensitive: "TRUE" gives false.
    s.disable_logintime_update = first_arg("disable_logintime_update") == "true";
}
