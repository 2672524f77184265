// What a transfer costs and earns: the speed, the session totals, and the
// statistics and credits of a download written into the userfile.
#pragma once
#include <cstdint>
#include <string>
#include <sys/time.h>
#include "accounts/accounts.h"
#include "online/slot.h"

struct kv_accounting_state {
    // Session totals (last-online log, text cookies).
    uint64_t bytes_down = 0, bytes_up = 0;
    uint32_t files_down = 0, files_up = 0;
    // Set when a transfer has just ended: its elapsed time, which the speed
    // of the closing status line uses. Cleared by the status line.
    bool just_ended = false;
    double last_elapsed = 0;
};
extern kv_accounting_state g_accounting;

// Seconds between start and end with tenths: both times are cut to tenths
// first.
double elapsed_tenths(const timeval &start, const timeval &end);

// KiB per second of bytes moved in elapsed seconds: 0 below 500 bytes,
// else bytes / 1024 / elapsed, and 1 where that comes out as exactly 0.
double speed_of(uint64_t bytes, double elapsed);
// The speed of the session's transfer: the one that has just ended, or the
// one running since the slot's start time.
double transfer_speed(const online_slot &slot);

// Transfer seconds as the statistics take them: 1 to 100000.
long clamp_seconds(long seconds);

// multiplier × bytes / 1024 in whole KiB, rounded towards zero; the product
// is formed before the division in 128 bits, the result saturates.
int64_t credit_charge(uint64_t bytes, int64_t multiplier);
// credits - charge, saturating.
int64_t credits_after(int64_t credits, int64_t charge);

// The ratio the user has in a stat section (section 0's when it is -1).
int section_ratio(const kv_user &user, int section);

// The creditloss line that decides for a path: the first whose pattern
// matches (a line without a permission list ends the search), when its
// list admits the session user.
struct kv_creditloss {
    bool applies = false;
    int64_t multiplier = 1;
    bool leech_refused = false;   // leech argument "no"
};
kv_creditloss creditloss_for(const std::string &path);

// Adds one download to a user record: KiB and seconds (and one file when
// count_file) to the four download triples of stat_section when stats is
// set, and takes charge KiB from the credits of credit_section.
void apply_download(kv_user &user, int stat_section, bool stats, int credit_section, int64_t charge,
                    uint64_t bytes, long seconds, bool count_file);

struct kv_download_charge {
    std::string path;             // inside the root
    uint64_t bytes = 0;
    long seconds = 0;             // whole seconds, not clamped
    uint64_t resume_offset = 0;
    bool free_file = false;
};

// Session totals, statistics and credits of a finished download. The
// userfile is changed under its lock from a fresh load; when the lock cannot
// be had the file is left as it is (and error.log says so), never written
// from the session's older copy.
void charge_download(const kv_download_charge &d);

// ---- uploads ----

// The ratio an upload below path earns credits with: the first creditcheck
// line (pattern, ratio, optional permission list) whose pattern matches the
// path and whose list, when it has one, admits the session user; else
// user_ratio.
int upload_ratio(const std::string &path, int user_ratio);
// KiB of credits an upload of bytes earns: ratio × bytes / 1024, rounded
// towards zero; nothing when either ratio is 0.
int64_t upload_credit(uint64_t bytes, int ratio, int user_ratio);

// Adds one upload to a user record: KiB and seconds (and one file when
// count_file) to the four upload triples of stat_section when stats is set,
// and gain KiB to the credits of credit_section.
void apply_upload(kv_user &user, int stat_section, bool stats, int credit_section, int64_t gain,
                  uint64_t bytes, long seconds, bool count_file);

struct kv_upload_credit {
    std::string path;             // the uploaded file, inside the root
    std::string dir;              // its directory: the sections come from it
    uint64_t bytes = 0;           // bytes received
    long seconds = 0;             // whole seconds, not clamped
    uint64_t resume_offset = 0;
};
// Statistics and credits of an upload that passed its check, changed under
// the userfile lock from a fresh load. 0 written; 1 the userfile could not
// be locked and loaded (nothing changed, error.log says so); 2 it could not
// be written back.
int credit_upload(const kv_upload_credit &u);
