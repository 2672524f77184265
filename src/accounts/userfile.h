// Userfiles: the per-account text file under users/, its lock file and its
// atomic rewrite; plus small text and calendar helpers that live with them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include "accounts/accounts.h"

void clear_user(kv_user *user);
void init_user(kv_user *user);
void copy_user(kv_user *dst, const kv_user *src);

std::string userfile_path(const std::string &name);
bool userfile_exists(const std::string &name);

// All return 0 on success, 1 on failure.
int load_userfile(const std::string &name);
int lock_userfile(const std::string &name);
void unlock_userfile(const std::string &name);
int lock_load_userfile(const std::string &name);
int update_user(kv_user *user);
// Writes the userfile of a new account: fails when one exists already.
int create_userfile(kv_user *user);

// The userfile text of a record (what update_user writes), and the parser
// behind load_userfile.
std::string format_userfile(const kv_user &user);
void parse_userfile(kv_user &user, std::string_view text);

bool timeframe_allows(int start, int end);
bool tagline_blocked();
void export_user_env(bool full);

// Whitespace normalisation: trims and folds inner runs to one blank.
std::string squeeze_spaces(std::string_view text);
size_t format_grouped(char *buf, size_t size, uint64_t value);
int64_t start_of_day();
int64_t start_of_week();
int64_t start_of_month();

// Lock files shared by userfiles and groupfiles: "<path>.lock" holding the
// owner's pid. warning is the kv_log format used when a stale lock is broken.
int take_pid_lock(const std::string &lock_path, const std::string &name, const char *warning);
void release_pid_lock(const std::string &lock_path);

// Numbers of the store files: sign kept, conversion stops at the first
// non-digit, values wrap like the unsigned forms the files are written in.
uint64_t parse_store_number(std::string_view word);
