// Bandwidth limits: the speed_limit rules of the configuration shared by all
// transfers in a section, and the per-account limits. Only reads the table.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>
#include "config/config.h"
#include "accounts/permission.h"
#include "core/session.h"
#include "online/online.h"

namespace {

// Window age past which plan_speed asks for a restart. The byte count then begins again at zero,
// so the averages follow recent traffic instead of the whole transfer.
constexpr int64_t WINDOW_US = 1000000;

// Widened before the multiplication, because microseconds leave 32 bits early: 2200 seconds are
// already 2,200,000,000.
int64_t time_us(const online_time &t) { return static_cast<int64_t>(t.sec) * 1000000 + t.usec; }

// Tests the start of the last command line without regard to case. plan_speed counts a session
// that fails this test on the upload side, whatever its command is.
bool is_retr(const online_slot &s)
{
    std::string_view st = slot_text(s.status);
    if (st.size() < 4) return false;
    for (size_t i = 0; i < 4; ++i) {
        char c = st[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != "RETR"[i]) return false;
    }
    return true;
}

// The first speed_limit rule (pattern, download limit, upload limit,
// optional permission list from the fourth argument) that applies to path
// and to the session user. limit is 0 when the rule has no usable value.
bool find_speed_rule(const char *path, bool download, std::string &pattern, uint64_t &limit)
{
    // The first rule that fits ends the search even when its limit is 0, so a rule without a limit
    // placed above a wider one exempts its paths from it. Reordering the configuration lines
    // therefore changes the result.
    for (const config_entry *e : config_lines("speed_limit")) {
        if (!e->arg(0)) continue;
        if (e->argc() > 3 && !check_permission("speed_limit", true, 3, e)) continue;
        if (!wildcard_match(e->arg(0), path, false)) continue;
        const char *v = e->arg(download ? 1 : 2);
        // A missing, non-numeric, zero or negative value ends up as 0, which the callers take as
        // no limit.
        long long n = v ? std::strtoll(v, nullptr, 10) : 0;
        limit = n > 0 ? static_cast<uint64_t>(n) : 0;
        pattern = e->arg(0);
        return true;
    }
    return false;
}

void sleep_us(int64_t us)
{
    // nanosleep wants less than a full second in tv_nsec: 1,500,000 us become 1 s and 500,000,000
    // ns.
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    // A signal the transfer loop must act on (ABOR, a lost connection, the
    // end of the session) cuts the pause short; others do not.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        // Without a break the loop sleeps on for the remainder that nanosleep wrote back into ts,
        // so signals do not lengthen the pause.
        if (g_core.sig_urg || g_core.sig_pipe || g_core.sig_fatal || g_core.sig_alarm) break;
    }
}

} // namespace

// Only calculates: limit_speed does the sleeping and the restart. Limits are bytes per second,
// times are microseconds.
speed_plan plan_speed(const online_slot *slots, size_t count, int own_index, int64_t now_us,
                      const char *pattern, uint64_t section_limit, uint64_t user_limit, bool download)
{
    speed_plan plan;
    if (section_limit == 0 && user_limit == 0) return plan;
    if (own_index < 0 || static_cast<size_t>(own_index) >= count) return plan;
    // The floor of one millisecond also covers a clock that was set back. A negative elapsed time
    // would be added to the pause instead of shortening it.
    auto elapsed_of = [now_us](const online_slot &s) {
        int64_t e = now_us - time_us(s.txfer);
        return e < 1000 ? int64_t{1000} : e;
    };
    const online_slot &own = slots[own_index];

    if (section_limit == 0) {
        if (own.bytes_txfer < 1024) return plan;
        int64_t elapsed = elapsed_of(own);
        // The time these bytes should have taken. With 50,000 bytes at 100,000 bytes per second
        // the target is 500,000 us; if 200,000 have elapsed, the pause is 300,000.
        double target = static_cast<double>(own.bytes_txfer) / static_cast<double>(user_limit) * 1e6;
        if (static_cast<double>(elapsed) < target) plan.sleep_us = static_cast<int64_t>(target) - elapsed;
        plan.restart_window = elapsed > WINDOW_US;
        return plan;
    }

    bool own_seen = false, own_matches = false;
    int64_t own_elapsed = 0;
    double own_target = 0;
    double total_elapsed = 0, total_bytes = 0;
    int matching = 0;
    for (size_t i = 0; i < count; ++i) {
        const online_slot &s = slots[i];
        // The own slot passes the same filter. If it falls out here, own_seen stays false and no
        // pause is planned.
        if (s.procid == 0 || s.bytes_txfer <= 1023 || is_retr(s) != download) continue;
        int64_t e = elapsed_of(s);
        if (static_cast<int>(i) == own_index) {
            own_seen = true;
            own_elapsed = e;
            if (user_limit) own_target = static_cast<double>(s.bytes_txfer) / static_cast<double>(user_limit) * 1e6;
        }
        // One byte longer than the field, so the terminator fits even if the text fills it
        // completely.
        char dir[sizeof s.currentdir + 1];
        std::string_view d = slot_text(s.currentdir);
        d.copy(dir, d.size());
        dir[d.size()] = '\0';
        if (pattern && wildcard_match(pattern, dir, false)) {
            total_elapsed += static_cast<double>(e);
            total_bytes += static_cast<double>(s.bytes_txfer);
            ++matching;
            if (static_cast<int>(i) == own_index) own_matches = true;
        }
    }
    if (!own_seen) return plan;

    double slept = 0;
    double own_now = static_cast<double>(own_elapsed);
    // The pause for the account limit counts as time already spent, so the section limit below
    // adds only what is still lacking and the two pauses do not pile up.
    if (user_limit && own_now < own_target) {
        slept = own_target - own_now;
        own_now += slept;
        if (own_matches) total_elapsed += slept;
    }
    if (matching > 0) {
        // The section is over its limit when its transfers together moved
        // more than the limit allows in the time their windows have run.
        double need = total_bytes / static_cast<double>(section_limit) * 1e6;
        if (need >= total_elapsed / matching) {
            // Each matching transfer gets an equal share. With a limit of 100,000 and two
            // transfers of 80,000 bytes in one second each, need is 1.6 s against an average of 1
            // s; the share is 50,000, own_time is 1.6 s, and this session pauses 0.6 s.
            double fair = static_cast<double>(section_limit) / matching;
            double own_time = static_cast<double>(own.bytes_txfer) / fair * 1e6;
            if (own_now < own_time) slept += own_time - own_now;
        }
    }
    plan.sleep_us = static_cast<int64_t>(slept);
    plan.restart_window = own_elapsed > WINDOW_US;
    return plan;
}

uint64_t speed_limit_for(const char *path, bool download)
{
    std::string pattern;
    uint64_t limit = 0;
    if (!path || !find_speed_rule(path, download, pattern, limit)) return 0;
    return limit;
}

void limit_speed(const char *path, uint64_t user_limit, bool download)
{
    std::string pattern;
    uint64_t section = 0;
    if (path) find_speed_rule(path, download, pattern, section);
    if (section == 0 && user_limit == 0) return;
    if (!online_own_slot()) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    int64_t now = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    // The pattern is passed only with a usable section limit; otherwise plan_speed takes its
    // shorter path, which looks at the own slot alone.
    speed_plan plan = plan_speed(static_cast<const online_slot *>(g_online.table.get()), g_online.slots,
                                 g_online.own_index, now, section ? pattern.c_str() : nullptr, section,
                                 user_limit, download);
    if (plan.sleep_us > 0) sleep_us(plan.sleep_us);
    // Must follow the pause. A window restarted before it would count the sleep as elapsed time
    // and allow a burst of the same length afterwards.
    if (plan.restart_window) online_restart_window();
}
