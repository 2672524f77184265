// The one place where the site databases start an outside script (bot
// script, pre-upload check). It goes through the session's script runner.
#pragma once
#include <string>
#include <vector>

// Runs program with args as its argument texts (command-script mode: no
// shell, no splitting) and collects its output lines (line feeds removed,
// at most 1023 characters each) into lines when given. Returns the script's
// exit status, or -1 with errno set when it could not be started.
int sitedb_run_script(const char *program, const std::vector<std::string> &args, std::vector<std::string> *lines);
