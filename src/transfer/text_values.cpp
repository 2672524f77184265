// The text engine's cookie values, filled from the session's records.
#include "transfer/text_values.h"
#include "accounts/messages.h"
#include "accounts/pwfile.h"
#include "config/config.h"
#include "core/session.h"
#include "fsview/path.h"
#include "online/online.h"
#include "text/format.h"
#include "text/templates.h"
#include "tls/tlsutil.h"
#include "transfer/accounting.h"
#include "transfer/cwd.h"
#include <ctime>

namespace {

// The caller passes the value that means "no limit" because the fields differ: login limits use 0
// for it, the simultaneous transfer limits use -1. A download limit of 0 is therefore shown as
// "0", not as "Unlimited".
std::string limit_text(long long v, long long unlimited)
{
    return v == unlimited ? std::string("Unlimited") : std::to_string(v);
}

// KiB/s of a limit in bytes per second; a non-zero limit below 0.1 shows 0.1.
double speed_limit(uint64_t bytes_per_second)
{
    // 50 bytes per second is about 0.049 KiB/s and becomes 0.1, so a very low limit can't be
    // mistaken for the 0.0 that a zero limit gives.
    double k = static_cast<double>(bytes_per_second) / 1024.0;
    return bytes_per_second != 0 && k < 0.1 ? 0.1 : k;
}

// Zero seconds yields 0.0 instead of a division by zero. Both operands become double first, so 3
// KiB in 2 seconds is 1.5 and not 1.
double average_speed(uint64_t kib, uint64_t seconds)
{
    return seconds ? static_cast<double>(kib) / static_cast<double>(seconds) : 0.0;
}

// files, size, speed of one statistics triple
void stat_cookies(kv_text_values &t, const kv_stat &s, const char *files, const char *size, const char *speed)
{
    t.set_int(files, s.files);
    t.set_size_kib(size, static_cast<long long>(s.kib));
    t.set_real(speed, average_speed(s.kib, s.seconds));
}

// ctime_r ends its text with a line feed, which is stripped so that the value can stand inside a
// line. A time it cannot convert gives "n/a".
std::string ctime_text(time_t t)
{
    char buf[64];
    if (!ctime_r(&t, buf)) return "n/a";
    std::string s = buf;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The real-name field of the password-file entry, looked up once per name.
std::string real_name(const std::string &name)
{
    // One name is remembered, including a failed lookup as "UNKNOWN"; a changed password file
    // shows only after another name has been looked up. The cache starts with an empty name and an
    // empty value, so callers must deal with an empty name themselves, as text_user_values does.
    static std::string cached_name, cached_value;
    if (name != cached_name) {
        kvpw::pw_entry pw;
        cached_value = getpwnam(name, pw) && !pw.pw_gecos.empty() ? pw.pw_gecos : std::string("UNKNOWN");
        cached_name = name;
    }
    return cached_value;
}

} // namespace

void text_user_values(const kv_user &u, int stat_section, int credit_section)
{
    kv_text_values &t = g_text;
    // An out-of-range section falls back to section 0, which keeps the array accesses below in
    // bounds.
    int s = stat_section >= 0 && stat_section < KV_SECTIONS ? stat_section : 0;
    int c = credit_section >= 0 && credit_section < KV_SECTIONS ? credit_section : 0;
    const kv_section &sec = u.sections[s];
    t.set_text("Iu", u.name);
    t.set_text("It", u.tagline);
    t.set_text("IZ", u.flags);
    t.set_text("I-", u.added_by);
    t.set_text("I$", u.comment);
    t.set_text("IC", u.name.empty() ? std::string("UNKNOWN") : real_name(u.name));
    // Zero means no expiry. Other dates are written in UTC, so the day shown can differ from the
    // local one around midnight.
    if (u.expires == 0) {
        t.set_text("I!", "Never");
    } else {
        time_t e = static_cast<time_t>(u.expires);
        struct tm tmv {};
        char buf[32];
        t.set_text("I!", gmtime_r(&e, &tmv) && std::strftime(buf, sizeof buf, "%Y-%m-%d", &tmv) ? buf : "Never");
    }
    t.set_text("IM", limit_text(u.max_logins, 0));
    t.set_text("I#", limit_text(u.max_logins_per_ip, 0));
    t.set_text("I*", limit_text(u.max_sim_downloads, -1));
    t.set_text("I^", limit_text(u.max_sim_uploads, -1));
    t.set_text("I@", u.idle_time == -1 ? std::string("Disabled") : std::to_string(u.idle_time));
    t.set_text("IE", kv_format("%d %d", {static_cast<int>(u.timeframe_start), static_cast<int>(u.timeframe_end)}));
    t.set_real("Iz", speed_limit(u.max_dl_speed));
    t.set_real("I&", speed_limit(u.max_ul_speed));
    t.set_size_kib("IW", static_cast<long long>(u.weekly_allotment));
    // Credits come from the credit section, while the ratio, statistics and nuke values around
    // them come from the stat section; the two indexes may differ.
    t.set_size_kib("Ic", u.sections[c].credits);
    int ratio = section_ratio(u, s);
    // A ratio of 0 means downloads cost nothing, hence "Unlimited"; 3 is shown as "1:3".
    t.set_text("Ir", ratio == 0 ? std::string("Unlimited") : "1:" + std::to_string(ratio));
    stat_cookies(t, sec.stats[STAT_ALLUP], "If", "IG", "IU");
    stat_cookies(t, sec.stats[STAT_ALLDN], "Ii", "IJ", "ID");
    stat_cookies(t, sec.stats[STAT_WKUP], "Ig", "Ih", "Iq");
    stat_cookies(t, sec.stats[STAT_WKDN], "II", "Ik", "IV");
    stat_cookies(t, sec.stats[STAT_DAYUP], "IA", "IB", "Is");
    stat_cookies(t, sec.stats[STAT_DAYDN], "IN", "IP", "IS");
    stat_cookies(t, sec.stats[STAT_MONTHUP], "Ia", "Ib", "IQ");
    stat_cookies(t, sec.stats[STAT_MONTHDN], "In", "Ip", "Iv");
    t.set_int("IO", sec.times_nuked);
    t.set_real("Ix", static_cast<double>(sec.nuked_mib));
    t.set_text("Il", sec.last_nuked ? duration_text(sec.last_nuked) : std::string("---"));
    const kv_stat &up = sec.stats[STAT_ALLUP], &dn = sec.stats[STAT_ALLDN];
    // Totals are added before dividing, so longer transfers weigh more: 100 KiB in 10 s and 900
    // KiB in 30 s give 1000/40 = 25, not the mean of 10 and 30.
    t.set_real("IR", average_speed(up.kib + dn.kib, up.seconds + dn.seconds));
    t.set_int("IL", u.login_count);
    t.set_text("I+", ctime_text(static_cast<time_t>(u.last_login)));
    t.set_text("IT", duration_text(u.last_login));
    t.set_int("Iw", u.time_limit);
    // duration_text is given a starting moment, as with last_login above, so the seconds spent
    // online today are turned into one by subtracting them from the site clock.
    t.set_text("Ie", duration_text(site_now() - u.time_on_today));
    std::string groups, private_groups;
    // g_text is shared by every account shown; without the clear, conditions would still match
    // groups of the previous user.
    t.user_groups.clear();
    // Empty slots are skipped rather than ending the loop, since a group may follow a gap.
    for (int i = 0; i < KV_GROUPS; ++i) {
        if (!u.groups[i].empty()) {
            if (!groups.empty()) groups += ' ';
            // The star marks a group admin in the displayed list only; user_groups gets the bare
            // name so that comparisons with it work.
            if (u.gadmin[i]) groups += '*';
            groups += u.groups[i];
            t.user_groups.push_back(u.groups[i]);
        }
        if (!u.private_groups[i].empty()) {
            if (!private_groups.empty()) private_groups += ' ';
            private_groups += u.private_groups[i];
            t.user_groups.push_back(u.private_groups[i]);
        }
    }
    t.set_text("Iy", groups);
    t.set_text("IY", private_groups);
    for (size_t i = 0; i < 10; ++i) {
        std::string name = "I" + std::to_string(i);
        // Cookies I0 to I9 without a mask are erased, otherwise a user with two masks would show
        // the third mask of the account displayed before.
        if (i < u.masks.size()) t.set_text(name, u.masks[i].mask);
        else t.cookies.erase(name);
    }
    t.user_flags = u.flags;
}

void text_account_values(const kv_user &u, int stat_section, int credit_section)
{
    text_user_values(u, stat_section, credit_section);
    g_text.set_int("Im", count_user_sessions(u.name.c_str()));
    g_text.set_text("Id", unread_messages_of(u.name) ? "Y" : "N");
    // These five are set by text_session_values from the session's own start time and transfer
    // totals. Left in place, they would appear under the other account's name.
    for (const char *own : {"Io", "IF", "Ij", "IH", "IK"}) g_text.cookies.erase(own);
}

void text_group_values(const kv_group_record &g)
{
    kv_text_values &t = g_text;
    // Both slot fields use two special values: -2 is "Disabled" and -1 "Unlimited"; 0 is an
    // ordinary count and shows as "0".
    auto slots_text = [](long v) {
        return v == -2 ? std::string("Disabled") : v == -1 ? std::string("Unlimited") : std::to_string(v);
    };
    t.set_text("Cg", g.name);
    t.set_text("Cc", g.comment);
    t.set_text("Ci", g.description);
    t.set_text("CS", g.slots == -1 ? std::string("Unlimited") : std::to_string(g.slots));
    t.set_text("Cl", slots_text(g.leech_slots));
    t.set_text("Ca", slots_text(g.allotment_slots));
    t.set_text("Cw", g.max_allotment == 0 ? std::string("Unlimited") : std::to_string(g.max_allotment));
    t.set_text("Cs", g.max_simult <= 0 ? std::string("Unlimited") : std::to_string(g.max_simult));
}

void text_session_values()
{
    kv_text_values &t = g_text;
    // The account is in place before the login is complete, for the welcome text.
    if (!g_accounts.session_user.name.empty()) {
        // The sections are those g_cwd holds at this moment, so the values must be refreshed after
        // a directory change before a text is shown.
        text_user_values(g_accounts.session_user, g_cwd.stat_section, g_cwd.credit_section);
        t.set_int("Im", count_user_sessions(g_accounts.session_user.name.c_str()));
        t.set_text("Id", unread_messages() ? "Y" : "N");
        t.set_text("Io", duration_text(g_core.session_start));
        t.set_int("IF", g_accounting.files_up);
        t.set_int("Ij", g_accounting.files_down);
        // The unit is 1,024,000 bytes, so 5,120,000 bytes show as 5.
        t.set_real("IH", static_cast<double>(g_accounting.bytes_up) / 1024000.0);
        t.set_real("IK", static_cast<double>(g_accounting.bytes_down) / 1024000.0);
        t.set_text("d", [] {
            std::string dir = current_directory();
            size_t slash = dir.rfind('/');
            // Only the last path component is shown: "/site/mp3" gives "mp3". The root ends in its
            // slash and would give an empty name, so it is returned whole.
            return slash == std::string::npos || slash + 1 == dir.size() ? dir : dir.substr(slash + 1);
        }());
        if (!g_accounts.group.name.empty()) text_group_values(g_accounts.group);
    }
    t.set_int("B", count_online(false));
    t.set_int("Bo", count_online(true));
    const config_entry *cur = nullptr;
    const config_entry *max = config_next("max_users", cur);
    // The slot count of the online table stands in for the maximum only when there is no max_users
    // line or the first has no argument; otherwise M is left untouched here.
    if (!max || !max->arg(0)) t.set_int("M", static_cast<long long>(g_online.slots));
    // Data protection is reported only together with a protected control connection.
    t.set_text("P", g_tls.ctrl_protected ? (g_tls.data_protected ? "ctrl&data" : "ctrl") : "none");
    t.set_real("F", g_cwd.free_megabytes);
    t.set_text("b", g_accounts.section_name);
    const online_slot *slot = online_own_slot();
    // A session without a slot in the online table shows a speed of 0.
    t.set_real("A", slot ? transfer_speed(*slot) : 0.0);
}
