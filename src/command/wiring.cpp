// Connects the seams of the session core and command reader to the layers
// that implement them.
#include "command/hooks.h"
#include "config/config.h"
#include "config/permission.h"
#include "core/startup.h"

kv_startup_hooks g_startup_hooks;

namespace {
int permission_by_keyword(const char *keyword, bool refuse_reply) { return check_permission(keyword, !refuse_reply, 0); }
int permission_of_entry(const void *entry, int first, bool refuse_reply)
{
    const auto *e = static_cast<const config_entry *>(entry);
    return check_permission(e->keyword, !refuse_reply, static_cast<size_t>(first), e);
}
bool idle_command_matches(const char *pattern, const char *line) { return wildcard_match(pattern, line, false); }
int custom_site_allowed(const char *name, bool refuse_reply)
{
    return check_permission(std::string("custom-") + name, !refuse_reply, 0);
}
} // namespace

void wire_layers()
{
    kv_command_hooks &h = g_command_hooks;
    h.permission = permission_by_keyword;
    h.permission_args = permission_of_entry;
    h.idle_match = idle_command_matches;
    h.custom_site_allowed = custom_site_allowed;
}
