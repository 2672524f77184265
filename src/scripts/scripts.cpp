// Script runner. Not built yet: no script can be started, so command scripts
// never refuse a command and custom SITE commands answer nothing.
#include "scripts/scripts.h"

int run_cscript(int, const char *, const char *) { return -1; }

int run_custom_site(int, const char *, const config_entry *) { return 1; }
