// The last-online log: one 136-byte record per finished session in
// logs/laston.log (oldest first), written at logout, and SITE LASTON.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t LASTON_RECORD_SIZE = 136;

// One record of laston.log, host byte order.
struct laston_record {
    char user[24];
    char group[24];      // primary group
    char tagline[64];
    int32_t login;       // site clock
    int32_t logout;      // site clock
    uint32_t bytes_up;   // low 32 bits of the session's uploaded bytes
    uint32_t bytes_down;
    char activity[6];    // "UDLTAN" with "-" for each that does not apply, no terminator
    char reserved[2];    // zero
};
static_assert(sizeof(laston_record) == LASTON_RECORD_SIZE);
static_assert(offsetof(laston_record, user) == 0);
static_assert(offsetof(laston_record, group) == 24);
static_assert(offsetof(laston_record, tagline) == 48);
static_assert(offsetof(laston_record, login) == 112);
static_assert(offsetof(laston_record, logout) == 116);
static_assert(offsetof(laston_record, bytes_up) == 120);
static_assert(offsetof(laston_record, bytes_down) == 124);
static_assert(offsetof(laston_record, activity) == 128);
static_assert(offsetof(laston_record, reserved) == 134);

// What the session did besides transfers, for the activity letters: set by
// the account and nuke commands when they succeed.
struct kv_laston_state {
    bool added_user = false;
    bool nuked = false;
};
extern kv_laston_state g_laston;

std::string laston_path();

// What one session did, as the record's letters show it.
struct laston_activity {
    bool uploaded = false, downloaded = false, lost = false, timed_out = false, added_user = false, nuked = false;
    bool active() const { return uploaded || downloaded || added_user || nuked; }
};
// "UDLTAN" with "-" in each place that does not apply (six characters).
std::string activity_letters(const laston_activity &a);
// Whether a session is recorded in mode: 0 (and any mode but 1 and 2)
// always; 1 a timed-out session only when active; 2 only active sessions.
bool laston_records(long mode, const laston_activity &a);

laston_record make_laston(std::string_view user, std::string_view group, std::string_view tagline, int64_t login,
                          int64_t logout, uint64_t up, uint64_t down, const laston_activity &a);

// The session's transfer totals (kept by the transfer code above this one).
struct laston_totals {
    uint64_t bytes_up = 0, bytes_down = 0;
    uint32_t files_up = 0, files_down = 0;
};
// At the end of a logged-in session (status as dologout got it): appends the
// session user's record when the lastonline mode asks for it and the user is
// not hidden by hideuser.
void add_lastonline(int status, const laston_totals &totals);

// Filters of a last-online listing.
struct laston_filter {
    long count = 0;      // below 1: the lastonline count, or 10
    std::string user;    // exact, empty: any
    std::string group;   // exact, empty: any
    char type = 0;       // activity letter, 0: any
};
laston_filter parse_laston_args(std::string_view args);
// The newest records through laston.body as continuation lines; record 570
// (continuation) when the feature is off or the log cannot be read (nothing
// in_text, where a failed line command sends nothing). The number listed.
int list_laston(int code, const laston_filter &filter, bool in_text = false);
// SITE LASTON [num] [-user] [=group] [type]: laston.head, the list,
// laston.foot and record 7.
int site_laston(int code, const char *args);
