// The shared online table: one slot per session in a System V segment, one
// semaphore guarding its creation and the slot claim (and the dirlog cache),
// the writers of the session's own slot and the lock-free counting queries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include "online/slot.h"
#include "sys/raii.h"

inline constexpr key_t ONLINE_DEFAULT_KEY = 0xDEAD;

struct kv_online_state {
    key_t key = ONLINE_DEFAULT_KEY;
    key_t dirlog_key = ONLINE_DEFAULT_KEY + 1;
    int sem_id = -1;
    int shm_id = -1;
    int dirlog_id = -1;
    kv::unique_shm table;          // slots × 904 bytes
    kv::unique_shm dirlog_cache;   // DIRLOG_CACHE_SIZE bytes, contents owned by the dirlog code
    size_t slots = 0;
    int own_index = -1;            // slot claimed at start-up, -1 before
    bool locked = false;           // this process holds the semaphore
    // Filled in by later layers:
    bool dirlog_cache_created = false;  // this session made the dirlog cache: cleared at its first use
};
extern kv_online_state g_online;

// ---- Attaching and releasing (no logging, no replies; init_shm and
// clear_pid below wrap these for the session) ----

enum online_open_status {
    ONLINE_OPEN_OK = 0,
    ONLINE_OPEN_SEMGET,      // semaphore could not be created
    ONLINE_OPEN_SEMCTL,      // semaphore value could not be read or set
    ONLINE_OPEN_SEMOP,       // taking or giving back the semaphore failed
    ONLINE_OPEN_SHMGET,      // online table: get/create failed
    ONLINE_OPEN_SHMAT,       // online table: attach failed
    ONLINE_OPEN_DIRLOG_GET,  // dirlog cache: get/create failed
    ONLINE_OPEN_DIRLOG_AT,   // dirlog cache: attach failed
    ONLINE_OPEN_FULL,        // no free slot
    ONLINE_OPEN_PRELOGIN,    // the client's host already holds its share of slots not logged in
};

struct online_open_params {
    key_t key = ONLINE_DEFAULT_KEY;
    key_t dirlog_key = ONLINE_DEFAULT_KEY + 1;
    size_t slots = 1;
    // Connections not logged in yet ("-NEW-" slots) from one client host:
    // a claim is refused when prelogin_limit of them are already there
    // (0: no limit). prelogin_host is the host part of the slot's host text.
    std::string_view prelogin_host;
    int prelogin_limit = 0;
};

struct online_open_info {
    int err = 0;                 // errno of the failing call
    int semaphore_found = -1;    // value of an existing semaphore when it was 2 or more (reset to 1)
    bool dirlog_cache_created = false;
};

// Gets (or creates) the semaphore, the online table and the dirlog cache,
// and copies prepared into the first free slot. A set removed by a leaving
// process while this one starts is got again. On success g_online holds the
// attachments and own_index; on failure nothing stays attached or locked.
online_open_status online_open(const online_open_params &params, const online_slot &prepared,
                               online_open_info &info);

// True when a slot's host text ("ident@host") names host: its part after
// the last '@' is host, or it is exactly same_text (the new slot's own host
// text, for a host pushed out of the field by a long ident).
bool online_slot_from_host(const online_slot &slot, std::string_view host, std::string_view same_text);

// Contents of a freshly claimed slot for this process.
void online_prepare_slot(online_slot &slot, std::string_view host, int32_t login_time);

// Raw semaphore operations on g_online (no assertions, no session end).
int online_lock_raw();
int online_unlock_raw();
// Logout: whether this session holds the table's lock, and its release.
bool online_lock_held();
void online_release_lock_at_logout();

// Zeroes the own slot (only while it still carries this process id) and,
// deciding under the semaphore, removes the table and the semaphore when no
// other process is attached; then detaches everything.
// Returns 0, 1 when the set was removed, -1 when removing the table failed.
int online_close();

// For tools that act on the sessions of others (kvsite deluser): attaches
// the semaphore and the online table of key when both exist, claiming no
// slot and creating nothing. False when there is no table (nobody online).
// online_close() detaches again.
bool online_attach_existing(key_t key);

// ---- Session entry points ----

// A hexadecimal key setting ("DEAD" or "0xDEAD") of the configuration; def
// when it is missing. An unusable value (not hexadecimal, 0 which would be a
// private table, too large) gives def too and sets *bad when given.
key_t online_setting_key(const char *keyword, key_t def, bool *bad = nullptr);

// Attaches at start-up and claims a slot. 0 on success; 1 when the site is
// full (the client has had its reply; the caller ends the session). Other
// failures end the session here.
int init_shm();
// Releases the own slot at logout.
void clear_pid();
void korvud_lock();
void korvud_unlock();
bool is_korvud_locked();

// ---- Writers of the own slot. Each writes only while the claimed slot still
// carries this process id, so a slot taken over after a kick is never
// touched by its former owner. ----

const online_slot *online_own_slot();          // nullptr when none is held
void online_set_tls_state(int state);
void online_set_status(std::string_view line);  // masked, at most 255 bytes
void online_touch();                           // last activity = now
void online_set_login(const char *user_name, const char *tagline, int32_t gid);
void online_set_gid(int32_t gid);
void online_set_tagline(const char *tagline);
void online_set_directory(const char *path);
void online_reset_counters();                  // both byte counts 0
void online_stamp_transfer();                  // last activity and window start = now
void online_add_bytes(uint64_t n);             // transfer and window bytes
void online_restart_window();                  // window start = now, window bytes 0

// True when a command line must not become the slot status (it carries a
// password or an address), decided on the command word as looked up and, for
// SITE, on the sub-command it resolved to.
bool status_hidden_command(std::string_view command, std::string_view site_command);

// Copies text into out (outsize bytes, NUL-terminated) with control bytes,
// C1 controls and malformed UTF-8 replaced by '?', one per byte. Returns the
// length written.
size_t mask_control_text(std::string_view text, char *out, size_t outsize);
std::string mask_control_text(std::string_view text);

// Text of a fixed-size slot field (stops at its NUL or at the field's end).
template <size_t N> std::string_view slot_text(const char (&field)[N])
{
    size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string_view(field, n);
}

// ---- Counting queries: scan every slot, take no lock ----

// visible_only: without the sessions hidden from the session user by the
// hideinwho and hideuser rules (its own session always counts).
int count_online(bool visible_only);
int count_user_sessions(const char *user_name);
int count_group_sessions(int32_t gid);
// True when user_name already has at least limit sessions from this client's host.
bool count_address_sessions(const char *user_name, int limit);
// True when the limit is reached: 0 always is; otherwise counts the other
// sessions (of user_name, or of anybody when null) moving a download
// (RETR) or an upload (STOR/APPE). A negative limit means no limit.
bool count_transfers(const char *user_name, int limit, bool uploads);

// ---- Bandwidth ----

// Limit in bytes per second of the first speed_limit rule applying to the
// path for the session user, 0 when none.
uint64_t speed_limit_for(const char *path, bool download);
// Called after every data block; sleeps as the section and user limits need.
void limit_speed(const char *path, uint64_t user_limit, bool download);

struct speed_plan {
    int64_t sleep_us = 0;
    bool restart_window = false;
};
// The decision of limit_speed over a snapshot of the table at now_us.
// pattern is the matching rule's path pattern (nullptr with no section limit).
speed_plan plan_speed(const online_slot *slots, size_t count, int own_index, int64_t now_us,
                      const char *pattern, uint64_t section_limit, uint64_t user_limit, bool download);

// "%02d:%02d:%02d" from one hour on, else "   %02d:%02d", of the time since
// start (site clock); out has room for 20 bytes.
void format_online_time(int64_t start, char *out);
void format_online_time_at(int64_t start, int64_t now, char *out);
