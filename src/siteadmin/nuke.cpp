// SITE NUKE and UNNUKE: walk the release, total it per uploader, change the
// directory on disk (rename with a marker, empty and rename, or delete),
// and only then take (or give back) credits and upload statistics, mark the
// dirlog, write the nukelog and the korvud.log line and tell the bot script.
// Walks and deletes go through directory descriptors with O_NOFOLLOW and
// lstat-style checks: a symbolic link is never followed, only removed as a
// link, and the depth is bounded.
#include "siteadmin/nuke.h"
#include "core/words.h"
#include "sitedb/laston.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/permission.h"
#include "accounts/pwfile.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "fsview/path.h"
#include "sitedb/dirlog.h"
#include "sitedb/nukelog.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "transfer/accounting.h"

namespace {

// Penalises the uploaders of a release directory and undoes that penalty. A nuke walks the tree
// into a nuke_totals and picks by total size between a flat charge to the directory's owner and
// the configured style with a charge per uploader. An unnuke gets the multiplier from the marker
// directory or the nukelog, puts name and mode back, then walks the tree afresh and runs the same
// accounting with the opposite sign. account_nukee writes ratio and charged into the totals and
// report reads them, so accounting must come before reporting. Each userfile passes through the
// single g_accounts.work record.
constexpr int WALK_DEPTH_MAX = 64;        // directories below the release
constexpr long MULTIPLIER_LIMIT = 65535;  // what the nukelog field holds
// Counted in bytes and applied to the reason of both commands, after the words have been joined
// again with single blanks.
constexpr size_t REASON_MAX = 128;
constexpr int NAME_TRIES_LAST = 29999;    // ".2" ... ".29999"

// ---- Small text helpers ----

std::string strf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass only measures, the second writes. The argument list is copied
// because a va_list cannot be used again once vsnprintf has consumed it.
std::string strf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    va_list aq;
    va_copy(aq, ap);
    int n = std::vsnprintf(nullptr, 0, format, aq);
    va_end(aq);
    std::string out;
    if (n > 0) {
        // One byte more than the text, for the terminator vsnprintf writes; the second resize cuts
        // it off again.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, ap);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

std::string joined(const std::vector<std::string> &words, size_t from)
{
    std::string out;
    for (size_t i = from; i < words.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += words[i];
    }
    return out;
}

std::string last_component(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives "" both for a name without a slash and for an entry directly below "/". nuked_name adds
// its own "/", so "/REL" still gets a correct path from the empty parent.
std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "";
    return path.substr(0, slash);
}

// The directory argument: the text between "{" and the next "}" when the
// argument holds "{", else its first word; rest is what follows.
void split_directory(const std::string &args, std::string &dir, std::string &rest)
{
    size_t open = args.find('{');
    if (open != std::string::npos) {
        size_t close = args.find('}', open + 1);
        // Without a closing brace the directory runs to the end of the argument and rest is empty,
        // so a nuke is then refused for its missing multiplier. "{My Rel} 3 bad" gives "My Rel"
        // and " 3 bad".
        dir = args.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        rest = close == std::string::npos ? "" : args.substr(close + 1);
        return;
    }
    size_t start = args.find_first_not_of(" \t");
    if (start == std::string::npos) {
        dir.clear();
        rest.clear();
        return;
    }
    size_t end = args.find_first_of(" \t", start);
    dir = args.substr(start, end == std::string::npos ? std::string::npos : end - start);
    rest = end == std::string::npos ? "" : args.substr(end);
}

// A configured value counts only from 0 up to just below the limit; a missing, negative or larger
// one falls back to the limit, so the result always fits the nukelog field.
long multiplier_max()
{
    long m = config_int("multiplier_max", -1);
    return m >= 0 && m < MULTIPLIER_LIMIT ? m : MULTIPLIER_LIMIT;
}

// a × b in 64 bits, saturating.
int64_t mul_sat(int64_t a, int64_t b)
{
    // The product of two 64-bit values always fits in 128 bits, so the range can be tested after
    // multiplying without signed overflow.
    __int128 r = static_cast<__int128>(a) * b;
    if (r > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (r < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

uint64_t sub_floor(uint64_t v, uint64_t d) { return v > d ? v - d : 0; }
uint64_t add_sat(uint64_t v, uint64_t d) { return v > UINT64_MAX - d ? UINT64_MAX : v + d; }

// ---- Configuration ----

struct nuke_style {
    bool has_format = false;
    std::string format;
    // 1 empties the directory and then renames it, 2 renames it with its contents; nuke_by_style
    // deletes the release for other values. site_unnuke refuses 0 and 1.
    int style = 2;
    // In bytes. Only a release larger than this is nuked by style; one of exactly this size still
    // goes to empty_nuke.
    uint64_t min_size = 50000;
};

// Only the first nukedir_style line is read. A field missing from it keeps the default of the
// struct, so a line with just a format means style 2 and 50000 bytes.
nuke_style read_style()
{
    nuke_style s;
    const config_entry *cur = nullptr;
    const config_entry *e = config_next("nukedir_style", cur);
    if (!e || !e->arg(0)) return s;
    s.has_format = true;
    s.format = e->arg(0);
    if (e->arg(1)) s.style = std::atoi(e->arg(1));
    if (e->arg(2)) s.min_size = std::strtoull(e->arg(2), nullptr, 10);
    return s;
}

// The nuked name of path: its parent, "/" and the format (path itself when
// the site has no format).
std::string nuked_name(const nuke_style &s, const std::string &path)
{
    if (!s.has_format) return path;
    return parent_of(path) + "/" + nukedir_format(s.format, last_component(path));
}

// The ratio of the first creditcheck line whose pattern matches the directory.
int creditcheck_ratio(const std::string &dir, int ratio)
{
    for (const config_entry *e : config_lines("creditcheck")) {
        // A line without both pattern and ratio ends the search: later lines are not looked at and
        // the caller's ratio stands.
        if (e->argc() < 2) break;
        if (wildcard_match(e->arg(0), dir.c_str(), true)) return std::atoi(e->arg(1));
    }
    return ratio;
}

// ---- The walk ----

enum period { DAY = 0, WEEK, MONTH, PERIODS };

// What one uploader has in the release. A file counts in each period its time reaches, so one from
// today is normally in the day, week and month figures as well as in the full ones.
struct nukee {
    std::string name;
    uint32_t files = 0;
    uint64_t bytes = 0;
    uint32_t period_files[PERIODS] = {};
    uint64_t period_bytes[PERIODS] = {};
    // set by the accounting
    int ratio = 0;
    bool charged = false;
};

struct nuke_totals {
    std::vector<nukee> users;     // in the order first met
    uint32_t files = 0;
    uint64_t bytes = 0;
    bool complete = true;         // false when something could not be read
};

struct walk_context {
    nuke_totals &totals;
    std::map<uid_t, std::string> names;
    // Indexed by the period enum, so the initialiser in walk_release has to keep the order day,
    // week, month.
    int64_t starts[PERIODS];
};

// Looks a uid up once per cache, as a release usually has many files of few owners. The name for
// an unknown uid is cached too, so failed lookups are not repeated.
std::string owner_of(uid_t uid, std::map<uid_t, std::string> &cache, const char *unknown)
{
    auto it = cache.find(uid);
    if (it != cache.end()) return it->second;
    kvpw::pw_entry *pw = kvpw::pw_locate_uid(uid);
    std::string name = pw ? pw->pw_name : std::string(unknown);
    cache.emplace(uid, name);
    return name;
}

void count_file(walk_context &w, const struct stat &st)
{
    std::string name = owner_of(st.st_uid, w.names, "UNKNOWN");
    // Uploaders are matched by name, not uid. All uids without an account therefore share one
    // "UNKNOWN" entry, which is listed in the reports but passed over by account_nukee.
    auto it = std::find_if(w.totals.users.begin(), w.totals.users.end(), [&](const nukee &n) { return n.name == name; });
    if (it == w.totals.users.end()) {
        w.totals.users.push_back(nukee{});
        it = w.totals.users.end() - 1;
        it->name = name;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    ++it->files;
    it->bytes = add_sat(it->bytes, size);
    // The period starts are compared with the file time shifted by the site's offset; without the
    // shift, files written near midnight could land in the wrong day.
    int64_t when = static_cast<int64_t>(st.st_mtime) + g_core.timezone_offset;
    for (int p = 0; p < PERIODS; ++p)
        if (when >= w.starts[p]) {
            ++it->period_files[p];
            it->period_bytes[p] = add_sat(it->period_bytes[p], size);
        }
    ++w.totals.files;
    w.totals.bytes = add_sat(w.totals.bytes, size);
}

// Names of an open directory's entries (without "." and "..").
bool entries_of(int fd, std::vector<std::string> &out)
{
    // fdopendir takes over the descriptor it is given, and unique_dir closes it. Working on a
    // duplicate leaves fd open for the callers, which go on to use it with fstatat, openat and
    // unlinkat.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR *d = fdopendir(copy);
    if (!d) {
        close(copy);
        return false;
    }
    kv::unique_dir dir(d);
    rewinddir(d);  // the copy shares its position with fd
    // The names are collected before anything is done with them, so remove_inside does not delete
    // entries from a directory it is still reading.
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        out.emplace_back(e->d_name);
    }
    return true;
}

int open_subdir(int fd, const char *name)
{
    // The flags make the open itself fail if the entry was swapped for a link or a file after the
    // caller's fstatat, so the walk cannot be led out of the release.
    return openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Counts every regular file below the open directory; links are passed over.
void walk_dir(int fd, int depth, walk_context &w)
{
    std::vector<std::string> names;
    if (!entries_of(fd, names)) {
        w.totals.complete = false;
        return;
    }
    for (const std::string &name : names) {
        struct stat st {};
        // An entry that cannot be examined, for example because it has just vanished, is skipped
        // without marking the totals incomplete.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            count_file(w, st);
        } else if (S_ISDIR(st.st_mode)) {
            // The release is depth 0, so directories down to depth 64 are read and those below
            // them are not. Each level keeps a descriptor open during the recursion, so the bound
            // also limits open descriptors.
            if (depth >= WALK_DEPTH_MAX) {
                w.totals.complete = false;
                continue;
            }
            kv::unique_fd sub(open_subdir(fd, name.c_str()));
            if (!sub) {
                w.totals.complete = false;
                continue;
            }
            walk_dir(sub.get(), depth + 1, w);
        }
    }
}

// Walks the directory at path as root. The caller has checked it is a
// directory and no link.
nuke_totals walk_release(const std::string &path)
{
    // The context holds a reference to these totals, so they must outlive it. An incomplete walk
    // still returns what was counted; site_nuke logs that case and goes on.
    nuke_totals totals;
    walk_context w{totals, {}, {start_of_day(), start_of_week(), start_of_month()}};
    kv::root_guard root;
    kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        totals.complete = false;
        return totals;
    }
    walk_dir(fd.get(), 0, w);
    // reports, nukelog records and the log line list uploaders by name
    std::sort(totals.users.begin(), totals.users.end(), [](const nukee &a, const nukee &b) { return a.name < b.name; });
    return totals;
}

// Removes everything inside the open directory: files and links are
// unlinked, directories emptied and removed. 0, or -1 when anything stayed.
int remove_inside(int fd, int depth)
{
    std::vector<std::string> names;
    if (!entries_of(fd, names)) return -1;
    int result = 0;
    for (const std::string &name : names) {
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) result = -1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth >= WALK_DEPTH_MAX) {
                result = -1;
                continue;
            }
            kv::unique_fd sub(open_subdir(fd, name.c_str()));
            // A subdirectory that could not be emptied is left alone; trying to remove it would
            // only fail again.
            if (!sub || remove_inside(sub.get(), depth + 1) != 0) {
                result = -1;
                continue;
            }
            sub.reset();
            if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) result = -1;
        } else if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            result = -1;
        }
    }
    return result;
}

// Empties the directory at path (as root): 0, or -1.
int empty_directory(const std::string &path)
{
    kv::root_guard root;
    kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -1;
    return remove_inside(fd.get(), 0);
}

// Deletes the directory with its contents, answering 262 or 263 (final)
// when it cannot. 0 deleted, 1 not.
int delete_release(int code, const std::string &path)
{
    if (empty_directory(path) != 0) {
        string_reply(code, 262, 0);
        return 1;
    }
    kv::root_guard root;
    if (rmdir(path.c_str()) != 0) {
        string_reply(code, 263, 0);
        return 1;
    }
    return 0;
}

bool exists_nofollow(const std::string &path)
{
    kv::root_guard root;
    struct stat st {};
    // Any error but ENOENT counts as existing, so a name that cannot be checked is not chosen as a
    // rename target. A dangling link exists too, because lstat looks at the link itself.
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// rename that never replaces an existing target (a directory that appeared
// since the check would otherwise be replaced when empty).
int rename_noreplace(const std::string &from, const std::string &to)
{
    kv::root_guard root;
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two errors mean that the kernel or the file system does not support the flag, and only
    // then is the check below used instead. Any other error, such as an existing target, is final.
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0) {
        // Reports the same error as the flagged rename would, so callers see no difference between
        // the two ways.
        errno = EEXIST;
        return -1;
    }
    return rename(from.c_str(), to.c_str());
}

// ---- Accounting ----

// Applies a nuke (mode +1) or unnuke (-1) to one uploader's userfile under
// its lock. Users named UNKNOWN, without bytes, without a loadable
// userfile, or anonymous are passed over.
void account_nukee(nukee &n, int mode, unsigned multiplier, const std::string &dir, bool stats)
{
    n.ratio = 0;
    n.charged = false;
    if (n.name == "UNKNOWN" || n.bytes == 0) return;
    // From here each early return has to release the lock itself.
    if (lock_userfile(n.name) != 0) return;
    if (load_userfile(n.name) != 0) {
        unlock_userfile(n.name);
        return;
    }
    kv_user &u = g_accounts.work;
    if (has_flag(u.flags, FLAG_ANONYMOUS)) {
        unlock_userfile(n.name);
        return;
    }
    int stat_section = stat_section_of(dir, nullptr);
    int credit_section = credit_section_of(dir);
    // Both numbers index u.sections, so anything out of range falls back to section 0.
    if (stat_section < 0 || stat_section >= KV_SECTIONS) stat_section = 0;
    if (credit_section < 0 || credit_section >= KV_SECTIONS) credit_section = 0;
    int ratio = creditcheck_ratio(dir, section_ratio(u, stat_section));
    n.ratio = ratio < 0 ? 0 : ratio;

    kv_section &c = u.sections[credit_section];
    // A ratio or multiplier of 0 moves no credits, but the nuke counters and upload statistics
    // below still change.
    if (multiplier != 0 && n.ratio != 0) {
        // With multiplier 3, ratio 3 and 10 MiB the factor is 3 + 3 - 1 = 5, so 5 × 10240 = 51200
        // KiB are charged. At multiplier 1 the factor is the ratio itself. mode supplies the sign
        // that makes an unnuke give the amount back.
        int64_t factor = static_cast<int64_t>(multiplier) + n.ratio - 1;
        int64_t kib = static_cast<int64_t>(n.bytes / 1024);
        c.credits = credits_after(c.credits, mul_sat(mode, mul_sat(factor, kib)));
        n.charged = true;
    }
    uint64_t mib = n.bytes / 1048576;
    if (mode > 0) {
        c.last_nuked = site_now();
        ++c.times_nuked;
        c.nuked_mib = add_sat(c.nuked_mib, mib);
    } else {
        // The counter is unsigned, so taking 1 from 0 would wrap to a huge value; nuked_mib is
        // floored for the same reason.
        if (c.times_nuked > 0) --c.times_nuked;
        c.nuked_mib = sub_floor(c.nuked_mib, mib);
    }

    if (stats) {
        kv_section &s = u.sections[stat_section];
        // Pairs each statistic with the files of its period. The file counts and bytes come from
        // the same walk, so a period without files is skipped whole.
        struct { int kind; uint32_t files; uint64_t bytes; } triples[] = {
            {STAT_ALLUP, n.files, n.bytes},
            {STAT_DAYUP, n.period_files[DAY], n.period_bytes[DAY]},
            {STAT_WKUP, n.period_files[WEEK], n.period_bytes[WEEK]},
            {STAT_MONTHUP, n.period_files[MONTH], n.period_bytes[MONTH]},
        };
        for (const auto &tr : triples) {
            if (tr.files == 0) continue;
            kv_stat &t = s.stats[tr.kind];
            // the time of the files taken back, at the triple's average
            uint64_t seconds = t.files ? t.seconds / t.files * tr.files : 0;
            uint64_t kib = tr.bytes / 1024;
            if (mode > 0) {
                t.files = t.files > tr.files ? t.files - tr.files : 0;
                t.kib = sub_floor(t.kib, kib);
                t.seconds = sub_floor(t.seconds, seconds);
            } else {
                t.files = t.files > UINT32_MAX - tr.files ? UINT32_MAX : t.files + tr.files;
                t.kib = add_sat(t.kib, kib);
                t.seconds = add_sat(t.seconds, seconds);
            }
        }
    }
    if (update_user(&u) != 0)
        log_error("Could not write the userfile of %s after the %s of %s", n.name.c_str(), mode > 0 ? "nuke" : "unnuke",
                  dir.c_str());
}

// Repeats the charge formula of account_nukee for display, and relies on the ratio and charged
// flag that function left. It works from bytes, so it can differ slightly from the charge, which
// is cut to whole KiB.
double credits_mib(const nukee &n, unsigned multiplier)
{
    if (!n.charged) return 0.0;
    return (static_cast<double>(multiplier) + n.ratio - 1) * (static_cast<double>(n.bytes) / 1048576.0);
}

// "NUKE: "dir" "nuker" "mult" "reason"" with ` "user KiB"` per uploader.
void log_event(const char *event, const std::string &dir, const std::string &who, unsigned multiplier,
               const std::string &reason, const nuke_totals &t)
{
    std::string line = strf("%s: \"%s\" \"%s\" \"%u\" \"%s\"", event, dir.c_str(), who.c_str(), multiplier, reason.c_str());
    for (const nukee &n : t.users)
        line = strf("%s \"%s %3.1f\"", line.c_str(), n.name.c_str(), static_cast<double>(n.bytes) / 1024.0);
    // The finished line goes in as an argument and not as the format, since a directory name or
    // reason may contain "%".
    kv_log(LOG_STAMP_TIME, "korvud.log", "%s", line.c_str());
}

// Shared by both commands; the record numbers select their wording. It sends continuation lines
// only, and the caller ends the reply with record 7.
void report(int code, int head, int totals_record, int per_user, unsigned multiplier, const nuke_totals &t)
{
    char grouped[64];
    format_grouped(grouped, sizeof grouped, t.bytes);
    string_reply(code, head, 1);
    string_reply(code, 265, 1);
    string_reply(code, totals_record, 1, static_cast<int>(t.users.size()), static_cast<long long>(t.files),
                 std::string(grouped));
    string_reply(code, 265, 1);
    for (const nukee &n : t.users)
        string_reply(code, per_user, 1, n.name, static_cast<double>(n.bytes) / 1048576.0, credits_mib(n, multiplier));
    string_reply(code, 265, 1);
}

// ---- The checks both commands make ----

// The client's name resolved (last name kept when a link) and allowed:
// below the home directory, under a nuke rule, visible under privpath, and
// short enough for the nukelog. Answers a refusal itself.
bool allowed_target(int code, const std::string &dir, std::string &path)
{
    if (resolve_path(dir.c_str(), path, false) != 0) {
        reply_errno(code, dir.c_str());
        return false;
    }
    if (path.size() > NUKELOG_DIR_MAX) {
        errno = ENAMETOOLONG;
        reply_errno(code, dir.c_str());
        return false;
    }
    std::string_view home = strip_trailing_slashes(home_directory());
    // The home directory itself is refused, not just what lies outside it. Trailing slashes are
    // stripped on both sides so that the comparison does not depend on how either is written.
    if (!inside_home(path) || strip_trailing_slashes(path) == home || !check_path_rule("nuke", path, 2) ||
        !private_path_allowed(path)) {
        string_reply(code, 512, 0, dir);
        return false;
    }
    return true;
}

bool is_real_directory(const std::string &path)
{
    kv::root_guard root;
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- Nukes ----

struct nuke_job {
    std::string dir;        // as the client gave it
    std::string path;       // resolved
    unsigned multiplier = 0;
    std::string reason;
    std::string nuker;
};

// Handles a release at or below min_size. Whatever the style, the directory is deleted, and its
// owner pays a fixed amount instead of the uploaders paying by size.
void empty_nuke(int code, const nuke_job &j)
{
    struct stat st {};
    {
        kv::root_guard root;
        // The owner has to be read before the deletion, because afterwards nothing is left to tell
        // whom to charge.
        lstat(j.path.c_str(), &st);
    }
    std::map<uid_t, std::string> cache;
    std::string owner = owner_of(st.st_uid, cache, "[UNKNOWN]");
    if (delete_release(code, j.path) != 0) return;

    dirlog_edit(j.path.c_str(), nullptr, DIRLOG_NUKED);
    long amount = std::max(0L, config_int("empty_nuke", 0));  // KiB
    double mib = static_cast<double>(amount) / 1024.0;
    // Compares with the same placeholder that was handed to owner_of above; the two strings must
    // stay equal.
    if (owner != "[UNKNOWN]" && lock_userfile(owner) == 0) {
        if (load_userfile(owner) == 0 && !has_flag(g_accounts.work.flags, FLAG_ANONYMOUS)) {
            kv_user &u = g_accounts.work;
            int cs = credit_section_of(j.path);
            if (cs < 0 || cs >= KV_SECTIONS) cs = 0;
            kv_section &c = u.sections[cs];
            c.last_nuked = site_now();
            ++c.times_nuked;
            c.nuked_mib = add_sat(c.nuked_mib, static_cast<uint64_t>(amount) / 1024);
            // The ratio plays no part here. With empty_nuke at 2048 and multiplier 3, 6144 KiB are
            // charged, nuked_mib grows by 2, and the reply shows 2 and 6 MiB.
            c.credits = credits_after(c.credits, mul_sat(amount, j.multiplier));
            if (update_user(&u) != 0) log_error("Could not write the userfile of %s after the nuke of %s", owner.c_str(),
                                                j.path.c_str());
        } else {
            unlock_userfile(owner);
        }
    }
    nukelog_update(j.nuker, owner, j.multiplier, j.path, j.reason, static_cast<float>(mib));
    if (kv_event_logging())
        kv_log(LOG_STAMP_TIME, "korvud.log", "NUKE: \"%s\" \"%s\" \"%u\" \"%s\" \"%s %3.1f\"", j.path.c_str(),
               j.nuker.c_str(), j.multiplier, j.reason.c_str(), owner.c_str(), static_cast<double>(amount));
    string_reply(code, 264, 1);
    string_reply(code, 265, 1);
    string_reply(code, 266, 1, owner, mib, mib * j.multiplier);
    string_reply(code, 265, 1);
    dirlog_botscript("NUKE", j.path.c_str());
}

// 0 nuked; 1 refused or failed (answered).
int nuke_by_style(int code, const nuke_job &j, const nuke_style &style, nuke_totals &t)
{
    std::string target = nuked_name(style, j.path);
    // Without a format the target is the release itself, which of course exists, so the search for
    // a free name applies only when the name changes.
    if (target != j.path && exists_nofollow(target)) {
        std::string found;
        for (int i = 2; i <= NAME_TRIES_LAST && found.empty(); ++i) {
            std::string candidate = strf("%s.%d", target.c_str(), i);
            if (!exists_nofollow(candidate)) found = candidate;
        }
        if (found.empty()) {
            string_reply(code, 267, 0, client_path(target));
            return 1;
        }
        target = found;
    }
    // find_marker and marker_multiplier read this name back: it must hold "NUKED", then the first
    // blank, the digits and an "x". Multiplier 3 by bob for "bad/dir" gives "NUKED 3x by bob -
    // bad_dir".
    std::string marker = strf("%s/NUKED %ux by %s - %s", target.c_str(), j.multiplier, j.nuker.c_str(),
                              nuke_marker_reason(j.reason).c_str());
    if (marker.size() > KV_PATH_MAX || last_component(marker).size() > NAME_MAX) {
        errno = ENAMETOOLONG;
        reply_errno(code, j.dir.c_str());
        return 1;
    }

    bool renamed = false;
    // Style 1 has already lost its contents when the rename fails, so it falls through to deleting
    // the empty directory. Style 2 still has everything and can refuse. Other styles skip this
    // block and go straight to deletion.
    if (style.style == 1 || style.style == 2) {
        if (style.style == 1 && empty_directory(j.path) != 0) {
            string_reply(code, 262, 0);
            return 1;
        }
        if (target == j.path || rename_noreplace(j.path, target) == 0) {
            renamed = true;
        } else if (style.style == 2) {
            // the release stays as it was: nothing is taken
            reply_errno(code, j.dir.c_str());
            return 1;
        }
    }
    if (renamed) {
        kv::root_guard root;
        // mkdir's mode is reduced by the umask, so chmod sets it exactly. A missing marker is only
        // logged, because an unnuke can still take the multiplier from the nukelog.
        if (mkdir(marker.c_str(), 0555) == 0) chmod(marker.c_str(), 0555);
        else log_error("nuke: cannot make the marker %s: %s", marker.c_str(), std::strerror(errno));
        // Comes after the marker is made and takes away write permission, so ordinary users can no
        // longer add or remove entries. site_unnuke sets 0777 again.
        chmod(target.c_str(), 0555);
    } else if (delete_release(code, j.path) != 0) {
        return 1;
    }

    bool stats = !check_path_rule("nostats", j.path, 2);
    for (nukee &n : t.users) account_nukee(n, +1, j.multiplier, j.path, stats);
    dirlog_edit(j.path.c_str(), nullptr, DIRLOG_NUKED);
    for (const nukee &n : t.users)
        nukelog_update(j.nuker, n.name, j.multiplier, j.path, j.reason,
                       static_cast<float>(static_cast<double>(n.bytes) / 1048576.0));
    log_event("NUKE", j.path, j.nuker, j.multiplier, j.reason, t);
    report(code, 268, 269, 270, j.multiplier, t);
    dirlog_botscript("NUKE", j.path.c_str());
    return 0;
}

// The marker's name and multiplier inside the nuked directory: the first
// real subdirectory whose name holds "NUKED".
bool find_marker(const std::string &dir, std::string &name, long &multiplier)
{
    kv::root_guard root;
    kv::unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names;
    if (!fd || !entries_of(fd.get(), names)) return false;
    for (const std::string &n : names) {
        if (n.find("NUKED") == std::string::npos) continue;
        struct stat st {};
        if (fstatat(fd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        name = n;
        multiplier = marker_multiplier(n, MULTIPLIER_LIMIT);
        return true;
    }
    return false;
}

} // namespace

// ---- Pieces ----

std::string nukedir_format(const std::string &format, const std::string &name)
{
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == 'N') out += name;
        else if (i + 1 < format.size() && format[i + 1] == '%') out += '%';
        else out += "%?";
        // Skips the character after "%", which has been dealt with; after a "%" at the end it
        // merely ends the loop.
        ++i;
    }
    return out;
}

std::string nuke_marker_reason(const std::string &reason)
{
    std::string out = reason;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || std::strchr("*/;<>[]{}", c)) c = '_';
    return out;
}

long marker_multiplier(const std::string &name, long max)
{
    size_t blank = name.find(' ');
    if (blank == std::string::npos) return -1;
    size_t x = name.find('x', blank + 1);
    if (x == std::string::npos) return -1;
    long v = parse_multiplier(name.substr(blank + 1, x - blank - 1), max);
    // Folds "too large" into -1, since site_unnuke treats any unusable marker number the same way.
    return v < 0 ? -1 : v;
}

long parse_multiplier(const std::string &word, long max)
{
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return -1;
    size_t first = word.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    // Leading zeros do not count, so "0000000005" is 5. More than nine remaining digits are
    // rejected before strtol, which keeps the value in range even where long has 32 bits.
    if (word.size() - first > 9) return -2;
    long v = std::strtol(word.c_str() + first, nullptr, 10);
    return v > max ? -2 : v;
}

int site_nuke(int code, const char *args)
{
    nuke_job j;
    std::string rest;
    split_directory(args ? args : "", j.dir, rest);
    if (j.dir.empty()) {
        string_reply(code, 271, 0);
        return 1;
    }
    std::vector<std::string> words = split_words(rest);
    if (words.empty()) {
        string_reply(code, 273, 0);
        return 1;
    }
    long mult = parse_multiplier(words[0], multiplier_max());
    if (mult == -1) {
        reply_final(code, "the nuke multiplier must be a number");
        return 1;
    }
    if (mult == -2) {
        string_reply(code, 272, 0);
        return 1;
    }
    j.multiplier = static_cast<unsigned>(mult);
    j.reason = joined(words, 1);
    if (j.reason.empty()) {
        string_reply(code, 274, 0);
        return 1;
    }
    if (j.reason.size() > REASON_MAX) {
        string_reply(code, 275, 0, static_cast<int>(j.reason.size()));
        return 1;
    }

    std::string path;
    if (resolve_path(j.dir.c_str(), path, false) != 0) {
        reply_errno(code, j.dir.c_str());
        return 1;
    }
    if (!is_real_directory(path)) {
        string_reply(code, 278, 0, j.dir);
        return 1;
    }
    if (!allowed_target(code, j.dir, j.path)) return 1;
    {
        // readable by the nuker (the walk itself runs as root)
        kv::unique_fd fd(::open(j.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            string_reply(code, 279, 0, j.dir);
            return 1;
        }
    }
    j.nuker = g_accounts.session_user.name;

    nuke_style style = read_style();
    // The tree has to be counted before the nuke, which may delete it. The same totals decide
    // between the two kinds of nuke.
    nuke_totals t = walk_release(j.path);
    if (!t.complete) log_error("nuke of %s: parts of the directory could not be read and count for nobody", j.path.c_str());
    if (t.bytes > style.min_size) {
        if (nuke_by_style(code, j, style, t) != 0) return 1;
    } else {
        empty_nuke(code, j);
    }
    g_laston.nuked = true;   // the last-online record shows "N"
    string_reply(code, 7, 0);
    return 0;
}

int site_unnuke(int code, const char *args)
{
    std::string dir, rest;
    split_directory(args ? args : "", dir, rest);
    if (dir.empty()) {
        string_reply(code, 271, 0);
        return 1;
    }
    std::string reason = joined(split_words(rest), 0);
    if (reason.empty()) reason = "None";
    if (reason.size() > REASON_MAX) {
        string_reply(code, 275, 0, static_cast<int>(reason.size()));
        return 1;
    }
    nuke_style style = read_style();
    // These styles remove the files, so there is nothing to bring back.
    if (style.style == 0 || style.style == 1) {
        string_reply(code, 280, 0);
        return 1;
    }
    std::string path;
    if (!allowed_target(code, dir, path)) return 1;
    std::string nuked = nuked_name(style, path);
    std::string nuked_checked;
    // The nuked name is a different path from the one the client gave, so the path rules are
    // applied to it as well before it is renamed.
    if (nuked != path && !allowed_target(code, client_path(nuked), nuked_checked)) return 1;
    if (!is_real_directory(nuked)) {
        string_reply(code, 278, 0, client_path(nuked));
        return 1;
    }

    // The multiplier is known before anything is changed: the marker's, or
    // the nukelog's when the marker is missing or unreadable.
    std::string marker;
    long mult = -1;
    find_marker(nuked, marker, mult);
    // find_marker's result is not needed: mult stays -1 without a marker and is also -1 for an
    // unreadable one, and both lead to the nukelog.
    if (mult < 0) mult = nukelog_multiplier(path);
    if (mult < 0) {
        log_error("unnuke of %s: no marker and no nukelog record give the multiplier", path.c_str());
        string_reply(code, 281, 0, dir);
        return 1;
    }
    // If the old name is taken again or the rename fails, the command stops here with the
    // directory, credits and logs unchanged.
    if (nuked != path && rename_noreplace(nuked, path) != 0) {
        string_reply(code, 281, 0, dir);
        return 1;
    }
    {
        kv::root_guard root;
        chmod(path.c_str(), 0777);
    }
    dirlog_edit(path.c_str(), nullptr, DIRLOG_UNNUKED);
    if (!marker.empty()) {
        kv::root_guard root;
        std::string m = path + "/" + marker;
        // rmdir removes only an empty marker. If something was put inside, it stays and is logged,
        // and the unnuke goes on.
        if (rmdir(m.c_str()) != 0) log_error("unnuke: cannot remove the marker %s: %s", m.c_str(), std::strerror(errno));
    }

    const std::string unnuker = g_accounts.session_user.name;
    const unsigned multiplier = static_cast<unsigned>(mult);
    // Counts what is in the directory now, not what the nuke recorded, so files added or removed
    // in between change what each uploader gets back.
    nuke_totals t = walk_release(path);
    bool stats = !check_path_rule("nostats", path, 2);
    for (nukee &n : t.users) account_nukee(n, -1, multiplier, path, stats);
    nukelog_edit(path, unnuker, reason);
    log_event("UNNUKE", path, unnuker, multiplier, reason, t);
    report(code, 282, 283, 284, multiplier, t);
    dirlog_botscript("UNNUKE", path.c_str());
    g_laston.nuked = true;   // the last-online record shows "N"
    string_reply(code, 7, 0);
    return 0;
}
