// The start-up steps that settle who the client is: the bouncer check with
// its IDNT first line, the ident query, the check that some account admits
// the connection, and the online slot.
#pragma once

// Reads the bouncer's first line; 1 when an IDNT line was taken and applied,
// 0 when the line was no IDNT line or the connection ended. A malformed IDNT
// argument ends the session.
int read_idnt_line();

// Bouncer handling in -b/-B mode; true when the identity came with IDNT
// (the ident query is then skipped). Ends the session on a refusal.
bool bouncer_check();

// Start-up connection check: true when some account's masks admit the
// connection; otherwise writes the refusal lines to login.log (the caller
// ends the session without a reply).
bool startup_connection_allowed();

// Claims the online slot; ends the session when the site is full.
void startup_take_slot();

// The time a connection has to log in (login_timeout seconds from the
// greeting, 30 by default; 0 keeps only the 60-second idle limit between
// commands). start_login_clock arms it; login_time_left gives the seconds
// left, at least 1, for the idle alarm of a session not logged in yet.
void start_login_clock();
int login_time_left();
