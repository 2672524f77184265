// Outside scripts the site configures: command scripts before and after a
// command, and custom SITE commands.
#pragma once
#include "config/config.h"

// Runs a command script of kind 1 (pre) or 2 (post) for the command line.
// -1 when it could not be started, else its exit status; a pre-script sends
// its own reply lines.
int run_cscript(int kind, const char *script, const char *line);
// Runs the custom SITE command of a site_cmd entry with the rest of the
// command line and answers with code. 0 success, 1 failed (answered).
int run_custom_site(int code, const char *args, const config_entry *entry);
