// Settings copied out of the configuration once at start-up. A reload of the
// configuration does not change them; later lookups see the new file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct kv_port_range {
    long low = 0, high = 0;   // equal for one port; 0/0 is an empty entry
};

struct kv_cscript {
    std::string command;  // at most 20 characters
    int kind = 0;         // 1 pre, 2 post, 0 other
    std::string script;   // at most 50 characters
};

struct kv_settings {
    bool ipv6 = false;
    bool ipv6_rfc_response = false;
    std::string botscript_path = "/bin/botscript";
    int mmap_amount = 4;
    std::string banner, login_prompt, sitename_long;
    long free_space = 0;
    int use_dir_size = 0;           // 1 B, 2 K, 3 M
    std::string lslong;             // default listing options (30 chars)
    uint8_t lslong_max_stars = 2;
    uint8_t file_dl_count = 1;
    std::vector<kv_cscript> cscripts;
    std::vector<kv_port_range> pasv_ports, active_ports; // up to 50 each
    int sim_downloads = -1, sim_uploads = -1;
    bool disable_logintime_update = false;
};
extern kv_settings g_settings;

// Reads the start-up keywords above (the "remaining keywords" of start-up).
void read_startup_settings();
// Parses the arguments of a pasv_ports/active_ports line into ranges,
// logging reversed ranges under the keyword's name.
std::vector<kv_port_range> parse_port_ranges(const char *keyword, const std::vector<std::string> &args);
