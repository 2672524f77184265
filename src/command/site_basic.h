// The SITE sub-commands answered by the command layer itself: colour and
// idle settings, emulation, file modes, passwords, taglines, the time,
// version, welcome and statistics lines, aliases, the CWD search path and
// the SITE help.
#pragma once

// Each gets the reply code, the argument text (nullptr when none) and the
// number the grammar read (-1 when none); returns 0 success, 1 failed. The
// dispatch has tested the sub-command's permission list already, except
// where a routine says it tests its own.
int site_color(int code, const char *args);
// Tests -emulate itself (quietly, once per session).
int site_emulate(int code, const char *args);
int site_idle(int code, const char *args, long long number);
// mode is the octal mode written as decimal digits (755 for rwxr-xr-x).
int site_chmod(int code, const char *path, long long mode);
int site_passwd(int code, const char *args);
int site_chpass(int code, const char *args);
int site_tagline(int code, const char *args);
int site_time(int code);
int site_vers(int code);
int site_welcome(int code);
// Tests -stat itself (quietly, the result kept for the session).
int site_stat();
int site_alias(const char *args);
int site_cdpath();
int site_help(int code, const char *args);
