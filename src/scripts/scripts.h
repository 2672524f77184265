// The script runner: outside programs started with an argument vector (no
// shell, no path search) as the site's unprivileged identity, their output
// read through a pipe, their exit status collected; and the SPEED variable
// of their environment. It needs only the system and core folders, so every
// folder above (text engine, transfers, site databases, command reader) can
// start scripts with a plain call.
#pragma once
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

constexpr int KV_SCRIPT_MAX_ARGS = 99;        // pieces of one argument vector
constexpr size_t KV_SCRIPT_SPLIT_LIMIT = 1999; // a text to split is cut to this
constexpr size_t KV_SCRIPT_LINE_MAX = 1023;    // characters of one output line
constexpr int KV_SCRIPT_PRE_LINES = 9999;      // reply lines a pre-command script may send

struct kv_scripts_state {
    // Child table: the script's process id under the descriptor of the read
    // end of its pipe. Sized by the open-file limit on first use.
    std::vector<pid_t> children;
    // The ids scripts run as: the logged-in account's, set by the login
    // before any raise to root and reset to 0 when the session gives the
    // account up. A script is never started as user id 0.
    uid_t uid = 0;
    gid_t gid = 0;
};
extern kv_scripts_state g_scripts;

// ---- environment ----

// USER, FLAGS, TAGLINE, GROUP, PGROUP, RATIO, HOST, HOME and SECTION come from
// export_user_env (accounts), which scripts inherit through the environment.
// SPEED after a transfer: kilobytes per second, no decimals.
void script_export_speed(double kbytes_per_second);

// ---- runner ----

// Starts path with argv (null-terminated; at most the first 99 pieces are
// passed). Standard output and error of the program are the returned
// stream. nullptr when the pipe or the process cannot be made. A program
// that cannot be executed, or that would have to run as user id 0, exits 1.
FILE *korvud_args_popen(const char *path, const char *const argv[]);
// Command-script mode: path, then the count texts exactly as given.
FILE *korvud_popen(const char *path, int count, ...);
FILE *korvud_popen_list(const char *path, const std::vector<std::string> &texts);
// Custom-command mode: command and every further text split at blanks and
// tabs (each cut to 1999 characters first); the first piece is the program.
FILE *korvud_tokenize_popen(const char *command, int count, ...);
FILE *korvud_tokenize_popen_list(const char *command, const std::vector<std::string> &texts);
// The pieces korvud_tokenize_popen would pass (empty when none).
std::vector<std::string> script_tokenize(const char *command, const std::vector<std::string> &texts);

// Closes the stream and waits for its script. Returns the exit status, 128
// plus the signal number for a script killed by a signal, or -1 when the
// stream is not a script's.
int script_close(FILE *stream);
// The same, telling apart a script killed by a signal (signal_number set to
// it, else 0) from one that exited with a status of 128 or more.
int script_close_signal(FILE *stream, int *signal_number);

// Next output line (at most 1023 characters; the line feed removed; a longer
// line comes in pieces). false at the end of the output.
bool script_read_line(FILE *stream, std::string &line);
// Reads and drops the rest of the output.
void script_drain(FILE *stream);
// Output of a checking script (pre_check, pre_dir_check, pre_del_check): a
// line beginning "#0" goes out as a continuation line with hash_code and the
// text after "#0", any other line as a continuation line with other_code.
void script_send_check_lines(FILE *stream, int hash_code, int other_code);
