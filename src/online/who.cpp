// Who listings, kick and kill over the online table.
#include "online/who.h"
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/permission.h"
#include "accounts/pwfile.h"
#include "accounts/store.h"
#include "accounts/userfile.h"
#include "sys/self.h"
#include "config/config.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "online/online.h"
#include "sys/privilege.h"
#include "text/strings.h"
#include "text/templates.h"

namespace {

// Null while no table is attached, so callers test the pointer before they index it.
online_slot *table_slots() { return static_cast<online_slot *>(g_online.table.get()); }

// Uses the same clock as the stamps in the slots, because slot_transfer_speed subtracts one from
// the other.
int64_t now_us()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

bool starts_nocase(std::string_view s, std::string_view p)
{
    if (s.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(p[i])))
            return false;
    return true;
}

// The process id also identifies the session's slot when own_index is not set.
bool own_slot(size_t index, const online_slot &s)
{
    return static_cast<int>(index) == g_online.own_index || s.procid == kv::self_pid();
}

// A slot text as another session may be shown it: control bytes masked.
std::string shown(std::string_view text) { return mask_control_text(text); }

// The record of an account read without touching the session's records
// (the work record stays as the caller left it).
bool read_account(const std::string &name, kv_user &out)
{
    // On any false return before the parse, out is left untouched. An empty name, a missing
    // account and an unreadable file all look alike to the caller.
    if (name.empty() || !userfile_exists(name)) return false;
    std::string text;
    bool bad = false;
    if (kvstore::read_whole(userfile_path(name), text, bad) != 0) return false;
    clear_user(&out);
    // 23 characters are what the username field of a slot can hold beside its terminator.
    out.name = name.substr(0, 23);
    parse_userfile(out, text);
    return true;
}

// The account takes the session user's place for one permission test.
bool account_matches(const kv_user &account, std::string_view keyword)
{
    // The session user is moved out and must be put back on every path. A return added between the
    // swap and the restore would leave the session running under the other account.
    kv_user saved = std::move(g_accounts.session_user);
    g_accounts.session_user = account;
    bool hit = check_permission(keyword, true, 0);
    g_accounts.session_user = std::move(saved);
    return hit;
}

// Siteops may be ended only by a siteop named on the master line.
bool may_end_siteop_sessions(const kv_user &target)
{
    const kv_user &me = g_accounts.session_user;
    // The own account and targets that are not siteops need no further right, so the master line
    // matters only for other siteops.
    if (target.name == me.name || !has_flag(target.flags, FLAG_SITEOP)) return true;
    if (!has_flag(me.flags, FLAG_SITEOP)) return false;
    const config_entry *cur = nullptr;
    // Only the first master line is consulted, and without one no siteop can end another siteop's
    // sessions. Names must match exactly, including case.
    const config_entry *master = config_next("master", cur);
    if (!master) return false;
    for (const std::string &name : master->args)
        if (name == me.name) return true;
    return false;
}

std::string kps_text(double kps)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%-.1fK/s", kps);
    return buf;
}

// An unknown or nameless group is shown by its number, so the column is never empty.
std::string group_name(int32_t gid)
{
    kvpw::gr_entry gr;
    if (kvpw::getgrgid(gid, gr) && !gr.gr_name.empty()) return gr.gr_name;
    return std::to_string(gid);
}

const char *tls_text(int16_t state) { return state == 2 ? "ctrl&data" : state == 1 ? "ctrl" : "none"; }

// The file name of an upload or download status: after the last "/" of
// the text from its sixth character, at most 12 characters, without a
// broken character at its end.
std::string transfer_name(std::string_view status)
{
    // Skips a four-letter command and its space: "STOR /a/b/file.txt" leaves "/a/b/file.txt", and
    // the step after it leaves "file.txt".
    std::string_view rest = status.size() > 5 ? status.substr(5) : std::string_view();
    size_t slash = rest.rfind('/');
    if (slash != std::string_view::npos) rest = rest.substr(slash + 1);
    std::string name(rest.substr(0, 12));
    auto printable = [](char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; };
    if (name.size() >= 2 && !printable(name[name.size() - 2])) name.resize(name.size() - 2);
    else if (!name.empty() && !printable(name.back())) name.pop_back();
    return name;
}

// Shows the two largest units and drops the rest: 3725 seconds give 1h 2m and lose the 5 seconds,
// 90000 give 1d 1h.
std::string idle_text(int64_t seconds)
{
    int d = static_cast<int>(seconds);
    char buf[64];
    if (d >= 86400) std::snprintf(buf, sizeof buf, "%2dd %2dh", d / 86400, d % 86400 / 3600);
    else if (d >= 3600) std::snprintf(buf, sizeof buf, "%2dh %2dm", d / 3600, d % 3600 / 60);
    else std::snprintf(buf, sizeof buf, "%2dm %2ds", d / 60, d % 60);
    return squeeze_spaces(buf);
}

// ---- /proc, kept across the change of root ----

int g_proc_fd = -1;
// Set before the attempt, so a failed open is not repeated later, when the path may lead somewhere
// else under the new root.
bool g_proc_tried = false;
// Device and inode of the executable that counts as a session; probe_session_process compares
// other processes with it.
struct stat g_own_exe {};
bool g_own_exe_known = false;

void open_proc()
{
    if (g_proc_tried) return;
    g_proc_tried = true;
    // The descriptor still reaches /proc after the root has changed, when the path may not. O_PATH
    // is enough because it serves only as the base for fstatat.
    int fd = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Follows the link, so the result describes the executable itself. If that fails the
    // descriptor is given up as well, since there would be nothing to compare with.
    if (::fstatat(fd, "self/exe", &g_own_exe, 0) != 0) {
        ::close(fd);
        return;
    }
    g_proc_fd = fd;
    g_own_exe_known = true;
}

// Both formats must take the actor, the process id as a long and the owner, in that order.
// SLOT_CHANGED writes nothing, because nothing was done.
void log_end(slot_end_result r, const char *file, const char *killed_format, const char *cleared_format,
             long pid, const std::string &owner)
{
    const char *actor = g_accounts.session_user.name.c_str();
    if (r == SLOT_SIGNALLED) kv_log(LOG_STAMP_PID, file, killed_format, actor, pid, owner.c_str());
    else if (r == SLOT_CLEARED) kv_log(LOG_STAMP_PID, file, cleared_format, actor, pid, owner.c_str());
}

} // namespace

// Has to run before the change of root; a first open by a later probe would depend on /proc being
// visible there.
void online_keep_proc() { open_proc(); }

void online_probe_sessions_of(const char *path)
{
    // Comes first because its first run fills g_own_exe with the running program. Done later, it
    // would overwrite the file chosen here.
    open_proc();
    // If the file cannot be read, the flag turns false and probes take every living process for a
    // session.
    g_own_exe_known = ::stat(path, &g_own_exe) == 0;
}

session_probe probe_session_process(pid_t pid)
{
    // kill gives zero and negative numbers a wider meaning, such as whole process groups, so they
    // must not reach it.
    if (pid <= 0) return PROBE_GONE;
    // Signal 0 only tests for existence. An error other than ESRCH, such as a lack of permission,
    // still means that the process is there.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return PROBE_GONE;
    open_proc();
    // Without a reference to compare with, existence alone has to do.
    if (g_proc_fd < 0 || !g_own_exe_known) return PROBE_SESSION;
    char rel[32];
    std::snprintf(rel, sizeof rel, "%ld/exe", static_cast<long>(pid));
    struct stat st {};
    if (::fstatat(g_proc_fd, rel, &st, 0) != 0) {
        // gone meanwhile, or a zombie; a process that cannot be looked at
        // is taken for a session as without /proc
        return errno == ENOENT || errno == ESRCH ? PROBE_GONE : PROBE_SESSION;
    }
    // Process ids are reused, so a living process proves little. Only the same device and inode
    // show that it runs the session program; one that runs something else is a stranger and must
    // not be signalled.
    return st.st_dev == g_own_exe.st_dev && st.st_ino == g_own_exe.st_ino ? PROBE_SESSION : PROBE_STRANGER;
}

// pid is the value the caller saw in the slot earlier. If the slot has changed hands since, the
// result is SLOT_CHANGED and neither the slot nor the process is touched.
slot_end_result end_slot_session(size_t index, int32_t pid)
{
    online_slot *slots = table_slots();
    if (!slots || index >= g_online.slots || pid <= 0) return SLOT_CHANGED;
    kv::root_guard root;
    // Slots are claimed under the semaphore: holding it while the pid is
    // checked again means a newcomer's fresh slot is never wiped.
    bool locked = !g_online.locked && online_lock_raw() == 0;
    slot_end_result r = SLOT_CHANGED;
    online_slot &s = slots[index];
    if (s.procid == pid) {
        // Only a process that passes the probe gets SIGTERM. A slot left by a vanished process, or
        // whose number now belongs to another program, is just cleared.
        if (probe_session_process(pid) == PROBE_SESSION) {
            ::kill(pid, SIGTERM);
            r = SLOT_SIGNALLED;
        } else {
            r = SLOT_CLEARED;
        }
        // Frees the slot at once instead of waiting for the process to leave. The own-slot writers
        // check procid, so the signalled session no longer finds its slot and cannot write into
        // that of a successor.
        std::memset(&s, 0, sizeof s);
    }
    // Releases the semaphore only if it was taken here; a lock held by the caller stays with the
    // caller.
    if (locked) online_unlock_raw();
    return r;
}

// Average since tstart in units of 1024 bytes: 2,097,152 bytes in four seconds give 512. Below 500
// bytes the figure would say little, so it is 0.
double slot_transfer_speed(const online_slot &s, int64_t now)
{
    if (s.bytes_xfer < 500) return 0.0;
    int64_t start = static_cast<int64_t>(s.tstart.sec) * 1000000 + s.tstart.usec;
    double elapsed = static_cast<double>(now - start) / 1e6;
    // Prevents a division by zero, and a negative speed if the clock was set back.
    if (elapsed < 0.001) elapsed = 0.001;
    return static_cast<double>(s.bytes_xfer) / 1024.0 / elapsed;
}

// The first case that fits wins: a running transfer, then idle time, then the command itself.
// speed is set in each case and is nonzero only for a transfer.
std::string who_action(const online_slot &s, int mode, int64_t now, double &speed)
{
    speed = 0;
    std::string status = shown(slot_text(s.status));
    bool upload = starts_nocase(status, "STOR") || starts_nocase(status, "APPE");
    bool download = starts_nocase(status, "RETR");
    char buf[128];
    // A transfer command alone is not enough. Before the first byte, or after the counter was
    // reset, the session is shown as idle or by its command.
    if ((upload || download) && s.bytes_xfer != 0) {
        speed = slot_transfer_speed(s, now);
        std::snprintf(buf, sizeof buf, upload ? "UL: %-12.12s at %-.1fK/s" : "DL: %-12.12s at %-.1fK/s",
                      transfer_name(status).c_str(), speed);
        return buf;
    }
    int64_t idle = now / 1000000 - s.tstart.sec;
    // Exactly five seconds still show the last command; the idle text starts at six.
    if (idle > 5) return "IDLE for " + idle_text(idle);
    // The full listing shows this command without its arguments.
    if (mode == WHO_FULL && starts_nocase(status, "PORT")) return "PORT";
    return squeeze_spaces(std::string_view(status).substr(0, 17));
}

bool viewer_sees_hidden() { return check_permission("-showhiddenusers", true, 0); }

// The directory is tested first because that needs no file access. A name without a readable
// account cannot be hidden by a hideuser line.
bool session_hidden(const online_slot &s)
{
    std::string dir(slot_text(s.currentdir));
    if (!dir.empty() && check_path_rule("hideinwho", dir, 2)) return true;
    // the account's record is read only when a hideuser line can match it
    const config_entry *cur = nullptr;
    if (!config_next("hideuser", cur)) return false;
    kv_user account;
    if (!read_account(std::string(slot_text(s.username)), account)) return false;
    return account_matches(account, "hideuser");
}

int who_listing(int code, int mode)
{
    // Asked once, since the answer concerns the viewer and is the same for each row.
    bool sees_hidden = viewer_sees_hidden();
    double up_total = 0, down_total = 0;
    if (mode == WHO_FULL) show_text_file(code, "who.head");
    else if (mode == WHO_SHORT) show_text_file(code, "swho.head");
    // Any mode but WHO_SHORT uses the long body, while head and foot appear only for the two named
    // modes.
    const char *body = mode == WHO_SHORT ? "swho.body" : "who.body";
    online_slot *slots = table_slots();
    uint32_t listed = 0;
    for (size_t i = 0; slots && i < g_online.slots; ++i) {
        online_slot s = slots[i]; // a copy: the owner goes on writing its slot
        if (s.procid == 0) continue;
        // The viewer's own session is listed even where a hiding rule fits it. Skipped sessions
        // also stay out of the counter and the totals.
        if (!own_slot(i, s) && !sees_hidden && session_hidden(s)) continue;
        double speed = 0;
        std::string action = who_action(s, mode, now_us(), speed);
        std::string_view status = slot_text(s.status);
        // These are running totals: after uploads at 100 and 50 the second row carries 150.0K/s.
        // The value for the whole table stands only after the last listed row.
        if (s.bytes_xfer != 0 && (starts_nocase(status, "STOR") || starts_nocase(status, "APPE"))) up_total += speed;
        else if (s.bytes_xfer != 0 && starts_nocase(status, "RETR")) down_total += speed;
        // The template reads its values from g_listing, so all of them must be set again for each
        // row before show_template_body; a value left out would carry over from the previous
        // session.
        g_listing.counter = ++listed;
        g_listing.set_slot(0, shown(slot_text(s.currentdir)));
        g_listing.set_slot(1, action);
        g_listing.set_slot(2, shown(slot_text(s.host)));
        g_listing.set_slot(3, shown(slot_text(s.tagline)));
        g_listing.set_slot(4, shown(slot_text(s.username)));
        g_listing.set_slot(5, std::to_string(s.procid));
        g_listing.set_slot(6, group_name(s.groupid));
        g_listing.set_slot(7, kps_text(up_total));
        g_listing.set_slot(8, kps_text(down_total));
        g_listing.set_slot(9, tls_text(s.tls_state));
        g_listing.connect_time = s.login_time;
        // The two activity stamps come from the system clock and need the site's offset.
        // login_time is already on the site clock, so it is passed on unchanged.
        g_listing.last_activity = static_cast<int64_t>(s.tstart.sec) + g_core.timezone_offset;
        g_listing.window_start = static_cast<int64_t>(s.txfer.sec) + g_core.timezone_offset;
        show_template_body(code, body);
    }
    if (mode == WHO_FULL) show_text_file(code, "who.foot");
    else if (mode == WHO_SHORT) show_text_file(code, "swho.foot");
    return 0;
}

// Uses only the first word of args and ends the sessions of that account one by one, except the
// caller's own. The siteop test comes before the loop, so a refusal leaves every session running.
int killuser(int code, const char *args)
{
    std::string text = args ? args : "";
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) {
        reply_final(code, "%s", "!GInvalid Entry!0");
        return 1;
    }
    size_t e = text.find_first_of(" \t", b);
    // Cut to the length a slot can hold, as the comparison with the username fields is exact.
    std::string name = text.substr(b, e == std::string::npos ? std::string::npos : e - b).substr(0, 23);
    if (!userfile_exists(name) || load_userfile(name) != 0) {
        string_reply(code, 370, 0, name);
        return 1;
    }
    // load_userfile leaves the record in the shared work record; a copy keeps the test independent
    // of later loads.
    kv_user target = g_accounts.work;
    if (!may_end_siteop_sessions(target)) {
        string_reply(code, 294, 0);
        return 1;
    }
    online_slot *slots = table_slots();
    int count = 0;
    for (size_t i = 0; slots && i < g_online.slots; ++i) {
        // Read once and handed on, so end_slot_session can notice that the slot changed hands in
        // between.
        int32_t pid = slots[i].procid;
        if (pid == 0 || own_slot(i, slots[i]) || slot_text(slots[i].username) != name) continue;
        slot_end_result r = end_slot_session(i, pid);
        {
            kv::root_guard root;
            log_end(r, "sysop.log", "'%.23s' killed PID %ld (%.23s).",
                    "'%.23s' cleared the stale slot of PID %ld (%.23s).", pid, name);
        }
        // Cleared stale slots are logged but not counted, so the reply names only sessions that
        // were signalled.
        if (r == SLOT_SIGNALLED) ++count;
    }
    string_reply(code, 295, 0, count, count >= 2 ? "s" : "");
    return 0;
}

int dokill(int code, const char *args)
{
    std::string text = args ? args : "";
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    std::string word = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    long pid = 0;
    // Digits only, so a sign or trailing text is refused. Ten digits are enough for the largest
    // process id.
    bool number = !word.empty() && word.size() <= 10 &&
                  word.find_first_not_of("0123456789") == std::string::npos;
    if (number) pid = std::strtol(word.c_str(), nullptr, 10);
    // Ten digits can still exceed the 32-bit field: 9999999999 becomes 0, which finds nothing.
    if (pid > 0x7fffffffL) pid = 0;
    online_slot *slots = table_slots();
    long index = -1;
    // The test for pid > 0 matters because free slots carry 0 and would otherwise match.
    for (size_t i = 0; pid > 0 && slots && i < g_online.slots; ++i)
        if (slots[i].procid == pid) {
            index = static_cast<long>(i);
            break;
        }
    if (index >= 0) {
        std::string owner(slot_text(slots[index].username));
        kv_user target;
        // A slot whose name has no readable account skips the siteop test, so a session that has
        // not logged in can be ended too.
        if (read_account(owner, target) && !may_end_siteop_sessions(target)) {
            string_reply(code, 294, 0);
            return 1;
        }
        slot_end_result r = end_slot_session(static_cast<size_t>(index), static_cast<int32_t>(pid));
        {
            kv::root_guard root;
            log_end(r, "sysop.log", "'%.23s' killed PID %ld (%.23s).",
                    "'%.23s' cleared the stale slot of PID %ld (%.23s).", pid, shown(owner));
        }
        // Only a signalled session counts as success. A cleared or changed slot ends in the same
        // reply as an unknown number.
        if (r == SLOT_SIGNALLED) {
            reply_part(code, "%s", "");
            string_reply(code, 287, 0, static_cast<int>(pid), shown(owner));
            return 0;
        }
    }
    reply_part(code, "%s", "");
    string_reply(code, 288, 0, static_cast<int>(pid));
    return 1;
}

int site_who(int code, const char *)
{
    who_listing(code, WHO_FULL);
    string_reply(code, 7, 0);
    return 0;
}

int site_swho(int code, const char *)
{
    who_listing(code, WHO_SHORT);
    string_reply(code, 7, 0);
    return 0;
}

// Takes a user name and reaches all other sessions of that account, while site_kill takes one
// process id.
int site_kick(int code, const char *args) { return killuser(code, args); }

int site_kill(int code, const char *args) { return dokill(code, args); }
