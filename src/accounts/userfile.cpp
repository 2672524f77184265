// Userfiles: parse and write the text format, lock files holding the owner's
// pid, the atomic rewrite, and the small helpers that live with them.
#include "accounts/userfile.h"
#include "accounts/flags.h"
#include "accounts/store.h"
#include "config/config.h"
#include "accounts/permission.h"
#include "accounts/pwfile.h"
#include "core/log.h"
#include "core/session.h"
#include "sys/privilege.h"
#include "sys/crash_release.h"
#include "sys/files.h"
#include "sys/raii.h"
#include "sys/self.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns the text files under data_path/users into kv_user records and back, and guards their
// rewriting with lock files that hold the owner's pid. A change starts with lock_load_userfile,
// which takes the lock and parses the file into g_accounts.work, and ends with update_user, which
// writes a record and gives the lock back. Both loading and updating also refresh
// g_accounts.session_user when the account is the session's own. The lock and rewrite routines
// work on plain paths and switch to root themselves. The calendar helpers at the end work in local
// time.
kv_accounts_state g_accounts;

// ---------------------------------------------------------------------------
// Records

void clear_user(kv_user *user)
{
    KV_ASSERT(user);
    *user = kv_user();
}

void init_user(kv_user *user)
{
    KV_ASSERT(user);
    user->masks.clear();
    clear_user(user);
}

void copy_user(kv_user *dst, const kv_user *src)
{
    KV_ASSERT(dst);
    KV_ASSERT(src);
    // The two must differ, because clear_user empties dst before the copy and would wipe the
    // source with it.
    KV_ASSERT(src != dst);
    clear_user(dst);
    *dst = *src;
    // The mask list is rebuilt so that entries with an empty mask are dropped; the rest keep their
    // order.
    dst->masks.clear();
    for (const kv_mask &m : src->masks)
        if (!m.mask.empty()) dst->masks.push_back(m);
}

// The name goes into the path unchecked, so a name from outside has to pass userfile_exists or the
// same character test first.
std::string userfile_path(const std::string &name) { return g_core.data_path + "/users/" + name; }

bool userfile_exists(const std::string &name)
{
    // Locks stand beside the userfiles, so "bob.lock" is the lock of "bob" and must not pass as an
    // account. The ending is matched in any case.
    if (name.size() >= 5 && strcasecmp(name.c_str() + name.size() - 5, ".lock") == 0) return false;
    if (name.find_first_of("/:\\'%") != std::string::npos) return false;
    struct stat st;
    if (stat(userfile_path(name).c_str(), &st) != 0) return false;
    // stat follows symbolic links, so a link to a regular file counts as a userfile, while a
    // directory does not.
    return S_ISREG(st.st_mode);
}

// ---------------------------------------------------------------------------
// Text helpers

std::string squeeze_spaces(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // A run of white space is only remembered here and written as one blank when another character
    // follows. This drops blanks at both ends: "  a \t b " becomes "a b".
    bool pending = false;
    for (char c : text) {
        // the text ends at a NUL, as it does for every writer of the field
        if (c == '\0') break;
        if (std::isspace(static_cast<unsigned char>(c))) {
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

// Reads an optional sign and the digits after it, and stops at the first other character: "12x"
// gives 12 and a word without digits gives 0. A minus is applied modulo 2^64, so "-5" turns back
// into -5 once cast to a signed 64-bit type. Too many digits wrap around instead of failing.
uint64_t parse_store_number(std::string_view w)
{
    size_t i = 0;
    bool neg = false;
    if (i < w.size() && (w[i] == '-' || w[i] == '+')) {
        neg = w[i] == '-';
        ++i;
    }
    uint64_t v = 0;
    for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; ++i) v = v * 10 + static_cast<uint64_t>(w[i] - '0');
    return neg ? 0 - v : v;
}

// The cast keeps the low bits without a range check: 70000 read as int16_t becomes 4464.
template <typename T> static T num(std::string_view w) { return static_cast<T>(parse_store_number(w)); }

size_t format_grouped(char *buf, size_t size, uint64_t value)
{
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    if (size < 2) return 0;
    char digits[32];
    int n = std::snprintf(digits, sizeof digits, "%" PRIu64, value);
    std::string out;
    for (int i = 0; i < n; ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three. For 1234567,
        // n is 7, so commas precede indexes 1 and 4: "1,234,567".
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    // A number that does not fit is not cut: buf stays the empty string set above and the result
    // is 0.
    if (out.size() > size - 1) return 0;
    std::memcpy(buf, out.c_str(), out.size() + 1);
    return out.size();
}

namespace kvstore {

void appendf(std::string &out, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char small[512];
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass for a long text needs its own copy of the
    // arguments.
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        size_t at = out.size();
        // vsnprintf also writes a closing NUL, so one extra byte is made room for and taken off
        // again afterwards. A negative n, a format error, appends nothing.
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, ap2);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(ap2);
    va_end(ap);
}

// The words are views into rest, not copies, so the text behind rest must outlive them.
std::vector<std::string_view> split_words(std::string_view rest, size_t max_words)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    // words end at any white space, the set squeeze_spaces folds, so a
    // one-word field never reads back as two
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    // Words beyond max_words are dropped, not joined to the last one.
    while (i < rest.size() && words.size() < max_words) {
        while (i < rest.size() && blank(rest[i])) ++i;
        if (i >= rest.size()) break;
        size_t start = i;
        while (i < rest.size() && !blank(rest[i])) ++i;
        words.push_back(rest.substr(start, i - start));
    }
    return words;
}

bool split_line(std::string_view line, std::string_view &keyword, std::string_view &rest)
{
    // A "#" ends the line wherever it stands, so no value read through here can contain one.
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    // text ends at a NUL, as in every writer of these files
    if (size_t nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
    // A CR of a CRLF line end is no value of its own.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Blank and comment-only lines end here, with keyword and rest left untouched.
    if (i == start) return false;
    keyword = line.substr(start, i - start);
    if (i < line.size()) ++i;   // the one separator
    // Only one separator was skipped, so any further blanks stay at the front of rest; the
    // callers' split_words or squeeze_spaces removes them.
    rest = line.substr(i);
    return true;
}

int read_whole(const std::string &path, std::string &out, bool &bad)
{
    bad = false;
    out.clear();
    kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    // Straight into the text: a read that returns less than it was offered
    // has met the end of the regular file, so a small file costs one read.
    size_t room = 16384;
    for (;;) {
        size_t at = out.size();
        out.resize(at + room);
        ssize_t n = ::read(fd.get(), &out[at], room);
        if (n < 0) {
            out.resize(at);
            // The text was shrunk back to at first, so the retry after a signal reads into the
            // same place without a gap.
            if (errno == EINTR) continue;
            return 1;
        }
        out.resize(at + static_cast<size_t>(n));
        if (static_cast<size_t>(n) < room) break;
        // A full read may mean more to come, so the next one offers as much room as has been read
        // so far. A file of exactly 16384 bytes takes a second read, which returns 0 and ends the
        // loop.
        room = out.size();
    }
    return out.empty() ? 1 : 0;
}

int write_store_file(const std::string &path, const std::string &text, const char *kind)
{
    // The temporary file shares the directory of path, since rename cannot cross file systems. Its
    // pid suffix is the name that take_pid_lock builds when it clears up after a dead holder.
    std::string tmp = path + "." + std::to_string(static_cast<unsigned>(kv::self_pid()));
    // These values serve a path that does not exist yet: root as owner and group, mode 0644. An
    // existing file replaces them below.
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0644;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            log_error("Error: %s %s is not a regular file", kind, path.c_str());
            return 1;
        }
        owner = st.st_uid;
        group = st.st_gid;
        mode = st.st_mode & 07777;
        // A file missing any bit of 0644 gets exactly 0644, so 0600 and 0660 both become 0644,
        // while 0664 is kept.
        if ((mode & 0644) != 0644) {
            log_error("Permissions on %s %s were %o instead of 644 or better", kind,
                   path.c_str(), static_cast<unsigned>(mode & 0777));
            mode = 0644;
        }
    }

    kv::root_guard root;
    // O_TRUNC without O_EXCL lets a process reuse a temporary file left under its own pid. The
    // mode 0600 keeps the half-written text from other users.
    kv::unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        log_error("Unable to create %s %s", kind, tmp.c_str());
        return 1;
    }
    bool written = kv::write_all(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Owner and mode go on before the rename, so readers never meet the new
    // file with the temporary's 0600.
    if (written) {
        (void)fchown(fd.get(), owner, group);
        if (fchmod(fd.get(), mode) != 0)
            log_error("Chmod on %s %s failed", kind, path.c_str());
    }
    // Closed by hand because close can still report a failed write. release() first takes the
    // descriptor from the guard, which would otherwise close it a second time.
    bool closed = ::close(fd.release()) == 0;
    if (!written || !closed) {
        if (unlink(tmp.c_str()) != 0)
            log_error("Unable to remove temp %s %s: %d", kind, tmp.c_str(), errno);
        log_error("Creation of %s for %s failed.", kind, path.c_str());
        return 1;
    }
    // Up to this point path still holds the old text. The rename swaps the files in one step, so a
    // reader finds either the old text or the new one, whole.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved at once, since the logging and the unlink that follow can change errno.
        int e = errno;
        log_error("Couldn't update %s for %s, rename error is %d", kind, path.c_str(), e);
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

} // namespace kvstore

// ---------------------------------------------------------------------------
// Lock files

namespace {

// Tells one lock file from a later one at the same path. An inode number can be reused after an
// unlink, so the change time is compared too, down to the nanosecond.
struct lock_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime{};
    bool operator==(const lock_identity &o) const
    {
        return dev == o.dev && ino == o.ino && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// Reads the pid in a lock file; -1 when the file is gone, 0 when unreadable.
long read_lock(const std::string &lock_path, lock_identity *id)
{
    // Non-blocking: a FIFO put in the lock's place must not stall the session.
    kv::unique_fd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // Only a missing file gives -1. Other failures, such as the refusal of a symbolic link by
    // O_NOFOLLOW, give 0, and id keeps its zeros.
    if (!fd) return errno == ENOENT ? -1 : 0;
    // A caller that only asks whose lock it is (the release) learns that
    // from the number: nothing but a regular file holds one.
    struct stat st;
    if (id) {
        if (fstat(fd.get(), &st) != 0) return 0;
        if (!S_ISREG(st.st_mode)) return -2; // no lock file can be made there
        id->dev = st.st_dev;
        id->ino = st.st_ino;
        id->ctime = st.st_ctim;
    }
    char buf[50];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    // An empty file gives 0: another process may have created the lock and not yet written its
    // pid. take_pid_lock then waits as it would for a known holder.
    if (n <= 0) return 0;
    buf[n] = '\0';
    char *nl = std::strchr(buf, '\n');
    if (nl) *nl = '\0';
    return std::atol(buf);
}

// Lock ages are measured on this clock because a change of the system time does not move it.
long long monotonic_ms()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the time left in ts when a signal interrupts it, so the loop sleeps only
    // the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

} // namespace

// Returns 0 with the lock held and 1 when it cannot be had. A wait for other holders has no
// overall limit: each new lock file seen starts a fresh STALE_MS period. warning is a printf
// format that takes name as its one argument.
int take_pid_lock(const std::string &lock_path, const std::string &name, const char *warning)
{
    const long self = static_cast<long>(kv::self_pid());
    char pidtext[32];
    int pidlen = std::snprintf(pidtext, sizeof pidtext, "%ld", self);
    kv::root_guard root;
    int failures = 0;
    // A holder's lock is broken once the same lock file has stood for
    // STALE_MS; the wait for a live one is polled in short steps so a
    // session takes the lock soon after it is given back.
    constexpr long long STALE_MS = 4000;
    constexpr int POLL_MS = 10;
    long long seen_since = 0;
    lock_identity seen{};
    for (;;) {
        // O_EXCL makes the creation itself the lock: of several processes trying at once, exactly
        // one succeeds and the others get EEXIST.
        kv::unique_fd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd) {
            bool ok = kv::write_all(fd.get(), pidtext, static_cast<size_t>(pidlen)) == pidlen;
            // close stands before "&& ok" so that it runs even after a failed write.
            ok = (::close(fd.release()) == 0) && ok;
            if (ok) {
                kv::crash_hold_lock(lock_path.c_str());
                return 0;
            }
            // A lock without its full pid would block everyone, this process too, so it is removed
            // and the attempt counts as a failure below.
            unlink(lock_path.c_str());
        } else if (errno == EEXIST) {
            lock_identity id{};
            long owner = read_lock(lock_path, &id);
            if (owner == -1) continue;          // released meanwhile
            if (owner == -2) {                  // a directory or device: never breakable
                log_error("lock %s is not a regular file: cannot lock %s", lock_path.c_str(),
                       name.c_str());
                return 1;
            }
            // The lock is not counted: taking it twice in one process succeeds, and the first
            // release gives it up.
            if (owner == self) {                // already ours
                kv::crash_hold_lock(lock_path.c_str());
                return 0;
            }
            // The age runs from the moment this waiter first saw the file, not from its creation.
            // The test for 0 starts the clock when id could not be filled, since an all-zero id
            // equals the initial seen.
            if (!(id == seen) || seen_since == 0) { // a new holder: its age starts now
                seen = id;
                seen_since = monotonic_ms();
            }
            // Age alone decides: the lock of a process that is still running is broken as well, so
            // a holder has to finish its work within STALE_MS.
            if (monotonic_ms() - seen_since >= STALE_MS) {
                lock_identity now{};
                // Read once more just before the unlink, as the holder may have released the lock
                // and another process taken it since; that new file has a different identity and
                // is left alone.
                if (read_lock(lock_path, &now) != -1 && now == seen) {
                    unlink(lock_path.c_str());
                    log_error(warning, name.c_str());
                    // A holder that died may have left its temporary file
                    // ("<file>.<pid>") beside the file: it is removed with
                    // the lock, or it would stay for good.
                    if (owner > 0 && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH &&
                        lock_path.size() > 5)
                        unlink((lock_path.substr(0, lock_path.size() - 5) + "." + std::to_string(owner)).c_str());
                }
                // Starts the age afresh for whatever lock the next round meets, whether or not
                // this one was removed.
                seen_since = 0;
                continue;
            }
            pause_ms(POLL_MS);
            continue;
        }
        // Reached when the lock could not be created or written for a reason other than EEXIST.
        // Four failures are each followed by a second's pause and the fifth gives up, so about
        // four seconds pass in all.
        if (++failures >= 5) return 1;
        pause_ms(1000);
    }
}

namespace {

// The release itself, for a caller that is already privileged.
void release_held_lock(const std::string &lock_path)
{
    kv::crash_drop_lock(lock_path.c_str());
    // The pid is checked because a waiter may have broken this lock after STALE_MS and put its own
    // in place, which must stay.
    if (read_lock(lock_path, nullptr) == static_cast<long>(kv::self_pid())) unlink(lock_path.c_str());
}

} // namespace

void release_pid_lock(const std::string &lock_path)
{
    kv::root_guard root;
    release_held_lock(lock_path);
}

int lock_userfile(const std::string &name)
{
    // A missing account is refused before a lock file is made, so no lock is left for a name
    // without a userfile.
    if (!userfile_exists(name)) return 1;
    return take_pid_lock(userfile_path(name) + ".lock", name, " --> WARNING: Forcing unlock for %s! <--- ");
}

void unlock_userfile(const std::string &name) { release_pid_lock(userfile_path(name) + ".lock"); }

int lock_load_userfile(const std::string &name)
{
    if (lock_userfile(name) != 0) return 1;
    // When the load fails the lock is still held, and the result 1 does not tell this from a
    // failed lock. unlock_userfile fits both cases, as it removes only a lock that carries this
    // process's pid.
    return load_userfile(name);
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

bool same_day(int64_t a, int64_t b)
{
    time_t ta = static_cast<time_t>(a), tb = static_cast<time_t>(b);
    char ca[64], cb[64];
    if (!ctime_r(&ta, ca) || !ctime_r(&tb, cb)) return false;
    // The first ten characters of a ctime text, such as "Mon Jan  5", are the weekday, month and
    // day in local time.
    return std::strncmp(ca, cb, 10) == 0;
}

std::string cut(std::string_view w, size_t n) { return std::string(w.substr(0, n)); }

std::string expand_template_homedir(std::string_view value)
{
    std::string v(value);
    // With "bob" as the new account, "/site/$kvuser/x" becomes "/site/bob/x". Whatever stands
    // between the word and the next slash is dropped, and only the first occurrence is replaced.
    size_t at = v.find("$kvuser");
    if (at != std::string::npos) {
        std::string out = v.substr(0, at) + g_accounts.new_account_name;
        size_t slash = v.find('/', at);
        if (slash != std::string::npos) out += v.substr(slash);
        v = out;
    }
    return squeeze_spaces(cut(v, 255));
}

void parse_user_line(kv_user &u, std::string_view line, int nsec)
{
    using namespace kvstore;
    std::string_view kw, rest;
    if (!split_line(line, kw, rest)) return;
    // USER and TAGLINE are free text with blanks of their own, so they are taken from rest before
    // it is split into words.
    if (kw == "USER") {
        u.comment = squeeze_spaces(rest.substr(0, 50));
        return;
    }
    if (kw == "TAGLINE") {
        u.tagline = squeeze_spaces(rest.substr(0, 64));
        return;
    }
    // Thirty words are enough for ten sections of three values each; each later field is set only
    // if its word exists, so a short line leaves the remaining fields as they were.
    std::vector<std::string_view> w = split_words(rest, 30);
    const size_t n = w.size();
    // Walks the words section by section. On a NUKE line with per at 3, section 1 takes words 3, 4
    // and 5. Sections past the end of the line keep their values.
    auto per_section = [&](size_t per, auto apply) {
        for (int s = 0; s < nsec; ++s)
            for (size_t k = 0; k < per; ++k) {
                size_t idx = static_cast<size_t>(s) * per + k;
                if (idx < n) apply(u.sections[s], k, w[idx]);
            }
    };
    if (kw == "GENERAL") {
        if (n >= 1) {
            std::string_view w0 = w[0];
            // "2,500" sets section 2 and an allotment of 500, while a plain "500" leaves the
            // section as it was. Only a single digit before the comma is recognised as a section.
            if (w0.size() >= 2 && w0[1] == ',' && std::isdigit(static_cast<unsigned char>(w0[0]))) {
                u.allotment_section = static_cast<int16_t>(w0[0] - '0');
                u.weekly_allotment = num<uint64_t>(w0.substr(2));
            } else {
                u.weekly_allotment = num<uint64_t>(w0);
            }
        }
        if (n >= 2) u.idle_time = num<int32_t>(w[1]);
        if (n >= 3) u.max_dl_speed = num<uint64_t>(w[2]);
        if (n >= 4) u.max_ul_speed = num<uint64_t>(w[3]);
    } else if (kw == "LOGINS") {
        if (n >= 1) u.max_logins = num<int32_t>(w[0]);
        if (n >= 2) u.max_logins_per_ip = num<int32_t>(w[1]);
        if (n >= 3) u.max_sim_downloads = num<int32_t>(w[2]);
        if (n >= 4) u.max_sim_uploads = num<int32_t>(w[3]);
    } else if (kw == "TIMEFRAME") {
        if (n >= 1) u.timeframe_start = num<int16_t>(w[0]);
        if (n >= 2) u.timeframe_end = num<int16_t>(w[1]);
    } else if (kw == "FLAGS") {
        if (n >= 1) u.flags = squeeze_spaces(cut(w[0], 50));
    } else if (kw == "DIR") {
        if (n >= 1) u.startup_dir = squeeze_spaces(cut(w[0], 64));
    } else if (kw == "ADDED") {
        if (n >= 1) u.time_added = num<int64_t>(w[0]);
        if (n >= 2) u.added_by = squeeze_spaces(cut(w[1], 23));
    } else if (kw == "EXPIRES") {
        if (n >= 1) u.expires = num<int64_t>(w[0]);
    } else if (kw == "CREDITS") {
        per_section(1, [](kv_section &s, size_t, std::string_view v) { s.credits = num<int64_t>(v); });
    } else if (kw == "RATIO") {
        per_section(1, [](kv_section &s, size_t, std::string_view v) { s.ratio = num<int16_t>(v); });
    } else if (kw == "NUKE") {
        per_section(3, [](kv_section &s, size_t k, std::string_view v) {
            if (k == 0) s.last_nuked = num<int64_t>(v);
            else if (k == 1) s.times_nuked = num<uint32_t>(v);
            else s.nuked_mib = num<uint64_t>(v);
        });
    } else if (kw == "TIME") {
        if (n >= 1) u.login_count = num<int32_t>(w[0]);
        if (n >= 2) u.last_login = num<int64_t>(w[1]);
        if (n >= 3) u.time_limit = num<int32_t>(w[2]);
        // The stored time counts only if the last login was today; otherwise the new day starts at
        // 0. last_login must therefore be set before this test.
        u.time_on_today = 0;
        if (n >= 4 && u.last_login != 0 && same_day(u.last_login, site_now())) u.time_on_today = num<int64_t>(w[3]);
    } else if (kw == "GROUP") {
        if (n < 1) return;
        // Each GROUP line fills the first empty slot, so file order becomes slot order. Once all
        // KV_GROUPS slots are taken, further lines are ignored.
        for (int g = 0; g < KV_GROUPS; ++g)
            if (u.groups[g].empty()) {
                u.groups[g] = squeeze_spaces(cut(w[0], 15));
                u.gadmin[g] = n >= 2 ? num<int16_t>(w[1]) : 0;
                break;
            }
    } else if (kw == "PRIVATE") {
        if (n < 1) return;
        for (auto &g : u.private_groups)
            if (g.empty()) {
                g = squeeze_spaces(cut(w[0], 15));
                break;
            }
    } else if (kw == "IP" || kw == "DNS") {
        if (n < 1) return;
        u.masks.push_back({squeeze_spaces(cut(w[0], 99)), kw == "DNS" ? 1 : 0});
    } else if (kw == "HOMEDIR") {
        // Only a template account's HOMEDIR is used, and it goes to g_accounts, not into the
        // record. u.name must be set before parsing for this test to work.
        if (n >= 1 && u.name.rfind("default.", 0) == 0) g_accounts.template_homedir = expand_template_homedir(w[0]);
    } else {
        // The position of a name is its index into stats, so this order must match stat_lines in
        // format_userfile. A keyword unknown here too is skipped; the record has no place for it,
        // so the next rewrite leaves it out.
        static const char *stat_names[STAT_KINDS] = {"ALLUP", "ALLDN", "WKUP", "WKDN",
                                                     "DAYUP", "DAYDN", "MONTHUP", "MONTHDN"};
        for (int k = 0; k < STAT_KINDS; ++k)
            if (kw == stat_names[k]) {
                per_section(3, [k](kv_section &s, size_t j, std::string_view v) {
                    kv_stat &t = s.stats[k];
                    if (j == 0) t.files = num<uint32_t>(v);
                    else if (j == 1) t.kib = num<uint64_t>(v);
                    else t.seconds = num<uint64_t>(v);
                });
                return;
            }
    }
}

// Values per section line: the configured sections, and at least section 0,
// whose credits and ratio every account has.
int section_values() { return std::max(1, stat_section_count()); }

} // namespace

// Adds to the record without clearing it: GROUP, PRIVATE and mask lines would pile up on old
// entries. Pass a cleared record whose name is already set.
void parse_userfile(kv_user &user, std::string_view text)
{
    int nsec = section_values();
    kv::for_each_line(text, [&](std::string_view line) { parse_user_line(user, line, nsec); });
}

namespace {

// The last text of the session's own userfile and what it gave. A session
// re-reads its userfile around every transfer, and between two of them it
// seldom changes: the same bytes, read on the same day with the same number
// of sections, give the same record. Other accounts are read once in a
// while (and listings read many), so they are parsed as they come; template
// accounts would not do anyway, their HOMEDIR line depends on the account
// being created.
struct parsed_text {
    std::string text;
    kv_user record;
    // section_values never returns less than 1, so -1 keeps the unfilled cache from matching.
    int sections = -1;
    int64_t parsed_at = 0;
};

parsed_text g_parsed;

void parse_known(kv_user &w, const std::string &text)
{
    const int nsec = section_values();
    const int64_t now = site_now();
    parsed_text &p = g_parsed;
    const bool cacheable = !w.name.empty() && w.name == g_accounts.session_name && w.name.rfind("default.", 0) != 0;
    // The day is part of the test because the TIME line gives a different time_on_today once the
    // date has changed, even from the same bytes.
    if (cacheable && p.sections == nsec && p.record.name == w.name && p.text == text && same_day(p.parsed_at, now)) {
        w = p.record;
        return;
    }
    parse_userfile(w, text);
    if (!cacheable) return;
    p.text = text;
    // Stored before load_userfile returns w, so later edits to the working record do not reach the
    // cached one.
    p.record = w;
    p.sections = nsec;
    p.parsed_at = now;
}

} // namespace

int load_userfile(const std::string &name)
{
    kv_user &w = g_accounts.work;
    clear_user(&w);
    // The name is set again after the clearing, before anything is parsed, since both the cache
    // test and the HOMEDIR line look at it.
    w.name = name.substr(0, 23);
    std::string text;
    bool bad = false;
    int r = kvstore::read_whole(userfile_path(w.name), text, bad);
    if (r < 0) {
        if (bad) log_error("Err: Userfile for %s is bad.", name.c_str());
        else log_error("Err: Userfile for %s could not be opened.", name.c_str());
        return 1;
    }
    // An empty or unreadable file fails without a log entry, and g_accounts.work is left with
    // nothing but the name.
    if (r > 0) return 1;
    parse_known(w, text);
    // The check comes after parsing, so on this failure g_accounts.work already holds the refused
    // record; callers must go by the result.
    if (has_flag(w.flags, FLAG_ANONYMOUS) && (has_flag(w.flags, FLAG_SITEOP) || has_flag(w.flags, FLAG_GADMIN))) {
        log_error(
               "Err : tried to load userfile for \"%s\" with both anonymous and siteop or gadmin flag", name.c_str());
        return 1;
    }
    kv_user &s = g_accounts.session_user;
    // Loading the session's own account also brings session_user up to date, unless the session is
    // flagged anonymous.
    if (!s.name.empty() && w.name == s.name && !has_flag(s.flags, FLAG_ANONYMOUS)) copy_user(&s, &w);
    return 0;
}

// ---------------------------------------------------------------------------
// Writing

std::string format_userfile(const kv_user &u)
{
    using kvstore::appendf;
    const int nsec = section_values();
    std::string out;
    out.reserve(4096);
    // An empty comment is replaced by the account name, which the next load then reads back as the
    // comment.
    appendf(out, "USER %s\n", u.comment.empty() ? u.name.c_str() : u.comment.c_str());
    appendf(out, "GENERAL %d,%" PRIu64 " %d %" PRIu64 " %" PRIu64 "\n", u.allotment_section, u.weekly_allotment,
            u.idle_time, u.max_dl_speed, u.max_ul_speed);
    appendf(out, "LOGINS %d %d %d %d\n", u.max_logins, u.max_logins_per_ip, u.max_sim_downloads, u.max_sim_uploads);
    appendf(out, "TIMEFRAME %d %d\n", u.timeframe_start, u.timeframe_end);
    appendf(out, "FLAGS %.100s\n", u.flags.c_str());
    appendf(out, "TAGLINE %.64s\n", u.tagline.c_str());
    appendf(out, "DIR %.64s\n", u.startup_dir.c_str());
    appendf(out, "ADDED %" PRId64 " %s\n", u.time_added, u.added_by.c_str());
    appendf(out, "EXPIRES %" PRId64 "\n", u.expires);
    out += "CREDITS ";
    // Each value is followed by a blank, the last one too; split_words ignores it on reading.
    for (int s = 0; s < nsec; ++s) appendf(out, "%" PRId64 " ", u.sections[s].credits);
    out += "\nRATIO ";
    for (int s = 0; s < nsec; ++s) appendf(out, "%d ", u.sections[s].ratio);
    out += "\n";
    static const char *stat_lines[STAT_KINDS] = {"ALLUP ", "ALLDN ", "WKUP ", "WKDN ",
                                                 "DAYUP ", "DAYDN ", "MONTHUP ", "MONTHDN "};
    for (int k = 0; k < STAT_KINDS; ++k) {
        out += stat_lines[k];
        for (int s = 0; s < nsec; ++s) {
            const kv_stat &t = u.sections[s].stats[k];
            appendf(out, "%u %" PRIu64 " %" PRIu64 " ", t.files, t.kib, t.seconds);
        }
        out += "\n";
    }
    out += "NUKE ";
    for (int s = 0; s < nsec; ++s) {
        const kv_section &b = u.sections[s];
        // last_nuked is printed unsigned. A negative value comes out as a large number, which
        // parse_store_number and the cast to int64_t turn back into the same value.
        appendf(out, "%" PRIu64 " %u %" PRIu64 " ", static_cast<uint64_t>(b.last_nuked), b.times_nuked, b.nuked_mib);
    }
    out += "\n";
    appendf(out, "TIME %d %" PRId64 " %d %" PRId64 "\n", u.login_count, u.last_login, u.time_limit, u.time_on_today);
    // Stops at the first empty slot, so the groups must be packed from the front: one behind a gap
    // would not be written. The private groups below follow the same rule.
    for (int g = 0; g < KV_GROUPS && !u.groups[g].empty(); ++g)
        appendf(out, "GROUP %.15s %d\n", u.groups[g].c_str(), u.gadmin[g]);
    for (int g = 0; g < KV_GROUPS && !u.private_groups[g].empty(); ++g)
        appendf(out, "PRIVATE %.100s\n", u.private_groups[g].c_str());
    for (const kv_mask &m : u.masks)
        if (!m.mask.empty()) appendf(out, m.kind == 1 ? "DNS %.100s\n" : "IP %.100s\n", m.mask.c_str());
    return out;
}

int update_user(kv_user *user)
{
    KV_ASSERT(user);
    const std::string name = user->name;
    kv_user &session = g_accounts.session_user;
    // A logged-in anonymous session changes no userfile: the lock is given back and the call
    // reports success without writing.
    if (g_core.logged_in && has_flag(session.flags, FLAG_ANONYMOUS)) {
        unlock_userfile(name);
        return 0;
    }
    const std::string path = userfile_path(name);
    // One privileged stretch for the rewrite and the release of the lock.
    kv::root_guard root;
    int result = kvstore::write_store_file(path, format_userfile(*user), "userfile");
    // The session's record takes the change whatever the result of the write, so the two can
    // differ after a failure.
    if (user != &session && !session.name.empty() && name == session.name) copy_user(&session, user);
    // The lock is released after a failed write as well, so the caller has no unlocking left to
    // do.
    release_held_lock(path + ".lock");
    return result;
}

int create_userfile(kv_user *user)
{
    KV_ASSERT(user);
    const std::string &name = user->name;
    // The same characters are refused as in userfile_exists, and 23 is the length at which
    // load_userfile cuts a name; a longer one could not be loaded again.
    if (name.empty() || name.size() > 23 || name.find_first_of("/:\\'%") != std::string::npos) return 1;
    // The whole text goes to a temporary file that is then linked in under
    // the account's name: the link fails when the account exists, and a
    // process that dies half-way leaves no empty or partial userfile.
    const std::string path = userfile_path(name);
    const std::string tmp = path + "." + std::to_string(getpid());
    const std::string text = format_userfile(*user);
    kv::root_guard root;
    // A creation of this name killed half-way left its temporary file,
    // which no lock names: it goes once its process is gone (an account
    // that has that very name stays).
    for (const std::string &leftover : kv::dead_pid_files(path)) {
        kvpw::pw_entry account;
        // A name may contain a dot, so "bob.123" can be a real account and not a leftover of
        // "bob"; it is looked up before anything is removed.
        bool is_account = kvpw::getpwnam(leftover.substr(leftover.rfind('/') + 1), account);
        kvpw::endpwent();
        if (!is_account) unlink(leftover.c_str());
    }
    // A leftover under this process's own pid would make the O_EXCL open below fail.
    unlink(tmp.c_str());
    kv::unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        log_error("Unable to create userfile %s", tmp.c_str());
        return 1;
    }
    bool ok = kv::write_all(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Here and at the close, "&& ok" comes last so that the step runs even after an earlier
    // failure, without hiding it.
    ok = fchmod(fd.get(), 0644) == 0 && ok;
    ok = ::close(fd.release()) == 0 && ok;
    // Unlike rename, link never replaces an existing file, so of two creations of one name only
    // the first succeeds.
    ok = ok && link(tmp.c_str(), path.c_str()) == 0;
    // Only the temporary name goes; after a successful link the file lives on under path.
    unlink(tmp.c_str());
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Time frame, tagline, environment, calendar

namespace {

bool local_tm(int64_t t, struct tm *out)
{
    time_t tt = static_cast<time_t>(t);
    return localtime_r(&tt, out) != nullptr;
}

int64_t midnight_of(int64_t t)
{
    struct tm tm;
    if (!local_tm(t, &tm)) return t;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // With -1, mktime works out for itself whether daylight saving applies at midnight, which can
    // differ from the state at t.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

} // namespace

bool timeframe_allows(int start, int end)
{
    // An hour outside 0 to 23, or equal start and end, means no restriction.
    if (start < 0 || start > 23 || end < 0 || end > 23 || start == end) return true;
    struct tm tm;
    if (!local_tm(site_now(), &tm)) return true;
    int hour = tm.tm_hour;
    if (start < end) return start <= hour && hour < end;
    // A frame over midnight is moved to start below zero. For 22 to 6 the range is -2 up to 6:
    // hour 23 becomes -1 and passes, 5 passes, 12 fails. The end hour itself is excluded.
    if (hour >= start) hour -= 24;
    return start - 24 <= hour && hour < end;
}

bool tagline_blocked()
{
    const config_entry *cur = nullptr;
    const config_entry *e = config_next("tagline", cur);
    // Only the first "tagline" entry and its first argument are looked at, and the match has to be
    // exact, case included.
    return e && e->arg(0) && g_accounts.session_user.tagline == e->arg(0);
}

void export_user_env(bool full)
{
    // Each variable is one 60-byte "NAME=value" text.
    auto put = [](const char *var, const std::string &value) {
        // For USER, room is 59 - 4 - 1 = 54, so "USER=" and the value make at most 59 characters,
        // plus the closing NUL.
        size_t room = 59 - std::strlen(var) - 1;
        setenv(var, value.substr(0, room).c_str(), 1);
    };
    const kv_user &u = g_accounts.session_user;
    if (full) {
        put("USER", u.name);
        put("FLAGS", u.flags);
        put("TAGLINE", u.tagline);
        put("GROUP", u.groups[0]);
        put("PGROUP", u.private_groups[0]);
        put("RATIO", std::to_string(u.sections[0].ratio));
        put("HOST", g_core.id.ident + "@" + g_core.id.host);
        put("HOME", g_accounts.home_dir);
    }
    // Set on every call, so a call with full false refreshes just the section.
    put("SECTION", g_accounts.section_name);
}

int64_t start_of_day() { return midnight_of(site_now()); }

int64_t start_of_week()
{
    static const char *sunday_first[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *monday_first[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // The index in the chosen table is the number of days since the week began: a Wednesday gives
    // 2 when weeks start on Monday and 3 when they start on Sunday.
    const char *const *days = g_core.week_starts_monday ? monday_first : sunday_first;
    int64_t now = site_now();
    time_t t = static_cast<time_t>(now);
    char text[64];
    int index = 0;
    if (ctime_r(&t, text))
        for (int i = 0; i < 7; ++i)
            if (std::strncmp(text, days[i], 3) == 0) index = i;
    return midnight_of(now) - 86400LL * index;
}

int64_t start_of_month()
{
    struct tm tm;
    int64_t now = site_now();
    if (!local_tm(now, &tm)) return now;
    // Day 1 at 00:00:00 of the current month; as in midnight_of, mktime settles daylight saving
    // for that moment.
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}
