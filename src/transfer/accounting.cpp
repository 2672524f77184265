// Transfer accounting: speed, session totals, download statistics and
// credits.
#include "transfer/accounting.h"
#include "accounts/accounts.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "accounts/permission.h"
#include "core/log.h"
#include "core/session.h"
#include "sys/privilege.h"
#include <cstdlib>
#include <limits>

// Measures transfer speed and books finished downloads and uploads into a user's statistics and
// credits. charge_download and credit_upload drive the booking: each has lock_fresh lock and
// reload the userfile, derives sections and a rate from path rules, changes the loaded record
// through apply_download or apply_upload, and passes it to update_user. Credit arithmetic runs in
// 128 bits and is clamped to the int64_t range. g_accounting carries the session's download totals
// and the elapsed time that transfer_speed uses once a transfer has ended.
kv_accounting_state g_accounting;

double elapsed_tenths(const timeval &start, const timeval &end)
{
    // Each time is cut to whole tenths before subtracting, so 1.99 s to 2.00 s gives 0.1, while
    // 2.00 s to 2.09 s gives 0.
    int64_t a = static_cast<int64_t>(start.tv_sec) * 10 + start.tv_usec / 100000;
    int64_t b = static_cast<int64_t>(end.tv_sec) * 10 + end.tv_usec / 100000;
    return static_cast<double>(b - a) / 10.0;
}

double speed_of(uint64_t bytes, double elapsed)
{
    // Under 500 bytes the speed is reported as 0. From there on, 1024 bytes in 0 s are taken as
    // 0.1 s, which gives 10 KiB/s.
    if (bytes < 500) return 0;
    // A transfer shorter than the clock's tenth still moved its bytes.
    if (elapsed < 0.1) elapsed = 0.1;
    double speed = static_cast<double>(bytes) / 1024.0 / elapsed;
    return speed == 0 ? 1 : speed;
}

double transfer_speed(const online_slot &slot)
{
    double elapsed;
    // After the end the stored time is used, otherwise the speed would keep falling as the clock
    // runs on.
    if (g_accounting.just_ended) {
        elapsed = g_accounting.last_elapsed;
    } else {
        timeval now{};
        gettimeofday(&now, nullptr);
        timeval start{static_cast<time_t>(slot.tstart.sec), static_cast<suseconds_t>(slot.tstart.usec)};
        elapsed = elapsed_tenths(start, now);
    }
    return speed_of(slot.bytes_xfer, elapsed);
}

// The lower bound also keeps a negative duration from wrapping to a huge value when the callers
// cast it to unsigned.
long clamp_seconds(long seconds)
{
    if (seconds < 1) return 1;
    if (seconds > 100000) return 100000;
    return seconds;
}

int64_t credit_charge(uint64_t bytes, int64_t multiplier)
{
    // Multiplying before dividing keeps the fraction: 1536 bytes at 3 give 4608 / 1024 = 4, where
    // dividing first would give 3. The widest int64_t by uint64_t product still fits in 128 bits.
    __int128 product = static_cast<__int128>(multiplier) * static_cast<__int128>(bytes);
    __int128 kib = product / 1024;
    if (kib > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (kib < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(kib);
}

// A negative charge adds credits, and the balance may drop below zero.
int64_t credits_after(int64_t credits, int64_t charge)
{
    __int128 r = static_cast<__int128>(credits) - charge;
    if (r > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (r < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

int section_ratio(const kv_user &user, int section)
{
    // An unknown section falls back to section 0, and a ratio of -1 inherits the one of section 0.
    if (section < 0 || section >= KV_SECTIONS) section = 0;
    int r = user.sections[section].ratio;
    return r == -1 ? user.sections[0].ratio : r;
}

// The first line whose pattern matches the path decides: if its permission check fails, no later
// line is tried. A line with fewer than four arguments ends the search too.
kv_creditloss creditloss_for(const std::string &path)
{
    kv_creditloss result;
    for (const config_entry *e : config_lines("creditloss")) {
        if (e->argc() < 4) break;
        if (!wildcard_match(e->arg(2), path.c_str(), true)) continue;
        if (check_permission("creditloss", true, 3, e)) {
            result.applies = true;
            result.multiplier = std::strtoll(e->arg(0), nullptr, 10);
            result.leech_refused = std::string(e->arg(1)) == "no";
        }
        break;
    }
    return result;
}

// Statistics and credits may belong to different sections. With stats off, the charge is still
// taken.
void apply_download(kv_user &user, int stat_section, bool stats, int credit_section, int64_t charge,
                    uint64_t bytes, long seconds, bool count_file)
{
    if (stat_section < 0 || stat_section >= KV_SECTIONS) stat_section = 0;
    if (credit_section < 0 || credit_section >= KV_SECTIONS) credit_section = 0;
    if (stats) {
        kv_section &s = user.sections[stat_section];
        for (int kind : {STAT_ALLDN, STAT_WKDN, STAT_DAYDN, STAT_MONTHDN}) {
            kv_stat &t = s.stats[kind];
            // Rounded down per transfer, so 1500 bytes count as 1 KiB.
            t.kib += bytes / 1024;
            t.seconds += static_cast<uint64_t>(clamp_seconds(seconds));
            if (count_file) ++t.files;
        }
    }
    kv_section &c = user.sections[credit_section];
    c.credits = credits_after(c.credits, charge);
}

namespace {

// The userfile locked and freshly loaded into the work record. The lock
// routine itself waits for a foreign holder, breaks a stale lock and retries
// the creation of the lock file; a load that fails gives the lock back.
bool lock_fresh(const std::string &name)
{
    // Loading only once the lock is held makes the change build on the file's current contents,
    // not on an earlier copy.
    if (lock_userfile(name) != 0) return false;
    if (load_userfile(name) == 0) return true;
    unlock_userfile(name);
    return false;
}

} // namespace

void charge_download(const kv_download_charge &d)
{
    bool whole = d.resume_offset == 0;
    // Session totals are raised before the lock is tried, so they count a download even when
    // charging it fails. A resumed one adds bytes but no file.
    if (whole && check_path_rule("dirlog", d.path, 1)) ++g_accounting.files_down;
    g_accounting.bytes_down += d.bytes;

    const std::string &name = g_accounts.session_name;
    if (!lock_fresh(name)) {
        log_error(
               "Could not lock the userfile of %s: download of %s (%llu bytes) was not charged", name.c_str(),
               d.path.c_str(), static_cast<unsigned long long>(d.bytes));
        return;
    }
    kv_user &u = g_accounts.work;
    bool stats = !check_path_rule("nostats", d.path, 1);
    int stat_section = stat_section_of(d.path, nullptr);
    int credit_section = credit_section_of(d.path);
    // The default is one credit per KiB, replaced by a matching creditloss multiplier; a free file
    // or a ratio of 0 overrides both. For 10240 bytes that is 10, 20 with multiplier 2, or 0.
    int64_t charge = static_cast<int64_t>(d.bytes / 1024);
    kv_creditloss rule = creditloss_for(d.path);
    if (rule.applies) charge = credit_charge(d.bytes, rule.multiplier);
    if (d.free_file || section_ratio(u, stat_section) == 0) charge = 0;
    apply_download(u, stat_section, stats, credit_section, charge, d.bytes, d.seconds, whole);
    update_user(&u);
}

// Unlike in creditloss_for, a line that matches the path but fails its permission check is passed
// over and the search goes on. The permission part is optional, and without a fitting line the
// user's own ratio stands.
int upload_ratio(const std::string &path, int user_ratio)
{
    for (const config_entry *e : config_lines("creditcheck")) {
        if (e->argc() < 2) break;
        if (!wildcard_match(e->arg(0), path.c_str(), true)) continue;
        if (e->argc() >= 3 && !check_permission("creditcheck", true, 2, e)) continue;
        return static_cast<int>(std::strtol(e->arg(1), nullptr, 10));
    }
    return user_ratio;
}

int64_t upload_credit(uint64_t bytes, int ratio, int user_ratio)
{
    // A user ratio of 0 earns nothing even where a creditcheck line names another ratio. Otherwise
    // 2048 bytes at ratio 3 earn 6.
    if (ratio == 0 || user_ratio == 0) return 0;
    return credit_charge(bytes, ratio);
}

// Counterpart of apply_download on the upload counters. The gain is negated for credits_after: 100
// credits and a gain of 30 become 100 - (-30) = 130.
void apply_upload(kv_user &user, int stat_section, bool stats, int credit_section, int64_t gain,
                  uint64_t bytes, long seconds, bool count_file)
{
    if (stat_section < 0 || stat_section >= KV_SECTIONS) stat_section = 0;
    if (credit_section < 0 || credit_section >= KV_SECTIONS) credit_section = 0;
    if (stats) {
        kv_section &s = user.sections[stat_section];
        for (int kind : {STAT_ALLUP, STAT_WKUP, STAT_DAYUP, STAT_MONTHUP}) {
            kv_stat &t = s.stats[kind];
            t.kib += bytes / 1024;
            t.seconds += static_cast<uint64_t>(clamp_seconds(seconds));
            if (count_file) ++t.files;
        }
    }
    kv_section &c = user.sections[credit_section];
    // credits - (-gain), with the one value that has no negation kept apart
    if (gain == std::numeric_limits<int64_t>::min()) c.credits = credits_after(credits_after(c.credits, gain + 1), -1);
    else c.credits = credits_after(c.credits, -gain);
}

// Returns 0 when credited, 1 when the userfile could not be locked or loaded, and 2 when
// update_user failed.
int credit_upload(const kv_upload_credit &up)
{
    // The lock and the rewrite each need root: raised once for both.
    kv::root_guard root;
    const std::string &name = g_accounts.session_name;
    if (!lock_fresh(name)) {
        log_error("Could not lock the userfile of %s: upload of %s (%llu bytes) was not credited", name.c_str(),
                  up.path.c_str(), static_cast<unsigned long long>(up.bytes));
        return 1;
    }
    kv_user &u = g_accounts.work;
    bool stats = !check_path_rule("nostats", up.path, 1);
    // Sections are chosen by the directory, while the nostats and creditcheck rules are matched
    // against the full path.
    int stat_section = stat_section_of(up.dir, nullptr);
    int credit_section = credit_section_of(up.dir);
    int user_ratio = section_ratio(u, stat_section);
    int64_t gain = upload_credit(up.bytes, upload_ratio(up.path, user_ratio), user_ratio);
    apply_upload(u, stat_section, stats, credit_section, gain, up.bytes, up.seconds, up.resume_offset == 0);
    return update_user(&u) == 0 ? 0 : 2;
}
