// USER, PASS and the login completion; the account's part of the logout.
#include "command/login.h"
#include "command/throttle.h"
#include "transfer/cwd.h"
#include "tls/tlsutil.h"
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/key_child.h"
#include "accounts/masks.h"
#include "accounts/password.h"
#include "accounts/pwfile.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "accounts/permission.h"
#include "config/settings.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "fsview/path.h"
#include "online/ghost.h"
#include "online/online.h"
#include "scripts/scripts.h"
#include "sys/privilege.h"
#include "text/strings.h"
#include "text/templates.h"
#include "transfer/site_text.h"
#include "transfer/text_values.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Turns a USER and PASS exchange into a logged-in session and writes the account's online time
// back at logout. user_command stores the password entry in g_login and arms askpasswd;
// pass_command uses that up and checks the password; login_completion then gives up root's
// effective ids, locks and loads the userfile, applies the account's limits and sets logged_in.
// g_login also records what a refusal must undo: the held userfile lock and root's saved groups.
// Refusals in the completion end the session, except the one for too many logins of one user,
// which restores root so that another USER can follow.
kv_login_state g_login;

namespace {

// Puts "NAME=value" into the environment as one 60-byte text.
void put_env60(const char *var, const std::string &value)
{
    // The 60 bytes include the name, the "=" and the closing zero: SECTION has 7 letters, so 59 -
    // 7 - 1 leaves 51 bytes of value and the rest is cut off.
    size_t room = 59 - std::strlen(var) - 1;
    setenv(var, value.substr(0, room).c_str(), 1);
}

// Refusals call this before their reply, so a client (or outside tool) that
// looks at once finds no lock left.
void release_userfile_lock()
{
    // The flag makes a second call harmless, so refuse_login can release early and still end
    // through end_login.
    if (!g_login.userfile_locked) return;
    unlock_userfile(g_login.locked_name);
    g_login.userfile_locked = false;
}

// Ends the session after a refusal of the login completion.
[[noreturn]] void end_login()
{
    release_userfile_lock();
    dologout(0);
}

// A refusal of the login completion, in the one order that holds on every
// path: the userfile lock goes first (a client or outside tool that looks at
// once finds none left), then the reply, then the end of the session.
template <typename... A> [[noreturn]] void refuse_login(int code, int record, const A &...args)
{
    release_userfile_lock();
    string_reply(code, record, 0, args...);
    end_login();
}

bool show_text_file(int code, const std::string &path)
{
    return show_site_text(code, path) > 0;
}

std::string text_path(const char *name) { return g_core.data_path + "/text/" + name; }

// Takes back root's effective ids and groups, as before the login began.
void back_to_root()
{
    // The ids come first, because setgroups needs root's effective uid again.
    kv::set_effective_ids(0, 0);
    if (g_login.root_groups_saved)
        setgroups(g_login.root_groups.size(), g_login.root_groups.empty() ? nullptr : g_login.root_groups.data());
    online_set_gid(0);
    g_accounts.session_uid = 0;
    g_accounts.session_gid = 0;
    g_scripts.uid = 0;
    g_scripts.gid = 0;
}

void save_root_groups()
{
    // The first saved list is kept. It must be read before initgroups replaces the groups, which
    // is why login_completion calls this just ahead of it.
    if (g_login.root_groups_saved) return;
    int n = getgroups(0, nullptr);
    if (n < 0) return;
    g_login.root_groups.resize(static_cast<size_t>(n));
    n = getgroups(n, g_login.root_groups.data());
    if (n < 0) return;
    g_login.root_groups.resize(static_cast<size_t>(n));
    g_login.root_groups_saved = true;
}

long nominal_max_users()
{
    // Without a max_users line, or with one that has no value, the limit is 1.
    const config_entry *cur = nullptr;
    const config_entry *e = config_next("max_users", cur);
    return e && e->arg(0) ? std::atol(e->arg(0)) : 1;
}

// The start-up directory as a path of the file system: from the home
// directory when it begins with "/", else from the working directory.
std::string startup_path(const std::string &dir, const std::string &home)
{
    std::string out;
    // When the path does not resolve, "/incoming" becomes "/site/incoming" for the home "/site",
    // and stays "/incoming" for the home "/", which avoids a double slash. An empty setting gives
    // ".", the home directory that login_completion has already entered.
    if (resolve_path(dir.c_str(), out, true) == 0) return out;
    if (!dir.empty() && dir[0] == '/') return (home == "/" ? std::string() : home) + dir;
    return dir.empty() ? "." : dir;
}

float measure_free_megabytes(const char *path)
{
    struct statvfs sv {};
    // A failed statvfs reads the same as a full disk: 0.
    if (statvfs(path, &sv) != 0) return 0;
    float bytes = static_cast<float>(sv.f_bavail) * static_cast<float>(sv.f_frsize);
    // The unit is 1,024,000 bytes, so 1,024,000,000 free bytes give 1000.
    return bytes / 1.024f / 1000000.0f;
}

void show_welcome()
{
    for (const config_entry *e : config_lines("welcome_msg")) {
        // A line without a second argument ends the search. Otherwise the first line whose
        // permission list, from the second argument on, fits the user is shown and no later one is
        // tried.
        if (!e->arg(1)) break;
        if (!check_permission("welcome_msg", true, 1, e)) continue;
        show_text_file(230, e->arg(0));
        break;
    }
}

// The shutdown rule lets the user in.
bool shutdown_allows()
{
    const config_entry *cur = nullptr;
    const config_entry *e = config_next("shutdown", cur);
    // No shutdown line, no value, or a value beginning with "0" means that no shutdown is in
    // force; anything else is read as a permission list.
    if (!e || !e->arg(0) || e->arg(0)[0] == '0') return true;
    return check_permission("shutdown", true, 0, e);
}

[[noreturn]] void refuse_text(int code, const std::string &path)
{
    release_userfile_lock();
    show_text_file(code, path);
    // The empty final line closes the reply whether or not the text could be shown.
    reply_final(code, "%s", "");
    end_login();
}

// Everything after a right password, in its fixed order.
void login_completion()
{
    // A copy, so the entry stays the same here even if sgetpwnam replaces g_login.saved.
    const kvpw::pw_entry pw = g_login.saved;
    const std::string &name = pw.pw_name;
    kv_user &user = g_accounts.session_user;
    g_login.failures = 0;

    kvpw::gr_open(0);
    for (const char *t : {"statline.txt", "who.body", "swho.body", "new.body", "nukes.body", "unnukes.body",
                          "show_totals.body"})
        readcookies(t);

    // Group changes come before seteuid: once root's effective uid is gone, setegid and initgroups
    // would be refused.
    if (setegid(pw.pw_gid) != 0) {
        refuse_login(550, 503);
    }
    online_set_gid(pw.pw_gid);
    g_accounts.session_gid = pw.pw_gid;
    g_scripts.gid = pw.pw_gid;
    save_root_groups();
    if (initgroups(name.c_str(), pw.pw_gid) != 0) {
        gid_t g = pw.pw_gid;
        // If the group list can't be built, the session keeps just its primary group rather than
        // root's groups.
        setgroups(1, &g);
    }
    g_accounts.session_uid = pw.pw_uid;
    g_scripts.uid = pw.pw_uid;
    if (seteuid(pw.pw_uid) != 0) {
        refuse_login(550, 507);
    }

    // Only a lock taken here is ours to remove again.
    if (lock_userfile(name) != 0) {
        refuse_login(550, 370, name);
    }
    g_login.userfile_locked = true;
    g_login.locked_name = name;
    if (load_userfile(name) != 0) {
        refuse_login(550, 370, name);
    }
    // load_userfile fills the shared work record, which later loads reuse, so the session needs
    // its own copy.
    copy_user(&user, &g_accounts.work);

    // An expiry of 0 means none, and the account still works during the very second it expires.
    if (user.expires != 0 && site_now() > user.expires) {
        kv_log_login_refusal(LOGIN_EXPIRED, name.c_str());
        refuse_login(550, 588);
    }

    const kv_identity &id = g_core.id;
    int masks = match_user_masks(id.host, id.address, id.ident);
    // A negative result is a ban and 0 means that no mask fits. The log tells them apart, but the
    // client gets the same reply.
    if (masks <= 0) {
        kv_log_login_refusal(masks < 0 ? LOGIN_BANNED_USER_HOST : LOGIN_BAD_USER_HOST, name.c_str());
        refuse_login(530, 506, id.ident, id.address);
    }

    if (has_flag(user.flags, FLAG_COLOR)) g_reply.colour_mode = true;

    int code = 530;
    // A leading "!" in USER asks for this. Anonymous accounts are left out, since their other
    // sessions can belong to other people.
    if (g_login.ghost_kill && !has_flag(user.flags, FLAG_ANONYMOUS)) {
        killghost(230, name.c_str());
        code = 230;
    }

    bool exempt = has_flag(user.flags, FLAG_EXEMPT);
    // Only a count above the limit is refused: with max_users 20, a count of 20 passes and 21 does
    // not. The exempt flag skips this and the group limit, but not the limits per address and per
    // user.
    if (!exempt && count_online(false) > nominal_max_users()) refuse_text(code, text_path("sitefull"));

    g_fsview.listing_colour = true;
    {
        const config_entry *cur = nullptr;
        const config_entry *e = config_next("color_mode", cur);
        // atoi gives 0 for text that is no number, so a word here turns colour off too.
        if (e && e->arg(0) && std::atoi(e->arg(0)) == 0) g_fsview.listing_colour = false;
    }

    if (user.max_logins_per_ip > 0 && count_address_sessions(name.c_str(), user.max_logins_per_ip)) {
        refuse_login(530, 508, user.max_logins_per_ip);
    }

    // A limit of 0 means none. The count is taken before online_set_login names this session,
    // hence >=: with 2 allowed and 2 counted, this login would be the third.
    if (user.max_logins != 0 && count_user_sessions(name.c_str()) >= user.max_logins) {
        // The one refusal that keeps the session: it goes back to where it
        // was before USER, root included, so that another account can log in.
        release_userfile_lock();
        back_to_root(); // before the reply, like the lock: the slot is seen at once
        string_reply(530, 509, 0, user.max_logins);
        // logged_in is still false on this return, which pass_command reports as 1.
        clear_user(&user);
        return;
    }

    if (!exempt) {
        // A nonzero result is the limit that was reached, and the reply shows it.
        if (int limit = group_login_full(count_group_sessions(static_cast<int32_t>(pw.pw_gid)), user.groups[0])) {
            refuse_login(530, 510, limit);
        }
    }

    if (!shutdown_allows()) refuse_text(530, text_path("shutdown"));

    if (!timeframe_allows(user.timeframe_start, user.timeframe_end)) {
        refuse_login(530, 511, static_cast<int>(user.timeframe_start), static_cast<int>(user.timeframe_end));
    }

    if (has_flag(user.flags, FLAG_DELETED)) {
        log_error("'%.23s' tried to login but has been deleted.", name.c_str());
        kv_log_login_refusal(LOGIN_DELETED, name.c_str());
        // The lock goes before the farewell text is sent; the release inside refuse_login then
        // does nothing.
        release_userfile_lock();
        show_text_file(530, g_core.data_path + "/byefiles/" + name + ".bye");
        refuse_login(530, 160);
    }

    // This runs with the user's effective ids, so the user must be able to enter the directory. It
    // also has to come before startup_path, whose relative results count from here.
    if (chdir(pw.pw_dir.c_str()) != 0) {
        refuse_login(530, 161, name, pw.pw_dir);
    }

    online_set_login(name.c_str(), user.tagline.c_str(), pw.pw_gid);
    g_accounts.home_dir = pw.pw_dir;

    std::string start = startup_path(user.startup_dir, pw.pw_dir);
    if (chdir(start.c_str()) != 0) {
        int err = errno;
        log_error("Error: can't start user %s in directory %s: %s", name.c_str(),
               user.startup_dir.c_str(), std::strerror(err));
        end_login();
    }

    char cwd[1025];
    g_fsview.current_dir = getcwd(cwd, sizeof cwd) ? std::string(cwd) : pw.pw_dir;
    online_set_directory(g_fsview.current_dir.c_str());

    std::string section = "DEFAULT";
    g_cwd.stat_section = stat_section_of(g_fsview.current_dir, &section);
    g_cwd.credit_section = credit_section_of(g_fsview.current_dir);
    g_accounts.section_name = section;
    put_env60("SECTION", section);
    export_user_env(true);

    g_cwd.free_megabytes = measure_free_megabytes(".");

    text_session_values(); // the welcome text shows the account just logged in
    show_welcome();
    set_proc_title("%s", name.c_str());
    kv_log_login(name.c_str(), user.groups[0].c_str(), user.tagline.c_str());

    g_core.logged_in = true;
    g_accounts.session_name = name;

    // With the setting on, the count and time stay as they were, but the userfile is still written
    // below. The time stored is the session's start, not the present moment.
    if (!g_settings.disable_logintime_update) {
        user.login_count += 1;
        user.last_login = g_core.session_start;
    }
    umask(0);
    int written = update_user(&user);
    // Cleared before the result is looked at, so that refuse_login does not remove a lock this
    // session no longer holds.
    g_login.userfile_locked = false; // update_user releases it on every path
    if (written != 0) {
        refuse_login(550, 59, name);
    }
    string_reply(230, 11, 0, name);

    kv_idle_limits lim = idle_limits_for(user.idle_time, has_flag(user.flags, FLAG_IDLER), g_core.default_idle_limit,
                                         g_core.max_idle_limit);
    g_core.idle_limit = lim.idle_limit;
    g_core.max_idle_limit = lim.max_idle_limit;
    // This replaces the timer that ran during the login; a limit of 0 cancels it.
    alarm(static_cast<unsigned>(g_core.idle_limit > 0 ? g_core.idle_limit : 0));
}

} // namespace

// The result points into g_login and changes with the next successful lookup. A failed lookup
// leaves the earlier entry in place, so callers go by have_entry rather than by what is stored.
const kvpw::pw_entry *sgetpwnam(const std::string &name)
{
    kvpw::pw_entry e;
    if (!kvpw::getpwnam(name, e)) return nullptr;
    g_login.saved = std::move(e);
    g_login.have_saved = true;
    return &g_login.saved;
}

bool address_password_ok(const std::string &password)
{
    size_t at = password.find('@');
    // Exactly one "@" with text on both sides is accepted: "a@b" passes, while "@b", "a@" and
    // "a@b@c" fail.
    if (at == std::string::npos || password.find('@', at + 1) != std::string::npos) return false;
    return at != 0 && at != password.size() - 1;
}

kv_idle_limits idle_limits_for(int32_t idle_time, bool idler, int32_t default_limit, int32_t max_limit)
{
    kv_idle_limits l{default_limit, max_limit};
    // A negative time keeps both defaults, 600 sets both limits to 600, and 0 switches the timer
    // off but leaves the maximum alone. The idler flag also sets the limit to 0, whatever the
    // time.
    if (idle_time >= 0) {
        l.idle_limit = idle_time;
        if (idle_time > 0) l.max_idle_limit = idle_time;
    }
    if (idler) l.idle_limit = 0;
    return l;
}

int user_command(const char *arg)
{
    std::string name = arg ? arg : "";
    if (!name.empty() && name[0] == '!') {
        g_login.ghost_kill = true;
        name.erase(0, 1);
    }
    if (g_core.logged_in) {
        string_reply(530, 1, 0);
        return 1;
    }
    if (!sgetpwnam(name)) {
        g_login.have_entry = false;
        string_reply(530, 2, 0, name);
        g_login.askpasswd = false;
        return 1;
    }
    g_login.have_entry = true;
    bool listed = g_tls.ctrl_protected ? user_listed("userrejectsecure", name)
                                        : user_listed("userrejectinsecure", name);
    if (listed) {
        string_reply(530, g_tls.ctrl_protected ? 500 : 501, 0, name);
        // An earlier USER may have left askpasswd armed. Without an entry, a PASS that follows
        // ends the session instead of checking the refused account.
        g_login.have_entry = false;
        return 1;
    }
    put_env60("USER", name);
    string_reply(331, 3, 0, name);
    g_login.askpasswd = true;
    if (g_login.failures != 0) {
        // The reply is sent before the delay, which lasts one second for each earlier failure.
        // sleep returns the seconds left when a signal cuts it short, so the loop waits out the
        // rest.
        reply_flush();
        unsigned left = static_cast<unsigned>(g_login.failures);
        while (left > 0) left = sleep(left);
    }
    return 0;
}

int pass_command(const char *arg)
{
    if (g_core.logged_in || !g_login.askpasswd) {
        string_reply(503, 4, 0);
        return 1;
    }
    // Each USER allows one PASS; after a wrong password the client has to send USER again.
    g_login.askpasswd = false;
    std::string password = arg ? arg : "";
    // The dash turns continuation lines off and is not part of the password, so a password that
    // itself begins with "-" needs a second one in front.
    if (!password.empty() && password[0] == '-') {
        g_reply.continuation_enabled = false;
        password.erase(0, 1);
    }
    if (!g_login.have_entry) {
        reply_final(503, "Error reading from password file");
        dologout(0);
    }
    // An address blocked after a burst of failures has no password looked at.
    if (login_address_blocked(g_core.id.address)) {
        reply_final(421, "Too many failed logins from your address, try again later.");
        end_login();
    }
    const kvpw::pw_entry &pw = g_login.saved;
    bool ok = false, logged = true;
    // "*" accepts any password and "@" anything shaped like a mail address. An empty entry leaves
    // ok false, so nobody can log in with it.
    if (pw.pw_passwd == "*") {
        ok = true;
    } else if (pw.pw_passwd == "@") {
        ok = address_password_ok(password);
        if (!ok) {
            string_reply(530, 502, 0);
            // The client already has its answer, so the general refusal and its log line are
            // skipped; the failure still counts below.
            logged = false;
        }
    } else if (!pw.pw_passwd.empty()) {
        ok = check_password(pw.pw_name, password, pw.pw_passwd) == 0;
    }
    if (!ok) {
        login_failure_record(g_core.id.address);
        if (logged) {
            kv_log_login_refusal(LOGIN_FAILURE, pw.pw_name.c_str());
            string_reply(530, 6, 0);
            g_login.have_entry = false;
        }
        // Tested before the increment: three wrong passwords keep the session, and the fourth
        // finds 3 here and ends it.
        if (g_login.failures >= 3) {
            kv_log_login_refusal(LOGIN_REPEATED_FAILURES, pw.pw_name.c_str());
            end_login();
        }
        ++g_login.failures;
        return 1;
    }
    login_failure_clear(g_core.id.address);
    key_child_stop(); // the logged-in session derives no more keys through it
    login_completion();
    // A right password alone is not enough, as login_completion can return without logging in.
    return g_core.logged_in ? 0 : 1;
}

void login_logout(int status)
{
    const kv_user &u = g_accounts.session_user;
    // Status 10 comes from the idle time-out, which has written its own log line.
    if (status != 10) kv_log_logout(u.name.c_str(), u.groups[0].c_str(), u.tagline.c_str());

    std::string name = g_accounts.session_name;
    if (lock_userfile(name) != 0) return;
    g_login.userfile_locked = true;
    g_login.locked_name = name;
    // The file is read again under the lock, so changes made to the account during the session are
    // kept and only the online time is altered.
    if (load_userfile(name) != 0) {
        release_userfile_lock();
        return;
    }
    kv_user &w = g_accounts.work;
    int64_t now = site_now();
    std::string a = ctime_text(static_cast<time_t>(g_core.session_start));
    std::string b = ctime_text(static_cast<time_t>(now));
    // The first ten characters of the ctime text are weekday, month and day. On the same day the
    // session's length is added; otherwise the total restarts at the seconds since local midnight,
    // so a session from 23:00 to 00:30 leaves 1800.
    if (g_core.session_start != 0 && a.compare(0, 10, b, 0, 10) == 0) {
        w.time_on_today += now - g_core.session_start;
    } else {
        time_t t = static_cast<time_t>(now);
        struct tm tm {};
        localtime_r(&t, &tm);
        w.time_on_today = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    }
    update_user(&w);
    g_login.userfile_locked = false;
}

void login_release()
{
    clear_pid();
    // Does something only when the session ends with the lock still held.
    release_userfile_lock();
    clear_user(&g_accounts.session_user);
    clear_user(&g_accounts.work);
}
