// The session's working directory: CWD, CDUP and PWD, the fallbacks that
// find a directory by a short or loosely spelled name, and what happens on
// entering a directory (sections, slot, environment, news and messages).
#pragma once
#include <string>

struct kv_cwd_state {
    // How the directory was reached, for the entry messages: 0 normally,
    // -1 by case-insensitive matching, 1..99 the dirlog entry asked for.
    int match_marker = 0;
    bool news_shown = false;      // the news files have been shown once
    std::string match_buf;        // directory found by match_dir_name
    int stat_section = 0;         // stat section of the working directory
    int credit_section = 0;       // section whose credits transfers there use
    float free_megabytes = 0;     // last free-space measure (units of 1,024,000 bytes)
};
extern kv_cwd_state g_cwd;

// CWD path (CWD alone passes ".", CDUP ".."). 0 entered, 1 refused.
int change_dir(const char *path);
// 1 with the resolved directory in g_cwd.match_buf, else 0.
int match_dir_name(const char *path);
int cwd_dirlog_entry(const char *number);
// Entry actions and the closing 250 reply ("CWD"); "RNTO" and "RMD" only
// get the time-frame check and the reply.
void dir_changed(const char *command);
int pwd_command();
// The PWD parameter: the current directory with the home removed from its
// front (the message adds the leading "/").
std::string pwd_text(const std::string &current, const std::string &home);
