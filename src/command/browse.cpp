// Wiring of the browsing commands: data connections, listings, the working
// directory, and the answers on the control connection while data moves.
#include "command/browse.h"
#include "command/hooks.h"
#include "command/lexer.h"
#include "command/urgent.h"
#include "core/session.h"
#include "core/startup.h"
#include "fsview/path.h"
#include "transfer/cwd.h"
#include "transfer/dataconn.h"
#include "transfer/listcmd.h"

void wire_browsing()
{
    kv_command_hooks &h = g_command_hooks;
    h.port = port_command;
    h.pasv = pasv_command;
    h.epsv = epsv_command;
    h.eprt = eprt_command;
    h.list = list_command;
    h.cwd = change_dir;
    h.pwd = pwd_command;
    h.resolve = [](const char *path, std::string &out) { return resolve_path(path, out, true) == 0 ? 0 : 1; };
    h.home_dir = home_directory;
    h.data_state = data_state;
    g_startup_hooks.data_addresses = getpasvname;
    g_data_hooks.urgent_command = urgent_command;
    g_data_hooks.transfer_type = [] { return g_command.type; };
}
