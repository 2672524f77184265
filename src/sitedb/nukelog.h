// The nuke log: one 376-byte record per uploader of every nuke, appended by
// SITE NUKE, marked by SITE UNNUKE, and listed by SITE NUKES and UNNUKES
// (and the "%NUKES" / "%UNNUKES" lines of site texts).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// ---- The file: logs/nukelog, oldest first, host byte order, no header ----

inline constexpr size_t NUKELOG_RECORD_SIZE = 376;
inline constexpr size_t NUKELOG_NAME_FIELD = 12;    // names fill it without a NUL when 12 long
inline constexpr size_t NUKELOG_REASON_MAX = 59;    // characters kept of a reason
inline constexpr size_t NUKELOG_DIR_MAX = 254;      // characters of a directory

enum nukelog_status : uint16_t { NUKELOG_NUKED = 0, NUKELOG_UNNUKED = 1 };

struct nukelog_record {
    uint16_t status;        // nukelog_status
    uint16_t reserved1;
    int32_t time;           // site clock of the nuke, then of the unnuke
    char nuker[12];
    char unnuker[12];       // empty until unnuked
    char nukee[12];         // the uploader this record is about
    uint16_t multiplier;
    uint16_t reserved2;
    float size;             // the nukee's bytes in the directory, in MiB
    char reason[60];        // of the nuke, then of the unnuke; NUL-terminated
    char directory[255];    // full path inside the root, NUL-terminated
    char reserved3[9];      // zero
};
static_assert(sizeof(float) == 4);
static_assert(sizeof(nukelog_record) == NUKELOG_RECORD_SIZE);
static_assert(offsetof(nukelog_record, status) == 0);
static_assert(offsetof(nukelog_record, reserved1) == 2);
static_assert(offsetof(nukelog_record, time) == 4);
static_assert(offsetof(nukelog_record, nuker) == 8);
static_assert(offsetof(nukelog_record, unnuker) == 20);
static_assert(offsetof(nukelog_record, nukee) == 32);
static_assert(offsetof(nukelog_record, multiplier) == 44);
static_assert(offsetof(nukelog_record, reserved2) == 46);
static_assert(offsetof(nukelog_record, size) == 48);
static_assert(offsetof(nukelog_record, reason) == 52);
static_assert(offsetof(nukelog_record, directory) == 112);
static_assert(offsetof(nukelog_record, reserved3) == 367);

// The one reader and writer of records. pos < 0 on write appends (the fd
// must be O_APPEND): one write of the whole record. 0, or -1 on a short or
// failed transfer (errno set; EIO for a short read).
int nukelog_read_record(int fd, off_t pos, nukelog_record &rec);
int nukelog_write_record(int fd, off_t pos, const nukelog_record &rec);

// Field setters and getters. Names are cut to 12 bytes (no NUL when 12
// long), reasons to NUKELOG_REASON_MAX characters. A directory longer than
// NUKELOG_DIR_MAX is refused: false, the field left as it was.
void nukelog_set_name(char (&field)[12], const std::string &name);
void nukelog_set_reason(nukelog_record &rec, const std::string &reason);
bool nukelog_set_directory(nukelog_record &rec, const std::string &dir);
std::string nukelog_name(const char (&field)[12]);
std::string nukelog_reason(const nukelog_record &rec);
std::string nukelog_directory(const nukelog_record &rec);

// "<data>/logs/nukelog".
std::string nukelog_path();

// Appends one record with status 0 and the time now on the site clock.
// 0 written; 1 not (the directory does not fit, or the file cannot be
// opened or written; error.log says which).
int nukelog_update(const std::string &nuker, const std::string &nukee, unsigned multiplier, const std::string &dir,
                   const std::string &reason, float size_mib);
// The records of dir's newest nuke (the newest record with status 0 and the
// records of the other uploaders of that nuke) get status 1, the unnuker,
// the reason and the time now, in place. 0 when one was marked, 1 when none.
int nukelog_edit(const std::string &dir, const std::string &unnuker, const std::string &reason);
// The multiplier of dir's newest record with status 0, or -1 when none.
long nukelog_multiplier(const std::string &dir);

// ---- Listings ----

// Lists up to count (below 1: 10) records with status 0 (unnukes false) or
// 1 (true), newest first, as continuation lines of code through the
// nukes.body or unnukes.body template. Returns the number shown.
int show_nukes(int code, int count, bool unnukes);
// SITE NUKES [count] / SITE UNNUKES [count]: head, listing, foot, record 7.
int site_nukes(int code, const char *args, bool unnukes);
