// Ghost kill: a user whose old session hangs on ends it while logging in.
#include "online/ghost.h"
#include "core/log.h"
#include "online/online.h"
#include "sys/privilege.h"
#include "text/strings.h"
#include <csignal>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

void killghost(int code, const char *account_name)
{
    const char *name = account_name ? account_name : "";
    auto *slots = static_cast<online_slot *>(g_online.table.get());
    pid_t me = getpid();
    int found = 0;
    long best = -1;
    int32_t best_pid = 0, best_sec = 0;
    for (size_t i = 0; slots && i < g_online.slots; ++i) {
        const online_slot &s = slots[i];
        if (s.procid == 0 || s.procid == me || slot_text(s.username) != name) continue;
        ++found;
        if (best < 0 || s.tstart.sec < best_sec) {
            best = static_cast<long>(i);
            best_pid = s.procid;
            best_sec = s.tstart.sec;
        }
    }
    if (best < 0) {
        string_reply(code, 298, 1);
        return;
    }
    {
        kv::root_guard root;
        kill(best_pid, SIGTERM);
        kv_log(LOG_STAMP_PID, "login.log", "'%.23s' killed a ghost with PID %ld.", name, static_cast<long>(best_pid));
        // Slots are claimed under the semaphore: holding it while the pid is
        // checked again means a newcomer's fresh slot is never wiped.
        bool locked = online_lock_raw() == 0;
        online_slot &s = slots[best];
        if (s.procid == best_pid) std::memset(&s, 0, sizeof s);
        if (locked) online_unlock_raw();
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    long idle = static_cast<long>(now.tv_sec) - best_sec;
    string_reply(code, 297, 1, idle, found, found >= 2 ? "s" : "");
}
