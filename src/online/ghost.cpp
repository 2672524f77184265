// Ghost kill: a user whose old session hangs on ends it while logging in.
#include "online/ghost.h"
#include "core/log.h"
#include "online/online.h"
#include "online/who.h"
#include "sys/privilege.h"
#include "text/strings.h"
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
    // Only a process of this program is signalled; a slot whose pid is gone
    // or now belongs to another program is just cleared.
    slot_end_result r = end_slot_session(static_cast<size_t>(best), best_pid);
    if (r != SLOT_CHANGED) {
        kv::root_guard root;
        if (r == SLOT_SIGNALLED)
            kv_log(LOG_STAMP_PID, "login.log", "'%.23s' killed a ghost with PID %ld.", name,
                   static_cast<long>(best_pid));
        else
            kv_log(LOG_STAMP_PID, "login.log", "'%.23s' cleared the stale slot of a ghost with PID %ld.", name,
                   static_cast<long>(best_pid));
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    long idle = static_cast<long>(now.tv_sec) - best_sec;
    string_reply(code, 297, 1, idle, found, found >= 2 ? "s" : "");
}
