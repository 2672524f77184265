// Commands that change the tree without a data connection (MKD, DELE, RMD,
// RNFR/RNTO) and the name rules that uploads, MKD, RNTO and CWD apply.
#pragma once
#include <cstdint>
#include <string>

int makedir(const char *path);
int delete_file(const char *path);
int removedir(const char *path);
// RNFR: 0 with the resolved source kept for RNTO, 1 refused.
int rename_from(const char *path);
int renamecmd(const char *from, const char *to);
// The site's checks before a new directory (MKD) and before a deletion
// (DELE, RMD) of path, the resolved path of the directory or file: the first
// pre_dir_check or pre_del_check line without a pattern or whose pattern
// matches path runs its script with the last component of path and the
// directory before it. Output lines beginning "#0" go out as continuation
// lines 257 with the text after "#0", other lines as continuation lines 550.
// 0 lets the command go on (also when no line applies or the script file
// does not exist); 1 when the check refused, with the final 550 reply sent.
int pre_dir_check(const std::string &path);
int pre_del_check(const std::string &path);

// Converts the last component of path by the name rule of key ("file_names"
// or "dir_names").
void apply_name_rule(const char *key, std::string &path);

// The name rule line's conversion of one name (the pure part of
// apply_name_rule): replacement items, then the case word, then the
// capital first character.
struct config_entry;
std::string name_rule_convert(const config_entry &rule, const std::string &name);

// Takes one deleted upload of size bytes, last modified at mtime, out of the
// upload counters of section: always from the all-time triple, from the
// month, week and day triples only when mtime is at or after the start of
// that period. A triple with no files is left alone; otherwise it loses one
// file, size / 1024 KiB and its average seconds per file, never below 0.
struct kv_user;
struct kv_period_starts {
    int64_t month, week, day;
};
void take_back_upload(kv_user &owner, int section, uint64_t size, int64_t mtime, const kv_period_starts &starts);
