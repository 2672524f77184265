// Groupfiles: the per-group text file under groups/ with its lock file and
// atomic rewrite. Loads fill g_accounts.group.
#pragma once
#include <string>
#include <string_view>
#include "accounts/accounts.h"

std::string groupfile_path(const std::string &name);

// All return 0 on success, 1 on failure.
int load_groupfile(const std::string &name);
int lock_groupfile(const std::string &name);
void unlock_groupfile(const std::string &name);
int lock_load_groupfile(const std::string &name);
// Takes a copy: later changes to the work record do not reach the writer.
int update_groupfile(kv_group_record record);

std::string format_groupfile(const kv_group_record &group);
void parse_groupfile(kv_group_record &group, std::string_view text);
