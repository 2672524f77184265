// Start options of the session process.
#include "core/options.h"
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Walks the arguments once with getopt and stores each option in c as it comes, so for conflicting
// options such as -b and -B the last one wins. Complaints do not stop the walk.
void parse_start_options(int argc, char **argv, kv_core_session &c, const std::function<void(const std::string &)> &log)
{
    char msg[64];
    // Keeps getopt from printing its own messages; optind 1 starts the scan at the first argument.
    opterr = 0;
    optind = 1;
    int ch;
    // The leading colon makes getopt return ':' for a missing argument instead of '?'.
    while ((ch = getopt(argc, argv, ":vdebBxXlLiIon:t:T:u:r:s:")) != -1) {
        switch (ch) {
        case 'v': case 'd': c.debug = true; break;
        case 'e': c.week_starts_monday = true; break;
        case 'b': c.bouncer_mode = 1; break;
        case 'B': c.bouncer_mode = 2; break;
        case 'x': c.hide_identity = 1; break;
        case 'X': c.hide_identity = 2; break;
        case 'l': c.event_level = 1; break;
        case 'L': c.event_level = 2; break;
        case 'i': c.log_uploads = true; break;
        case 'o': c.log_downloads = true; break;
        case 'I': c.no_ident = true; break;
        case 'n': c.dns_retries = std::atoi(optarg); break;
        case 't': {
            int n = std::atoi(optarg);
            c.default_idle_limit = c.idle_limit = n;
            // The default may not exceed the maximum. With a maximum of 600, -t 900 raises it to
            // 900; a later -T 300 brings all three limits down to 300.
            if (n > c.max_idle_limit) c.max_idle_limit = n;
            break;
        }
        case 'T': {
            int n = std::atoi(optarg);
            c.max_idle_limit = n;
            if (n < c.default_idle_limit) c.default_idle_limit = n;
            c.idle_limit = c.default_idle_limit;
            break;
        }
        case 'r': c.config_path = optarg; break;
        case 's': c.strings_path = optarg; break;
        case ':':
            std::snprintf(msg, sizeof msg, "option -%c requires an argument", optopt);
            log(msg);
            break;
        case 'u': // takes an argument and is otherwise unknown
            // getopt accepted this letter, so it is in ch; optopt is set for rejected ones.
            std::snprintf(msg, sizeof msg, "unknown option -%c ignored", ch);
            log(msg);
            break;
        default:
            std::snprintf(msg, sizeof msg, "unknown option -%c ignored", optopt);
            log(msg);
            break;
        }
    }
}
