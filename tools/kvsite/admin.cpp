// kvsite account administration: deluser, readd, renuser, purge, change,
// addip and delip, run through the same routines as the SITE commands, by
// the operator at the shell (every right, counted as a master). The replies
// are printed as the server would send them.
#include "kvsite.h"
#include <string>
#include <unistd.h>
#include "accounts/accounts.h"
#include "core/reply.h"
#include "online/online.h"
#include "online/who.h"
#include <climits>
#include "siteadmin/useradmin.h"
#include "text/strings.h"

namespace {

// The session server this kvsite belongs to: beside it (the build folder),
// or in the sbin or bin folder next to its own.
void probe_sessions_of_our_server()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return;
    std::string dir(buf, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    for (const char *rel : {"/korvud", "/../sbin/korvud", "/../bin/korvud"})
        if (access((dir + rel).c_str(), X_OK) == 0) {
            online_probe_sessions_of((dir + rel).c_str());
            return;
        }
}

int run_admin(int argc, char **argv, int min_args, int (*action)(int, const char *))
{
    if (argc - 1 < min_args) return kvsite_usage(argv[0]);
    kvsite_site site;
    if (!kvsite_open_site(kvsite_config_path(), site)) return 1;
    g_reply.control_fd = 1;
    if (access(site.strings_file.c_str(), R_OK) == 0) load_strings(site.strings_file);
    g_siteadmin.shell_operator = true;
    kv_user &me = g_accounts.session_user;
    me.name = "kvsite";
    me.flags = "1";
    // The online table, when sessions are there, so that a deleted or
    // purged account's sessions are ended as from the server.
    bool attached = online_attach_existing(online_setting_key("ipc_key", ONLINE_DEFAULT_KEY));
    if (attached) probe_sessions_of_our_server();
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
    int r = action(200, args.c_str());
    reply_flush();
    if (attached) online_close();
    return r == 0 ? 0 : 1;
}

int run_deluser(int argc, char **argv) { return run_admin(argc, argv, 1, site_deluser); }
int run_readd(int argc, char **argv) { return run_admin(argc, argv, 1, site_readd); }
int run_renuser(int argc, char **argv) { return run_admin(argc, argv, 2, site_renuser); }
int run_purge(int argc, char **argv) { return run_admin(argc, argv, 1, site_purge); }
int run_change(int argc, char **argv) { return run_admin(argc, argv, 2, site_change); }
int run_addip(int argc, char **argv) { return run_admin(argc, argv, 2, site_addip); }
int run_delip(int argc, char **argv) { return run_admin(argc, argv, 2, site_delip); }

} // namespace

KVSITE_COMMAND(deluser, "deluser", "NAME", "mark an account deleted (it can be re-added until purged)", run_deluser);
KVSITE_COMMAND(readd, "readd", "NAME", "re-add a deleted account", run_readd);
KVSITE_COMMAND(renuser, "renuser", "OLD NEW", "rename an account (not while it is online)", run_renuser);
KVSITE_COMMAND(purge, "purge", "NAME|*", "remove deleted accounts for good", run_purge);
KVSITE_COMMAND(change, "change", "NAME FIELD VALUE...|help", "change a field of an account (\"change help\" lists them)",
               run_change);
KVSITE_COMMAND(addip, "addip", "NAME IDENT@HOST...", "add address masks to an account", run_addip);
KVSITE_COMMAND(delip, "delip", "NAME MASK|NUMBER...", "remove address masks from an account", run_delip);
