// The SITE sub-commands the command layer answers itself.
#include "command/site_basic.h"
#include "accounts/names.h"
#include "version.h"
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/password.h"
#include "accounts/permission.h"
#include "accounts/userfile.h"
#include "command/lexer.h"
#include "command/tables.h"
#include "config/config.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "fsview/path.h"
#include "online/online.h"
#include "sys/channel.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "text/templates.h"
#include "transfer/statline.h"
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set once -emulate was granted or an emulation was done.
bool g_emulation_allowed = false;

// A longer tagline is cut to this length by site_tagline, not refused.
constexpr size_t KV_TAGLINE_MAX = 63;
// A longer password is refused by site_passwd, not cut, so users never end up with a password
// other than the one they typed.
constexpr size_t KV_PASSWD_MAX = 20;

kv_user &session_user() { return g_accounts.session_user; }

// Writes text straight to the control connection (through TLS when the
// channel is protected), after the replies buffered so far.
void send_plain(const std::string &text)
{
    // Without this flush the text, which bypasses the reply buffer, would reach the client ahead
    // of the opening line that introduces it.
    reply_flush();
    kv::channel_write(g_reply.control_fd, text.data(), text.size());
}

// The digits of a mode as the grammar read them (decimal), as an octal
// mode; -1 when a digit is 8 or 9 or the mode is above 777.
int octal_mode(long long digits)
{
    // The -1 that stands for no number is caught here as well. The upper bound leaves no room for
    // a fourth digit, so 4755 is refused and set-id bits cannot be requested.
    if (digits < 0 || digits > 777) return -1;
    int mode = 0, scale = 1;
    // Takes the digits from the right and weighs them by powers of eight. For 755 that is 5 * 1 +
    // 5 * 8 + 7 * 64 = 493, which is octal 755. For 0 the loop does not run and the mode is 0.
    for (long long d = digits; d > 0; d /= 10) {
        int digit = static_cast<int>(d % 10);
        if (digit > 7) return -1;
        mode += digit * scale;
        scale *= 8;
    }
    return mode;
}

// Sets mode on path, which must not be a link, must be a plain file or a
// directory and must belong to the session's account. Done as root so a
// file without read permission can still be opened; errno set on failure.
bool set_mode_nofollow(const std::string &path, int mode)
{
    kv::root_guard root;
    struct stat before {};
    if (lstat(path.c_str(), &before) != 0) return false;
    // lstat looks at the link itself, so a link is seen here and not followed; ELOOP is also what
    // open reports for a link under O_NOFOLLOW.
    if (S_ISLNK(before.st_mode)) {
        errno = ELOOP;
        return false;
    }
    // Pipes, sockets and devices are turned away before the open, since merely opening one can
    // block or have effects of its own.
    if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) {
        errno = EPERM;
        return false;
    }
    // The path may have changed since lstat. O_NOFOLLOW fails on a link put there meanwhile, and
    // O_NONBLOCK keeps the open from waiting on a pipe.
    kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return false;
    struct stat now {};
    if (fstat(fd.get(), &now) != 0) return false;
    // Device and inode together identify a file, so a difference means the path now leads to
    // another one than was checked.
    if (now.st_dev != before.st_dev || now.st_ino != before.st_ino) {
        errno = EAGAIN; // replaced between the two looks
        return false;
    }
    uint32_t uid = g_accounts.session_uid;
    // Root may change any file, so the system will not enforce ownership here and the code has to
    // compare it itself. A session with uid 0 is exempt.
    if (uid != 0 && now.st_uid != uid) {
        errno = EPERM;
        return false;
    }
    // Works on the open descriptor and not on the path, so the mode goes to the very file that was
    // checked even if the path is replaced now.
    return fchmod(fd.get(), static_cast<mode_t>(mode)) == 0;
}

// Takes an unsigned char because isprint is undefined for negative values. A double quote would
// also end the quoted tagline field early in the log line site_tagline writes.
bool tagline_char_ok(unsigned char c) { return std::isprint(c) && c != '!' && c != '"' && c != '%'; }

// A name a userfile may have: what userfile_exists accepts, at most 23
// characters, and never "." or "..".
bool valid_user_name(const std::string &name)
{
    // The order matters: the userfile is looked up only for a name that passed the length and
    // character rules.
    return name.size() <= 23 && name_rule_ok(name) && userfile_exists(name);
}

} // namespace

int site_color(int code, const char *args)
{
    const std::string name = session_user().name;
    if (lock_load_userfile(name) != 0) {
        // The unlock is also needed when the load failed; site_tagline does the same.
        unlock_userfile(name);
        string_reply(code, 370, 0, name);
        return 1;
    }
    kv_user &w = g_accounts.work;
    // No argument toggles; "on" and "off" name the direction; any other
    // argument only tells the current state.
    bool named = !args || std::strcmp(args, "on") == 0 || std::strcmp(args, "off") == 0;
    if (named) {
        // Without an argument the new state is the opposite of the current one: with colour on,
        // want is false, flag 5 is removed and the reply is record 205.
        bool want = args ? std::strcmp(args, "on") == 0 : !g_reply.colour_mode;
        // The flag keeps the choice in the userfile, while colour_mode applies it to the running
        // session; the two are set together so that they agree.
        if (want) add_flag(w.flags, '5');
        else remove_flag(w.flags, '5');
        g_reply.colour_mode = want;
    }
    update_user(&w);
    string_reply(code, g_reply.colour_mode ? 206 : 205, 0);
    return 0;
}

int site_emulate(int code, const char *args)
{
    // Once set, this outlasts the change of account, so a session that has become a user without
    // -emulate can still switch again.
    if (!g_emulation_allowed) {
        if (!check_permission("-emulate", true, 0)) {
            string_reply(code, 22, 0);
            return 1;
        }
        g_emulation_allowed = true;
    }
    if (!args) {
        syntax_error_reply("syntax error");
        return 1;
    }
    const std::string name = args;
    // The name is checked before it is used to load a file. A successful load leaves the account
    // in g_accounts.work, from which it is copied below.
    if (!valid_user_name(name) || load_userfile(name) != 0) {
        string_reply(code, 370, 0, name);
        return 1;
    }
    // Must come before the copy: afterwards session_user already holds the new name, and the log
    // would show it twice.
    kv_log(LOG_STAMP_PID, "sysop.log", "User '%s' is now emulating '%s'", session_user().name.c_str(), name.c_str());
    copy_user(&g_accounts.session_user, &g_accounts.work);
    // Cleared so that what was granted to the earlier account does not carry over to the new one.
    g_reply.statline_permitted = false;
    export_user_env(true);
    reply_final(code, "You are now %s.", name.c_str());
    return 0;
}

int site_idle(int code, const char *args, long long number)
{
    if (!args) {
        string_reply(code, 210, 0, g_core.idle_limit, g_core.max_idle_limit);
        return 0;
    }
    // An argument that is not a number arrives as -1 and is refused here too. With a maximum of
    // 900, the values 1 and 900 pass while 0 and 901 do not.
    if (number < 1 || number > g_core.max_idle_limit) {
        string_reply(501, 211, 0, g_core.max_idle_limit);
        return 1;
    }
    g_core.idle_limit = static_cast<int32_t>(number);
    // Replaces the pending alarm, so the new limit counts from now. The lower bound of 1 matters,
    // because alarm(0) would cancel the timer altogether.
    alarm(static_cast<unsigned>(g_core.idle_limit));
    string_reply(code, 212, 0, g_core.idle_limit);
    return 0;
}

int site_chmod(int code, const char *path, long long digits)
{
    int mode = octal_mode(digits);
    if (mode < 0) {
        string_reply(501, 208, 0);
        return 1;
    }
    if (!path || !*path) {
        syntax_error_reply("syntax error");
        return 1;
    }
    std::string resolved;
    if (resolve_path(path, resolved, false) != 0) {
        reply_errno(550, path);
        return 1;
    }
    // Only what lies below the home, never the home itself or a private
    // path the user may not see.
    std::string_view home = strip_trailing_slashes(home_directory());
    // Slashes are stripped on both sides so that the home compares equal with or without one at
    // the end. The view points into resolved, which must stay unchanged while it is in use.
    std::string_view target = strip_trailing_slashes(resolved);
    if (!inside_home(resolved) || target == home || !private_path_allowed(resolved)) {
        string_reply(501, 584, 0);
        return 1;
    }
    if (!set_mode_nofollow(resolved, mode)) {
        // Reports the errno that set_mode_nofollow left, so no other call may come between the
        // two. The reply shows the path as typed, not the resolved one.
        reply_errno(550, path);
        return 1;
    }
    string_reply(code, 9, 0, "CHMOD");
    return 0;
}

int site_passwd(int code, const char *args)
{
    if (!args) {
        string_reply(code, 198, 0);
        return 0;
    }
    // Exactly 20 bytes pass and 21 are refused.
    if (std::strlen(args) > KV_PASSWD_MAX) {
        string_reply(code, 199, 0, static_cast<int>(KV_PASSWD_MAX));
        return 1;
    }
    // userpass sends the final reply (record 54 on success).
    return userpass(code, 0, session_user().name + " " + args);
}

int site_chpass(int code, const char *args)
{
    if (!args) {
        string_reply(code, 201, 0);
        return 0;
    }
    // The text goes on as typed, user name first and password after it, the same form site_passwd
    // builds by putting the session's own name in front.
    return userpass(code, 1, args);
}

int site_tagline(int code, const char *args)
{
    if (!args) {
        string_reply(code, 195, 0, session_user().tagline);
        return 0;
    }
    const std::string name = session_user().name;
    if (lock_load_userfile(name) != 0) {
        unlock_userfile(name);
        string_reply(code, 370, 0, name);
        return 1;
    }
    // The whole argument is checked before it is cut, so a forbidden character beyond the 63rd
    // still refuses the tagline. The userfile is locked by now, hence the unlock on this way out.
    for (const char *p = args; *p; ++p)
        if (!tagline_char_ok(static_cast<unsigned char>(*p))) {
            unlock_userfile(name);
            string_reply(code, 234, 0);
            return 1;
        }
    kv_user &w = g_accounts.work;
    w.tagline = std::string(args).substr(0, KV_TAGLINE_MAX);
    // Updates the online record as well, which would otherwise show the old tagline until the next
    // login.
    online_set_tagline(w.tagline.c_str());
    // w refers to the shared work record, so the values for the reply and the log are copied
    // before update_user gets it.
    const std::string tagline = w.tagline, group = w.groups[0];
    update_user(&w);
    string_reply(code, 235, 0, tagline);
    kv_log(LOG_STAMP_TIME, "korvud.log", "TAGLINE: \"%.23s\" \"%s\" \"%s\"", name.c_str(), group.c_str(),
           tagline.c_str());
    return 0;
}

int site_time(int code)
{
    // The time is read once, so the lines below agree with each other.
    const int64_t now = site_now();
    const int64_t start = g_core.session_start;
    string_reply(code, 289, 1);
    string_reply(code, 290, 1, squeeze_spaces(ctime_text(static_cast<time_t>(now))));
    string_reply(code, 291, 1, squeeze_spaces(ctime_text(static_cast<time_t>(start))));
    string_reply(code, 292, 1, duration_text_at(start, now), static_cast<long long>(now - start));
    // The time left in the current week: its start plus 7 * 86400 = 604800 seconds, counted from
    // now. Two days into the week, five days remain.
    string_reply(code, 293, 1, duration_text_at(now, start_of_week() + 7 * 86400LL));
    string_reply(code, 289, 1);
    string_reply(code, 7, 0);
    return 0;
}

int site_vers(int code)
{
    string_reply(code, 194, 0, KV_VERSION_BANNER);
    return 0;
}

int site_welcome(int code)
{
    for (const config_entry *e : config_lines("welcome_msg")) {
        // A line without a second argument ends the whole loop, so later welcome_msg lines are not
        // shown either.
        if (!e->arg(1)) break;
        // Argument 0 is the text to show, so the permission list starts at argument 1. The test is
        // quiet, and each line the user may see is shown, not just the first.
        if (!check_permission(e->keyword, true, 1, e)) continue;
        if (show_text(code, e->arg(0)) == 0) string_reply(code, 197, 1);
    }
    string_reply(code, 7, 0);
    return 0;
}

int site_stat()
{
    send_statline();
    return 0;
}

int site_alias(const char *args)
{
    if (args) {
        for (const config_entry *e : config_lines("alias")) {
            // An incomplete alias line ends the search, so aliases below it are not found. Among
            // equal names the first one wins.
            if (!e->arg(0) || !e->arg(1)) break;
            if (std::strcmp(e->arg(0), args) != 0) continue;
            string_reply(214, 237, 0, e->args[0], e->args[1]);
            return 0;
        }
        string_reply(502, 238, 0, args);
        return 1;
    }
    string_reply(214, 239, 1);
    std::string out;
    for (const config_entry *e : config_lines("alias")) {
        if (!e->arg(0) || !e->arg(1)) break;
        char line[1100];
        std::snprintf(line, sizeof line, "   %-8s %s\r\n", e->arg(0), e->arg(1));
        out += line;
    }
    // The list goes out as plain lines between the opening 214 line and the final one, which the
    // FTP form of a multi-line reply allows.
    send_plain(out);
    reply_final(214, "%s", "");
    return 0;
}

int site_cdpath()
{
    string_reply(214, 236, 1);
    std::string out;
    for (const config_entry *e : config_lines("cdpath")) {
        if (!e->arg(0)) break;
        out += "  ";
        out += e->args[0];
        out += "\r\n";
    }
    send_plain(out);
    // The empty final line ends the multi-line reply that record 236 opened; without it the client
    // would go on waiting.
    reply_final(214, "%s", "");
    return 0;
}

int site_help(int code, const char *args)
{
    // The help file is used only without an argument and only if something was shown from it;
    // otherwise the built-in texts of kv_sitetab answer.
    if (!args && show_help_file(code, "site.help") > 0) {
        string_reply(code, 187, 0);
        return 0;
    }
    show_help(kv_sitetab, args);
    return 0;
}
