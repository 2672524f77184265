// File and directory commands without a data connection: MKD, DELE, RMD and
// RNFR/RNTO with their rights, site checks, name rules and the bookkeeping
// they keep in step (dirlog, dupes, korvud.log, the statistics and credits
// of a deleted file's owner).
#include "transfer/fileops.h"
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/permission.h"
#include "accounts/pwfile.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "fsview/copy.h"
#include "fsview/path.h"
#include "scripts/scripts.h"
#include "sitedb/dirlog.h"
#include "sitedb/dupe.h"
#include "sys/privilege.h"
#include "text/strings.h"
#include "transfer/accounting.h"
#include "transfer/cwd.h"
#include "transfer/store.h"
#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A path without a slash is returned whole, and one that ends in a slash gives an empty name:
// "/a/b" gives "b", "/a/" gives "".
std::string last_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Never returns an empty string: "/a/b" gives "/a", while "/a" and a bare "a" both give "/".
// Callers can therefore pass the result straight to stat or to a path rule.
std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Picks the one configuration line that governs path. A line without a pattern matches everything,
// so lines after it are not reached; a line without a script ends the search with no check at all,
// even if a later line would match.
const config_entry *check_entry(const char *keyword, const std::string &path)
{
    const config_entry *cur = nullptr;
    while (const config_entry *e = config_next(keyword, cur)) {
        if (!e->arg(0)) return nullptr;
        if (e->arg(1) && !wildcard_match(e->arg(1), path.c_str(), true)) continue;
        return e;
    }
    return nullptr;
}

// The check of a new directory (for_mkd) or of a deletion.
int run_check(bool for_mkd, const std::string &path)
{
    const char *keyword = for_mkd ? "pre_dir_check" : "pre_del_check";
    const config_entry *e = check_entry(keyword, path);
    if (!e) return 0;
    const char *script = e->arg(0);
    struct stat st {};
    // A configured script that is absent counts as no check, so the command goes on. A script that
    // exists but cannot be started is refused below with 550.
    if (stat(script, &st) != 0) return 0;
    std::string name = last_name(path);
    FILE *out = korvud_popen_list(script, {name, dir_of(path)});
    if (!out) {
        log_error("Unable to execute %s script '%s'", keyword, script);
        string_reply(550, 480, 0, last_name(script));
        return 1;
    }
    // The script's output is relayed before its exit status is collected, so the continuation
    // lines reach the client ahead of the final 550. On status 0 no final reply is sent here; the
    // calling command still owes it.
    script_send_check_lines(out, 257, 550);
    // a script killed by a signal reports 128 plus the signal: a refusal
    int status = script_close(out);
    // Status 0 lets the command go on, 2 is the script's own denial, and anything else counts as a
    // script failure. All but 0 refuse, and only the wording differs.
    if (status == 0) return 0;
    if (for_mkd)
        string_reply(550, status == 2 ? 560 : 561, 0, name);
    else if (status == 2)
        reply_final(550, "Denied by delscript.");
    else
        reply_final(550, "Delscript could not be executed!.");
    return 1;
}

} // namespace

int pre_dir_check(const std::string &path) { return run_check(true, path); }
int pre_del_check(const std::string &path) { return run_check(false, path); }


// ---- name rules ----

std::string name_rule_convert(const config_entry &rule, const std::string &name)
{
    // Works in three passes: items on the original characters, then the case word, then the
    // capital. With the arguments "1", "lower", " _" and "#NULL", the name "My File#1" becomes
    // "My_File1", then "my_file1", then "My_file1".
    if (rule.argc() == 0) return name;
    bool capitalise = std::strtol(rule.arg(0), nullptr, 10) != 0;
    int case_change = 0; // 1 upper, -1 lower
    if (rule.arg(1)) {
        if (strcasecmp(rule.arg(1), "upper") == 0) case_change = 1;
        else if (strcasecmp(rule.arg(1), "lower") == 0) case_change = -1;
    }
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        bool handled = false;
        // Arguments 0 and 1 are the capital switch and the case word, so items start at 2. The
        // first usable item for a character wins, and its replacement is not run through the items
        // again. Matching is case-sensitive because the case change comes later.
        for (size_t i = 2; i < rule.argc(); ++i) {
            const std::string &item = rule.args[i];
            if (item.empty() || item[0] != c) continue;
            // Two characters mean "replace the first by the second"; a character followed by NULL,
            // in either case, drops it. An item of another form is passed over, so a later item
            // may still handle the character.
            if (item.size() == 2) {
                out += item[1];
            } else if (strcasecmp(item.c_str() + 1, "NULL") == 0) {
                // deleted
            } else {
                continue; // not an item of either form
            }
            handled = true;
            break;
        }
        if (!handled) out += c;
    }
    for (char &c : out) {
        // toupper and tolower are defined only for unsigned char values and EOF, so a byte above
        // 127 must be converted first where char is signed.
        unsigned char u = static_cast<unsigned char>(c);
        if (case_change > 0) c = static_cast<char>(std::toupper(u));
        else if (case_change < 0) c = static_cast<char>(std::tolower(u));
    }
    if (capitalise && !out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// Uses only the first line config_next yields for key and leaves path alone when there is none or
// it has no arguments. Just the last component is converted; in "/site/My Dir" the slash is at 5,
// so conversion starts at 6 and "/site/" stays as it was.
void apply_name_rule(const char *key, std::string &path)
{
    const config_entry *cur = nullptr;
    const config_entry *rule = config_next(key, cur);
    if (!rule || rule->argc() == 0) return;
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    path = path.substr(0, start) + name_rule_convert(*rule, path.substr(start));
}

// ---- the take-back of a deleted upload ----

void take_back_upload(kv_user &owner, int section, uint64_t size, int64_t mtime, const kv_period_starts &starts)
{
    // A section number outside the array is booked to section 0, which keeps the index below
    // within bounds.
    if (section < 0 || section >= KV_SECTIONS) section = 0;
    kv_section &s = owner.sections[section];
    struct {
        int kind;
        int64_t from;
    } const counters[] = {{STAT_ALLUP, INT64_MIN}, {STAT_MONTHUP, starts.month},
                          {STAT_WKUP, starts.week}, {STAT_DAYUP, starts.day}};
    // INT64_MIN as the all-time start means no mtime can fall before it, so that counter is always
    // considered. The periods are tested separately: a file from last week but this month leaves
    // the month counter and not the week or day one.
    for (const auto &c : counters) {
        if (mtime < c.from) continue;
        kv_stat &t = s.stats[c.kind];
        if (t.files == 0) continue;
        // The average must be taken before the file count drops. With 4 files and 100 seconds it
        // is 25, leaving 3 files and 75 seconds; dividing afterwards would take 33. The test for
        // zero files above also guards this division.
        uint64_t average = t.seconds / t.files;
        --t.files;
        uint64_t kib = size / 1024;
        t.kib = t.kib > kib ? t.kib - kib : 0;
        t.seconds = t.seconds > average ? t.seconds - average : 0;
    }
}

namespace {

// A client path resolved, with its lstat. 0, or 1 after reply_errno 550
// with the argument (a path too long for its buffer is ENAMETOOLONG).
int resolve_lstat(const char *arg, std::string &path, struct stat &st, bool follow)
{
    // strlen sets no errno, and the condition below stops at the length test before any call that
    // would, so the reason has to be set by hand for reply_errno.
    if (std::strlen(arg) > KV_PATH_MAX) errno = ENAMETOOLONG;
    if (std::strlen(arg) > KV_PATH_MAX || resolve_path(arg, path, follow) != 0 || lstat(path.c_str(), &st) != 0) {
        reply_errno(550, arg);
        return 1;
    }
    return 0;
}

// privpath and the home directory, as every file command tests them.
bool reachable(const std::string &path) { return private_path_allowed(path) && inside_home(path); }

// Compares with the effective uid of the process. The stat data comes from lstat, so for a link it
// is the owner of the link itself that counts, not that of its target.
bool own(const struct stat &st) { return st.st_uid == geteuid(); }

// deleteown for an own entry, else delete (kind 2 for a directory).
bool may_delete(const std::string &path, const struct stat &st)
{
    int kind = S_ISDIR(st.st_mode) ? 2 : 1;
    return (own(st) && check_path_rule("deleteown", path, kind)) || check_path_rule("delete", path, kind);
}

// NEWDIR and DELDIR go to korvud.log at event level 2, or at level 1 for a
// directory under a dirlog rule.
bool log_dir_event(bool under_dirlog) { return g_core.event_level >= 2 || (g_core.event_level == 1 && under_dirlog); }

void deldir_logged(const std::string &path)
{
    // Runs after the directory is gone, so the rule is matched on the path text alone. The dirlog
    // entry is marked deleted only under a dirlog rule, whatever the event level says about
    // korvud.log.
    bool dirlog = check_path_rule("dirlog", path, 2);
    const kv_user &u = g_accounts.session_user;
    if (log_dir_event(dirlog))
        kv_log(LOG_STAMP_TIME, "korvud.log", "DELDIR: \"%s\" \"%.23s\" \"%s\" \"%s\"", path.c_str(),
               g_accounts.session_name.c_str(), u.groups[0].c_str(), u.tagline.c_str());
    if (dirlog) dirlog_edit(path.c_str(), nullptr, DIRLOG_DELETED);
}

// rmdir, answered on failure: 450 while busy, else 550.
int remove_dir(const char *arg, const std::string &path)
{
    if (rmdir(path.c_str()) == 0) return 0;
    reply_errno(errno == EBUSY ? 450 : 550, arg);
    return 1;
}

// The statistics and credits of a deleted file taken back from its owner,
// under the owner's userfile lock. Sends the one final reply of DELE.
int take_back(const std::string &path, const struct stat &st)
{
    // The owner comes from the file's uid, which need not be the session's user. The stat data was
    // read before the unlink and is the only remaining source for uid, size and mtime.
    std::string owner = kvpw::uid_name(st.st_uid);
    if (owner.empty() || !userfile_exists(owner)) {
        // nobody of the site uploaded it: nothing to take back
        string_reply(250, 9, 0, "DELE");
        return 0;
    }
    if (lock_userfile(owner) != 0 || load_userfile(owner) != 0) {
        log_error("Could not lock the userfile of %s: deletion of %s (%llu bytes) was not taken back",
                  owner.c_str(), path.c_str(), static_cast<unsigned long long>(st.st_size));
        unlock_userfile(owner);
        string_reply(550, 59, 0, owner);
        return 1;
    }
    // This is a reference to the shared work record, not a copy: the changes below are made in
    // place and reach the userfile only through update_user.
    kv_user &u = g_accounts.work;
    if (has_flag(u.flags, FLAG_ANONYMOUS)) {
        unlock_userfile(owner);
        string_reply(250, 9, 0, "DELE");
        return 0;
    }
    const std::string dir = dir_of(path);
    // Statistics and credits have separate section lookups for the same directory, so one deletion
    // may touch two different sections of the owner.
    const int section = stat_section_of(dir, nullptr);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A nostats rule spares only the upload counters; the credits below are still charged.
    if (!check_path_rule("nostats", path, 1))
        take_back_upload(u, section, size, static_cast<int64_t>(st.st_mtime),
                         kv_period_starts{start_of_month(), start_of_week(), start_of_day()});
    const int user_ratio = section_ratio(u, section);
    const int ratio = upload_ratio(path, user_ratio);
    // A ratio of 0, either the user's own in the section or the one upload_ratio gives for the
    // path, means no credits are taken and the plain DELE reply is sent.
    const bool charged = ratio != 0 && user_ratio != 0;
    const int64_t amount = charged ? credit_charge(size, ratio) : 0;
    if (charged) {
        int credit_section = credit_section_of(dir);
        if (credit_section < 0 || credit_section >= KV_SECTIONS) credit_section = 0;
        kv_section &c = u.sections[credit_section];
        c.credits = credits_after(c.credits, amount);
    }
    if (update_user(&u) != 0) {
        string_reply(550, 59, 0, owner);
        return 1;
    }
    if (charged) {
        char grouped[32];
        // format_grouped takes an unsigned value, so zero or a negative amount is printed as a
        // plain signed number instead.
        if (amount > 0) format_grouped(grouped, sizeof grouped, static_cast<uint64_t>(amount));
        else std::snprintf(grouped, sizeof grouped, "%lld", static_cast<long long>(amount));
        string_reply(250, 58, 0, grouped, owner);
    } else {
        string_reply(250, 9, 0, "DELE");
    }
    return 0;
}

} // namespace

// ---- the commands ----

int makedir(const char *arg)
{
    std::string path;
    if (std::strlen(arg) > KV_PATH_MAX) errno = ENAMETOOLONG;
    if (std::strlen(arg) > KV_PATH_MAX || resolve_path(arg, path, true) != 0) {
        reply_errno(550, arg);
        return 1;
    }
    // The name is converted before the rights, filter and script checks, so these judge the name
    // that will be created and not the one the client typed.
    apply_name_rule("dir_names", path);
    if (!check_path_rule("makedir", path, 2)) {
        string_reply(550, 557, 0);
        return 1;
    }
    std::string parent = dir_of(path);
    const std::string name = last_name(path);
    struct stat st {};
    // A parent that does not exist as typed may exist under its converted name, as when an earlier
    // MKD of it went through the same rule. Only the last component of the parent is converted for
    // this second try, and path is then rebuilt on it.
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        apply_name_rule("dir_names", parent);
        if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            string_reply(550, 558, 0);
            return 1;
        }
        path = join_path(parent, name);
        if (path.size() > KV_PATH_MAX) {
            errno = ENAMETOOLONG;
            reply_errno(550, arg);
            return 1;
        }
    }
    if (!path_filter_allows(path)) return 1;
    if (!reachable(parent)) {
        string_reply(550, 559, 0);
        return 1;
    }
    // Free space is measured at the parent because the new directory does not exist yet, and the
    // session's stored figure is refreshed on the way. A free_space setting of 0 turns the limit
    // off; with 100, a reading of 99.5 refuses.
    g_cwd.free_megabytes = free_megabytes(parent.c_str());
    if (g_settings.free_space > 0 && static_cast<float>(g_settings.free_space) > g_cwd.free_megabytes) {
        string_reply(553, 516, 0);
        return 1;
    }
    // The site's script comes last, so it runs only for a request that has passed every test
    // above. It has sent its own refusal by the time it returns 1.
    if (pre_dir_check(path)) return 1;
    if (mkdir(path.c_str(), 0777) != 0) {
        std::string text = "System Error- " + client_path(path).substr(0, 35);
        reply_errno(550, text.c_str());
        return 1;
    }
    bool dirlog = check_path_rule("dirlog", path, 2);
    if (dirlog) {
        logdir(path.c_str());
        dupelog(path.c_str());
    }
    const kv_user &u = g_accounts.session_user;
    if (log_dir_event(dirlog))
        kv_log(LOG_STAMP_TIME, "korvud.log", "NEWDIR: \"%s\" \"%.23s\" \"%.15s\" \"%.64s\"", path.c_str(),
               g_accounts.session_name.c_str(), u.groups[0].c_str(), u.tagline.c_str());
    // The directory is the session's before it is reported, so that one
    // reply says how MKD ended.
    int owned;
    {
        // The guard lives only for this block, so root rights cover the one ownership change and
        // are dropped before any reply. lchown acts on the entry itself and does not follow a
        // link.
        kv::root_guard root;
        owned = lchown(path.c_str(), static_cast<uid_t>(g_accounts.session_uid),
                       static_cast<gid_t>(g_accounts.session_gid));
    }
    if (owned != 0) {
        reply_errno(550, "chown");
        return 1;
    }
    string_reply(257, 13, 0, client_path(path));
    return 0;
}

namespace {

// What DELE and RMD test before they remove anything: the home directory
// and privpath, the delete rights, the pre-delete script. False after the
// refusal is answered.
bool deletion_allowed(const char *arg, const std::string &path, const struct stat &st)
{
    if (!reachable(path)) {
        string_reply(550, 512, 0, arg);
        return false;
    }
    if (!may_delete(path, st)) {
        string_reply(550, 57, 0);
        return false;
    }
    // The script runs after the path and rights tests, so a refused client never sets it off.
    return pre_del_check(path) == 0;
}

} // namespace

int delete_file(const char *arg)
{
    std::string path;
    struct stat st {};
    if (resolve_lstat(arg, path, st, false)) return 1;
    // The first lookup does not follow a final link, so DELE of a link removes the link and leaves
    // its target. Anything else is resolved again with links followed, and path and st are both
    // replaced by that result.
    if (!S_ISLNK(st.st_mode) && resolve_lstat(arg, path, st, true)) return 1;
    if (!deletion_allowed(arg, path, st)) return 1;
    // DELE accepts a directory too and then does the same removal and logging as RMD, without
    // touching dupes or the owner's account.
    if (S_ISDIR(st.st_mode)) {
        if (remove_dir(arg, path)) return 1;
        deldir_logged(path);
        string_reply(250, 9, 0, "DELE");
        return 0;
    }
    if (unlink(path.c_str()) != 0) {
        reply_errno(550, arg);
        return 1;
    }
    // The bookkeeping starts only once unlink has succeeded, so a failed deletion changes no
    // records.
    undupe(path.c_str(), false);
    // Only an uploaded file counts in the dirlog and the owner's statistics:
    // a link or another kind of entry was never uploaded.
    if (!S_ISREG(st.st_mode)) {
        string_reply(250, 9, 0, "DELE");
        return 0;
    }
    dirlog_update(dir_of(path).c_str(), static_cast<uint64_t>(st.st_size), 1);
    return take_back(path, st);
}

int removedir(const char *arg)
{
    std::string path;
    struct stat st {};
    if (resolve_lstat(arg, path, st, false)) return 1;
    if (!deletion_allowed(arg, path, st)) return 1;
    // The kind of entry is not tested beforehand: rmdir itself fails on a file, a link or a
    // directory that is not empty, and that reason goes to the client.
    if (remove_dir(arg, path)) return 1;
    deldir_logged(path);
    dir_changed("RMD");
    return 0;
}

int rename_from(const char *arg)
{
    std::string path;
    struct stat st {};
    if (resolve_lstat(arg, path, st, false)) return 1;
    if (!reachable(path)) {
        string_reply(550, 512, 0, arg);
        return 1;
    }
    // Either right is enough: renameown for an entry the session owns, or rename for any entry.
    // Only the 350 reply is produced here; renamecmd is given the source again and resolves it
    // anew.
    if ((own(st) && check_path_rule("renameown", path, 1)) || check_path_rule("rename", path, 1)) {
        string_reply(350, 563, 0);
        return 0;
    }
    string_reply(550, 562, 0, arg);
    return 1;
}

int renamecmd(const char *from, const char *to)
{
    std::string source, target;
    struct stat st {};
    if (resolve_lstat(from, source, st, false)) return 1;
    if (std::strlen(to) > KV_PATH_MAX) errno = ENAMETOOLONG;
    if (std::strlen(to) > KV_PATH_MAX || resolve_path(to, target, false) != 0) {
        reply_errno(550, to);
        return 1;
    }
    // The source's kind selects the rule, since the target does not exist yet. This comes before
    // the filter, move and existence tests so that they all see the final name.
    apply_name_rule(S_ISDIR(st.st_mode) ? "dir_names" : "file_names", target);
    if (!path_filter_allows(target)) return 1;
    // The filemove right is needed only when the directory changes; a new name within the same
    // directory passes on the rename rights alone.
    if (dir_of(source) != dir_of(target) && !check_path_rule("filemove", source, 1)) {
        reply_final(550, "Not allowed to move from %s to %s", from, to);
        return 1;
    }
    struct stat existing {};
    // rename would silently replace an existing file, so any existing target is refused. lstat
    // makes a dangling link count as existing as well.
    if (lstat(target.c_str(), &existing) == 0) {
        string_reply(550, 564, 0, to);
        return 1;
    }
    if (!reachable(target)) {
        string_reply(550, 512, 0, to);
        return 1;
    }
    // A directory never goes below itself (a copy into its own tree would
    // walk what it is making).
    if (S_ISDIR(st.st_mode) && target != source && path_within(target, source)) {
        errno = EINVAL;
        reply_errno(550, "rename");
        return 1;
    }
    if (rename(source.c_str(), target.c_str()) != 0) {
        // EXDEV means source and target lie on different file systems, where rename cannot work;
        // kvrename then does the move. Any other error is final.
        if (errno != EXDEV) {
            reply_errno(550, "rename");
            return 1;
        }
        if (!kvrename(source.c_str(), target.c_str())) return 1;
    }
    // Reached only after the move has succeeded by either way, so the dirlog entry never points to
    // a target that was not made.
    dirlog_edit(source.c_str(), target.c_str(), 0);
    dir_changed("RNTO");
    return 0;
}
