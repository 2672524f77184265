// The dupefile and dupelog: check, add, remove, pack, X-DUPE and the
// pre-upload check. Every writer of the dupefile holds a POSIX write lock on
// the whole file; a writer that waited while the file was replaced by a pack
// takes the lock again on the new file.
#include "sitedb/dupe.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include "config/config.h"
#include "config/glob_match.h"
#include "accounts/permission.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "accounts/userfile.h"
#include "fsview/path.h"
#include "sitedb/dirlog.h"
#include "sitedb/script_call.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"

// Remembers uploaded names as fixed-size records appended to the dupefile, so times rise towards
// its end and a check can search backwards and stop at the first record past the age limit.
// Removal zeroes a record's time in place; packing copies the records still wanted to a new file
// and renames it over the old one. g_dupe holds this session's copy of the newest block and its
// X-DUPE mode: an add extends the copy, while a removal or a pack marks it for reloading. The
// dupelog is a separate text file of dated names, searched by sitedupe.
kv_dupe_state g_dupe;

namespace {

// Used by xdupe_list only when the configuration has no xdupe line. The brackets accept either
// case, so both "a.r00" and "a.R00" match the second pattern.
const char *const XDUPE_DEFAULTS[] = {"*.zip", "*.[Rr][0-9][0-9]", "*.[Rr][Aa][Rr]", "*.[mM][pP][3]"};

// Names are cut to DUPE_NAME_MAX here because the record can hold no more. Checks, adds and
// removals all come through this cut, so an overlong name still equals its stored form.
std::string base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    if (name.size() > DUPE_NAME_MAX) name.resize(DUPE_NAME_MAX);
    return name;
}

// "/a/b.zip" gives "/a"; "/b.zip" and "b.zip" both give "/".
std::string dir_part(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (!slash || slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

bool names_equal(const std::string &a, const std::string &b, bool nocase)
{
    if (a.size() != b.size()) return false;
    if (!nocase) return a == b;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string lower(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Runs of blanks and tabs count as one separator, so no empty word is returned and a blank string
// gives an empty list.
std::vector<std::string> split_blanks(const std::string &s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// An empty string is not a number here, so callers can pass the result to atol without a further
// test.
bool all_digits(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Uses local time. If the conversion fails the result stays "000000", which dupe_date_value
// rejects because month 0 is out of range.
std::string mmddyy(int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    char buf[16] = "000000";
    if (localtime_r(&tt, &tm)) std::strftime(buf, sizeof buf, "%m%d%y", &tm);
    return buf;
}

// Records older than this moment no longer count as dupes: with 7 days the limit lies 604800
// seconds back.
int64_t oldest_counted(const dupe_settings &s) { return site_now() - s.days * 86400; }

// Returns the number of whole records read, which is less than count when the file ends early; a
// partial record at the end is dropped. On -1 the contents of out must not be used. pread leaves
// the descriptor's own offset alone.
ssize_t read_records(int fd, off_t first, size_t count, std::vector<dupe_record> &out)
{
    out.resize(count);
    size_t want = count * sizeof(dupe_record), got = 0;
    char *p = reinterpret_cast<char *>(out.data());
    while (got < want) {
        ssize_t n = pread(fd, p + got, want - got, first * static_cast<off_t>(sizeof(dupe_record)) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got / sizeof(dupe_record));
    return static_cast<ssize_t>(out.size());
}

// Takes the wall clock because recent_usable compares this moment with the file's modification
// time.
void note_read_time()
{
    clock_gettime(CLOCK_REALTIME, &g_dupe.recent_read);
    g_dupe.recent_loaded = true;
}

// The dupefile opened with flags and write-locked. When the file was
// replaced (packed) while this process waited for the lock, the lock is on
// the old file: open the new one and lock again.
kv::unique_fd open_locked(int flags)
{
    std::string path = dupefile_path();
    // Each failed round closes its descriptor, which also drops the lock on the replaced file.
    // After 100 rounds the caller gets an invalid descriptor and must give up.
    for (int attempt = 0; attempt < 100; ++attempt) {
        kv::unique_fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
        if (!fd) return fd;
        if (dupe_lock(fd.get()) != 0) return kv::unique_fd();
        struct stat held {}, named {};
        // A pack renames a new file over the path, so a process that was waiting may now hold a
        // lock on an inode that no longer has the name. Writing there would lose the record, hence
        // the comparison of device and inode after the lock is granted.
        if (fstat(fd.get(), &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
    }
    return kv::unique_fd();
}

// OLD means the search met a record past the age limit, so nothing before it can count either.
// EXHAUSTED only says that this block gave no answer and earlier records may still hold one.
enum class search_result { MATCH, OLD, EXHAUSTED };

// From the newest record of recs back.
search_result search_block(const std::vector<dupe_record> &recs, const std::string &name, bool nocase, int64_t oldest,
                           dupe_record &hit)
{
    for (size_t i = recs.size(); i-- > 0;) {
        const dupe_record &r = recs[i];
        // Time 0 marks a record removed by dupedel. It must be skipped before the age test, or it
        // would look ancient and end the search too early.
        if (r.timeup == 0) continue;
        // Stopping here relies on records being appended in order of time. With a limit of 1000
        // and times 900, 1100, 1200, the search tries 1200 and 1100 and ends at 900.
        if (r.timeup < oldest) return search_result::OLD;
        if (names_equal(dupe_name(r), name, nocase)) {
            hit = r;
            return search_result::MATCH;
        }
    }
    return search_result::EXHAUSTED;
}

bool recent_usable(int fd)
{
    if (!g_dupe.recent_loaded) return false;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // For ten seconds after a read the copy is used without looking at the file, so another
    // session's upload may go unnoticed for that long.
    if (now.tv_sec - g_dupe.recent_read.tv_sec <= 10) return true;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    // modified at or after the read: the copy may miss it
    bool modified = st.st_mtim.tv_sec > g_dupe.recent_read.tv_sec ||
                    (st.st_mtim.tv_sec == g_dupe.recent_read.tv_sec && st.st_mtim.tv_nsec >= g_dupe.recent_read.tv_nsec);
    return !modified;
}

void load_recent(int fd, off_t total)
{
    // Only the last DUPE_BLOCK records are kept; a shorter file is taken whole from record 0.
    off_t first = total > static_cast<off_t>(DUPE_BLOCK) ? total - static_cast<off_t>(DUPE_BLOCK) : 0;
    if (read_records(fd, first, static_cast<size_t>(total - first), g_dupe.recent) < 0) g_dupe.recent.clear();
    note_read_time();
}

} // namespace

// ---- Records and paths ----

std::string dupefile_path() { return g_core.data_path + "/logs/dupefile"; }
std::string dupelog_path() { return g_core.data_path + "/logs/dupelog"; }

void dupe_fill(dupe_record &rec, const char *name, int32_t when, const char *uploader)
{
    // Zeroing first ends both text fields, since the copies below bring no NUL, and keeps stray
    // memory out of the file.
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(rec.name, name, std::min(std::strlen(name), DUPE_NAME_MAX));
    rec.timeup = when;
    std::memcpy(rec.uploader, uploader, std::min(std::strlen(uploader), DUPE_UPLOADER_MAX));
}

// A name that fills the whole field has no NUL behind it, so the length is bounded by the field.
std::string dupe_name(const dupe_record &rec) { return std::string(rec.name, strnlen(rec.name, sizeof rec.name)); }
std::string dupe_uploader(const dupe_record &rec)
{
    return std::string(rec.uploader, strnlen(rec.uploader, sizeof rec.uploader));
}

// Waits until the lock is granted. The descriptor must be open for writing, as a write lock
// demands. POSIX locks belong to the process and vanish when it closes any descriptor of the same
// file, so don't open and close the dupefile elsewhere while one is held.
int dupe_lock(int fd)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 reaches to the end of the file however far it grows, so appended records are
    // covered too.
    fl.l_len = 0;
    int r;
    do r = fcntl(fd, F_SETLKW, &fl);
    while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : 0;
}

int dupe_unlock(int fd)
{
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &fl) < 0 ? -1 : 0;
}

dupe_settings dupe_config()
{
    dupe_settings s;
    const config_entry *cur = nullptr;
    // Only the first dupe_check line is used. Its first word is the age limit in days and its
    // second turns on caseless comparison if it is exactly "yes".
    if (const config_entry *e = config_next("dupe_check", cur)) {
        if (e->arg(0)) s.days = std::atol(e->arg(0));
        s.nocase = e->arg(1) && std::strcmp(e->arg(1), "yes") == 0;
    }
    // Negative days become 0, which the functions below take as switched off.
    if (s.days < 0) s.days = 0;
    return s;
}

bool dupe_ignored(const char *name)
{
    const config_entry *cur = nullptr;
    // Every ignore_type line is tried, but only the first 50 patterns of each.
    while (const config_entry *e = config_next("ignore_type", cur))
        for (size_t i = 0; i < e->argc() && i < 50; ++i)
            if (glob_match(name, e->args[i].c_str())) return true;
    return false;
}

// Turns MMDDYY into a number that sorts by date: "010203" becomes 20030102. Only the first six
// characters are read, so a whole dupelog line can be passed. Returns -1 if they aren't a valid
// date.
long dupe_date_value(const char *six)
{
    if (std::strlen(six) < 6) return -1;
    for (int i = 0; i < 6; ++i)
        if (!std::isdigit(static_cast<unsigned char>(six[i]))) return -1;
    int mm = (six[0] - '0') * 10 + (six[1] - '0');
    int dd = (six[2] - '0') * 10 + (six[3] - '0');
    int yy = (six[4] - '0') * 10 + (six[5] - '0');
    // The day is checked against 31 whatever the month, which is enough for comparing ranges.
    if (mm < 1 || mm > 12 || dd < 1 || dd > 31) return -1;
    // Years 00 to 50 fall in 2000 to 2050, and 51 to 99 in 1951 to 1999.
    long year = yy < 51 ? 2000 + yy : 1900 + yy;
    return year * 10000 + mm * 100 + dd;
}

// ---- Dupelog ----

void dupelog(const char *dir)
{
    std::string name = base_name(dir);
    // The date and the blank take exactly seven characters; sitedupe relies on this when it cuts
    // the name out at offset 7.
    std::string line = mmddyy(site_now()) + " " + name + "\n";
    kv::root_guard root;
    kv::append_record(dupelog_path(), line, 0644);
}

// ---- Check ----

int dupe_check(const char *path)
{
    dupe_settings s = dupe_config();
    // Returning 0 lets the upload go on. That is also the answer for ignored names and when the
    // dupefile can't be opened; 1 means a dupe was found and the refusal already sent.
    if (s.days == 0) return 0;
    std::string name = base_name(path);
    if (dupe_ignored(name.c_str())) return 0;
    int64_t oldest = oldest_counted(s);

    kv::unique_fd fd(::open(dupefile_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return 0;
    off_t total = st.st_size / static_cast<off_t>(sizeof(dupe_record));
    if (!g_dupe.recent_loaded) load_recent(fd.get(), total);

    dupe_record hit{};
    bool found = false;
    bool from_file = true;
    if (recent_usable(fd.get())) {
        search_result r = search_block(g_dupe.recent, name, s.nocase, oldest, hit);
        if (r == search_result::MATCH) found = true;
        // A match or a too-old record settles the question without the file. An exhausted copy
        // settles it only if it holds less than a full block, because then it covers the whole
        // file and there is nothing earlier to read.
        if (r != search_result::EXHAUSTED || g_dupe.recent.size() < DUPE_BLOCK) from_file = false;
    }
    if (!found && from_file) {
        std::vector<dupe_record> block;
        bool first_block = true;
        // Reads blocks from the end of the file backwards. With two and a half blocks of records,
        // end goes from 2.5 to 1.5 to 0.5 blocks and then to 0, the last read being the short one
        // at the start.
        for (off_t end = total; end > 0 && !found;) {
            off_t first = end > static_cast<off_t>(DUPE_BLOCK) ? end - static_cast<off_t>(DUPE_BLOCK) : 0;
            if (read_records(fd.get(), first, static_cast<size_t>(end - first), block) < 0) break;
            if (first_block) {
                // The first block read is the newest one, so it also renews the session's copy for
                // later checks.
                g_dupe.recent = block;
                note_read_time();
                first_block = false;
            }
            search_result r = search_block(block, name, s.nocase, oldest, hit);
            if (r == search_result::MATCH) found = true;
            // A match and a too-old record both end the walk; only an exhausted block leads to an
            // earlier one.
            if (r != search_result::EXHAUSTED) break;
            end = first;
        }
    }
    if (!found) return 0;
    // The list of files already present goes out ahead of the refusal itself.
    if (g_dupe.xdupe_mode != 0) xdupe_list(path, 553);
    string_reply(553, 20, 1, name);
    string_reply(553, 21, 0, dupe_uploader(hit), age_text(hit.timeup));
    return 1;
}

// ---- Add, pack, remove ----

int add_dupe(const char *path)
{
    dupe_settings s = dupe_config();
    std::string name = base_name(path);
    // Returns 0 when nothing was stored, whether because checking is off, the name is ignored or
    // the write failed; 1 means the record is in the file.
    if (s.days == 0 || dupe_ignored(name.c_str())) return 0;
    dupe_record rec;
    dupe_fill(rec, name.c_str(), static_cast<int32_t>(site_now()), g_accounts.session_name.c_str());
    {
        kv::root_guard root;
        // O_APPEND puts the record at the current end of the file, keeping the order of time on
        // which search_block depends.
        kv::unique_fd fd = open_locked(O_WRONLY | O_APPEND | O_CREAT);
        if (!fd) return 0;
        ssize_t n = kv::write_all(fd.get(), &rec, sizeof rec);
        dupe_unlock(fd.get());
        if (n != static_cast<ssize_t>(sizeof rec)) return 0;
    }
    // The session's own copy knows its own upload at once.
    if (g_dupe.recent_loaded) {
        // The read time is not renewed here, because other sessions may have added records that
        // this copy lacks. The oldest entry is dropped to keep the copy within one block.
        g_dupe.recent.push_back(rec);
        if (g_dupe.recent.size() > DUPE_BLOCK) g_dupe.recent.erase(g_dupe.recent.begin());
    }
    std::minstd_rand gen(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
    // About one add in a thousand also packs the file, so it is trimmed without a separate job.
    if (gen() % 5000 < 5) pack_dupefile();
    return 1;
}

int pack_dupefile()
{
    dupe_settings s = dupe_config();
    // With 0 days the age limit would be the present moment, and a pack would throw away the whole
    // history.
    if (s.days == 0) return -1;
    kv_log(LOG_STAMP_PID, "korvud.log", "DEBUG: compressing dupefile");
    int64_t oldest = oldest_counted(s);
    std::string path = dupefile_path();
    // The process id keeps the temporary names of different packers apart, and the file lies
    // beside the dupefile because rename can't cross file systems.
    std::string tmp = path + "." + std::to_string(getpid());
    std::string old = path + ".old";

    kv::root_guard root;
    // Held from the first read to the rename: no writer can add a record
    // that the copy would miss.
    kv::unique_fd fd = open_locked(O_RDWR);
    if (!fd) return -1;
    kv::remove_dead_pid_files(path);   // copies of packers that died
    struct stat st {};
    // On this and the next early return, closing the descriptor gives up the lock.
    if (fstat(fd.get(), &st) != 0) return -1;
    // Created for its owner only; it gets the dupefile's own mode once it has been filled.
    kv::unique_fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) return -1;
    bool ok = true;
    off_t total = st.st_size / static_cast<off_t>(sizeof(dupe_record));
    std::vector<dupe_record> block, keep;
    for (off_t first = 0; first < total && ok; first += static_cast<off_t>(DUPE_BLOCK)) {
        size_t count = static_cast<size_t>(std::min<off_t>(DUPE_BLOCK, total - first));
        // A short read counts as a failure, so an incomplete copy can't replace the real file.
        if (read_records(fd.get(), first, count, block) != static_cast<ssize_t>(count)) { ok = false; break; }
        keep.clear();
        // Leaves out removed records, whose time is 0, and those past the age limit. The rest keep
        // their order, as search_block needs.
        for (const dupe_record &r : block)
            if (r.timeup != 0 && r.timeup > oldest) keep.push_back(r);
        if (!keep.empty() &&
            kv::write_all(out.get(), keep.data(), keep.size() * sizeof(dupe_record)) !=
                static_cast<ssize_t>(keep.size() * sizeof(dupe_record)))
            ok = false;
    }
    if (ok && fchmod(out.get(), st.st_mode & 07777) != 0) ok = false;
    if (ok) (void)fchown(out.get(), st.st_uid, st.st_gid);
    // Closed by hand because a delayed write error may only be reported now, before the rename.
    // release() keeps the descriptor from being closed a second time.
    if (::close(out.release()) != 0) ok = false;
    if (ok) {
        // The former file stays as .old; the new one replaces it in one step.
        unlink(old.c_str());
        (void)link(path.c_str(), old.c_str());
        if (rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    }
    if (!ok) unlink(tmp.c_str());
    // The lock is given up only after the rename, so a writer that was waiting finds a different
    // inode under the path and moves to the new file in open_locked.
    dupe_unlock(fd.get());
    // The next check must load the newest block again, whether or not the pack succeeded.
    g_dupe.recent_loaded = false;
    return ok ? 0 : -1;
}

int dupedel(const char *pattern, int64_t oldest, bool verbose, bool glob)
{
    int removed = 0;
    {
        kv::root_guard root;
        // Opened without O_APPEND on purpose: on Linux, pwrite on an appending descriptor ignores
        // the offset and would add the zero at the end of the file.
        kv::unique_fd fd = open_locked(O_RDWR);
        if (!fd) return 0;
        struct stat st {};
        off_t total = fstat(fd.get(), &st) == 0 ? st.st_size / static_cast<off_t>(sizeof(dupe_record)) : 0;
        std::vector<dupe_record> block;
        for (off_t first = 0; first < total; first += static_cast<off_t>(DUPE_BLOCK)) {
            size_t count = static_cast<size_t>(std::min<off_t>(DUPE_BLOCK, total - first));
            if (read_records(fd.get(), first, count, block) <= 0) break;
            for (size_t i = 0; i < block.size(); ++i) {
                dupe_record &r = block[i];
                // Records already removed or past the age limit are passed over and don't add to
                // the count.
                if (r.timeup == 0 || r.timeup < oldest) continue;
                std::string name = dupe_name(r);
                // Without glob the name must be identical, including case, even if checks ignore
                // case.
                if (glob ? !glob_match(name.c_str(), pattern) : name != pattern) continue;
                r.timeup = 0;
                // Only the time field is overwritten, so all other records keep their positions.
                // For index 2 of the first block the offset is two record sizes plus that of
                // timeup.
                off_t at = (first + static_cast<off_t>(i)) * static_cast<off_t>(sizeof(dupe_record)) +
                           static_cast<off_t>(offsetof(dupe_record, timeup));
                int32_t zero = 0;
                // A record whose mark can't be written is neither counted nor reported.
                if (pwrite(fd.get(), &zero, sizeof zero, at) != static_cast<ssize_t>(sizeof zero)) continue;
                ++removed;
                if (verbose) string_reply(200, 245, 1, name);
            }
        }
        dupe_unlock(fd.get());
    }
    // The session's copy still holds the removed names with their old times and would go on
    // refusing them.
    if (removed > 0) g_dupe.recent_loaded = false;
    return removed;
}

void undupe(const char *path, bool verbose)
{
    dupe_settings s = dupe_config();
    std::string name = base_name(path);
    if (s.days == 0 || dupe_ignored(name.c_str())) return;
    // verbose also switches on pattern matching. A quiet call takes the name literally, so
    // brackets or stars in a file name can't remove other records.
    int n = dupedel(name.c_str(), oldest_counted(s), verbose, verbose);
    if (verbose) string_reply(200, 246, 1, n);
}

// ---- X-DUPE ----

void xdupe_list(const char *path, int code)
{
    std::vector<std::string> patterns;
    bool configured = false;
    const config_entry *cur = nullptr;
    while (const config_entry *e = config_next("xdupe", cur)) {
        // An xdupe line without patterns still displaces the defaults, and then no file is listed.
        configured = true;
        for (const std::string &a : e->args) patterns.push_back(a);
    }
    if (!configured) patterns.assign(std::begin(XDUPE_DEFAULTS), std::end(XDUPE_DEFAULTS));

    std::string dir = dir_part(path);
    kv::unique_dir d(opendir(dir.c_str()));
    if (!d) {
        reply_part(code, "local system error: opendir()");
        return;
    }
    std::vector<std::string> names;
    while (dirent *ent = readdir(d.get())) {
        std::string n = ent->d_name;
        bool match = false;
        for (const std::string &p : patterns)
            if (glob_match(n.c_str(), p.c_str())) { match = true; break; }
        if (!match) continue;
        struct stat st {};
        // Directories, other special files and empty files are left out, as is an entry that
        // vanishes before stat.
        if (stat(join_path(dir, n).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
        names.push_back(n);
    }
    // readdir returns names in no set order.
    std::sort(names.begin(), names.end());

    int mode = g_dupe.xdupe_mode;
    std::string buf = "X-DUPE:";
    for (const std::string &n : names) {
        if (mode == 1) {
            // Packs names into lines of at most 75 characters. With 12-character names each takes
            // 13, so five fit (7 + 65 = 72) and the sixth starts a new line. A name too long for
            // any line is sent alone and uncut.
            if (buf.size() + 1 + n.size() <= 75) {
                buf += " " + n;
            } else {
                if (buf != "X-DUPE:") reply_part(code, "%s", buf.c_str());
                buf = "X-DUPE: " + n;
            }
        } else if (mode == 2) {
            reply_part(code, "X-DUPE: %s", n.c_str());
        } else if (mode == 3) {
            reply_part(code, "%s%s", "X-DUPE: ", n.c_str());
        } else if (mode == 4) {
            // Everything goes on a single line of at most 1020 characters. A name that doesn't fit
            // is dropped, but a shorter one after it may still be added.
            if (buf.size() + 1 + n.size() <= 1020) buf += " " + n;
        } else {
            break;
        }
    }
    // Modes 1 and 4 collect names in buf, so the last or only line is still unsent here; the
    // comparison avoids sending a bare label.
    if ((mode == 1 || mode == 4) && buf != "X-DUPE:") reply_part(code, "%s", buf.c_str());
}

// ---- Pre-upload check ----

int pre_check(const char *path)
{
    const config_entry *cur = nullptr;
    const config_entry *use = nullptr;
    while (const config_entry *e = config_next("pre_check", cur)) {
        // A pre_check line without a script ends the search and lets the upload through, so it can
        // shield paths from the lines below it.
        if (!e->arg(0)) return 0;
        // The second word limits the line to matching paths; without one it applies to all. The
        // first line that applies is used and later ones are not looked at.
        if (e->arg(1) && !wildcard_match(e->arg(1), path, true)) continue;
        use = e;
        break;
    }
    if (!use) return 0;
    const char *script = use->arg(0);
    struct stat st {};
    if (stat(script, &st) != 0) return 0;
    const char *slash = std::strrchr(path, '/');
    std::string file = slash ? slash + 1 : path;
    // "/a/b.zip" gives the script "b.zip" and "/a"; for a file directly in the root, or a path
    // without a slash, the directory is "/".
    std::string dir = slash ? (slash == path ? std::string("/") : std::string(path, static_cast<size_t>(slash - path))) : "/";
    std::vector<std::string> lines;
    int status = sitedb_run_script(script, {file, dir}, &lines);
    // A script that can't be run doesn't block the upload; the failure is only logged.
    if (status < 0) {
        log_error("Unable to execute pre_check script '%s'", script);
        return 0;
    }
    for (const std::string &l : lines) {
        // The script marks a line with "#0" to have it sent under code 150; the marker itself is
        // cut off.
        if (l.compare(0, 2, "#0") == 0) reply_part(150, "%s", l.c_str() + 2);
        else reply_part(553, "%s", l.c_str());
    }
    // Status 0 accepts the file. Status 1 and higher values refuse it with different messages, and
    // the caller gets 1.
    if (status <= 0) return 0;
    string_reply(553, status == 1 ? 56 : 55, 0, file);
    return 1;
}

// ---- SITE commands ----

void sitedupe(int code, const char *args)
{
    std::vector<std::string> tokens = split_blanks(lower(args ? args : ""));
    if (tokens.empty()) {
        string_reply(code, 363, 1);
        return;
    }
    long from = -1, to = -1, max = 20;
    std::vector<std::string> words;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string &t = tokens[i];
        if (t == "-from" || t == "-to" || t == "-max") {
            // The option's value must be the next word; an option at the end of the line is an
            // error, not a search word.
            if (i + 1 >= tokens.size()) {
                string_reply(code, 359, 1, t);
                return;
            }
            const std::string &v = tokens[++i];
            if (t == "-max") {
                if (!all_digits(v)) {
                    string_reply(code, 361, 1);
                    return;
                }
                // More than nine digits are capped before the conversion, so the value fits even a
                // 32-bit long.
                max = v.size() > 9 ? 999999999L : std::atol(v.c_str());
                if (max < 1) {
                    string_reply(code, 362, 1);
                    return;
                }
            } else {
                long d = v.size() == 6 ? dupe_date_value(v.c_str()) : -1;
                if (d < 0) {
                    string_reply(code, 360, 1, t);
                    return;
                }
                (t == "-from" ? from : to) = d;
            }
            continue;
        }
        words.push_back(t);
    }
    if (words.empty()) {
        string_reply(code, 363, 1);
        return;
    }
    kv::unique_file f(std::fopen(dupelog_path().c_str(), "re"));
    if (!f) {
        string_reply(code, 364, 1);
        return;
    }
    std::vector<std::string> kept;
    // Head is the position of the oldest line kept. It stays 0 until max lines are stored.
    size_t head = 0;  // kept is a ring once full
    int matched = 0, read = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, f.get())) {
        ++read;
        size_t len = std::strlen(line);
        // Lines too short to hold a name after the date and blank are skipped, though they still
        // count as read.
        if (len <= 7) continue;
        std::string l = lower(std::string(line, len - 1));
        std::string rest = l.substr(7);
        // All words must occur in the name; the date in front is not searched.
        bool all = true;
        for (const std::string &w : words)
            if (rest.find(w) == std::string::npos) { all = false; break; }
        if (!all) continue;
        if (from >= 0 || to >= 0) {
            long d = dupe_date_value(l.c_str());
            // Both ends of the range are included. Once a range is given, lines without a valid
            // date are dropped.
            if (d < 0 || (from >= 0 && d < from) || (to >= 0 && d > to)) continue;
        }
        ++matched;
        std::string trimmed = squeeze_spaces(l);
        if (kept.size() < static_cast<size_t>(max)) {
            kept.push_back(trimmed);
        } else {
            // When full, the newest match replaces the oldest. With a maximum of 3 and matches A,
            // B, C, D, D lands in slot 0 and head moves to 1, so the output is B, C, D.
            kept[head] = trimmed;
            head = (head + 1) % kept.size();
        }
    }
    for (size_t i = 0; i < kept.size(); ++i) reply_part(code, "%s", kept[(head + i) % kept.size()].c_str());
    string_reply(code, 365, 1, static_cast<int>(kept.size()), matched, read);
}

void site_fdupe(int code, const char *args)
{
    std::vector<std::string> tokens = split_blanks(args ? args : "");
    if (tokens.empty()) return;
    long max = 20;
    size_t wi = 0;
    // A leading number is taken as the limit, so to search for a name of digits alone a limit must
    // be put in front of it.
    if (all_digits(tokens[0])) {
        max = tokens[0].size() > 9 ? 999999999L : std::atol(tokens[0].c_str());
        wi = 1;
    }
    if (wi >= tokens.size()) return;
    // Only this one word is searched for; further words are ignored.
    std::string word = lower(tokens[wi]);
    kv::unique_fd fd(::open(dupefile_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    struct stat st {};
    off_t total = fstat(fd.get(), &st) == 0 ? st.st_size / static_cast<off_t>(sizeof(dupe_record)) : 0;
    std::vector<std::string> kept;
    int matched = 0, read = 0;
    std::vector<dupe_record> block;
    for (off_t first = 0; first < total; first += static_cast<off_t>(DUPE_BLOCK)) {
        size_t count = static_cast<size_t>(std::min<off_t>(DUPE_BLOCK, total - first));
        if (read_records(fd.get(), first, count, block) <= 0) break;
        for (const dupe_record &r : block) {
            ++read;
            if (r.timeup == 0) continue;
            std::string name = dupe_name(r);
            if (lower(name).find(word) == std::string::npos) continue;
            ++matched;
            // Keeps the first matches in file order, which are the oldest, unlike sitedupe, which
            // keeps the newest. Counting goes on past the limit so the totals cover the whole
            // file.
            if (static_cast<long>(kept.size()) < max) kept.push_back(mmddyy(r.timeup) + " " + name);
        }
    }
    // Without a match nothing is sent at all, not even the totals.
    if (matched == 0) return;
    for (const std::string &k : kept) reply_part(code, "%s", k.c_str());
    string_reply(code, 365, 1, static_cast<int>(kept.size()), matched, read);
}

void site_undupe(int code, const char *args)
{
    undupe(args ? args : "", true);
    string_reply(code, 7, 0);
}

void site_predupe(int code, const char *args)
{
    const char *a = args ? args : "";
    // The message for 0 covers every reason add_dupe has for storing nothing.
    if (add_dupe(a) == 0) string_reply(200, 243, 0, a);
    else string_reply(code, 7, 0);
}

void site_xdupe(int code, const char *args)
{
    std::vector<std::string> tokens = split_blanks(args ? args : "");
    if (tokens.empty()) {
        if (g_dupe.xdupe_mode != 0) string_reply(code, 247, 0, g_dupe.xdupe_mode);
        else string_reply(code, 248, 0);
        return;
    }
    long n = std::atol(tokens[0].c_str());
    // Text that isn't a number also reads as 0 and switches the listing off.
    if (n == 0) {
        g_dupe.xdupe_mode = 0;
        string_reply(code, 250, 0);
        return;
    }
    // Modes 1 to 4 are taken as given; any other number, such as 7 or -1, selects mode 3.
    g_dupe.xdupe_mode = n >= 1 && n <= 4 ? static_cast<int>(n) : 3;
    string_reply(code, 249, 0, g_dupe.xdupe_mode);
}
