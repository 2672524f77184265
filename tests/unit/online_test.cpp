// The shared online table: layout seen from another process, slot claim and
// reuse, release and removal races, own-slot ownership, counts, status text,
// bandwidth decisions.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "config/config.h"
#include "core/reply.h"
#include "core/session.h"
#include "online/online.h"
#include "sys/ipc.h"
#include <sys/socket.h>
#include <vector>

namespace {

// Size 0 and no flags make both lookups find only what exists, so a missing object is skipped and
// not created. A removed segment loses its key at once, even though its memory lasts until the
// last process detaches.
void remove_key(key_t key)
{
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    id = semget(key, 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
}

// A segment already marked for removal is no longer found by its key, so this is false even while
// some process is still attached.
bool shm_exists(key_t key) { return shmget(key, 0, 0) >= 0; }
bool sem_exists(key_t key) { return semget(key, 0, 0) >= 0; }

// A child that stays alive until the guard goes, or one already gone and reaped.
struct live_child {
    pid_t pid;
    // The child never leaves the constructor: it loops in pause(), so only the parent goes on with
    // the test body.
    live_child() : pid(fork())
    {
        if (pid == 0) {
            for (;;) pause();
        }
    }
    ~live_child()
    {
        // Killing is not enough: until waitpid reaps it, the child stays a zombie whose pid still
        // answers kill(pid, 0).
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    operator pid_t() const { return pid; }
};

// Reaps the child before returning its pid, since an unreaped one would still look alive to a
// probe. The child uses _exit so that it runs none of the exit handlers it inherited from the test
// program.
pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// Folds both ways of ending into one number: the exit code, or 128 plus the signal (SIGKILL gives
// 137). A failed wait gives -1.
int wait_exit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The pointer is good only for the current attachment, so tests fetch it again after another
// open().
online_slot *slots() { return static_cast<online_slot *>(g_online.table.get()); }

// Gives each test a private pair of keys and removes whatever lies under them before and after.
// Its open() passes parameters straight to online_open, so these tests need no configuration;
// OnlineSession builds on it for the calls that do.
class OnlineTable : public ::testing::Test {
protected:
    key_t key = 0, dkey = 0;

    void SetUp() override
    {
        // Each test runs in its own process under ctest; the pid makes the
        // keys private to it.
        static int serial = 0;
        // The low 16 bits of the pid fill the middle bytes and the serial, doubled, the last one.
        // Pid 0x1234 in its third test gives 0x4B123404. Keys are even, so key + 1 for the dirlog
        // cache never meets another test's table key.
        key = static_cast<key_t>(0x4B000000 | ((getpid() & 0xFFFF) << 8) | ((serial++ * 2) & 0xFF));
        dkey = key + 1;
        // Objects in System V IPC outlive their process, so an aborted run with the same pid may
        // have left some behind.
        remove_key(key);
        remove_key(dkey);
    }
    void TearDown() override
    {
        // Leaves the table in the regular way first; the removals then catch what a failed test or
        // a still attached process kept alive, and the dirlog cache, which online_close does not
        // remove.
        online_close();
        remove_key(key);
        remove_key(dkey);
    }
    // Does what a starting session does: prepares a slot and claims a place for it in a table of n
    // slots. The 4242 is the login value that the layout test reads back. Tests may call it again
    // while a table is still open.
    online_open_status open(size_t n, const char *host = "ident@client.example")
    {
        online_open_params p;
        p.key = key;
        p.dirlog_key = dkey;
        p.slots = n;
        online_slot prepared;
        online_prepare_slot(prepared, host, 4242);
        online_open_info info;
        return online_open(p, prepared, info);
    }
};

// ---- Layout, read by an independent process at the documented offsets ----

template <typename T> T raw(const unsigned char *base, size_t off)
{
    // The 64-bit counters at 884 and 892 are not on multiples of 8, so the value is copied and not
    // read through a cast pointer.
    T v;
    std::memcpy(&v, base + off, sizeof v);
    return v;
}

// The child finds the segment by its key and reads at literal offsets, without the online_slot
// type. A changed field size or order therefore fails here even when writer and struct still agree
// with each other.
TEST_F(OnlineTable, ForkedReaderSeesSlotAtDocumentedOffsets)
{
    ASSERT_EQ(open(3), ONLINE_OPEN_OK);
    int index = g_online.own_index;
    // The two clock readings enclose all the writes, so each stamp must lie between them, whatever
    // second the test runs in.
    time_t before = time(nullptr);
    online_set_login("alice", "a tagline", 1234);
    online_set_status("RETR big.iso");
    online_set_tls_state(2);
    online_set_directory("/site/incoming");
    online_stamp_transfer();
    online_add_bytes(5000);
    // Only the window starts anew here. The transfer total goes on to 5000 + 700 = 5700, while the
    // window count holds just the 700 that follow.
    online_restart_window();
    online_add_bytes(700);
    time_t after = time(nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::string bad;
        int id = shmget(key, 0, 0);
        void *p = id >= 0 ? shmat(id, nullptr, SHM_RDONLY) : reinterpret_cast<void *>(-1);
        if (p == reinterpret_cast<void *>(-1)) bad = "cannot attach";
        else {
            // A slot is 904 bytes, so the one at index 1 starts at byte 904 of the segment.
            auto *b = static_cast<const unsigned char *>(p) + static_cast<size_t>(index) * 904;
            auto text = [&](size_t off) { return std::string(reinterpret_cast<const char *>(b + off)); };
            if (text(0) != "a tagline") bad += " tagline";
            if (text(64) != "alice") bad += " user";
            if (text(88) != "RETR big.iso") bad += " status";
            if (raw<int16_t>(b, 344) != 2) bad += " tls";
            if (text(346) != "ident@client.example") bad += " host";
            if (text(602) != "/site/incoming") bad += " dir";
            if (raw<int16_t>(b, 858) != 0) bad += " unused";
            if (raw<int32_t>(b, 860) != 1234) bad += " gid";
            if (raw<int32_t>(b, 864) != 4242) bad += " login";
            int32_t act = raw<int32_t>(b, 868), win = raw<int32_t>(b, 876);
            if (act < before || act > after) bad += " activity";
            if (win < before || win > after) bad += " window";
            // The microsecond part must stay below one million, or time differences worked out
            // from the stamp would be off.
            int32_t usec = raw<int32_t>(b, 872);
            if (usec < 0 || usec > 999999) bad += " usec";
            if (raw<uint64_t>(b, 884) != 5700) bad += " xfer";
            if (raw<uint64_t>(b, 892) != 700) bad += " window-bytes";
            // The slot belongs to the parent, which claimed it before the fork.
            if (raw<int32_t>(b, 900) != getppid()) bad += " pid";
        }
        // The names of the failed fields go through the pipe, because an assertion that fails in
        // the child would not reach the parent's test result.
        if (write(fds[1], bad.data(), bad.size()) < 0) _exit(2);
        _exit(bad.empty() ? 0 : 1);
    }
    // The parent must drop its own write end, or the read below would never see end of file when
    // the child has nothing to report.
    close(fds[1]);
    char buf[256] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    EXPECT_EQ(wait_exit(child), 0) << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST_F(OnlineTable, FreshSlotHoldsStartupValues)
{
    ASSERT_EQ(open(2, "*@host.example"), ONLINE_OPEN_OK);
    const online_slot *s = online_own_slot();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(slot_text(s->username), "-NEW-");
    EXPECT_EQ(slot_text(s->status), "Connecting...");
    EXPECT_EQ(slot_text(s->host), "*@host.example");
    EXPECT_EQ(slot_text(s->tagline), "");
    EXPECT_EQ(slot_text(s->currentdir), "");
    EXPECT_EQ(s->groupid, 0);
    EXPECT_EQ(s->tls_state, 0);
    EXPECT_EQ(s->bytes_xfer, 0u);
    // The stamps for the whole transfer and for the window begin at the same second.
    EXPECT_EQ(s->tstart.sec, s->txfer.sec);
    EXPECT_EQ(s->procid, getpid());

    struct shmid_ds ds;
    ASSERT_EQ(shmctl(g_online.shm_id, IPC_STAT, &ds), 0);
    // The segment is exactly the slots, with no header in front, so slot 0 lies at offset 0.
    EXPECT_EQ(ds.shm_segsz, 2u * 904u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
    ASSERT_EQ(shmctl(g_online.dirlog_id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 0x81004u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
    struct semid_ds sds;
    // The caller has to define the union for the fourth argument of semctl itself, as the Linux
    // headers do not supply it.
    union { int val; struct semid_ds *buf; } arg;
    arg.buf = &sds;
    ASSERT_EQ(semctl(g_online.sem_id, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(sds.sem_perm.mode & 0777, 0644u);
    // A value of 1 means free. The open has therefore given back the semaphore it held while
    // claiming the slot.
    EXPECT_EQ(semctl(g_online.sem_id, 0, GETVAL), 1);
}

// ---- Semaphore ----

TEST_F(OnlineTable, DriftedSemaphoreIsPulledBackToOne)
{
    // The set is made beforehand with the value 3, which would let three processes hold the lock
    // at once. The open must report what it found and set it back to 1.
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0644);
    ASSERT_GE(id, 0);
    union { int val; struct semid_ds *buf; } arg;
    arg.val = 3;
    ASSERT_EQ(semctl(id, 0, SETVAL, arg), 0);

    online_open_params p;
    p.key = key;
    p.dirlog_key = dkey;
    p.slots = 1;
    online_slot prepared;
    online_prepare_slot(prepared, "x@y", 0);
    online_open_info info;
    ASSERT_EQ(online_open(p, prepared, info), ONLINE_OPEN_OK);
    EXPECT_EQ(info.semaphore_found, 3);
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
    // The existing set is repaired in place; a new one would split this process from others that
    // already use the old id.
    EXPECT_EQ(g_online.sem_id, id);
}

TEST_F(OnlineTable, LockIsExclusiveAndGivenBackWhenHolderDies)
{
    ASSERT_EQ(open(1), ONLINE_OPEN_OK);
    pid_t child = fork();
    if (child == 0) {
        // Dies holding the semaphore; SEM_UNDO must give it back.
        if (online_lock_raw() != 0) _exit(1);
        _exit(0);
    }
    ASSERT_EQ(wait_exit(child), 0);
    // The kernel applies the undo when the child exits, so the value is 1 again although no one
    // unlocked.
    EXPECT_EQ(semctl(g_online.sem_id, 0, GETVAL), 1);

    ASSERT_EQ(online_lock_raw(), 0);
    EXPECT_TRUE(g_online.locked);
    // The last argument asks not to wait: with the value at 0 the call fails with EAGAIN, where a
    // waiting one would block this test on its own lock.
    EXPECT_EQ(kv::ipc_sem_change(g_online.sem_id, -1, true), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(online_unlock_raw(), 0);
    EXPECT_FALSE(g_online.locked);
}

// ---- Slot claim ----

TEST_F(OnlineTable, ClaimReusesDeadSlotsKeepsLiveOnesAndSweepsStale)
{
    ASSERT_EQ(open(5), ONLINE_OPEN_OK);
    ASSERT_EQ(g_online.own_index, 0);

    live_child alive;
    pid_t gone1 = dead_pid(), gone2 = dead_pid();
    online_slot *t = slots();
    // The slots are overwritten by hand to set up one case each. This also wipes out our own entry
    // at index 0, so the next open has to claim afresh.
    t[0].procid = alive;
    std::strcpy(t[0].username, "live");
    t[1].procid = 0;                 // free: first choice
    t[2].procid = gone1;             // dead: swept
    std::strcpy(t[2].username, "ghost");
    t[3].procid = getpid();          // stale slot with our own (recycled) pid: swept
    t[4].procid = gone2;

    // One pass does both jobs: it takes the first usable slot, index 1, and clears the dead ones
    // behind it, so 2, 3 and 4 end up at zero.
    ASSERT_EQ(open(5), ONLINE_OPEN_OK);
    EXPECT_EQ(g_online.own_index, 1);
    t = slots();
    EXPECT_EQ(t[0].procid, alive);
    EXPECT_EQ(slot_text(t[0].username), "live");
    EXPECT_EQ(t[1].procid, getpid());
    EXPECT_EQ(t[2].procid, 0);
    EXPECT_EQ(slot_text(t[2].username), "");
    EXPECT_EQ(t[3].procid, 0);
    EXPECT_EQ(t[4].procid, 0);
    // Only the live child and this process remain.
    EXPECT_EQ(count_online(false), 2);

    // With only live processes left the table is full.
    t[2].procid = alive;
    t[3].procid = alive;
    t[4].procid = alive;
    t[1].procid = alive;
    // A refused open must end up detached and unlocked, or this process would keep the table alive
    // and block every later starter.
    EXPECT_EQ(open(5), ONLINE_OPEN_FULL);
    EXPECT_FALSE(g_online.table);
    EXPECT_FALSE(g_online.locked);
}

TEST_F(OnlineTable, DirlogCacheCreatedOnceAndMarkedForItsFirstUse)
{
    ASSERT_EQ(open(1), ONLINE_OPEN_OK);
    EXPECT_TRUE(g_online.dirlog_cache_created);
    // Byte 15 acts as a marker: if it survives the second open, that call attached to the same
    // memory and did not clear it.
    std::memset(g_online.dirlog_cache.get(), 0xAB, 16);
    ASSERT_EQ(open(1), ONLINE_OPEN_OK);   // attaches to the segment that exists
    EXPECT_FALSE(g_online.dirlog_cache_created);
    EXPECT_EQ(static_cast<unsigned char *>(g_online.dirlog_cache.get())[15], 0xAB);
}

// A probe that is refused still proves that the process exists. Taking EPERM for dead would sweep
// the slots of sessions that run under another user.
TEST(OnlineProbe, PermissionDeniedMeansAliveOnlyNoSuchProcessMeansDead)
{
    EXPECT_FALSE(kv::process_alive(dead_pid()));
    // Zero marks a free slot and must count as dead. kill(0, 0) would address the caller's own
    // process group and succeed, so this value needs its own check.
    EXPECT_FALSE(kv::process_alive(0));
    EXPECT_TRUE(kv::process_alive(getpid()));
    if (geteuid() != 0) GTEST_SKIP() << "needs root to probe a process of another user";
    live_child target;   // runs as root
    pid_t prober = fork();
    if (prober == 0) {
        // The group goes first: once setuid has given up root, setgid would no longer be allowed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        if (kill(target, 0) == 0 || errno != EPERM) _exit(4);   // the probe really sees EPERM
        _exit(kv::process_alive(target) ? 0 : 1);
    }
    EXPECT_EQ(wait_exit(prober), 0);
}

// ---- Release and removal ----

TEST_F(OnlineTable, LastLeaverRemovesTableAndSemaphoreOthersLeaveThemAlone)
{
    ASSERT_EQ(open(2), ONLINE_OPEN_OK);
    // One pipe tells the parent that the child holds a slot, the other tells the child to leave,
    // so the order of the two logouts is fixed.
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // The fork copied the parent's attachment, but the child needs a slot under its own pid,
        // so it opens again.
        if (open(2) != ONLINE_OPEN_OK) _exit(1);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(go[0], &c, 1) != 1) _exit(3);
        _exit(online_close() == 1 ? 0 : 4);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Saved now, because the close gives the slot up and the check below still needs its index.
    int my_index = g_online.own_index;
    // The result is 0 when others are still attached and 1 when this call removed the table and
    // the semaphore.
    EXPECT_EQ(online_close(), 0);         // the child is still attached
    EXPECT_TRUE(shm_exists(key));
    EXPECT_TRUE(sem_exists(key));
    // Our slot was zeroed, the child's kept.
    int id = shmget(key, 0, 0);
    auto *view = static_cast<online_slot *>(shmat(id, nullptr, SHM_RDONLY));
    ASSERT_NE(view, reinterpret_cast<online_slot *>(-1));
    EXPECT_EQ(view[my_index].procid, 0);
    // With two slots, 1 - my_index is always the other one.
    EXPECT_EQ(view[1 - my_index].procid, child);
    // This view counts as an attachment. Without the detach the child would not be the last to
    // leave, and its close would return 0.
    shmdt(view);

    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_FALSE(shm_exists(key));
    EXPECT_FALSE(sem_exists(key));
}

// Covers the gap between finding the semaphore and getting it. The starter waits on a set that the
// leaver then removes, so its wait fails, and it must start over with a new table and semaphore
// instead of giving up.
TEST_F(OnlineTable, StarterThatFindsTheSetRemovedUnderItGetsItAgain)
{
    ASSERT_EQ(open(2), ONLINE_OPEN_OK);
    int old_shm = g_online.shm_id;
    ASSERT_EQ(online_lock_raw(), 0);   // we are leaving: hold the semaphore

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        online_open_status st = open(2);   // blocks on our semaphore
        const online_slot *own = online_own_slot();
        // The new segment id shows that the set was made again. A semaphore value of 1 shows that
        // the second attempt also released its lock.
        bool ok = st == ONLINE_OPEN_OK && own && own->procid == getpid() && g_online.shm_id != old_shm &&
                  shm_exists(key) && sem_exists(key) && semctl(g_online.sem_id, 0, GETVAL) == 1;
        // On failure the letter carries the open status as a digit, so the comparison in the
        // parent prints which status it was.
        char c = ok ? 'y' : static_cast<char>('0' + st);
        if (write(fds[1], &c, 1) != 1) _exit(2);
        _exit(online_close() == 1 ? 0 : 3);
    }
    close(fds[1]);
    // Wait until the starter is blocked on the semaphore.
    int waiting = 0;
    // Polls for at most 500 x 10 ms = 5 seconds. Closing before the starter is really blocked
    // would run the plain case of an absent table and not the race.
    for (int i = 0; i < 500 && waiting < 1; ++i) {
        waiting = kv::ipc_sem_waiters(g_online.sem_id);
        if (waiting < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(waiting, 1);
    // The 1 also shows that the waiting starter holds no attachment at this point, although it
    // inherited one through the fork.
    EXPECT_EQ(online_close(), 1);      // alone and attached: removes both
    EXPECT_FALSE(g_online.locked);

    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_FALSE(shm_exists(key));
    EXPECT_FALSE(sem_exists(key));
}

// The reverse race: here the starter holds the semaphore but is not attached yet. If the leaver
// counted attachments without waiting for the semaphore, it would find itself alone and remove a
// table that is about to be used.
TEST_F(OnlineTable, LeaverDecidesUnderTheSemaphoreWhileAStarterIsAttaching)
{
    ASSERT_EQ(open(2), ONLINE_OPEN_OK);
    int old_shm = g_online.shm_id;
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t child = fork();
    if (child == 0) {
        // A starter between taking the semaphore and attaching the table;
        // it stays attached until the leaver has decided.
        if (kv::ipc_sem_change(g_online.sem_id, -1) != 0) _exit(1);
        // Drops the attachment inherited from the parent. If it stayed, the leaver would see a
        // second user in any case and the test would prove nothing.
        g_online.table.reset();
        // Sent only after the semaphore is taken, so the parent cannot start its close too early.
        if (write(up[1], "l", 1) != 1) _exit(2);
        // Gives the parent time to reach online_close and block there while the table is still
        // unattached here.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int id = shmget(key, 0, 0);
        void *p = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void *>(-1);
        if (kv::ipc_sem_change(g_online.sem_id, 1) != 0) _exit(3);
        char c;
        if (read(down[0], &c, 1) != 1) _exit(5);
        // The same id as before the fork shows that the leaver did not remove the table in
        // between.
        _exit(id == old_shm && p != reinterpret_cast<void *>(-1) ? 0 : 4);
    }
    char c;
    ASSERT_EQ(read(up[0], &c, 1), 1);
    EXPECT_EQ(online_close(), 0);     // waits for the starter, then sees its attachment
    EXPECT_TRUE(shm_exists(key));
    EXPECT_TRUE(sem_exists(key));
    ASSERT_EQ(write(down[1], "d", 1), 1);
    EXPECT_EQ(wait_exit(child), 0);
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
}

// ---- Own slot only while it is ours ----

TEST_F(OnlineTable, WritersAndReleaseLeaveASlotTakenOverByAnotherSession)
{
    ASSERT_EQ(open(2), ONLINE_OPEN_OK);
    live_child other;
    online_slot *mine = &slots()[g_online.own_index];
    // A kick zeroed our slot and a newcomer claimed it.
    std::memset(mine, 0, sizeof *mine);
    mine->procid = other;
    std::strcpy(mine->username, "newcomer");
    std::strcpy(mine->status, "LIST");
    // A byte copy of the whole slot, so the comparison after the calls also covers fields that
    // this test does not name.
    online_slot before;
    std::memcpy(&before, mine, sizeof before);

    // A slot is ours only while its procid is our pid; the index alone is not enough. Each writer
    // called below must then leave the slot alone.
    EXPECT_EQ(online_own_slot(), nullptr);
    online_set_status("STOR evil");
    online_set_login("old", "tag", 7);
    online_set_gid(9);
    online_set_tagline("x");
    online_set_directory("/x");
    online_set_tls_state(1);
    online_touch();
    online_stamp_transfer();
    online_add_bytes(100);
    online_reset_counters();
    online_restart_window();
    EXPECT_EQ(std::memcmp(&before, mine, sizeof before), 0);

    // Our logout leaves the newcomer's slot as it is (the reader attached
    // here keeps the table from being removed).
    int id = g_online.shm_id;
    auto *view = static_cast<online_slot *>(shmat(id, nullptr, SHM_RDONLY));
    EXPECT_EQ(online_close(), 0);
    // One slot is free and the other belongs to the newcomer, so the sum equals its pid whichever
    // index it has.
    EXPECT_EQ(view[0].procid + view[1].procid, other.pid);
    EXPECT_EQ(slot_text(before.username), "newcomer");
    shmdt(view);
}

// ---- Counting queries ----

struct slot_row {
    // Zero stands for a free slot, whose other fields must then be ignored.
    int32_t pid;
    const char *user;
    const char *host;
    int32_t gid;
    const char *status;
    uint64_t bytes;
};

TEST_F(OnlineTable, CountingQueries)
{
    ASSERT_EQ(open(8, "me@home.example"), ONLINE_OPEN_OK);
    // The rows below go into slots 1 to 7, which works only if our own session sits in slot 0.
    ASSERT_EQ(g_online.own_index, 0);
    online_set_login("alice", "", 100);
    online_set_status("RETR own.bin");
    online_add_bytes(10);
    const slot_row rows[] = {
        {1001, "alice", "x@home.example", 100, "RETR a.iso", 5000},
        {1002, "alice", "y@other.example", 100, "stor b.rar", 1},
        {1003, "bob", "z@home.example", 200, "APPE c", 99},
        {1004, "bob", "z@home.example", 200, "RETR d", 0},     // not moving
        {0, "carol", "c@home.example", 100, "RETR e", 77},     // free slot: ignored
        {1005, "Alice", "a@home.example", 300, "LIST", 0},     // other case: another name
        {1006, "dave", "d@x@home.example", 300, "retr f", 12}, // host after the last @
    };
    online_slot *t = slots();
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        online_slot &s = t[i + 1];
        std::memset(&s, 0, sizeof s);
        // These pids are made up. The counts go by a nonzero procid and are expected to include
        // such rows whether or not a process with that pid exists.
        s.procid = rows[i].pid;
        std::strcpy(s.username, rows[i].user);
        std::strcpy(s.host, rows[i].host);
        s.groupid = rows[i].gid;
        std::strcpy(s.status, rows[i].status);
        s.bytes_xfer = rows[i].bytes;
    }

    // Eight slots less carol's free one.
    EXPECT_EQ(count_online(false), 7);
    EXPECT_EQ(count_online(true), 7); // no hiding rules (the rules are in who_test)

    // Our own session counts here: slot 0, 1001 and 1002. "Alice" differs in case and is another
    // user.
    EXPECT_EQ(count_user_sessions("alice"), 3);
    EXPECT_EQ(count_user_sessions("bob"), 2);
    EXPECT_EQ(count_user_sessions("carol"), 0);
    // Our own session, 1001 and 1002; carol has the same group id, but her slot is free.
    EXPECT_EQ(count_group_sessions(100), 3);
    EXPECT_EQ(count_group_sessions(300), 2);

    // alice has one other session from home.example.
    EXPECT_TRUE(count_address_sessions("alice", 1));
    EXPECT_FALSE(count_address_sessions("alice", 2));
    EXPECT_TRUE(count_address_sessions("dave", 1));
    EXPECT_FALSE(count_address_sessions("carol", 1));

    // The answer is true once at least limit transfers match, leaving out our own. For example,
    // two uploads of any user are reached by 1002 ("stor") and 1003 ("APPE").
    struct { const char *user; int limit; bool uploads; bool reached; } cases[] = {
        {"alice", 0, false, true},    // a limit of 0 is always reached
        {"alice", 1, false, true},    // 1001; our own RETR does not count
        {"alice", 2, false, false},
        {"alice", 1, true, true},     // "stor" in lower case
        {"bob", 1, true, true},       // APPE
        {"bob", 1, false, false},     // RETR without bytes
        {nullptr, 2, false, true},    // 1001 and 1006
        {nullptr, 3, false, false},
        {nullptr, 2, true, true},
        {nullptr, -1, false, false},  // negative: no limit
        {"nobody", 1, false, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(count_transfers(c.user, c.limit, c.uploads), c.reached)
            << (c.user ? c.user : "(any)") << " limit " << c.limit << (c.uploads ? " up" : " down");
}

// ---- Status text ----

TEST(OnlineStatus, HiddenCommandsAreDecidedOnTheResolvedCommand)
{
    // Whole words are compared without regard to case, so PASSX stays visible. The second word
    // counts only after SITE, which is why RETR with CHPASS is not hidden.
    struct { const char *cmd, *site; bool hidden; } cases[] = {
        {"PASS", "", true},        {"pass", "", true},         {"PORT", "", true},
        {"PASV", "", false},       {"PASSX", "", false},       {"PORTAL", "", false},
        {"USER", "", false},       {"EPRT", "", false},        {"SITE", "CHPASS", true},
        {"SITE", "passwd", true},  {"SITE", "ADDUSER", true},  {"SITE", "GADDUSER", true},
        {"SITE", "WHO", false},    {"SITE", "CHPASSX", false}, {"SITE", "", false},
        {"RETR", "CHPASS", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(status_hidden_command(c.cmd, c.site), c.hidden) << c.cmd << " " << c.site;
}

// Each offending byte becomes one question mark, so the text keeps its length, while valid UTF-8
// passes unchanged. Sequences that are overlong, cut short, surrogates or encoded control
// characters are masked byte by byte.
TEST(OnlineStatus, MaskingControlBytesEscapesAndBrokenUtf8)
{
    // The fields are std::string and not char pointers, because one input holds a zero byte. Some
    // literals are split after \x9b, as the digit that follows would otherwise become part of the
    // escape.
    struct { std::string in, out; } cases[] = {
        {"RETR file.zip", "RETR file.zip"},
        {"STOR \x1b[2Jx", "STOR ?[2Jx"},
        {std::string("A\0B", 3), "A?B"},
        {"a\tb\rc\nd\x7f", "a?b?c?d?"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},   // UTF-8 kept
        {"x\x9b" "2J", "x?2J"},                                      // raw C1 CSI
        {"x\xc2\x9b" "2J", "x??2J"},                                  // C1 CSI encoded in UTF-8
        {"\xc0\xaf", "??"},                                        // overlong
        {"\xed\xa0\x80", "???"},                                  // surrogate
        {"end\xe2\x82", "end??"},                                  // cut sequence
    };
    for (const auto &c : cases) EXPECT_EQ(mask_control_text(c.in), c.out);

    char small[6];
    // Six bytes leave room for five and the terminator. "ab" and one two-byte character make 4;
    // the second would need 6, so it is dropped whole.
    EXPECT_EQ(mask_control_text("ab\xc3\xa9\xc3\xa9", small, sizeof small), 4u);   // no half character
    EXPECT_STREQ(small, "ab\xc3\xa9");
    // With a size of 0 there is no room even for a terminator, and the result is 0.
    EXPECT_EQ(mask_control_text("abc", small, 0), 0u);
}

TEST_F(OnlineTable, StatusIsStoredMaskedAndCutAt255)
{
    ASSERT_EQ(open(1), ONLINE_OPEN_OK);
    online_set_status("SITE WHO\x1b]0;owned\x07");
    EXPECT_EQ(slot_text(online_own_slot()->status), "SITE WHO?]0;owned?");
    std::string longline(400, 'x');
    online_set_status(longline);
    // The status field has 256 bytes, one of them for the terminator. The other texts follow the
    // same rule: 256 for the directory, 24 for the user name and 64 for the tagline.
    EXPECT_EQ(slot_text(online_own_slot()->status), std::string(255, 'x'));
    online_set_directory(std::string(300, 'd').c_str());
    EXPECT_EQ(slot_text(online_own_slot()->currentdir).size(), 255u);
    online_set_login(std::string(30, 'u').c_str(), std::string(80, 't').c_str(), 5);
    EXPECT_EQ(slot_text(online_own_slot()->username).size(), 23u);
    EXPECT_EQ(slot_text(online_own_slot()->tagline).size(), 63u);
}

// Below one hour the hours column is three blanks, which keeps the text 8 wide. Above 99 hours it
// grows, as 360000 / 3600 = 100 shows. A start that lies in the future counts as zero.
TEST(OnlineStatus, OnlineTimeText)
{
    struct { int64_t seconds; const char *text; } cases[] = {
        {0, "   00:00"}, {75, "   01:15"}, {3599, "   59:59"}, {3600, "01:00:00"},
        {3661, "01:01:01"}, {360000, "100:00:00"}, {-5, "   00:00"},
    };
    for (const auto &c : cases) {
        char out[20];
        format_online_time_at(1000000, 1000000 + c.seconds, out);
        EXPECT_STREQ(out, c.text) << c.seconds;
    }
}

// ---- Bandwidth decisions ----

struct xfer_row {
    const char *status;
    const char *dir;
    // Bytes moved since the current window began, window_age_us microseconds before the test's
    // fixed time.
    uint64_t window_bytes;
    int64_t window_age_us;
};

// Builds slots whose window start is the given time less the age, split into seconds and
// microseconds. With now at 1700000000 s and an age of 500000, the start is 1699999999 s and
// 500000 us.
std::vector<online_slot> table_of(std::initializer_list<xfer_row> rows, int64_t now_us)
{
    std::vector<online_slot> v;
    int32_t pid = 2000;
    for (const auto &r : rows) {
        online_slot s;
        std::memset(&s, 0, sizeof s);
        // Any nonzero pid makes the slot count as taken; these processes need not exist.
        s.procid = pid++;
        std::strcpy(s.status, r.status);
        std::strcpy(s.currentdir, r.dir);
        s.bytes_txfer = r.window_bytes;
        s.bytes_xfer = r.window_bytes;
        int64_t start = now_us - r.window_age_us;
        s.txfer.sec = static_cast<int32_t>(start / 1000000);
        s.txfer.usec = static_cast<int32_t>(start % 1000000);
        v.push_back(s);
    }
    return v;
}

TEST(OnlineSpeed, SectionAndUserLimits)
{
    // A fixed time instead of the clock keeps the expected sleeps exact. A sleep is the time the
    // bytes should have taken at the limit less the time already used: 2048 bytes at 1024/s need 2
    // s, and after 0.5 s that leaves 1.5 s.
    const int64_t now = 1700000000LL * 1000000;
    struct {
        const char *what;
        std::vector<online_slot> table;
        // Bytes per second, with 0 for no limit. The section limit is shared by the transfers of
        // the same direction below /site/; the user limit applies to the one transfer.
        uint64_t section, user;
        bool download;
        int64_t sleep_us;
        // Set once the window is older than one second: the case at 1.5 s restarts, while those at
        // exactly one second do not.
        bool restart;
    } cases[] = {
        {"user limit: 2048 bytes at 1024/s after 0.5 s",
         table_of({{"RETR a", "/x/a", 2048, 500000}}, now), 0, 1024, true, 1500000, false},
        {"user limit: below 1024 bytes nothing happens",
         table_of({{"RETR a", "/x/a", 1000, 1000}}, now), 0, 10, true, 0, false},
        {"user limit: window over a second restarts",
         table_of({{"RETR a", "/x/a", 2048, 1500000}}, now), 0, 1024, true, 500000, true},
        {"no limits", table_of({{"RETR a", "/x/a", 1 << 20, 1000}}, now), 0, 0, true, 0, false},
        {"two downloads at the section limit each get half",
         table_of({{"RETR a", "/site/a", 102400, 500000}, {"RETR b", "/site/b", 102400, 500000}}, now),
         102400, 0, true, 1500000, false},
        {"two downloads together above the limit (60 KiB/s each) are throttled to half",
         table_of({{"RETR a", "/site/a", 30720, 500000}, {"RETR b", "/site/b", 30720, 500000}}, now),
         102400, 0, true, 100000, false},
        {"two downloads together below the limit are left alone",
         table_of({{"RETR a", "/site/a", 20480, 500000}, {"RETR b", "/site/b", 20480, 500000}}, now),
         102400, 0, true, 0, false},
        {"a lone download may use the whole limit",
         table_of({{"RETR a", "/site/a", 102400, 1000000}}, now), 102400, 0, true, 0, false},
        {"a lone download above the limit sleeps",
         table_of({{"RETR a", "/site/a", 204800, 1000000}}, now), 102400, 0, true, 1000000, false},
        {"an upload and a transfer elsewhere do not share the section",
         table_of({{"RETR a", "/site/a", 102400, 1000000}, {"STOR b", "/site/b", 900000, 1000000},
                   {"RETR c", "/other/c", 900000, 1000000}}, now),
         102400, 0, true, 0, false},
        {"uploads: anything but RETR counts as an upload",
         table_of({{"STOR a", "/site/a", 102400, 500000}, {"APPE b", "/site/b", 102400, 500000}}, now),
         102400, 0, false, 1500000, false},
    };
    for (auto &c : cases) {
        // Index 0 is the transfer being planned, and the others only take their share. With two
        // downloads at 102400/s each gets 51200/s, so 30720 bytes need 0.6 s, and 0.1 s is left
        // after 0.5 s.
        speed_plan p = plan_speed(c.table.data(), c.table.size(), 0, now, "/site/*", c.section, c.user,
                                  c.download);
        // Two microseconds of slack allow for rounding in the division.
        EXPECT_NEAR(static_cast<double>(p.sleep_us), static_cast<double>(c.sleep_us), 2.0) << c.what;
        EXPECT_EQ(p.restart_window, c.restart) << c.what;
    }
}

// ---- The session entry points, driven by the configuration ----

class OnlineSession : public OnlineTable {
protected:
    // Replies go into sv[0] as the control connection, and the test reads them from sv[1].
    int sv[2] = {-1, -1};
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[64] = "/tmp/kvonline-XXXXXX";

    void SetUp() override
    {
        // The base class goes first, since it chooses the keys that use_keys() writes into the
        // configuration.
        OnlineTable::SetUp();
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(mkdir((std::string(dir) + "/logs").c_str(), 0755), 0);
        g_core.data_path = dir;
        g_core.id.ident = "someone";
        g_core.id.host = "client.example";
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Reply state and configuration are globals, so they are reset here to keep one test's
        // leftovers out of the next.
        g_reply = kv_reply_state{};
        g_reply.control_fd = sv[0];
        g_config.entries.clear();
    }
    void TearDown() override
    {
        // Leaves the table while the configuration, the socket and the data directory still exist.
        OnlineTable::TearDown();
        g_config.entries.clear();
        close(sv[0]);
        close(sv[1]);
        std::string cmd = std::string("rm -rf ") + dir;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    // Appends without replacing, so a keyword may occur several times and the order of the calls
    // is the order of the rules.
    void set(const char *keyword, std::vector<std::string> args)
    {
        config_entry e;
        e.keyword = keyword;
        e.args = std::move(args);
        g_config.entries.push_back(std::move(e));
    }
    void use_keys()
    {
        // One key is written without the 0x prefix and the other with it, so both spellings go
        // through the parser.
        char k[16], d[16];
        std::snprintf(k, sizeof k, "%x", static_cast<unsigned>(key));
        std::snprintf(d, sizeof d, "0x%x", static_cast<unsigned>(dkey));
        set("ipc_key", {k});
        set("ipc_key_dirlog", {d});
    }
    std::string replies()
    {
        reply_flush();
        // Ends the stream, so that the read loop stops at end of file instead of waiting for more.
        // No reply can be sent after this, so a test calls it once, after its last command.
        shutdown(sv[0], SHUT_WR);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

TEST_F(OnlineSession, InitShmSizesTheTableFromMaxUsersAndClearPidRemovesIt)
{
    use_keys();
    set("max_users", {"2", "1"});
    ASSERT_EQ(init_shm(), 0);
    // The two max_users values are added: 2 + 1 = 3 slots of 904 bytes.
    EXPECT_EQ(kv::ipc_shm_size(g_online.shm_id), 3 * 904);
    EXPECT_TRUE(shm_exists(dkey));
    EXPECT_EQ(slot_text(online_own_slot()->host), "someone@client.example");
    EXPECT_FALSE(is_korvud_locked());
    korvud_lock();
    EXPECT_TRUE(is_korvud_locked());
    // At 0 the semaphore is taken, so another session that wants the lock has to wait until the
    // unlock brings it back to 1.
    EXPECT_EQ(semctl(g_online.sem_id, 0, GETVAL), 0);
    korvud_unlock();
    EXPECT_EQ(semctl(g_online.sem_id, 0, GETVAL), 1);

    clear_pid();
    EXPECT_FALSE(shm_exists(key));
    EXPECT_FALSE(sem_exists(key));
    EXPECT_TRUE(shm_exists(dkey));     // the dirlog cache outlives the sessions
    EXPECT_EQ(replies(), "");
}

TEST_F(OnlineSession, DefaultDirlogKeyFollowsTheTableKey)
{
    char k[16];
    std::snprintf(k, sizeof k, "%x", static_cast<unsigned>(key));
    set("ipc_key", {k});
    // Only the table key is set here, so finding a segment under dkey shows that the default is
    // the table key plus one.
    ASSERT_EQ(init_shm(), 0);
    EXPECT_EQ(g_online.slots, 1u);      // max_users defaults to 1
    EXPECT_TRUE(shm_exists(dkey));
}

TEST_F(OnlineSession, FullSiteAnswers550AndClaimsNothing)
{
    use_keys();
    set("max_users", {"1"});
    live_child other;
    // Another live session holds the only slot.
    ASSERT_EQ(open(1), ONLINE_OPEN_OK);
    // With a foreign pid in it, the slot no longer belongs to this process, so the close below
    // leaves it as it is.
    slots()[0].procid = other;
    void *keep = shmat(g_online.shm_id, nullptr, SHM_RDONLY);   // stands for the other session's attachment
    online_close();
    ASSERT_TRUE(shm_exists(key));

    EXPECT_EQ(init_shm(), 1);
    EXPECT_EQ(online_own_slot(), nullptr);
    EXPECT_FALSE(is_korvud_locked());
    std::string out = replies();
    EXPECT_GE(out.size(), 5u);
    // Only the last six characters are compared, because other text may come before the closing
    // line.
    EXPECT_EQ(out.substr(out.size() - 6), "550 \r\n") << out;
    shmdt(keep);
}

TEST_F(OnlineSession, UnusableKeySettingFallsBackAndIsLogged)
{
    bool bad = false;
    set("ipc_key", {"nothex"});
    EXPECT_EQ(online_setting_key("ipc_key", 0x1234, &bad), 0x1234);
    EXPECT_TRUE(bad);
    // A key of 0 is refused like broken text: it equals IPC_PRIVATE, with which every process
    // would get a table of its own.
    g_config.entries.clear();
    set("ipc_key", {"0"});
    EXPECT_EQ(online_setting_key("ipc_key", 0x1234, &bad), 0x1234);
    EXPECT_TRUE(bad);
    g_config.entries.clear();
    set("ipc_key", {"0xDEADBEEF"});
    // The top bit is set, so the value is negative as a signed key_t; the comparison is therefore
    // made unsigned. The flag was still true from the call before, so this also shows that success
    // clears it.
    EXPECT_EQ(static_cast<uint32_t>(online_setting_key("ipc_key", 0x1234, &bad)), 0xDEADBEEFu);
    EXPECT_FALSE(bad);
    g_config.entries.clear();
    // A setting that is absent uses the default as well, but it does not count as an error.
    EXPECT_EQ(online_setting_key("ipc_key", 0x1234, &bad), 0x1234);
    EXPECT_FALSE(bad);
}

TEST_F(OnlineSession, SpeedLimitRules)
{
    set("speed_limit", {"/slow/*", "1000", "2000"});
    set("speed_limit", {"/slow/*", "5", "6"});           // never reached: the first rule decides
    set("speed_limit", {"/half/*", "3000"});             // no upload value
    set("speed_limit", {"/ISO/*", "4000", "4500"});      // pattern case is ignored
    set("speed_limit", {"/vip/*", "7000", "7000", "!*"});// nobody passes this list
    set("speed_limit", {"/vip/*", "8000", "8000"});
    // The first rule that matches the path and whose user list accepts the session decides. For
    // /vip/a the list "!*" rejects everyone, so the next rule gives 8000. A missing upload value
    // or no matching rule gives 0, meaning no limit.
    struct { const char *path; bool download; uint64_t limit; } cases[] = {
        {"/slow/a.zip", true, 1000}, {"/slow/a.zip", false, 2000},
        {"/half/a", true, 3000},     {"/half/a", false, 0},
        {"/iso/x.iso", true, 4000},  {"/iso/x.iso", false, 4500},
        {"/vip/a", true, 8000},      {"/other/a", true, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(speed_limit_for(c.path, c.download), c.limit) << c.path << (c.download ? " down" : " up");
}

} // namespace
