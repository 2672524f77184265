// Who listings over the online table, and ending other sessions: SITE KICK
// (every session of an account) and SITE KILL (one session by process id).
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include "online/slot.h"

// Listing modes of who_listing.
enum who_mode { WHO_SHORT = 0, WHO_FULL = 1, WHO_IN_TEXT = 2 };

// The who listing as continuation lines of code: mode 1 (SITE WHO) between
// who.head and who.foot with who.body, mode 0 (SITE SWHO) with the swho
// files, mode 2 (a "%WHO" line of a text file) who.body lines only. The
// caller sends the final line. Returns 0.
int who_listing(int code, int mode);

// Whether the session user may see sessions hidden by the hideinwho and
// hideuser rules (the "-showhiddenusers" right).
bool viewer_sees_hidden();
// Whether another session's slot is hidden from the session user by the
// hideinwho path rules or the hideuser list of its account. The caller
// lists its own session and, with viewer_sees_hidden, every session.
bool session_hidden(const online_slot &slot);

// The action column of one slot: "UL: name at 1.2K/s", "DL: ...",
// "IDLE for 1m 15s", "PORT" (mode 1) or the start of the status. speed is
// set to the transfer speed of a running upload or download (else 0).
std::string who_action(const online_slot &slot, int mode, int64_t now_us, double &speed);
// KiB per second of the slot's running transfer; 0 below 500 bytes.
double slot_transfer_speed(const online_slot &slot, int64_t now_us);

// SITE KICK: ends every other session of the account named by the first
// word of args (records 370, 294, 295). 0 when it ran, 1 on a refusal.
int killuser(int code, const char *args);
// SITE KILL: ends the session with the process id args names; only a
// positive number that is the pid of an occupied slot. 0 when one was
// ended, 1 otherwise (record 288, or 294 for a protected siteop).
int dokill(int code, const char *args);

// The SITE sub-commands behind their permission lists: each sends its
// whole reply with code and returns 0 on success.
int site_who(int code, const char *args);
int site_swho(int code, const char *args);
int site_kick(int code, const char *args);
int site_kill(int code, const char *args);

// ---- Telling a session process from whatever else holds a recycled pid ----

enum session_probe { PROBE_GONE, PROBE_SESSION, PROBE_STRANGER };
// Opens /proc while it is still reachable, before the change of root, so
// that other processes' executables can be compared with this one's later.
void online_keep_proc();
// For a tool (kvsite) that is not the session program itself: sessions
// are the processes whose executable is the file at path (the session
// server installed beside the tool). A path that cannot be looked at
// leaves the probe as without /proc.
void online_probe_sessions_of(const char *path);
// Whether pid is a running process of this program (the same executable
// as this process), gone, or some other program. Without /proc a live
// process counts as a session. Call with root's effective ids.
session_probe probe_session_process(pid_t pid);

enum slot_end_result { SLOT_CHANGED, SLOT_SIGNALLED, SLOT_CLEARED };
// Ends the session in slot index while it still carries pid: a session
// process gets SIGTERM, and the slot is zeroed in any case (a stale slot
// whose pid is gone or belongs to another program is only cleared).
// SLOT_CHANGED when the slot no longer carries pid. Takes root's ids and
// the table's semaphore for the moment it needs them.
slot_end_result end_slot_session(size_t index, int32_t pid);
