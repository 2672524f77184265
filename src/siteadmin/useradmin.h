// Account administration from the session: adding, deleting, re-adding,
// renaming and purging accounts, their address masks and every userfile
// field. Each routine sends its whole reply with code and returns 0 on
// success, 1 on a refusal or failure.
#pragma once
#include <string>

// Session state of this folder.
struct kv_siteadmin_state {
    // The operator at the site's shell (kvsite): every right, and counts as
    // a master.
    bool shell_operator = false;
};
extern kv_siteadmin_state g_siteadmin;

// The one rule for names of new accounts and groups: not empty, at most max
// characters, no "/", "\\", ":", "'", "%", control characters, no leading ".", not
// ending in ".lock", not starting with "default.". 0 when the name may be
// used, else the strings-file record of the refusal (377, or 52 too long).
int account_name_refusal(const std::string &name, size_t max = 23);

int site_adduser(int code, const char *args);
int site_gadduser(int code, const char *args);
int site_deluser(int code, const char *args);
int site_readd(int code, const char *args);
int site_renuser(int code, const char *args);
int site_purge(int code, const char *args);
int site_addip(int code, const char *args);
int site_delip(int code, const char *args);
int site_change(int code, const char *args);
// SITE SHOW name: the account's userfile as it stands, line by line.
int site_show(int code, const char *args);
