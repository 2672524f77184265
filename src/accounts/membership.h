// Group membership commands: SITE CHGRP, CHGADMIN, GROUP, GINFO and GROUPS,
// and the group display of one account. They keep the userfile's group
// entries and admin marks, the groupfile's slots and the password line's
// group id in step.
#pragma once
#include <string>


// Each gets the reply code and the argument text (nullptr when none) and
// sends its own replies; 0 success, 1 failure. With shell set the site's
// operator acts from the shell (kvsite): no permission or group-admin rule
// applies, private groups included.
int chgrp(int code, const char *args, bool shell = false);
int chgadmin(int code, const char *args, bool shell = false);
// SITE GROUP for the session user; without a group his groups are shown.
// On a change the new primary gid is in g_accounts.session_gid (the caller
// puts it into the online slot).
int setgroup(int code, const char *group);
// stat_section is the current directory's; without a group, the groups the
// session user administers.
int ginfo(int code, const char *group, int stat_section);
int group_listing(int code);
// The groups of the work record; with heading also its private groups.
void show_user_groups(int code, bool heading);
