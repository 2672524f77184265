// System V shared memory and semaphore wrappers; see ipc.h.
#include "sys/ipc.h"
#include <cerrno>
#include <csignal>
#include <sys/sem.h>
#include <sys/shm.h>

namespace kv {

namespace {
// Linux leaves the definition of this union to the caller.
union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};
} // namespace

int ipc_sem_get(key_t key) { return semget(key, 1, 0); }

// IPC_EXCL makes this fail with EEXIST when the key is taken, so just one process becomes the
// creator. The mask keeps mode from adding flag bits above the permissions.
int ipc_sem_create(key_t key, int mode) { return semget(key, 1, IPC_CREAT | IPC_EXCL | (mode & 0777)); }

int ipc_sem_getval(int semid) { return semctl(semid, 0, GETVAL); }

int ipc_sem_setval(int semid, int value)
{
    semun_arg a;
    a.val = value;
    // SETVAL also clears the undo records for this semaphore in all processes, so the exit of an
    // earlier holder no longer changes the new value.
    return semctl(semid, 0, SETVAL, a);
}

int ipc_sem_change(int semid, int delta, bool nowait)
{
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = static_cast<short>(delta);
    op.sem_flg = static_cast<short>(SEM_UNDO | (nowait ? IPC_NOWAIT : 0));
    for (;;) {
        if (semop(semid, &op, 1) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int ipc_sem_waiters(int semid) { return semctl(semid, 0, GETNCNT); }

int ipc_sem_remove(int semid) { return semctl(semid, 0, IPC_RMID); }

int ipc_shm_get(key_t key, size_t size, int flags) { return shmget(key, size, flags); }

unique_shm ipc_shm_attach(int shmid, bool readonly)
{
    // shmat reports failure as (void *)-1, not null, and that value goes into unique_shm
    // unchanged.
    return unique_shm(shmat(shmid, nullptr, readonly ? SHM_RDONLY : 0));
}

long ipc_shm_attach_count(int shmid)
{
    struct shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) != 0) return -1;
    return static_cast<long>(ds.shm_nattch);
}

long ipc_shm_size(int shmid)
{
    struct shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) != 0) return -1;
    return static_cast<long>(ds.shm_segsz);
}

// Only marks the segment: it lives on until the last attached process detaches.
int ipc_shm_remove(int shmid) { return shmctl(shmid, IPC_RMID, nullptr); }

// EIDRM comes to a caller that was blocked when the set went away, EINVAL to one that uses the id
// afterwards.
bool ipc_removed_error(int err) { return err == EIDRM || err == EINVAL; }

bool process_alive(pid_t pid)
{
    // To kill, 0 and negative values name process groups, so they would not test a single process.
    if (pid <= 0) return false;
    if (kill(pid, 0) == 0) return true;
    return errno != ESRCH;
}

} // namespace kv
