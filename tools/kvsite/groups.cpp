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

int run_grpadd(int argc, char **argv) { return kvsite_run_site_command(argc, argv, 1, groupadd); }
int run_grpdel(int argc, char **argv) { return kvsite_run_site_command(argc, argv, 1, groupdel); }
int run_grpren(int argc, char **argv) { return kvsite_run_site_command(argc, argv, 2, group_rename); }
int run_grpnfo(int argc, char **argv) { return kvsite_run_site_command(argc, argv, 2, groupdesc); }
int run_grpchange(int argc, char **argv) { return kvsite_run_site_command(argc, argv, 1, site_grpchange); }

} // namespace

KVSITE_COMMAND(grpadd, "grpadd", "GROUP [DESCRIPTION...]", "create a group (group file line and groupfile)", run_grpadd);
KVSITE_COMMAND(grpdel, "grpdel", "GROUP", "delete a group that is no account's primary group", run_grpdel);
KVSITE_COMMAND(grpren, "grpren", "OLD NEW", "rename a group, in the group file and in every member's userfile",
               run_grpren);
KVSITE_COMMAND(grpnfo, "grpnfo", "GROUP DESCRIPTION...", "change a group's description", run_grpnfo);
KVSITE_COMMAND(grpchange, "grpchange", "GROUP|{ GROUP... }|'*' SETTING VALUE...|help",
               "change a groupfile setting of one group, of a list of groups or of every group", run_grpchange);
