// Seams to the work of later layers that the command reader and grammar
// call. Each defaults to a plain refusal or a no-op until its owner fills it.
#pragma once
#include <string>

struct kv_command_hooks {
    // online slot: last-activity time and status text
    void (*slot_activity)() = nullptr;
    void (*slot_status)(const char *line) = nullptr;
    // idle_commands matching (wildcard, case-insensitive)
    bool (*idle_match)(const char *pattern, const char *line) = nullptr;
    // command scripts: returns -1 when it could not start, else exit status;
    // pre-scripts send their own reply lines.
    int (*run_cscript)(int kind, const char *script, const char *line) = nullptr;
    // custom SITE commands (site_cmd lines)
    int (*custom_site_allowed)(const char *name, bool refuse_reply) = nullptr;
    int (*run_custom_site)(int code, const char *args, const void *entry) = nullptr;
    // permission list test used by HELP SITE and goodbye_msg (-1: unknown)
    int (*permission)(const char *list_keyword, bool refuse_reply) = nullptr;
    int (*permission_args)(const void *entry, int first_arg, bool refuse_reply) = nullptr;
    // show a text file with a reply code (text display)
    int (*show_text)(int code, const char *path) = nullptr;
    // session-time limit in minutes for the logged-in user (0 none)
    int (*time_limit_minutes)() = nullptr;
    // re-read the logged-in user's file (after custom scripts)
    void (*reload_user)() = nullptr;
    // rules behind the commands that later layers answer
    int (*user)(const char *name) = nullptr;
    int (*pass)(const char *password) = nullptr;
    int (*port)(const int *numbers) = nullptr;
    int (*pasv)(int kind) = nullptr;          // 0 PASV, 1 CPSV
    int (*epsv)(const char *arg) = nullptr;   // nullptr: no argument
    int (*eprt)(const char *arg) = nullptr;
    int (*retrieve)(const char *path) = nullptr;
    int (*store)(const char *path, bool append) = nullptr;
    int (*list)(const char *path, int form) = nullptr; // 0 LIST, 1 NLST, 2 STAT
    int (*dele)(const char *path) = nullptr;
    int (*rnfr)(const char *path) = nullptr;
    int (*rnto)(const char *from, const char *to) = nullptr;
    int (*cwd)(const char *path) = nullptr;
    int (*mkd)(const char *path) = nullptr;
    int (*rmd)(const char *path) = nullptr;
    int (*pwd)() = nullptr;
    int (*site)(int site_id, const char *args, long long number) = nullptr;
    // resolve a client path for SIZE (links followed); 0 ok
    int (*resolve)(const char *path, std::string &out) = nullptr;
    std::string (*home_dir)() = nullptr;
    // AUTH handshake on the control connection; 0 success
    int (*auth_handshake)() = nullptr;
    void (*tls_state_changed)() = nullptr;
    // data-connection state text for STAT
    void (*data_state)(std::string &state, std::string &addr) = nullptr;
    // config reload hook (SIGHUP); 0 ok
    int (*reload_config)() = nullptr;
};
extern kv_command_hooks g_command_hooks;
