// A user's site messages and totals report, as shown on entering a
// directory.
#pragma once

// True when the session user has unread site messages.
bool unread_messages();
// Shows the session user's totals report (show_totals.body) as continuation
// lines of code, lines long.
void show_totals(int code, int lines);
