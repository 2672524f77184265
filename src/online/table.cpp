// The online table itself: attaching, claiming and releasing a slot, the
// own-slot writers and the lock-free counting queries. Nothing here logs or
// replies; the session wrappers in online.cpp do that.
#include "sys/crash_release.h"
#include "sys/self.h"
#include <cerrno>
#include <cstring>
#include <sys/shm.h>
#include <sys/time.h>
#include <unistd.h>
#include "online/online.h"
#include "online/who.h"
#include "sys/ipc.h"

kv_online_state g_online;

namespace {

// A leaving process may remove the set between our get and our lock; each
// such loss costs one more round. More than a handful means something else
// keeps removing it.
constexpr int OPEN_ATTEMPTS = 8;

online_slot *slot_at(size_t i)
{
    return static_cast<online_slot *>(g_online.table.get()) + i;
}

online_slot *own_slot_mut()
{
    if (!g_online.table || g_online.own_index < 0 || static_cast<size_t>(g_online.own_index) >= g_online.slots)
        return nullptr;
    online_slot *s = slot_at(static_cast<size_t>(g_online.own_index));
    return s->procid == kv::self_pid() ? s : nullptr;
}

online_time time_now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return online_time{static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
}

template <size_t N> void set_text(char (&field)[N], std::string_view text)
{
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

void detach_all()
{
    kv::crash_drop_slot();
    g_online.table.reset();
    g_online.dirlog_cache.reset();
    g_online.shm_id = -1;
    g_online.dirlog_id = -1;
    g_online.sem_id = -1;
    g_online.slots = 0;
    g_online.own_index = -1;
    g_online.locked = false;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string_view host_part(std::string_view host)
{
    size_t at = host.rfind('@');
    return at == std::string_view::npos ? host : host.substr(at + 1);
}

enum sem_step { SEM_READY, SEM_GONE, SEM_FAILED };

// Step 2 of the start-up: the one semaphore under the key, created with
// value 1 when missing, pulled back to 1 when it drifted above.
sem_step get_semaphore(key_t key, online_open_info &info, online_open_status &why)
{
    int id = kv::ipc_sem_get(key);
    if (id < 0) {
        if (errno != ENOENT) { info.err = errno; why = ONLINE_OPEN_SEMGET; return SEM_FAILED; }
        id = kv::ipc_sem_create(key, 0644);
        if (id < 0) {
            if (errno == EEXIST) return SEM_GONE;   // another starter was quicker: get it again
            info.err = errno; why = ONLINE_OPEN_SEMGET; return SEM_FAILED;
        }
        if (kv::ipc_sem_setval(id, 1) < 0) {
            if (kv::ipc_removed_error(errno)) return SEM_GONE;
            info.err = errno; why = ONLINE_OPEN_SEMCTL; return SEM_FAILED;
        }
    } else {
        int value = kv::ipc_sem_getval(id);
        if (value < 0) {
            if (kv::ipc_removed_error(errno)) return SEM_GONE;
            info.err = errno; why = ONLINE_OPEN_SEMCTL; return SEM_FAILED;
        }
        if (value >= 2) {
            info.semaphore_found = value;
            if (kv::ipc_sem_setval(id, 1) < 0) {
                if (kv::ipc_removed_error(errno)) return SEM_GONE;
                info.err = errno; why = ONLINE_OPEN_SEMCTL; return SEM_FAILED;
            }
        }
    }
    g_online.sem_id = id;
    return SEM_READY;
}

// Steps 4 and 5, run while holding the semaphore.
online_open_status attach_segments(const online_open_params &p, online_open_info &info)
{
    size_t bytes = p.slots * ONLINE_SLOT_SIZE;
    int id = kv::ipc_shm_get(p.key, bytes, IPC_CREAT | 0644);
    size_t slots = p.slots;
    if (id < 0 && errno == EINVAL) {
        // The table was made for a different max_users while sessions were
        // online: use the one that exists, as far as it reaches.
        id = kv::ipc_shm_get(p.key, 0, 0);
        long size = id >= 0 ? kv::ipc_shm_size(id) : -1;
        if (size < static_cast<long>(ONLINE_SLOT_SIZE)) { id = -1; errno = EINVAL; }
        else if (static_cast<size_t>(size) / ONLINE_SLOT_SIZE < slots) slots = static_cast<size_t>(size) / ONLINE_SLOT_SIZE;
    }
    if (id < 0) { info.err = errno; return ONLINE_OPEN_SHMGET; }
    kv::unique_shm table = kv::ipc_shm_attach(id, false);
    if (!table) { info.err = errno; return ONLINE_OPEN_SHMAT; }

    int did = kv::ipc_shm_get(p.dirlog_key, DIRLOG_CACHE_SIZE, 0);
    bool created = false;
    if (did < 0 && errno == ENOENT) {
        did = kv::ipc_shm_get(p.dirlog_key, DIRLOG_CACHE_SIZE, IPC_CREAT | IPC_EXCL | 0644);
        created = did >= 0;
        if (did < 0 && errno == EEXIST) did = kv::ipc_shm_get(p.dirlog_key, DIRLOG_CACHE_SIZE, 0);
    }
    if (did < 0) { info.err = errno; return ONLINE_OPEN_DIRLOG_GET; }
    kv::unique_shm cache = kv::ipc_shm_attach(did, false);
    if (!cache) { info.err = errno; return ONLINE_OPEN_DIRLOG_AT; }

    g_online.shm_id = id;
    g_online.dirlog_id = did;
    g_online.table = std::move(table);
    g_online.dirlog_cache = std::move(cache);
    g_online.slots = slots;
    info.dirlog_cache_created = created;
    g_online.dirlog_cache_created = created;
    return ONLINE_OPEN_OK;
}

// Step 6: the first slot that is free or whose process is gone. Slots of
// other dead processes, and any stale one carrying our own (recycled)
// process id, are cleared on the way so that counts do not include them.
// -1 when no slot is free, -2 when the client's host already holds its
// share of slots that have not logged in.
int claim_slot(const online_slot &prepared, const online_open_params &p)
{
    pid_t me = kv::self_pid();
    int chosen = -1;
    int strangers = 0;
    std::string_view own_text = slot_text(prepared.host);
    for (size_t i = 0; i < g_online.slots; ++i) {
        online_slot *s = slot_at(i);
        pid_t pid = s->procid;
        bool reusable = pid == 0 || pid == me || !kv::process_alive(pid);
        if (!reusable) {
            if (p.prelogin_limit > 0 && slot_text(s->username) == "-NEW-" &&
                online_slot_from_host(*s, p.prelogin_host, own_text))
                ++strangers;
            continue;
        }
        if (chosen < 0) chosen = static_cast<int>(i);
        else if (pid != 0) std::memset(s, 0, sizeof *s);
    }
    if (p.prelogin_limit > 0 && strangers >= p.prelogin_limit) return -2;
    if (chosen < 0) return -1;
    online_slot *s = slot_at(static_cast<size_t>(chosen));
    std::memcpy(s, &prepared, sizeof *s);
    s->procid = me;
    return chosen;
}

} // namespace

bool online_slot_from_host(const online_slot &slot, std::string_view host, std::string_view same_text)
{
    std::string_view text = slot_text(slot.host);
    if (!same_text.empty() && text == same_text) return true;
    size_t at = text.rfind('@');
    std::string_view part = at == std::string_view::npos ? text : text.substr(at + 1);
    return !host.empty() && part == host;
}

void online_prepare_slot(online_slot &slot, std::string_view host, int32_t login_time)
{
    std::memset(&slot, 0, sizeof slot);
    set_text(slot.username, "-NEW-");
    set_text(slot.status, "Connecting...");
    char masked[sizeof slot.host];
    mask_control_text(host, masked, sizeof masked);
    set_text(slot.host, masked);
    slot.login_time = login_time;
    slot.tstart = time_now();
    slot.txfer = slot.tstart;
    slot.procid = kv::self_pid();
}

int online_lock_raw()
{
    if (g_online.sem_id < 0) { errno = EINVAL; return -1; }
    if (kv::ipc_sem_change(g_online.sem_id, -1) != 0) return -1;
    g_online.locked = true;
    return 0;
}

int online_unlock_raw()
{
    if (g_online.sem_id < 0) { errno = EINVAL; return -1; }
    if (kv::ipc_sem_change(g_online.sem_id, 1) != 0) return -1;
    g_online.locked = false;
    return 0;
}

online_open_status online_open(const online_open_params &params, const online_slot &prepared, online_open_info &info)
{
    info = online_open_info{};
    detach_all();
    online_open_params p = params;
    if (p.slots < 1) p.slots = 1;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
        online_open_status why = ONLINE_OPEN_OK;
        sem_step st = get_semaphore(p.key, info, why);
        if (st == SEM_GONE) continue;
        if (st == SEM_FAILED) { detach_all(); return why; }

        if (online_lock_raw() != 0) {
            int e = errno;
            g_online.sem_id = -1;
            if (kv::ipc_removed_error(e)) continue;    // removed by the last leaver: start over
            info.err = e;
            return ONLINE_OPEN_SEMOP;
        }
        why = attach_segments(p, info);
        if (why != ONLINE_OPEN_OK) {
            online_unlock_raw();
            detach_all();
            return why;
        }
        int index = claim_slot(prepared, p);
        if (online_unlock_raw() != 0) {
            info.err = errno;
            if (index >= 0) std::memset(slot_at(static_cast<size_t>(index)), 0, sizeof(online_slot));
            detach_all();
            return ONLINE_OPEN_SEMOP;
        }
        if (index < 0) { detach_all(); return index == -2 ? ONLINE_OPEN_PRELOGIN : ONLINE_OPEN_FULL; }
        g_online.own_index = index;
        kv::crash_hold_slot(slot_at(static_cast<size_t>(index)), sizeof(online_slot), g_online.sem_id, &g_online.locked);
        return ONLINE_OPEN_OK;
    }
    info.err = EIDRM;
    detach_all();
    return ONLINE_OPEN_SEMOP;
}

int online_close()
{
    if (!g_online.table) { detach_all(); return 0; }
    bool held = g_online.locked;
    bool locked = held || online_lock_raw() == 0;
    if (online_slot *s = own_slot_mut()) std::memset(s, 0, sizeof *s);
    g_online.own_index = -1;

    // Starters attach only while holding the semaphore, so under it the
    // attach count is final: 1 means nobody else is left or arriving.
    int result = 0;
    if (locked && kv::ipc_shm_attach_count(g_online.shm_id) == 1) {
        if (kv::ipc_shm_remove(g_online.shm_id) != 0) {
            result = -1;
        } else {
            // The table goes first: a starter that then finds the semaphore
            // gone creates both anew instead of finding the doomed table.
            kv::ipc_sem_remove(g_online.sem_id);
            g_online.locked = false;
            result = 1;
        }
    }
    if (g_online.locked && !held) online_unlock_raw();
    bool still_locked = g_online.locked;
    int sem = g_online.sem_id;
    detach_all();
    if (still_locked) {        // the caller held it: keep the semaphore id so it can give it back
        g_online.sem_id = sem;
        g_online.locked = true;
    }
    return result;
}

bool online_attach_existing(key_t key)
{
    int sem = kv::ipc_sem_get(key);
    int id = sem >= 0 ? kv::ipc_shm_get(key, 0, 0) : -1;
    long size = id >= 0 ? kv::ipc_shm_size(id) : -1;
    if (size < static_cast<long>(ONLINE_SLOT_SIZE)) return false;
    kv::unique_shm table = kv::ipc_shm_attach(id, false);
    if (!table) return false;
    g_online.key = key;
    g_online.sem_id = sem;
    g_online.shm_id = id;
    g_online.table = std::move(table);
    g_online.slots = static_cast<size_t>(size) / ONLINE_SLOT_SIZE;
    g_online.own_index = -1;
    return true;
}

// ---- Own-slot writers ----

const online_slot *online_own_slot() { return own_slot_mut(); }

void online_set_tls_state(int state)
{
    if (online_slot *s = own_slot_mut()) s->tls_state = static_cast<int16_t>(state);
}

void online_set_status(std::string_view line)
{
    online_slot *s = own_slot_mut();
    if (!s) return;
    char masked[sizeof s->status];
    mask_control_text(line.substr(0, sizeof masked - 1), masked, sizeof masked);
    set_text(s->status, masked);
}

void online_touch()
{
    if (online_slot *s = own_slot_mut()) s->tstart = time_now();
}

void online_set_login(const char *user_name, const char *tagline, int32_t gid)
{
    online_slot *s = own_slot_mut();
    if (!s) return;
    set_text(s->username, user_name ? user_name : "");
    set_text(s->tagline, tagline ? tagline : "");
    s->groupid = gid;
}

void online_set_gid(int32_t gid)
{
    if (online_slot *s = own_slot_mut()) s->groupid = gid;
}

void online_set_tagline(const char *tagline)
{
    if (online_slot *s = own_slot_mut()) set_text(s->tagline, tagline ? tagline : "");
}

void online_set_directory(const char *path)
{
    if (online_slot *s = own_slot_mut()) set_text(s->currentdir, path ? path : "");
}

void online_reset_counters()
{
    online_slot *s = own_slot_mut();
    if (!s) return;
    s->bytes_xfer = 0;
    s->bytes_txfer = 0;
}

void online_stamp_transfer()
{
    online_slot *s = own_slot_mut();
    if (!s) return;
    s->tstart = time_now();
    s->txfer = s->tstart;
}

void online_add_bytes(uint64_t n)
{
    online_slot *s = own_slot_mut();
    if (!s) return;
    s->bytes_xfer = s->bytes_xfer + n;
    s->bytes_txfer = s->bytes_txfer + n;
}

void online_restart_window()
{
    online_slot *s = own_slot_mut();
    if (!s) return;
    s->txfer = time_now();
    s->bytes_txfer = 0;
}

// ---- Counting queries ----

int count_online(bool visible_only)
{
    int n = 0;
    // the hiding rules apply to viewers without the right to see through them
    bool filter = visible_only && !viewer_sees_hidden();
    pid_t me = kv::self_pid();
    for (size_t i = 0; i < g_online.slots; ++i) {
        const online_slot *s = slot_at(i);
        if (s->procid == 0) continue;
        if (filter && static_cast<int>(i) != g_online.own_index && s->procid != me && session_hidden(*s)) continue;
        ++n;
    }
    return n;
}

int count_user_sessions(const char *user_name)
{
    if (!user_name) return 0;
    int n = 0;
    for (size_t i = 0; i < g_online.slots; ++i) {
        const online_slot *s = slot_at(i);
        if (s->procid != 0 && slot_text(s->username) == user_name) ++n;
    }
    return n;
}

int count_group_sessions(int32_t gid)
{
    int n = 0;
    for (size_t i = 0; i < g_online.slots; ++i) {
        const online_slot *s = slot_at(i);
        if (s->procid != 0 && s->groupid == gid) ++n;
    }
    return n;
}

bool count_address_sessions(const char *user_name, int limit)
{
    if (!user_name) return false;
    // This client's host as the table holds it (masked and cut like every
    // other slot's), so that both sides of the comparison match.
    const online_slot *own = online_own_slot();
    if (!own) return false;
    std::string mine(host_part(slot_text(own->host)));
    int n = 0;
    for (size_t i = 0; i < g_online.slots; ++i) {
        const online_slot *s = slot_at(i);
        if (s->procid == 0 || static_cast<int>(i) == g_online.own_index) continue;
        if (slot_text(s->username) == user_name && host_part(slot_text(s->host)) == mine) ++n;
    }
    return n >= limit;
}

bool count_transfers(const char *user_name, int limit, bool uploads)
{
    if (limit == 0) return true;
    if (limit < 0) return false;
    pid_t me = kv::self_pid();
    int n = 0;
    for (size_t i = 0; i < g_online.slots; ++i) {
        const online_slot *s = slot_at(i);
        if (s->procid == 0 || s->procid == me || static_cast<int>(i) == g_online.own_index) continue;
        if (user_name && slot_text(s->username) != user_name) continue;
        if (s->bytes_xfer == 0) continue;
        std::string_view st = slot_text(s->status);
        bool match = uploads ? (starts_with_nocase(st, "STOR") || starts_with_nocase(st, "APPE"))
                             : starts_with_nocase(st, "RETR");
        if (match) ++n;
    }
    return n >= limit;
}
