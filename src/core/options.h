// Start options of the session process.
#pragma once
#include <functional>
#include <string>
#include "core/session.h"

// Parses ":vdebBxXlLiIon:t:T:u:r:s:" in order; a later option overrides an
// earlier one. Complaints go to log (they reach error.log later).
void parse_start_options(int argc, char **argv, kv_core_session &c, const std::function<void(const std::string &)> &log);
