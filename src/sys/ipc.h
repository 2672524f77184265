// Thin wrappers over System V shared memory and semaphores, and the
// signal-0 liveness probe used to recognise slots left by dead processes.
#pragma once
#include <cstddef>
#include <sys/ipc.h>
#include <sys/types.h>
#include "sys/raii.h"

namespace kv {

// Semaphore set of one semaphore. Each returns -1 with errno set on failure.
int ipc_sem_get(key_t key);                    // existing set only
int ipc_sem_create(key_t key, int mode);       // exclusive creation
int ipc_sem_getval(int semid);
int ipc_sem_setval(int semid, int value);
// Adds delta to the semaphore with SEM_UNDO, so that a process that dies
// holding it gives it back; retried when a signal interrupts the wait.
// With nowait set, fails with EAGAIN instead of blocking.
int ipc_sem_change(int semid, int delta, bool nowait = false);
int ipc_sem_waiters(int semid);                // processes blocked on a decrement
int ipc_sem_remove(int semid);

// Shared-memory segments.
int ipc_shm_get(key_t key, size_t size, int flags);
unique_shm ipc_shm_attach(int shmid, bool readonly);
long ipc_shm_attach_count(int shmid);          // -1 on failure
long ipc_shm_size(int shmid);                  // -1 on failure
int ipc_shm_remove(int shmid);

// True when the set was removed under its holder (the id no longer names
// it), as opposed to any other failure.
bool ipc_removed_error(int err);

// Whether a process with this id exists. Only ESRCH means gone: EPERM is a
// live process of another user.
bool process_alive(pid_t pid);

} // namespace kv
