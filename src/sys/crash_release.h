// What a crash handler may give back without calling into the program: the
// session's own online slot and the lock files that hold its pid. Owners
// note them here while they hold them (outside signal context); the handler
// of a crash signal runs crash_release_all, which uses only
// async-signal-safe calls on what was noted.
#pragma once
#include <cstddef>

namespace kv {

// The own slot in the shared table: its bytes are zeroed on a crash, under
// the table's semaphore when it can be had at once (locked points at the
// owner's flag that says the process already holds it).
void crash_hold_slot(void *slot, size_t size, int sem_id, const bool *locked);
void crash_drop_slot();

// A lock file created by this process with its pid as the contents; on a
// crash it is removed when it still names this process. At most
// CRASH_LOCKS at once (more are left to the stale-lock rule).
inline constexpr int CRASH_LOCKS = 8;
void crash_hold_lock(const char *path);
void crash_drop_lock(const char *path);

// Async-signal-safe: releases the slot and removes the lock files noted.
void crash_release_all();

} // namespace kv
