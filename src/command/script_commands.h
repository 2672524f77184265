// Scripts the command reader runs: pre- and post-command scripts and the
// custom SITE commands of the site_cmd lines, built on the script runner.
#pragma once
#include "config/config.h"

// Command script of kind 1 (pre) or 2 (post) for a command line (without
// its line end), run with the line, the user name and the user's group.
// A pre-script's output lines are replies ("CODE" then text from the fourth
// character): all but a refusing script's last line go out as continuation
// lines; a refusal ends with the last line as final reply, or 500 with
// record 227. Post-script output is dropped. Not run before login.
// Returns -1 when no script ran, else its exit status.
int run_cscript(int kind, const char *script, const char *line);

// A site_cmd entry (name, kind, target, arguments): TEXT shows the target
// file, EXEC runs the target with the configured and the user's arguments
// and sends its output as continuation lines with code. Tests the
// "custom-<name>" permission first. Returns 0 on success, 1 otherwise. The
// caller re-reads the session user's file afterwards (a script may change it).
int run_custom_site(int code, const char *args, const config_entry *entry);
