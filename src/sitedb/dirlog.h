// The directory log: one 288-byte record per directory made under a dirlog
// path, its shared-memory cache of recent look-ups, the writers used by MKD,
// uploads, deletions, renames and nukes, and the readers behind SITE NEW,
// SITE SEARCH and the CWD shortcut to recent directories.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include "online/slot.h"
#include "sys/raii.h"
#include "text/templates.h"

// ---- The file: logs/dirlog, records newest last, host byte order ----

inline constexpr size_t DIRLOG_RECORD_SIZE = 288;
inline constexpr size_t DIRLOG_NAME_MAX = 254;   // characters of dirname

enum dirlog_status : uint16_t { DIRLOG_NEW = 0, DIRLOG_NUKED = 1, DIRLOG_UNNUKED = 2, DIRLOG_DELETED = 3 };

struct dirlog_record {
    uint16_t status;        // dirlog_status; above 3 marks a damaged file
    uint16_t reserved1;
    int32_t uptime;         // last change of state, site clock
    uint16_t uploader;      // uid of the maker
    uint16_t group;         // primary gid of the maker
    uint16_t files;         // files uploaded into it and below
    uint16_t reserved2;
    uint64_t bytes;         // their total size
    char dirname[255];      // full path inside the root, NUL-terminated
    char reserved3[9];      // no meaning; zero in new records
};
static_assert(sizeof(dirlog_record) == DIRLOG_RECORD_SIZE);
static_assert(offsetof(dirlog_record, status) == 0);
static_assert(offsetof(dirlog_record, reserved1) == 2);
static_assert(offsetof(dirlog_record, uptime) == 4);
static_assert(offsetof(dirlog_record, uploader) == 8);
static_assert(offsetof(dirlog_record, group) == 10);
static_assert(offsetof(dirlog_record, files) == 12);
static_assert(offsetof(dirlog_record, reserved2) == 14);
static_assert(offsetof(dirlog_record, bytes) == 16);
static_assert(offsetof(dirlog_record, dirname) == 24);
static_assert(offsetof(dirlog_record, reserved3) == 279);

// The one reader and writer of records: 0, or -1 on a short or failed
// transfer (errno set; EIO for a short read).
int dirlog_read_record(int fd, off_t pos, dirlog_record &rec);
int dirlog_write_record(int fd, off_t pos, const dirlog_record &rec);
// Sets dirname, cut to DIRLOG_NAME_MAX characters, zero-filled behind.
void dirlog_set_name(dirlog_record &rec, const char *path);
// dirname as a string (stops at the NUL or the field's end).
std::string dirlog_name(const dirlog_record &rec);

// "<data>/logs/dirlog" and "<data>/logs/dirlog.damaged".
std::string dirlog_path();
std::string dirlog_damaged_path();

// ---- The shared cache (segment keyed by ipc_key_dirlog) ----

inline constexpr size_t DIRLOG_CACHE_ENTRIES = 512;

struct dirlog_cache_entry {
    char path[1024];        // NUL-terminated
    int32_t pos;            // byte offset of the record, -1 known absent
    int32_t state;          // 0 free, 1 position known, -1 known absent
};
struct dirlog_cache {
    dirlog_cache_entry entries[DIRLOG_CACHE_ENTRIES]; // used first, free after
    int32_t filesize;       // remembered size of the dirlog, -1 unreadable
};
static_assert(sizeof(dirlog_cache_entry) == 1032);
static_assert(offsetof(dirlog_cache_entry, pos) == 1024);
static_assert(offsetof(dirlog_cache_entry, state) == 1028);
static_assert(offsetof(dirlog_cache, filesize) == 528384);
static_assert(sizeof(dirlog_cache) == DIRLOG_CACHE_SIZE);

// The cache of this process's attachment (g_online.dirlog_cache), or
// nullptr when none is attached (then every look-up scans the file).
// get/return must be called with the online semaphore held.
dirlog_cache *get_dirlog_cache();
void return_dirlog_cache(dirlog_cache *cache);
// Clears every entry and remembers the dirlog's current size. Takes the
// segment as void * so that it can be run on a freshly created segment.
void init_dirlog_cache(void *cache);
// Index of the path's entry after moving it to the front, or -1.
int search_cache_for_dir(dirlog_cache *cache, const char *path);
// Enters the path with a record position (pos >= 0) or as known absent (-1).
void add_dir_to_cache(dirlog_cache *cache, const char *path, int32_t pos);
void remove_dir_from_cache(dirlog_cache *cache, const char *path);
// Remembers the dirlog's current size (-1 when it cannot be stated).
void update_dirlog_filesize(dirlog_cache *cache, bool from_return);

// ---- Look-up and writers ----

// What find_in_dirlog found: the dirlog open for reading and writing, the
// byte offset of the directory's newest record and a copy of it.
struct dirlog_hit {
    kv::unique_fd fd;
    off_t pos = -1;
    dirlog_record rec{};
    explicit operator bool() const { return fd.valid(); }
};

// Newest record whose dirname equals path exactly. Only called with the
// online semaphore held (by the writers below). An empty hit when there is
// none, the dirlog cannot be opened, or it was found damaged (then it has
// been moved to dirlog.damaged and a new empty dirlog started).
dirlog_hit find_in_dirlog(const char *path);

// Each of these raises to root and holds the online semaphore for its whole
// run; callers hold neither.
// A directory was made: its record is written (in place of an older record
// of the same path) and the bot script told "NEWDIR".
void logdir(const char *path);
// mode 0 adds one file of size bytes to the records of path and of every
// parent with a record under a dirlog rule; mode 1 takes one away.
void dirlog_update(const char *path, uint64_t size, int mode);
// Renames the record (new_path given) and/or sets its status (not 0);
// status 3 tells the bot script "DELDIR".
void dirlog_edit(const char *path, const char *new_path, int status);

// Runs the bot script with an event word and a path ("NEWDIR", "DELDIR",
// "NUKE", "UNNUKE"), unless the script is missing or the path holds one of
// "&;|`". Call with neither the semaphore held nor raised ids.
void dirlog_botscript(const char *event, const char *path);

// Walks the dirlog from its newest record backwards (no lock), calling
// visit(dirname, status, ctx) until it returns true. 0 when visit stopped
// the walk, 1 at the start of the file or on a read error, -1 when the
// dirlog cannot be opened. This is what CWD 1..99 uses.
int dirlog_backwards(bool (*visit)(const char *path, int status, void *ctx), void *ctx);

// ---- Readers ----

// age_text and age_text_at, the age formatter of the listings, come from
// the text engine.

// The size column of SITE NEW: "%3dF%7.7s" of files and a size text
// ("%3.3fG" above 2^30 bytes, else "%3.1fM" of bytes / 1024000), or
// "   =Empty= " without files.
std::string dirlog_size_column(uint16_t files, uint64_t bytes);

// Lists up to count (below 1: 10) new directories as continuation lines
// of code through the new.body template. prefix: nullptr for the home
// directory, "." for the current directory. Returns the number shown.
int show_new_dirs(int code, const char *prefix, int count);
// SITE NEW [count] [.]: head, listing, foot, final code with record 7.
int site_new(int code, const char *args);
// SITE SEARCH words: records 259, 260 per match, 261. Returns 0.
int site_search(int code, const char *args);

// Expands one new.body line with the N cookies (ND Nd Ns Nm Na) over the
// ten template slots; other cookies give "%?", "%%" gives "%".
std::string expand_new_body(const std::string &line, const std::string (&slots)[10]);
