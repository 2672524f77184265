// Connects the seams of the session core and command reader to the layers
// that implement them.
#include "accounts/accounts.h"
#include "command/browse.h"
#include "command/connection.h"
#include "command/downloads.h"
#include "command/hooks.h"
#include "command/login.h"
#include "core/identity.h"
#include "core/session.h"
#include "online/online.h"
#include "config/config.h"
#include "config/permission.h"
#include "core/startup.h"
#include "tls/tlsutil.h"
#include "transfer/dataconn.h"

// Fills the hook tables through which the session core and the command reader call the upper
// layers. wire_layers is the one entry point: it sets the permission hooks, has login, downloads
// and browsing add theirs, then sets the TLS ones. The small adapters convert arguments between a
// hook's form and the function behind it. Nothing is looked up while wiring; the lambdas read
// session state when they are called.
kv_startup_hooks g_startup_hooks;

namespace {
int permission_by_keyword(const char *keyword, bool refuse_reply) { return check_permission(keyword, !refuse_reply, 0); }
int permission_of_entry(const void *entry, int first, bool refuse_reply)
{
    // The hook passes the entry untyped, so it must point to a config_entry. first must not be
    // negative, as the cast to size_t would turn it into a huge index.
    const auto *e = static_cast<const config_entry *>(entry);
    return check_permission(e->keyword, !refuse_reply, static_cast<size_t>(first), e);
}
bool idle_command_matches(const char *pattern, const char *line) { return wildcard_match(pattern, line, false); }
int custom_site_allowed(const char *name, bool refuse_reply)
{
    // The name "x" is checked under the keyword "custom-x"; a null name is not allowed here.
    return check_permission(std::string("custom-") + name, !refuse_reply, 0);
}
// Connection identity, login and the account's part of logout.
void wire_login()
{
    kv_startup_hooks &s = g_startup_hooks;
    s.remote_host = lookup_client_host;
    s.bouncer_check = bouncer_check;
    s.ident_query = take_ident;
    s.connection_allowed = startup_connection_allowed;
    s.take_slot = startup_take_slot;
    g_command_hooks.user = user_command;
    g_command_hooks.pass = pass_command;
    g_logout_hooks.logged_in_logout = login_logout;
    g_logout_hooks.release = login_release;
    // Group ids above 2147483647 turn negative in this cast: 4294967295 is passed as -1.
    g_accounts.count_group_sessions = [](uint32_t gid) { return count_group_sessions(static_cast<int32_t>(gid)); };
    // This hook and slot_status are set only while empty, so one installed earlier stays in force.
    if (!g_command_hooks.slot_activity) g_command_hooks.slot_activity = online_touch;
    if (!g_command_hooks.slot_status)
        g_command_hooks.slot_status = [](const char *line) { online_set_status(line ? line : ""); };
}
} // namespace

void wire_layers()
{
    kv_command_hooks &h = g_command_hooks;
    h.permission = permission_by_keyword;
    h.permission_args = permission_of_entry;
    h.idle_match = idle_command_matches;
    h.custom_site_allowed = custom_site_allowed;
    // Read at each call, so the limit follows whichever account session_user holds by then.
    h.time_limit_minutes = [] { return static_cast<int>(g_accounts.session_user.time_limit); };
    wire_login();
    wire_downloads();
    wire_browsing();

    // TLS: contexts at start-up, the control handshake of AUTH and implicit
    // TLS, the slot's record of what is protected (2 data, 1 control), the
    // data connections' handshakes and the shutdown at logout
    kv_startup_hooks &s = g_startup_hooks;
    s.tls_library_init = tls_library_init;
    s.tls_init = tls_init;
    // Returns 1 when the handshake fails and 0 otherwise, whatever nonzero code tls_implicit_start
    // gave.
    s.implicit_tls = [] {
        if (tls_implicit_start() != 0) return 1;
        if (g_core.ctrl_protected) online_set_tls_state(2);
        return 0;
    };
    h.auth_handshake = [] { return tls_accept_control(0); };
    // Data protection wins over control protection: with both on, the slot records 2.
    h.tls_state_changed = [] { online_set_tls_state(g_core.data_protected ? 2 : g_core.ctrl_protected ? 1 : 0); };
    g_data_hooks.tls_accept = tls_accept_data;
    g_data_hooks.tls_connect = tls_connect_data;
    g_data_hooks.tls_close = tls_close_fd;
    g_logout_hooks.tls_shutdown = tls_logout;
}
