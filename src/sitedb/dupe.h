// The dupe databases: the dupelog (text, one line per directory made under
// a dirlog path) and the dupefile (288-byte records of uploaded file names),
// the check that refuses an upload already on the site, the X-DUPE listing,
// the pre-upload check script, and SITE DUPE, FDUPE, UNDUPE, PREDUPE, XDUPE.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

inline constexpr size_t DUPE_RECORD_SIZE = 288;
inline constexpr size_t DUPE_NAME_MAX = 254;      // characters of the file name
inline constexpr size_t DUPE_UPLOADER_MAX = 23;   // characters of the user name
inline constexpr size_t DUPE_BLOCK = 1820;        // records read at a time

// One dupefile record, host byte order. Writers hold a POSIX write lock on
// the whole file (outside tools take the same lock); readers take none.
struct dupe_record {
    char name[256];        // last path component, NUL-terminated
    int32_t timeup;        // upload time, site clock; 0 marks a removed record
    char uploader[28];     // user name, NUL-terminated, zero behind
};
static_assert(sizeof(dupe_record) == DUPE_RECORD_SIZE);
static_assert(offsetof(dupe_record, name) == 0);
static_assert(offsetof(dupe_record, timeup) == 256);
static_assert(offsetof(dupe_record, uploader) == 260);

// Session state of the dupe code.
struct kv_dupe_state {
    int xdupe_mode = 0;                 // 0..4, SITE XDUPE
    std::vector<dupe_record> recent;    // newest dupefile records, oldest first
    bool recent_loaded = false;
    timespec recent_read{};             // when recent was read (real time)
};
extern kv_dupe_state g_dupe;

// "<data>/logs/dupefile" and "<data>/logs/dupelog".
std::string dupefile_path();
std::string dupelog_path();

// Fills a record: name cut to DUPE_NAME_MAX, uploader to DUPE_UPLOADER_MAX,
// every byte behind them zero.
void dupe_fill(dupe_record &rec, const char *name, int32_t when, const char *uploader);
std::string dupe_name(const dupe_record &rec);
std::string dupe_uploader(const dupe_record &rec);

// The whole-file write lock on an open dupefile descriptor (waits). 0 or -1.
int dupe_lock(int fd);
int dupe_unlock(int fd);

// ---- Writers and the check ----

// Appends "MMDDYY name\n" (name: last component of dir) to the dupelog.
void dupelog(const char *dir);
// 1 when path's name is a dupe: the refusal (X-DUPE listing in a mode other
// than 0, 553 with records 20 and 21) has been sent. Else 0.
int dupe_check(const char *path);
// Adds path's name for the session user; 1 when a record was written.
int add_dupe(const char *path);
// Rewrites the dupefile without removed and expired records, under the
// lock, replacing it with one rename (the former file stays as ".old").
// 0 on success, -1 when the old file was left as it was.
int pack_dupefile();
// Marks the records of the checked period whose name matches: as a glob
// pattern when glob is set (SITE UNDUPE), else the name exactly. With
// verbose each removed name goes out as record 245 (continuation, 200).
// Returns the number removed.
int dupedel(const char *pattern, int64_t oldest, bool verbose, bool glob);
// Takes path's name out of the dupefile. Quiet (DELE, failed uploads):
// that exact name. Verbose (SITE UNDUPE): the name as a glob pattern, each
// removal and then the count (record 246) reported as continuation lines.
void undupe(const char *path, bool verbose);

// X-DUPE lines of the files that already exist beside path, in the session's
// mode, as continuation lines of code.
void xdupe_list(const char *path, int code);

// Runs the first applying pre_check script; 1 when it refused the upload
// (the refusal has been sent), else 0.
int pre_check(const char *path);

// ---- SITE commands ----
// SITE DUPE and SITE FDUPE send continuation lines only; the SITE dispatch
// ends them with record 7.
void sitedupe(int code, const char *args);
void site_fdupe(int code, const char *args);
// SITE UNDUPE, PREDUPE and XDUPE send their final reply.
void site_undupe(int code, const char *args);
void site_predupe(int code, const char *args);
void site_xdupe(int code, const char *args);

// ---- Pieces exposed for the tests ----

// Dupe check days and case flag of the configuration (days 0: off).
struct dupe_settings {
    long days = 0;
    bool nocase = false;
};
dupe_settings dupe_config();
// True when name matches an ignore_type pattern.
bool dupe_ignored(const char *name);
// MMDDYY as a YYYYMMDD number, or -1 when not a valid date.
long dupe_date_value(const char *six);
