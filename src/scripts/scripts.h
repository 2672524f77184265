// The script runner: outside programs started with an argument vector (no
// shell, no path search) as the site's unprivileged identity, their output
// read through a pipe, their exit status collected; and the environment and
// command-reader entry points built on it.
#pragma once
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>
#include "config/config.h"

constexpr int KV_SCRIPT_MAX_ARGS = 99;        // pieces of one argument vector
constexpr size_t KV_SCRIPT_SPLIT_LIMIT = 1999; // a text to split is cut to this
constexpr size_t KV_SCRIPT_LINE_MAX = 1023;    // characters of one output line
constexpr int KV_SCRIPT_PRE_LINES = 9999;      // reply lines a pre-command script may send

struct kv_scripts_state {
    // Child table: the script's process id under the descriptor of the read
    // end of its pipe. Sized by the open-file limit on first use.
    std::vector<pid_t> children;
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

// ---- callers in the command reader ----

// Command script of kind 1 (pre) or 2 (post) for a command line (without
// its line end), run with the line, the user name and the user's group.
// A pre-script's output lines are replies ("CODE" then text from the fourth
// character): all but a refusing script's last line go out as continuation
// lines; a refusal ends with the last line as final reply, or 500 with
// record 227. Post-script output is dropped. Not run before login.
// Returns -1 when no script ran, else its exit status.
int run_cscript(int kind, const char *script, const char *line);

// A site_cmd entry (name, kind, target, arguments): TEXT shows the target
// file, EXEC runs the target with the configured and the user's arguments
// and sends its output as continuation lines with code. Tests the
// "custom-<name>" permission first. Returns 0 on success, 1 otherwise. The
// caller re-reads the session user's file afterwards (a script may change it).
int run_custom_site(int code, const char *args, const config_entry *entry);
