// Copies what the text engine's cookies show from the records of the
// session (user, group, online table, working directory, transfer) into the
// engine's value table, before a text is shown.
#pragma once
#include "accounts/accounts.h"

// The user cookies ("I" family) of a user record in the given stat and
// credit sections; also the flags and groups that conditions test.
void text_user_values(const kv_user &user, int stat_section, int credit_section);
// The user cookies of another account shown to the session (SITE USER,
// FLAGS): its record, sessions and unread messages; the cookies of this
// session's own transfers are left empty. text_session_values puts the
// session's own values back.
void text_account_values(const kv_user &user, int stat_section, int credit_section);
// The group cookies ("C" family) of a group record.
void text_group_values(const kv_group_record &group);
// Everything of the session: its user (when logged in), the last group
// record, online counts, the working directory and the transfer speed.
void text_session_values();
