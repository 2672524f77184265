// Commands that change the tree without a data connection (MKD, DELE, RMD,
// RNFR/RNTO) and the name rules that uploads, MKD, RNTO and CWD apply.
#pragma once
#include <string>

int makedir(const char *path);
int delete_file(const char *path);
int removedir(const char *path);
// RNFR: 0 with the resolved source kept for RNTO, 1 refused.
int rename_from(const char *path);
int renamecmd(const char *from, const char *to);
// Converts the last component of path by the name rule of key ("file_names"
// or "dir_names").
void apply_name_rule(const char *key, std::string &path);
