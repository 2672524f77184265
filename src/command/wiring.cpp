// Connects the seams of the session core and command reader to the layers
// that implement them.
#include "command/hooks.h"
#include "core/startup.h"

kv_startup_hooks g_startup_hooks;

void wire_layers()
{
}
