// The user side's SITE commands: messages, credit transfers, wiping files
// and trees, and the pages that show accounts, flags and groups. Each gets
// the reply code and the argument (nullptr when none), sends its whole
// reply and returns 0 on success, 1 on a refusal or failure.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

int site_msg(int code, const char *args);
int site_give(int code, const char *args);
int site_take(int code, const char *args);
int site_wipe(int code, const char *args);
int site_seen(int code, const char *args);
int site_user(int code, const char *args);
int site_users(int code, const char *args);
int site_flags(int code, const char *args);
int site_grp(int code, const char *args);
// SITE STATS [user]: the statistics pages (user.stats per stat section) of
// the session's own account or of the named one.
int site_stats(int code, const char *args);
// The page of one group (group.comment for those with the right, group.txt)
// ending with record 7; SITE GRP and GRPCHANGE without a setting show it.
void show_group_page(int code, const std::string &name);

// The deleted accounts the session user may administer, six names to a
// continuation line of code; the number listed.
int list_deleted_users(int code);

// A GIVE/TAKE amount: decimal KiB, a final "m"/"M" times 1024, "g"/"G"
// times 1048576. 0 with out set, else the refusal record: 443 for any other
// character (or no digit), 444 for an amount that does not fit.
int parse_credit_amount(const std::string &word, int64_t &out);

// The accounts of the users directory (no lock files, no "default."
// templates, only regular files whose names pass the name rule), sorted.
std::vector<std::string> account_names(bool *readable = nullptr);
