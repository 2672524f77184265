// The session's side of the online table: attaching at start-up with its
// replies and log lines, the semaphore as the rest of the program takes it,
// and the release at logout.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include "config/config.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "online/online.h"
#include "text/strings.h"
#include "text/templates.h"

namespace {

key_t hex_key(const char *keyword, key_t def)
{
    bool bad = false;
    key_t k = online_setting_key(keyword, def, &bad);
    if (bad)
        log_error("%s is not a usable hexadecimal key, using 0x%lX", keyword,
               static_cast<unsigned long>(def));
    return k;
}


[[noreturn]] void sem_failure(const char *what)
{
    log_error("%s", what);
    reply_final(550, "%s", what);
    dologout(0);
}

// Takes the errno value as an argument because the logging and reply calls may overwrite errno
// before it is printed.
[[noreturn]] void semop_failure(int err)
{
    log_error("semop() failed with errno %d", err);
    reply_final(550, "semop() failed with errno %d", err);
    dologout(0);
}

} // namespace

// Missing or empty text gives def without setting *bad; only text that is present but unusable
// sets it. strtoul in base 16 takes the digits with or without "0x", so "DEAD" and "0xDEAD" both
// give 57005.
key_t online_setting_key(const char *keyword, key_t def, bool *bad)
{
    if (bad) *bad = false;
    std::optional<std::string> text = config_string(keyword, nullptr);
    if (!text || text->empty()) return def;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text->c_str(), &end, 16);
    // The whole text must be digits: "12G" stops at the G and is refused. The upper bound keeps
    // the value within 32 bits, so the cast to key_t does not drop high bits.
    if (errno != 0 || end == text->c_str() || *end != '\0' || v == 0 || v > 0xffffffffUL) {
        if (bad) *bad = true;
        return def;
    }
    return static_cast<key_t>(v);
}

int init_shm()
{
    online_open_params p;
    p.key = hex_key("ipc_key", ONLINE_DEFAULT_KEY);
    // Without its own setting the dirlog key follows the table key, so moving ipc_key moves both:
    // 0xDEAD gives 0xDEAE.
    p.dirlog_key = hex_key("ipc_key_dirlog", p.key + 1);
    // With no max_users entry the table gets a single slot. atol turns text that is not a number
    // into 0, which the check below refuses for the first value.
    long nominal = 1, extra = 0;
    const config_entry *cursor = nullptr;
    if (const config_entry *e = config_next("max_users", cursor)) {
        if (e->arg(0)) nominal = std::atol(e->arg(0));
        if (e->arg(1)) extra = std::atol(e->arg(1));
    }
    if (nominal < 1) {
        log_error("max_users %ld is below 1, the site cannot take sessions", nominal);
        reply_final(550, "Site misconfigured: max_users must be at least 1");
        dologout(0);
    }
    if (extra < 0) extra = 0;
    // "max_users 50 5" gives 55 slots.
    p.slots = static_cast<size_t>(nominal + extra);
    // A negative value is taken as no limit, like 0.
    std::string stranger_host = mask_control_text(g_core.id.host);
    // prelogin_host is only a view, so stranger_host has to stay alive until online_open has
    // returned.
    p.prelogin_host = stranger_host;
    p.prelogin_limit = static_cast<int>(config_int("max_prelogin_per_ip", 3));
    if (p.prelogin_limit < 0) p.prelogin_limit = 0;
    g_online.key = p.key;
    g_online.dirlog_key = p.dirlog_key;

    online_slot prepared;
    online_prepare_slot(prepared, g_core.id.ident + "@" + g_core.id.host, static_cast<int32_t>(site_now()));

    online_open_info info;
    online_open_status st = online_open(p, prepared, info);
    // A value of 2 or more would let several processes hold the lock at once. The field stays at
    // -1 when there was nothing to correct.
    if (info.semaphore_found >= 2)
        log_error("semaphore had the value %d, it is now 1", info.semaphore_found);
    switch (st) {
    case ONLINE_OPEN_OK:
        return 0;
    case ONLINE_OPEN_FULL: {
        std::string path = g_core.data_path + "/text/sitefull";
        show_text(550, path.c_str());
        reply_final(550, "%s", "");
        return 1;
    }
    case ONLINE_OPEN_PRELOGIN:
        log_error("Refused connection from %s: %d connections from there have not logged in yet",
                  stranger_host.c_str(), p.prelogin_limit);
        reply_final(421, "Too many connections from your address that have not logged in, try again later.");
        return 1;
    // The semaphore cases need no break or return, because sem_failure and semop_failure never
    // return.
    case ONLINE_OPEN_SEMGET:
        sem_failure("semget() failed");
    case ONLINE_OPEN_SEMCTL:
        sem_failure("semctl() failed");
    case ONLINE_OPEN_SEMOP:
        semop_failure(info.err);
    case ONLINE_OPEN_SHMGET:
    case ONLINE_OPEN_DIRLOG_GET:
        string_reply(550, 285, 0);
        assert_report("shmget()!=-1", __FILE_NAME__, __LINE__, __func__);
    case ONLINE_OPEN_SHMAT:
    case ONLINE_OPEN_DIRLOG_AT:
        string_reply(550, 286, 0);
        assert_report("shmat()!=-1", __FILE_NAME__, __LINE__, __func__);
    }
    return 1;
}

// Both 0 and 1 from online_close are normal, 1 meaning that this was the last process and the set
// was removed; only -1 is reported.
void clear_pid()
{
    int res = online_close();
    if (res == -1) assert_report("res!=-1", __FILE_NAME__, __LINE__, __func__);
}

bool is_korvud_locked() { return g_online.locked; }

// Not recursive: the semaphore's free value is 1, so a second take by the same process would wait
// for itself. The assertion stops that before the call.
void korvud_lock()
{
    KV_ASSERT(!is_korvud_locked());
    if (online_lock_raw() != 0) semop_failure(errno);
}

void korvud_unlock()
{
    KV_ASSERT(is_korvud_locked());
    if (online_unlock_raw() != 0) {
        int e = errno;
        // Cleared before semop_failure, which logs out: online_release_lock_at_logout then sees no
        // lock and does not try the failed release again. errno is saved first for the message.
        g_online.locked = false;
        semop_failure(e);
    }
}

void format_online_time(int64_t start, char *out) { format_online_time_at(start, site_now(), out); }

bool online_lock_held() { return g_online.locked; }

// Used by the logout sequence, which must not end up back in itself.
void online_release_lock_at_logout()
{
    // Calls the raw unlock because korvud_unlock answers a failure with dologout. Here a failure
    // just drops the flag, and nothing happens when the lock is not held.
    if (g_online.locked && online_unlock_raw() != 0) g_online.locked = false;
}
