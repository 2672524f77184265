// kvsite group administration: grpadd, grpdel, grpren, grpnfo and
// grpchange, run through the same routines as the SITE commands by the
// operator at the shell (every right). The replies are printed as the server
// would send them; the exit status is 0 when the command succeeded.
#include "kvsite.h"
#include <string>
#include <unistd.h>
#include "accounts/accounts.h"
#include "core/reply.h"
#include "siteadmin/groupadmin.h"
#include "siteadmin/useradmin.h"
#include "text/strings.h"

namespace {

int run_group(int argc, char **argv, int min_args, int (*action)(int, const char *))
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
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
    int r = action(200, args.c_str());
    reply_flush();
    return r == 0 ? 0 : 1;
}

int run_grpadd(int argc, char **argv) { return run_group(argc, argv, 1, groupadd); }
int run_grpdel(int argc, char **argv) { return run_group(argc, argv, 1, groupdel); }
int run_grpren(int argc, char **argv) { return run_group(argc, argv, 2, group_rename); }
int run_grpnfo(int argc, char **argv) { return run_group(argc, argv, 2, groupdesc); }
int run_grpchange(int argc, char **argv) { return run_group(argc, argv, 1, site_grpchange); }

} // namespace

KVSITE_COMMAND(grpadd, "grpadd", "GROUP [DESCRIPTION...]", "create a group (group file line and groupfile)", run_grpadd);
KVSITE_COMMAND(grpdel, "grpdel", "GROUP", "delete a group that is no account's primary group", run_grpdel);
KVSITE_COMMAND(grpren, "grpren", "OLD NEW", "rename a group, in the group file and in every member's userfile",
               run_grpren);
KVSITE_COMMAND(grpnfo, "grpnfo", "GROUP DESCRIPTION...", "change a group's description", run_grpnfo);
KVSITE_COMMAND(grpchange, "grpchange", "GROUP|{ GROUP... }|'*' SETTING VALUE...|help",
               "change a groupfile setting of one group, of a list of groups or of every group", run_grpchange);
