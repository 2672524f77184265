// The start-up connection check over every account, kept cheap whatever the
// number of accounts. Its answer is the one of a walk of the users directory
// in directory order that loads each userfile and stops at the first account
// whose masks admit the client (with the log line for each lock file and the
// error line for each bad userfile passed on the way). Two files under logs/
// keep that walk cheap:
//   usermasks.idx  every entry of the users directory in order with its
//                  file stamps and its masks, for one stamp of the directory;
//   usermasks.hit  the last answer for each recent client: the account that
//                  admitted it (or none), its place in the directory's order
//                  when known, and the directory's stamp then.
// An account that admitted a client is tried first at its next connection:
// loaded alone, and when its masks still admit, the answer is yes whatever
// the other accounts say (the walk would have stopped at it or before), and
// the lock files before it in the directory are logged as the walk logs
// them. "None admits" holds while the directory keeps its stamp: a userfile
// is rewritten through a temporary file and a rename, and a new account is a
// new file, both of which change it. The index is then rebuilt, parsing again
// only the entries whose own stamps changed. An answer from the index is
// confirmed by loading the admitting userfile too, so an account edited in
// place never admits on stale masks. Neither file is written when the
// directory changed within the current clock tick, where a later change
// could leave its stamp as it was.
// Every login rewrites its userfile, which changes the directory's stamp, so
// the next connection would read the directory up to the account to find the
// lock files before it. A session admitted through a recorded answer
// therefore watches the directory (inotify) from before it looks at it, and
// at its end records the answer again, with the account's place in the
// directory's order, for the directory as it is then, when no lock file has
// appeared before the account meanwhile (the carry, below). Before its
// goodbye it says that it is about to do so, and a connection of the same
// client that comes meanwhile waits briefly for the answer. On a file
// system whose stamps always change after a look, the carried answer holds
// at once; elsewhere it waits for the clock to leave the tick first.
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/masks.h"
#include "accounts/store.h"
#include "accounts/userfile.h"
#include "config/glob_match.h"
#include "core/log.h"
#include "core/session.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "sys/self.h"
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <cerrno>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char *INDEX_MAGIC = "KVMI1";
constexpr const char *HITS_MAGIC = "KVMH3";
constexpr size_t HITS_MAX_BYTES = 256 * 1024;

struct file_stamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mt_s = 0, mt_ns = 0, ct_s = 0, ct_ns = 0;
    bool operator==(const file_stamp &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mt_s == o.mt_s && mt_ns == o.mt_ns &&
               ct_s == o.ct_s && ct_ns == o.ct_ns;
    }
};

file_stamp stamp_of(const struct stat &st)
{
    file_stamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = static_cast<uint64_t>(st.st_size);
    s.mt_s = st.st_mtim.tv_sec;
    s.mt_ns = st.st_mtim.tv_nsec;
    s.ct_s = st.st_ctim.tv_sec;
    s.ct_ns = st.st_ctim.tv_nsec;
    return s;
}

std::string stamp_text(const file_stamp &s)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64
                  "\t%" PRId64, s.dev, s.ino, s.size, s.mt_s, s.mt_ns, s.ct_s, s.ct_ns);
    return buf;
}

// True when t is at or after the tick `now` (a change within that tick
// could leave the stamp unchanged).
bool racy(int64_t s, int64_t ns, const timespec &now)
{
    return s > now.tv_sec || (s == now.tv_sec && ns >= now.tv_nsec);
}

struct mask_entry {
    int kind = 0;            // 1 DNS line (matched against the host name), 0 IP line
    std::string ident;       // ident pattern as split
    std::string host;        // host pattern as compared
};

// One entry of the users directory that the walk does not skip silently.
struct index_entry {
    char type = 'U';         // 'L' lock file, 'F' userfile that does not load, 'U' account
    bool racy = false;       // stamps taken within their own tick: never reused
    std::string name;
    file_stamp stamp;
    std::string mask_file;   // path after the "!" of the first mask, if any
    std::vector<mask_entry> masks;
};

bool is_lock_name(const std::string &name)
{
    return name.size() > 5 && strcasecmp(name.c_str() + name.size() - 5, ".lock") == 0;
}

bool clean_field(const std::string &s) { return s.find_first_of("\t\n") == std::string::npos; }

std::string users_dir() { return g_core.data_path + "/users"; }
std::string index_path() { return g_core.data_path + "/logs/usermasks.idx"; }
std::string hits_path() { return g_core.data_path + "/logs/usermasks.hit"; }

std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
        size_t tab = line.find('\t', pos);
        if (tab == std::string_view::npos) {
            out.push_back(line.substr(pos));
            return out;
        }
        out.push_back(line.substr(pos, tab - pos));
        pos = tab + 1;
    }
}

bool to_u64(std::string_view t, uint64_t &v)
{
    if (t.empty()) return false;
    v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

bool to_i64(std::string_view t, int64_t &v)
{
    bool neg = !t.empty() && t[0] == '-';
    uint64_t u = 0;
    if (!to_u64(neg ? t.substr(1) : t, u)) return false;
    v = neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
    return true;
}

bool parse_stamp(const std::vector<std::string_view> &f, size_t at, file_stamp &s)
{
    if (f.size() < at + 7) return false;
    return to_u64(f[at], s.dev) && to_u64(f[at + 1], s.ino) && to_u64(f[at + 2], s.size) &&
           to_i64(f[at + 3], s.mt_s) && to_i64(f[at + 4], s.mt_ns) && to_i64(f[at + 5], s.ct_s) &&
           to_i64(f[at + 6], s.ct_ns);
}

// Reads the index; false when it is missing or malformed. dir is the stamp
// it was made for.
bool read_index(file_stamp &dir, std::vector<index_entry> &out)
{
    std::string text;
    if (kv::read_file(index_path(), text) != 0) return false;
    out.clear();
    bool header = false, ok = true;
    index_entry *cur = nullptr;
    size_t masks_left = 0;
    kv::for_each_line(text, [&](std::string_view line) {
        if (!ok) return;
        std::vector<std::string_view> f = fields(line);
        if (!header) {
            ok = f.size() == 8 && f[0] == INDEX_MAGIC && parse_stamp(f, 1, dir);
            header = true;
            return;
        }
        if (masks_left > 0) {
            if (f.size() != 4 || f[0] != "M") { ok = false; return; }
            mask_entry m;
            m.kind = f[1] == "1" ? 1 : 0;
            m.ident = std::string(f[2]);
            m.host = std::string(f[3]);
            cur->masks.push_back(std::move(m));
            --masks_left;
            return;
        }
        if (f.size() == 2 && f[0] == "L") {
            index_entry e;
            e.type = 'L';
            e.name = std::string(f[1]);
            out.push_back(std::move(e));
            return;
        }
        if (f.size() >= 10 && (f[0] == "F" || f[0] == "U")) {
            index_entry e;
            e.type = f[0][0];
            e.name = std::string(f[1]);
            uint64_t n = 0;
            if (!parse_stamp(f, 2, e.stamp) || !to_u64(f[10 - 1], n)) { ok = false; return; }
            e.racy = n != 0;
            if (e.type == 'U') {
                uint64_t count = 0;
                if (f.size() != 12 || !to_u64(f[10], count)) { ok = false; return; }
                e.mask_file = std::string(f[11]);
                masks_left = static_cast<size_t>(count);
            }
            out.push_back(std::move(e));
            cur = &out.back();
            return;
        }
        ok = false;
    });
    return ok && header && masks_left == 0;
}

void write_index(const file_stamp &dir, const std::vector<index_entry> &entries)
{
    std::string out;
    out.reserve(64 + entries.size() * 96);
    out += INDEX_MAGIC;
    out += '\t';
    out += stamp_text(dir);
    out += '\n';
    for (const index_entry &e : entries) {
        out += e.type;
        out += '\t';
        out += e.name;
        if (e.type != 'L') {
            out += '\t';
            out += stamp_text(e.stamp);
            out += e.racy ? "\t1" : "\t0";
        }
        if (e.type == 'U') {
            out += '\t';
            out += std::to_string(e.masks.size());
            out += '\t';
            out += e.mask_file;
        }
        out += '\n';
        for (const mask_entry &m : e.masks) {
            out += m.kind == 1 ? "M\t1\t" : "M\t0\t";
            out += m.ident;
            out += '\t';
            out += m.host;
            out += '\n';
        }
    }
    kv::atomic_write_file(index_path(), out, 0600);
}

// Loads a userfile the way load_userfile does, but into a record of its own
// and without its error lines (the walk gives those for the entries it
// passes). False when it would not load.
bool parse_account(const std::string &name, kv_user &u)
{
    clear_user(&u);
    u.name = name.substr(0, 23);
    std::string text;
    bool bad = false;
    if (kvstore::read_whole(userfile_path(u.name), text, bad) != 0) return false;
    parse_userfile(u, text);
    return !(has_flag(u.flags, FLAG_ANONYMOUS) && (has_flag(u.flags, FLAG_SITEOP) || has_flag(u.flags, FLAG_GADMIN)));
}

void fill_masks(index_entry &e, const kv_user &u)
{
    e.masks.clear();
    e.mask_file.clear();
    if (u.masks.empty()) return;
    if (!u.masks[0].mask.empty() && u.masks[0].mask[0] == '!') e.mask_file = u.masks[0].mask.substr(1);
    for (const kv_mask &mk : u.masks) {
        if (mk.mask.empty()) continue;
        // the ident side is kept as written; -I is applied when matching
        kv_mask_parts p = split_mask(mk.mask, true);
        mask_entry m;
        m.kind = mk.kind == 1 ? 1 : 0;
        m.ident = p.ident;
        m.host = host_pattern(p.host);
        e.masks.push_back(std::move(m));
    }
}

bool entry_fields_clean(const index_entry &e)
{
    if (!clean_field(e.name) || !clean_field(e.mask_file)) return false;
    for (const mask_entry &m : e.masks)
        if (!clean_field(m.ident) || !clean_field(m.host)) return false;
    return true;
}

// Makes the entries of the users directory in its order, reusing the old
// entries whose file stamps did not change. False when the directory cannot
// be read; clean is cleared when an entry cannot be written to the index.
bool build_index(const std::vector<index_entry> &old, const timespec &now, std::vector<index_entry> &out,
                 bool &clean)
{
    std::unordered_map<std::string_view, const index_entry *> by_name;
    by_name.reserve(old.size());
    for (const index_entry &e : old)
        if (e.type != 'L' && !e.racy) by_name.emplace(e.name, &e);
    std::string dir = users_dir();
    kv::unique_dir d(opendir(dir.c_str()));
    if (!d) return false;
    int dfd = dirfd(d.get());
    out.clear();
    clean = true;
    kv_user scratch;
    while (dirent *de = readdir(d.get())) {
        std::string name = de->d_name;
        struct stat st {};
        if (fstatat(dfd, de->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        index_entry e;
        e.name = name;
        if (is_lock_name(name)) {
            e.type = 'L';
        } else {
            e.stamp = stamp_of(st);
            // a longer name is loaded under its first 23 characters, another file
            e.racy = racy(e.stamp.mt_s, e.stamp.mt_ns, now) || racy(e.stamp.ct_s, e.stamp.ct_ns, now) ||
                     name.size() > 23;
            auto it = by_name.find(name);
            if (it != by_name.end() && it->second->stamp == e.stamp) {
                e = *it->second;
            } else if (parse_account(name, scratch)) {
                e.type = 'U';
                fill_masks(e, scratch);
            } else {
                e.type = 'F';
            }
        }
        if (!entry_fields_clean(e)) clean = false;
        out.push_back(std::move(e));
    }
    return true;
}

struct client_key {
    const std::string &host, &address, &ident;
    std::string lhost;
    bool lookups;
};

bool masks_admit(const index_entry &e, const client_key &c)
{
    if (!e.mask_file.empty()) {
        int r = match_mask_file(e.mask_file, c.address, c.ident);
        if (r != 0) return r == 1;
    }
    for (const mask_entry &m : e.masks) {
        if (c.lookups ? !glob_match(c.ident.c_str(), m.ident.c_str()) : !glob_match(c.ident.c_str(), "*"))
            continue;
        if (glob_match((m.kind == 1 ? c.lhost : c.address).c_str(), m.host.c_str())) return true;
    }
    return false;
}

// The account loaded into the work record and tested as the walk without an
// index tests it.
bool account_admits(const std::string &name, const client_key &c)
{
    return load_userfile(name) == 0 && match_user_masks(c.host, c.address, c.ident) == 1;
}

void log_lock_entry(const std::string &name)
{
    kv_log(LOG_STAMP_TIME, "korvud.log", "Matched: %s, Crop: %s, .lock", name.c_str(), name.c_str() + name.size() - 5);
}

// The walk over the entries. Sets cacheable when the answer depends on
// nothing but the masks and the client (no lock file, bad userfile or mask
// file on the way); admitted names the account. stale is set when an entry
// turned out to differ from its userfile (the rest is then walked by
// loading every userfile).
int walk(const std::vector<index_entry> &entries, const client_key &c, bool &cacheable, std::string &admitted,
         bool &stale)
{
    cacheable = true;
    stale = false;
    for (const index_entry &e : entries) {
        switch (e.type) {
        case 'L':
            cacheable = false;
            log_lock_entry(e.name);
            break;
        case 'F':
            cacheable = false;
            if (account_admits(e.name, c)) {
                stale = true;
                admitted = e.name;
                return 1;
            }
            break;
        default:
            if (!e.mask_file.empty()) cacheable = false;
            if (stale) {
                if (account_admits(e.name, c)) {
                    admitted = e.name;
                    return 1;
                }
            } else if (masks_admit(e, c)) {
                if (account_admits(e.name, c)) {
                    admitted = e.name;
                    return 1;
                }
                stale = true;
                cacheable = false;
            }
            break;
        }
    }
    return 0;
}

std::string hit_key(const client_key &c)
{
    return (c.lookups ? c.ident : std::string("*")) + "\t" + c.lhost + "\t" + c.address;
}

// The answer recorded for this client: the admitting account (empty when
// none admitted) and the stamp of the users directory it was found for.
// False when none is recorded.
bool read_hit(const std::string &key, std::string &name, long &cookie, std::string &stamp)
{
    std::string text;
    if (kv::read_file(hits_path(), text) != 0) return false;
    size_t lf = text.find('\n');
    if (lf == std::string::npos || std::string_view(text).substr(0, lf) != HITS_MAGIC) return false;
    bool found = false;
    kv::for_each_line(std::string_view(text).substr(lf + 1), [&](std::string_view line) {
        if (found || line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '\t')
            return;
        std::string_view rest = line.substr(key.size() + 1);
        size_t tab = rest.find('\t');
        if (tab == std::string_view::npos) return;
        name = std::string(rest.substr(0, tab));
        rest.remove_prefix(tab + 1);
        tab = rest.find('\t');
        if (tab == std::string_view::npos) return;
        int64_t c = -1;
        cookie = to_i64(rest.substr(0, tab), c) && c >= 0 ? static_cast<long>(c) : -1;
        stamp = std::string(rest.substr(tab + 1));
        found = true;
    });
    return found;
}

// Records the answer for this client in place of the one it had.
bool record_hit_text(const std::string &stamp, const std::string &key, const std::string &name, long cookie)
{
    std::string path = hits_path();
    std::string text, out = std::string(HITS_MAGIC) + "\n";
    if (kv::read_file(path, text) == 0 && text.compare(0, out.size(), out) == 0) {
        kv::for_each_line(std::string_view(text).substr(out.size()), [&](std::string_view line) {
            if (line.empty() || (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
                                 line[key.size()] == '\t'))
                return;
            out.append(line.data(), line.size());
            out += '\n';
        });
    }
    if (out.size() > HITS_MAX_BYTES) out = std::string(HITS_MAGIC) + "\n";
    out += key + "\t" + name + "\t" + (cookie >= 0 ? std::to_string(cookie) : std::string("-")) + "\t" +
           stamp + "\n";
    return kv::atomic_write_file(path, out, 0600) == 0;
}

void record_hit(const file_stamp &dir, const std::string &key, const std::string &name, long cookie = -1)
{
    record_hit_text(stamp_text(dir), key, name, cookie);
}

// The lock-file lines of the walk that ends at the admitting account:
// every lock file before it in the directory's order (their number in
// locks). false when the directory cannot be read or the account is not in
// it.
bool lock_lines_before(const std::string &admitted, size_t &locks_passed, long &cookie)
{
    std::string dir = users_dir();
    kv::unique_dir d(opendir(dir.c_str()));
    if (!d) return false;
    int dfd = dirfd(d.get());
    std::vector<std::string> locks;
    for (;;) {
        long at = telldir(d.get());
        dirent *e = readdir(d.get());
        if (!e) break;
        if (admitted == e->d_name) {
            for (const std::string &l : locks) log_lock_entry(l);
            locks_passed = locks.size();
            cookie = at;
            return true;
        }
        size_t len = std::strlen(e->d_name);
        // most names end in something other than a k: no compare for them
        if (len <= 5 || (e->d_name[len - 1] | 0x20) != 'k' || strcasecmp(e->d_name + len - 5, ".lock") != 0)
            continue;
        struct stat st {};
        if (fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) locks.emplace_back(e->d_name);
    }
    return false;
}

bool stat_dir(file_stamp &s)
{
    struct stat st {};
    if (stat(users_dir().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    s = stamp_of(st);
    s.size = 0;
    return true;
}

// The walk without an index: every entry loaded in turn.
int plain_walk(const client_key &c)
{
    std::string dir = users_dir();
    kv::unique_dir d(opendir(dir.c_str()));
    if (!d) return 0;
    int dfd = dirfd(d.get());
    while (dirent *e = readdir(d.get())) {
        std::string name = e->d_name;
        struct stat st {};
        if (fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        if (is_lock_name(name)) {
            log_lock_entry(name);
            continue;
        }
        if (account_admits(name, c)) return 1;
    }
    return 0;
}

// The carry: a session that was admitted through a recorded answer keeps
// knowing, from the inotify watch set before it looked at the directory,
// every name that appeared in the users directory since. At its end, after
// its own last change there (the userfile written back, the lock gone), no
// lock file has appeared before the account when every lock name among the
// events is gone again and the account is still at its place in the
// directory's order; the answer is then recorded for the directory's stamp
// as it is, and the next connection of the client need not read the
// directory up to the account (each login rewrites the userfile, which
// changes the stamp). A queue that overflowed, the directory itself moved
// or removed, a lock name still there, the account moved: nothing recorded.
struct carry_state {
    kv::unique_fd watch;
    bool known = false, announced = false;
    std::string key, name;
    long cookie = -1;
};
carry_state g_carry;

// The instance and its watch count against the inotify limits of the
// effective user: made as nobody, so that sessions never use up root's
// (other services of the host need theirs). Without one there is no carry.
constexpr uid_t WATCH_UID = 65534;

void start_watch()
{
    bool dropped = geteuid() == 0 && seteuid(WATCH_UID) == 0;
    g_carry.watch.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (g_carry.watch && inotify_add_watch(g_carry.watch.get(), users_dir().c_str(),
                                           IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
        g_carry.watch.reset();
    if (dropped && seteuid(0) != 0) g_carry.watch.reset(); // root stays the saved uid: not expected
}

void keep_watch(const std::string &key, const std::string &name, long cookie)
{
    if (!g_carry.watch || cookie < 0) {
        g_carry = carry_state{};
        return;
    }
    g_carry.known = true;
    g_carry.key = key;
    g_carry.name = name;
    g_carry.cookie = cookie;
}

// True when no event tells of a lock file that is still there (or of
// anything the carry cannot follow).
bool events_harmless(int dfd)
{
    alignas(inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = read(g_carry.watch.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN;
        if (n == 0) return false;
        for (ssize_t at = 0; at < n;) {
            const inotify_event *ev = reinterpret_cast<const inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return false;
            if (ev->len == 0) return false;
            std::string name(ev->name);
            if (!is_lock_name(name)) continue;
            // the walk passes over what it cannot stat or is no regular file
            struct stat st {};
            if (fstatat(dfd, name.c_str(), &st, 0) == 0) {
                if (S_ISREG(st.st_mode)) return false;
            } else if (errno != ENOENT) {
                return false;
            }
        }
    }
}

// Whether a change of a file after someone looked at its stamps always
// gives it a new change time, even within one tick of the coarse clock
// (file systems that take a fine-grained time for a change once the old
// one has been looked at). Probed on the answers file, which must be on the
// users directory's file system: looked at, its mode set to itself twice,
// looked at after each. Within one tick the two change times are the same
// on a file system without it. A tick between the two: asked once more.
bool stamps_fine_after_look(uint64_t users_dev)
{
    kv::unique_fd fd(::open(hits_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != users_dev)
        return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        timespec t0{}, t1{};
        struct stat a {}, b {};
        clock_gettime(CLOCK_REALTIME_COARSE, &t0);
        if (fchmod(fd.get(), st.st_mode & 07777) != 0 || fstat(fd.get(), &a) != 0) return false;
        if (fchmod(fd.get(), st.st_mode & 07777) != 0 || fstat(fd.get(), &b) != 0) return false;
        clock_gettime(CLOCK_REALTIME_COARSE, &t1);
        if (t0.tv_sec != t1.tv_sec || t0.tv_nsec != t1.tv_nsec) continue;
        return b.st_ctim.tv_sec > a.st_ctim.tv_sec ||
               (b.st_ctim.tv_sec == a.st_ctim.tv_sec && b.st_ctim.tv_nsec > a.st_ctim.tv_nsec);
    }
    return false;
}

// Whether the carried answer holds for the directory as it is now; dir is
// its stamp then, fine whether no later change can keep that stamp even
// within the current clock tick.
bool carry_holds(file_stamp &dir, bool &fine)
{
    fine = false;
    if (!stat_dir(dir)) return false;
    fine = stamps_fine_after_look(dir.dev);
    // Else the stamp must leave the current clock tick first: a change later
    // in the same tick could leave it as it is.
    for (int i = 0; !fine; ++i) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (!stat_dir(dir)) return false;
        if (!racy(dir.mt_s, dir.mt_ns, now) && !racy(dir.ct_s, dir.ct_ns, now)) break;
        if (i == 50) return false;
        timespec ms{0, 1000000L};
        nanosleep(&ms, nullptr);
    }
    // The account at its place. Reading the directory also waits for every
    // change in progress in it, whose event is queued before the change lets
    // go of the directory: every change the stamp shows is in the queue then.
    kv::unique_fd dfd(::open(users_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd || lseek(dfd.get(), static_cast<off_t>(g_carry.cookie), SEEK_SET) < 0) return false;
    alignas(8) char buf[4096];
    long n = syscall(SYS_getdents64, dfd.get(), buf, sizeof buf);
    if (n <= 0) return false;
    struct linux_dirent64 {
        uint64_t d_ino;
        int64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[1];
    };
    const auto *first = reinterpret_cast<const linux_dirent64 *>(buf);
    if (g_carry.name != first->d_name) return false;
    struct stat st {};
    if (fstatat(dfd.get(), first->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!events_harmless(dfd.get())) return false;
    file_stamp after;
    return stat_dir(after) && after == dir;
}

// The carry is made after the client has been let go, and its answer can
// only be recorded once the directory's stamp has left the clock tick of
// the session's last change there. A client that connects again at once
// would be checked before that and read a large directory up to the account
// itself. So the session says, before its goodbye, that it is about to carry
// (in place of the stamp: "carrying" and its process id), and a connection
// that finds this waits a moment for the answer instead. Reading a small
// directory costs less than the wait: it is read.
constexpr const char *CARRYING = "carrying ";
// After the stamp of an answer carried on a file system whose stamps always
// change after a look (see stamps_fine_after_look): the answer holds from
// the moment it was recorded, not only once the clock has left its tick.
constexpr const char *FINE = "\tfine";
constexpr off_t WAIT_FROM_DIR_BYTES = 128 * 1024;
constexpr long CARRY_WAIT_NS = 20 * 1000000L;
constexpr long CARRY_POLL_NS = 250 * 1000L;

bool hits_file_stamp(file_stamp &s)
{
    struct stat st {};
    if (stat(hits_path().c_str(), &st) != 0) return false;
    s = stamp_of(st);
    return true;
}

long ns_since(const timespec &from)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - from.tv_sec) * 1000000000L + (now.tv_nsec - from.tv_nsec);
}

// The recorded answer once the carrying session has made it, or what the
// file says when it gave up, ended or took too long.
void wait_for_carry(const std::string &key, std::string &name, long &cookie, std::string &stamp)
{
    int64_t pid = 0;
    if (!to_i64(std::string_view(stamp).substr(std::strlen(CARRYING)), pid) || pid <= 0 ||
        pid == kv::self_pid())
        return;
    struct stat dst {};
    if (stat(users_dir().c_str(), &dst) != 0 || dst.st_size < WAIT_FROM_DIR_BYTES) return;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    file_stamp seen;
    bool have_seen = hits_file_stamp(seen);
    while (ns_since(start) < CARRY_WAIT_NS) {
        bool gone = kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        file_stamp now;
        if (!hits_file_stamp(now)) return;
        if (!have_seen || !(now == seen) || gone) {
            seen = now;
            have_seen = true;
            std::string n, st;
            long c = -1;
            if (!read_hit(key, n, c, st)) return;
            name = n;
            cookie = c;
            stamp = st;
            if (!stamp.starts_with(CARRYING) || gone) return;
        }
        timespec pause{0, CARRY_POLL_NS};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

bool connection_check_carry_pending() { return g_carry.known; }

void connection_check_carry_announce()
{
    if (!g_carry.known || g_carry.announced) return;
    kv::root_guard root; // the file is root's; the session runs as the account here
    g_carry.announced =
        record_hit_text(CARRYING + std::to_string(kv::self_pid()), g_carry.key, g_carry.name, g_carry.cookie);
}

void connection_check_carry()
{
    file_stamp dir;
    if (g_carry.known) {
        bool fine = false;
        if (carry_holds(dir, fine))
            record_hit_text(stamp_text(dir) + (fine ? FINE : ""), g_carry.key, g_carry.name, g_carry.cookie);
        else if (g_carry.announced) // whoever waits for it need not wait longer
            record_hit_text("-", g_carry.key, g_carry.name, g_carry.cookie);
    }
    g_carry = carry_state{};
}

int connection_allowed(const std::string &host, const std::string &address, const std::string &ident)
{
    client_key c{host, address, ident, {}, !g_core.no_ident};
    c.lhost = host;
    for (char &ch : c.lhost) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

    g_carry = carry_state{};
    std::string key = hit_key(c);
    bool key_clean = clean_field(c.ident) && clean_field(c.lhost) && clean_field(c.address);
    std::string name, stamp;
    long cookie = -1;
    bool have_hit = key_clean && read_hit(key, name, cookie, stamp);
    // watched from before the directory is looked at, for the carry at the end
    if (have_hit && !name.empty()) start_watch();
    if (have_hit && stamp.starts_with(CARRYING)) wait_for_carry(key, name, cookie, stamp);

    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    file_stamp dir;
    if (!stat_dir(dir)) {
        g_carry = carry_state{};
        return plain_walk(c);
    }
    bool dir_settled = !racy(dir.mt_s, dir.mt_ns, now) && !racy(dir.ct_s, dir.ct_ns, now);

    // A recorded answer. "None admits" holds while the directory keeps its
    // stamp. An account that admitted still does when its userfile, loaded
    // now, says so; the walk would have stopped there or at an account
    // before it, and the lock files before it are logged as the walk logs
    // them (none when the directory kept the stamp the answer was found for).
    if (have_hit) {
        bool fine = stamp.size() > std::strlen(FINE) && stamp.ends_with(FINE);
        if (fine) stamp.resize(stamp.size() - std::strlen(FINE));
        bool same_dir = (dir_settled || fine) && stamp == stamp_text(dir);
        if (name.empty()) {
            if (same_dir) return 0;
        } else if (account_admits(name, c)) {
            if (same_dir) {
                keep_watch(key, name, cookie);
                return 1;
            }
            size_t locks = 0;
            if (lock_lines_before(name, locks, cookie)) {
                // With no lock file before the account this is the answer
                // for the directory as it is now, lines and all.
                file_stamp after;
                if (locks == 0 && dir_settled && stat_dir(after) && after == dir) record_hit(dir, key, name, cookie);
                if (locks == 0) keep_watch(key, name, cookie);
                return 1;
            }
        }
    }
    g_carry = carry_state{};

    std::vector<index_entry> entries;
    file_stamp made_for;
    bool have = read_index(made_for, entries) && made_for == dir;
    bool saveable = false;
    if (!have) {
        std::vector<index_entry> old = std::move(entries);
        bool clean = true;
        if (!build_index(old, now, entries, clean)) return plain_walk(c);
        file_stamp after;
        saveable = clean && dir_settled && stat_dir(after) && after == dir;
        if (saveable) write_index(dir, entries);
    }
    bool cacheable = false, stale = false;
    std::string admitted;
    int r = walk(entries, c, cacheable, admitted, stale);
    if (stale) {
        unlink(index_path().c_str());
        return r;
    }
    if (cacheable && key_clean && dir_settled && (have || saveable) && clean_field(admitted))
        record_hit(dir, key, admitted);
    return r;
}
