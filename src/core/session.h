// Process-wide state of the one session this process serves, and the ways
// the session ends (dologout, fatal, assert_report, allocation failures).
#pragma once
#include <csignal>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

// Transfer state values.
enum kv_transfer_state : int32_t { XFER_NONE = 0, XFER_DOWNLOAD = 1, XFER_UPLOAD = 2, XFER_LISTING = 3 };

// Connection identity of the client (address, host, ident, bouncer state).
struct kv_identity {
    std::string address = "0.0.0.0";  // dotted address text of the peer
    std::string host;                  // reverse-resolved host or address text
    std::string ident = "*";           // ident answer, "*" when none
    bool ident_answered = false;
    bool idnt_accepted = false;        // a bouncer's IDNT line was accepted
    std::string bouncer_address;       // address the bouncer connected from
};

struct kv_core_session {
    // start options
    bool debug = false;          // -d / -v
    bool week_starts_monday = false; // -e
    int bouncer_mode = 0;        // 0 off, 1 lenient (-b), 2 strict (-B)
    int hide_identity = 0;       // -x 1, -X 2
    int event_level = 0;         // -l 1, -L 2
    bool log_uploads = false;    // -i
    bool log_downloads = false;  // -o
    bool no_ident = false;       // -I
    int dns_retries = 1;         // -n
    std::string config_path = "/etc/korvud.conf"; // -r
    std::string strings_path;    // -s (empty: rootpath + /bin/kvstrings.bin)

    // idle limits (seconds)
    int32_t idle_limit = 900;
    int32_t default_idle_limit = 900;
    int32_t max_idle_limit = 7200;
    uint32_t remaining_alarm = 0;

    int64_t session_start = 0;   // time of connection + time-zone offset
    bool logged_in = false;
    int32_t transfer_state = XFER_NONE;
    bool logout_guard = false;
    bool connection_lost = false;
    bool session_time_exceeded = false;
    bool script_running = false;
    bool signals_blocked = false;

    sockaddr_storage remote_addr{};
    sockaddr_storage local_addr{};
    kv_identity id;
    std::string status_text;     // last command line as the online slot shows it
    std::string local_host;
    uint16_t default_data_port = 0;

    // site paths and clock, copied from the configuration at start-up
    std::string root_path = "/korvud";
    std::string data_path;       // inside the root
    std::string pwd_path = "/etc/passwd";
    std::string grp_path = "/etc/group";
    int64_t timezone_offset = 0; // seconds
    bool chrooted = false;

    // signals recorded by the handlers, acted on at safe points
    volatile sig_atomic_t sig_hup = 0;
    volatile sig_atomic_t sig_alarm = 0;
    volatile sig_atomic_t sig_pipe = 0;
    volatile sig_atomic_t sig_urg = 0;
    volatile sig_atomic_t sig_fatal = 0;   // number of the fatal signal, 0 none
};

extern kv_core_session g_core;

// Installs the recording signal handlers (start-up step 8).
void install_signal_handlers();
// Prepares what the crash handler writes with async-signal-safe calls only:
// the error.log path and the status text of the session.
void prepare_crash_log();
// Acts on a recorded fatal signal (logging and logout); no-op when none.
void act_on_fatal_signal();

// Site clock: system time plus the timezone setting.
int64_t site_now();

// Ends the session; never returns. Status 0 normal, -1 lost connection or
// fatal signal (exit 255), 1 session-time/memory, 10 idle time-out (exit 1).
[[noreturn]] void dologout(int status);
// The logout steps of the program, run once by dologout before the process
// exits: every layer's part of the session's end, in its order. The core only
// declares it; each program that links the core defines it (the session
// server in its entry file, tools and tests as nothing to do).
void session_cleanup(int status);
// Steps of the logout that session_cleanup runs: the guard against a second
// entry (a crash inside the logout ends the process at once), which also
// flushes the replies; and the switch to effective user id 0 for good.
void logout_enter(int status);
void logout_take_root();
[[noreturn]] void assert_report(const char *expr, const char *source, int line, const char *function);
void *must_alloc(size_t size);
char *must_strdup(const char *text);
void set_proc_title(const char *format, ...) __attribute__((format(printf, 1, 2)));
void init_proc_title(int argc, char **argv);

#define KV_ASSERT(e) ((e) ? (void)0 : assert_report(#e, __FILE_NAME__, __LINE__, __func__))
