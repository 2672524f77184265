// kvsite: creates and looks after a korvud site (init, check, accounts, who).
// Every tools/kvsite/*.cpp adds its sub-commands with KVSITE_COMMAND.
//
// Adding a command, in its own .cpp file of this folder:
//
//     #include "kvsite.h"
//     namespace {
//     int run_users(int argc, char **argv)   // argv[0] is "users"
//     {
//         kvsite_site site;
//         if (!kvsite_open_site(kvsite_config_path(), site)) return 1;
//         ...
//         return 0;                           // the exit status
//     }
//     } // namespace
//     KVSITE_COMMAND(users, "users", "", "list the accounts of the site", run_users);
//
// The first macro argument is a unique C++ identifier, the second the word
// typed after "kvsite". main.cpp finds the command, handles "kvsite help"
// and the global option "-r CONF" (default /etc/korvud.conf, or the
// KORVUD_CONF environment variable), and returns run()'s result as the
// exit status. Commands print problems on stderr with kvsite_error().
#pragma once
#include <string>
#include <vector>

struct kvsite_command {
    const char *name;  // word after "kvsite"
    const char *usage; // arguments, e.g. "DIR [--port N]"
    const char *help;  // one line for "kvsite help"
    int (*run)(int argc, char **argv); // argv[0] is the command name
};

// Adds a command to the table; used through KVSITE_COMMAND.
struct kvsite_registrar {
    explicit kvsite_registrar(const kvsite_command &command);
};

#define KVSITE_COMMAND(id, name, usage, help, run) \
    static const kvsite_registrar kvsite_registrar_##id(kvsite_command{name, usage, help, run})

// All commands, sorted by name.
const std::vector<kvsite_command> &kvsite_commands();
const kvsite_command *kvsite_find(const char *name);

// "usage: kvsite NAME USAGE" on stderr; returns 2 (the usage exit status).
int kvsite_usage(const kvsite_command &command);
int kvsite_usage(const char *name);
// "kvsite: " + the formatted text + newline, on stderr.
void kvsite_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The configuration chosen with -r (or its default).
const std::string &kvsite_config_path();

// A site as seen from outside its root (host paths).
struct kvsite_site {
    std::string config_path;
    std::string root_path;   // rootpath
    std::string data_path;   // datapath, as configured (inside the root)
    std::string data_dir;    // root_path + data_path
    std::string pwd_file;    // root_path + pwd_path
    std::string grp_file;    // root_path + grp_path
    std::string strings_file; // root_path + "/bin/kvstrings.bin"
};

// Reads a site's configuration with the server's reader and fills site.
// Also points the session's paths (g_core.data_path, pwd_path, grp_path,
// root_path) at the host paths, so the library's stores and kv_log work on
// the site from outside. Returns 1, or 0 after printing the problem.
int kvsite_open_site(const std::string &config_path, kvsite_site &site);

// Small file helpers shared by the commands. All return 0 or -1.
int kvsite_mkdirs(const std::string &path, unsigned mode);
int kvsite_copy_tree(const std::string &from, const std::string &to);

// Writes a new EC P-256 key and a self-signed server certificate for host
// (common name and subjectAltName, with localhost, 127.0.0.1 and ::1),
// valid for days, into one PEM file of mode 0600 (cert.cpp). 0 or -1.
int kvsite_make_certificate(const std::string &path, const std::string &host, int days);
// True when host can name the site in a certificate: a DNS name of letters,
// digits, '-' and '.', or an IP address.
bool kvsite_certificate_name_ok(const std::string &host);

// The first accounts of a new site (accounts.cpp): the account templates
// when the site data has none, and the siteop account, whose random password
// is printed once. The site must be open (kvsite_open_site). 0 or -1.
// Runs a SITE command's routine as the operator at the shell (name "kvsite",
// every right, counted as a master) on the words of argv after the first,
// with the server's replies on standard output and the online table
// attached when sessions are there. The exit status: 0 when it succeeded.
int kvsite_run_site_command(int argc, char **argv, int min_args, int (*action)(int, const char *));

int kvsite_init_accounts(const kvsite_site &site, const std::string &siteop);

// True when path names a directory / a regular file (links followed).
bool is_dir(const std::string &path);
bool is_file(const std::string &path);
