// SITE sub-commands: the dispatch from the SITE table to the work of each.
#pragma once
#include "command/tables.h"

// Runs the SITE sub-command of entry e with its argument text (nullptr when
// none) and number (-1 when none). 0 success, 1 failed (answered).
int site_command(const kv_cmd_entry *e, const char *args, long long number);
