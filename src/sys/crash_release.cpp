// The crash-time release of the own online slot and own lock files. The
// tables are plain fixed arrays: the handler reads them as they are, and
// an entry counts only once its "used" flag is set after it was filled.
#include "sys/crash_release.h"
#include "sys/ipc.h"
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace kv {
namespace {

constexpr size_t CRASH_PATH_MAX = 1100;

struct noted_lock {
    char path[CRASH_PATH_MAX];
    volatile sig_atomic_t used;
};
noted_lock g_locks[CRASH_LOCKS];

struct noted_slot {
    void *slot;
    size_t size;
    int sem_id;
    const bool *locked;
    pid_t owner;                 // a forked child that crashes gives back nothing
    volatile sig_atomic_t used;
};
noted_slot g_slot;

// The pid in a lock file, 0 when it cannot be read; only read(2).
long pid_in(const char *path)
{
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[32];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    long v = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) v = v * 10 + (buf[i] - '0');
    return v;
}

} // namespace

void crash_hold_slot(void *slot, size_t size, int sem_id, const bool *locked)
{
    g_slot.used = 0;
    g_slot.slot = slot;
    g_slot.size = size;
    g_slot.sem_id = sem_id;
    g_slot.locked = locked;
    g_slot.owner = getpid();
    g_slot.used = slot != nullptr;
}

void crash_drop_slot() { g_slot.used = 0; }

void crash_hold_lock(const char *path)
{
    if (!path || std::strlen(path) >= CRASH_PATH_MAX) return;
    for (noted_lock &l : g_locks)
        if (l.used && std::strcmp(l.path, path) == 0) return;
    for (noted_lock &l : g_locks)
        if (!l.used) {
            std::memcpy(l.path, path, std::strlen(path) + 1);
            l.used = 1;
            return;
        }
}

void crash_drop_lock(const char *path)
{
    if (!path) return;
    for (noted_lock &l : g_locks)
        if (l.used && std::strcmp(l.path, path) == 0) l.used = 0;
}

void crash_release_all()
{
    const long self = static_cast<long>(getpid());
    for (noted_lock &l : g_locks) {
        if (!l.used) continue;
        if (pid_in(l.path) == self) ::unlink(l.path);
        l.used = 0;
    }
    if (g_slot.used && g_slot.owner == getpid()) {
        // Readers of the table hold its semaphore: take it when it is free
        // within about a second (never wait on it for good: the holder may
        // be this very process, interrupted), then zero the slot.
        bool held = g_slot.locked && *g_slot.locked, took = false;
        for (int i = 0; !held && i < 100; ++i) {
            if (ipc_sem_change(g_slot.sem_id, -1, true) == 0) {
                took = true;
                break;
            }
            if (errno != EAGAIN) break;
            timespec ts{0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        volatile unsigned char *p = static_cast<volatile unsigned char *>(g_slot.slot);
        for (size_t i = 0; i < g_slot.size; ++i) p[i] = 0;
        if (took) ipc_sem_change(g_slot.sem_id, 1, true);
        g_slot.used = 0;
    }
}

} // namespace kv
