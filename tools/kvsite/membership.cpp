// kvsite chgrp and chgadmin: the group membership changes of SITE CHGRP and
// SITE CHGADMIN from the shell, through the same routines, with the replies
// on standard output.
#include "kvsite.h"
#include "accounts/accounts.h"
#include "accounts/membership.h"
#include "core/reply.h"
#include "text/strings.h"
#include <string>
#include <unistd.h>

namespace {

int run_membership(int argc, char **argv, int (*change)(int, const char *, bool), int min_args)
{
    if (argc < min_args + 1) return kvsite_usage(argv[0]);
    kvsite_site site;
    if (!kvsite_open_site(kvsite_config_path(), site)) return 1;
    if (access(site.strings_file.c_str(), R_OK) != 0 || !load_strings(site.strings_file)) {
        kvsite_error("cannot read %s", site.strings_file.c_str());
        return 1;
    }
    g_reply.control_fd = 1;
    g_accounts.session_user.name = "kvsite";   // the actor named in sysop.log
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
    int r = change(200, args.c_str(), true);
    reply_flush();
    return r;
}

int run_chgrp(int argc, char **argv) { return run_membership(argc, argv, chgrp, 1); }
int run_chgadmin(int argc, char **argv) { return run_membership(argc, argv, chgadmin, 1); }

} // namespace

KVSITE_COMMAND(chgrp, "chgrp", "NAME [GROUP...]",
               "add an account to groups it lacks and remove it from those it has; without groups show them",
               run_chgrp);
KVSITE_COMMAND(chgadmin, "chgadmin", "NAME [GROUP]", "toggle an account's group-administrator mark of a group",
               run_chgadmin);
