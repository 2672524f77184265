// Password and group file modules: one list per file, the hard-link lock,
// the write-back through P- (backup) and P+ (new file), sequential readers.
#include "accounts/pwfile.h"
#include "accounts/pw_index.h"
#include "core/log.h"
#include "core/session.h"
#include "sys/crash_release.h"
#include "sys/privilege.h"
#include "sys/files.h"
#include "sys/raii.h"
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvpw {

// ---------------------------------------------------------------------------
// Line formats

namespace {

// Splits at every colon and keeps empty fields, so the field count is the colon count plus one:
// "a::b:" gives "a", "", "b", "". An empty text gives one empty field.
std::vector<std::string> split_colons(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t c = text.find(':', start);
        if (c == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, c - start));
        start = c + 1;
    }
}

bool all_digits(const std::string &s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

std::optional<pw_entry> parse_pw_line(const std::string &line)
{
    // The cut to 1023 characters comes before the split. A longer line loses the end of its last
    // field, or fails the count of seven when a colon lies past the cut. pw_line_valid makes the
    // same cut and must stay in step.
    std::vector<std::string> f = split_colons(line.substr(0, 1023));
    if (f.size() != 7 || f[2].empty() || f[3].empty()) return std::nullopt;
    long uid = std::atol(f[2].c_str());
    long gid = std::atol(f[3].c_str());
    // atol answers 0 for text it can't read, so a zero counts only when the field is all digits:
    // "0" and "000" pass, "abc" and "-0" don't. "12x" reads as 12 and passes.
    if ((uid == 0 && !all_digits(f[2])) || (gid == 0 && !all_digits(f[3]))) return std::nullopt;
    pw_entry e;
    e.pw_name = f[0];
    e.pw_passwd = f[1];
    e.pw_uid = static_cast<uint16_t>(uid);
    e.pw_gid = static_cast<uint16_t>(gid);
    e.pw_gecos = f[4];
    e.pw_dir = f[5];
    // One trailing slash is dropped, "/home/ann/" becoming "/home/ann", while a lone "/" stays.
    if (e.pw_dir.size() > 1 && e.pw_dir.back() == '/') e.pw_dir.pop_back();
    e.pw_shell = f[6];
    return e;
}

// Writes the parsed values, not the original text: an id read from "007" comes out as "7", and a
// slash dropped by parse_pw_line doesn't return. The write-back uses it for new or changed
// entries; others keep their raw line.
std::string format_pw_line(const pw_entry &e)
{
    return e.pw_name + ":" + e.pw_passwd + ":" + std::to_string(e.pw_uid) + ":" + std::to_string(e.pw_gid) + ":" +
           e.pw_gecos + ":" + e.pw_dir + ":" + e.pw_shell;
}

std::optional<gr_entry> parse_gr_line(const std::string &line)
{
    std::vector<std::string> f = split_colons(line.substr(0, 4096));
    // Looser than the password parser: four fields are enough and further ones are ignored. An
    // empty member field is accepted and reads as 0.
    if (f.size() < 4 || f[2].empty()) return std::nullopt;
    gr_entry e;
    e.gr_name = f[0];
    e.gr_passwd = f[1];
    e.gr_gid = std::atoi(f[2].c_str());
    e.gr_members = std::atoi(f[3].c_str());
    return e;
}

std::string format_gr_line(const gr_entry &e)
{
    std::string out = e.gr_name + ":" + e.gr_passwd + ":" + std::to_string(e.gr_gid) + ":";
    // Zero is written as an empty field, which parse_gr_line reads back as 0: a group "staff" with
    // gid 50 and no password becomes "staff::50:".
    if (e.gr_members != 0) out += std::to_string(e.gr_members);
    return out;
}

// gr_traits::read_line undoes this folding. A line of 2500 characters is written as pieces of
// 1021, 1020 and 459; one of exactly 1021 stays whole, because the loop needs more than a full
// chunk left.
std::string continue_gr_line(const std::string &line)
{
    std::string out;
    size_t pos = 0, chunk = 1021;
    while (line.size() - pos > chunk) {
        out.append(line, pos, chunk);
        out += "\\\n";
        pos += chunk;
        chunk = 1020;
    }
    out.append(line, pos, std::string::npos);
    out += '\n';
    return out;
}

bool field_writable(const std::string &field)
{
    // A colon would shift the fields after it and a line feed would start a new entry. The loop
    // variable is unsigned so that bytes from 0x80 up, as in UTF-8 names, pass instead of
    // comparing as negative numbers below 0x20.
    for (unsigned char c : field)
        if (c == ':' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// ---------------------------------------------------------------------------
// The two list modules, written once over their traits.

namespace {

// Returns true for an empty line and for a last line without a line feed. False means that nothing
// at all was left to read, so callers can loop on it without losing the tail.
bool read_physical(FILE *f, std::string &out)
{
    out.clear();
    int c;
    bool any = false;
    while ((c = getc_unlocked(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        out += static_cast<char>(c);
    }
    return any;
}

// What the mod_ templates need to know about the password file: its state in g_accounts, its path,
// how a line is read, parsed and written, and which rules on locking and closing apply.
struct pw_traits {
    using entry = pw_entry;
    static file_module<pw_entry> &mod() { return g_accounts.pwf; }
    static const std::string &path() { return g_core.pwd_path; }
    static bool read_line(FILE *f, std::string &out) { return read_physical(f, out); }
    static std::optional<pw_entry> parse(const std::string &l) { return parse_pw_line(l); }
    static std::string raw_out(const std::string &l) { return l + "\n"; }
    static std::string entry_out(const pw_entry &e) { return format_pw_line(e) + "\n"; }
    static const std::string &key(const pw_entry &e) { return e.pw_name; }
    static bool writable(const pw_entry &e)
    {
        return !e.pw_name.empty() && field_writable(e.pw_name) && field_writable(e.pw_passwd) &&
               field_writable(e.pw_gecos) && field_writable(e.pw_dir) && field_writable(e.pw_shell);
    }
    static constexpr bool lock_any = false;        // pw_lock: only our own lock counts
    static constexpr bool write_needs_lock = false;
    // The nodes outlive pw_close, so an entry pointer from pw_locate stays usable until the next
    // successful start of pw_open, which clears the list.
    static constexpr bool free_on_close = false;
};

// The group counterpart of pw_traits. It differs in joining and folding long lines and in its
// three rule constants.
struct gr_traits {
    using entry = gr_entry;
    static file_module<gr_entry> &mod() { return g_accounts.grf; }
    static const std::string &path() { return g_core.grp_path; }
    // Joins physical lines that end in a backslash.
    static bool read_line(FILE *f, std::string &out)
    {
        if (!read_physical(f, out)) return false;
        std::string more;
        while (!out.empty() && out.back() == '\\') {
            out.pop_back();
            // A backslash at the very end of the file has nothing to join: it is dropped and the
            // text read so far still counts as a line.
            if (!read_physical(f, more)) break;
            out += more;
        }
        return true;
    }
    static std::optional<gr_entry> parse(const std::string &l) { return parse_gr_line(l); }
    static std::string raw_out(const std::string &l) { return continue_gr_line(l); }
    static std::string entry_out(const gr_entry &e) { return continue_gr_line(format_gr_line(e)); }
    static const std::string &key(const gr_entry &e) { return e.gr_name; }
    static bool writable(const gr_entry &e)
    {
        return !e.gr_name.empty() && field_writable(e.gr_name) && field_writable(e.gr_passwd);
    }
    // A set locked flag is enough for gr_lock to succeed, even if another pid set it, as in a
    // child after fork. mod_close and mod_unlock still compare the pid.
    static constexpr bool lock_any = true;
    // gr_open(2) fails with EINVAL unless gr_lock came first; pw_open(2) has no such test.
    static constexpr bool write_needs_lock = true;
    static constexpr bool free_on_close = true;
};

// The pid written in a lock file, 0 when unreadable.
long lock_owner(const std::string &lock)
{
    kv::unique_fd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return 0;
    char buf[33];
    // Reads at most 32 bytes, leaving room in the 33-byte buffer for the terminator that atol
    // needs.
    ssize_t n = ::read(fd.get(), buf, 32);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return std::atol(buf);
}

// Takes the lock by writing our pid to a file of our own and hard-linking it to the lock name,
// since link fails if that name exists. With pid 412 and base "passwd", "passwd.412" is linked to
// "passwd.lock". On a lock held by a live process errno is EEXIST, which mod_lock_waiting relies
// on.
template <typename T> int mod_lock()
{
    auto &m = T::mod();
    const pid_t self = getpid();
    // Taking a lock we already hold succeeds without counting, so a single unlock releases it
    // however often it was taken.
    if (m.locked && (T::lock_any || m.lock_pid == self)) return 1;
    m.lock_pid = self;
    const std::string base = T::path();
    const std::string mine = base + "." + std::to_string(self);
    const std::string lock = base + ".lock";
    // A candidate of our own pid can only be a leftover of a dead process.
    unlink(mine.c_str());
    {
        kv::unique_fd fd(::open(mine.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        if (!fd) return 0;
        std::string text = std::to_string(self);
        if (kv::write_all(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            fd.reset();
            unlink(mine.c_str());
            return 0;
        }
    }
    if (link(mine.c_str(), lock.c_str()) != 0) {
        long owner = lock_owner(lock);
        if (owner <= 0) {
            unlink(mine.c_str());
            errno = EINVAL;
            return 0;
        }
        // Signal 0 sends nothing and merely tests whether the process exists. EPERM also proves it
        // alive: it belongs to a user we may not signal.
        if (kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM) {
            unlink(mine.c_str());
            errno = EEXIST;
            return 0;
        }
        // The dead owner's lock candidate would stay for good: it goes too.
        unlink((base + "." + std::to_string(owner)).c_str());
        if (unlink(lock.c_str()) != 0 || link(mine.c_str(), lock.c_str()) != 0) {
            // unlink may overwrite errno, so the reason for the failure is saved. An EEXIST from
            // link, when another process took the lock first, then still makes mod_lock_waiting
            // try again.
            int e = errno;
            unlink(mine.c_str());
            errno = e;
            return 0;
        }
    }
    struct stat st;
    // The file has two names, ours and the lock's, exactly when the link took hold. The count has
    // to be read before our own name is removed, which brings it down to 1.
    bool ours = stat(mine.c_str(), &st) == 0 && st.st_nlink == 2;
    unlink(mine.c_str());
    if (!ours) return 0;
    m.locked = true;
    kv::remove_dead_pid_files(base);
    kv::crash_hold_lock(lock.c_str());
    return 1;
}

// Loads the whole file into the node list. Mode 0 is for reading, mode 2 for changes that
// mod_close writes back; other modes give EINVAL.
template <typename T> int mod_open(int mode)
{
    auto &m = T::mod();
    if (mode != 0 && mode != 2) {
        errno = EINVAL;
        return 0;
    }
    // A read-only list holds nothing to lose: it gives way to a new open.
    if (m.open && (m.mode != 0 || m.changed)) {
        errno = EINVAL;
        return 0;
    }
    if (mode == 2 && T::write_needs_lock && !m.locked) {
        errno = EINVAL;
        return 0;
    }
    // The old list is dropped before the file is opened, so a failed open leaves an empty, closed
    // module and entry pointers from the earlier list are dead.
    m.stream.reset();
    m.open = false;
    m.nodes.clear();
    m.cursor = m.nodes.end();
    m.rewound = true;
    m.changed = false;
    kv::root_guard root;
    // Mode "r+" demands write permission without truncating the file. The stream stays open after
    // loading because mod_write_back copies the backup from it.
    FILE *f = std::fopen(T::path().c_str(), mode == 0 ? "re" : "r+e");
    if (!f) return 0;
    m.stream.reset(f);
    std::string line;
    while (T::read_line(f, line)) {
        auto e = T::parse(line);
        // A line that doesn't parse gets no node, so a later write-back leaves it out of the new
        // file; the backup copy still holds it.
        if (!e) continue;
        file_node<typename T::entry> node;
        // The text is kept beside the parsed entry so that an unchanged entry is written back from
        // its own line, including whatever the parser cut off or normalised.
        node.line = line;
        node.has_line = true;
        node.entry = std::move(*e);
        m.nodes.push_back(std::move(node));
    }
    m.open = true;
    m.mode = mode;
    return 1;
}

// Ends the use of the list but leaves the lock flag alone: closing and unlocking are separate
// steps.
template <typename T> void mod_forget()
{
    auto &m = T::mod();
    m.stream.reset();
    m.cursor = m.nodes.end();
    m.rewound = true;
    m.open = false;
    m.changed = false;
    if (T::free_on_close) m.nodes.clear();
}

// Creates path with no permissions at all; the caller gives it its mode.
FILE *create_private(const std::string &path)
{
    // With this umask fopen creates the file with mode 0, while the stream already open can still
    // write. The umask belongs to the whole process, so it is put back at once. Unlinking first
    // ensures a new file instead of an old one with its old permissions.
    mode_t old = umask(0777);
    unlink(path.c_str());
    FILE *f = std::fopen(path.c_str(), "we");
    umask(old);
    return f;
}

// Copies the current file to the "-" backup, writes the list to the "+" file and renames that over
// the original. The backup must be complete before the new file is begun, and until the rename a
// failure leaves the original in place.
template <typename T> int mod_write_back()
{
    auto &m = T::mod();
    kv::root_guard root;
    const std::string base = T::path();
    const std::string backup = base + "-";
    const std::string fresh = base + "+";
    FILE *cur = m.stream.get();
    struct stat st;
    if (!cur || fstat(fileno(cur), &st) != 0) return 0;

    kv::unique_file bak(create_private(backup));
    if (!bak) return 0;
    (void)fchmod(fileno(bak.get()), st.st_mode & 07777);
    (void)fchown(fileno(bak.get()), st.st_uid, st.st_gid);
    // mod_open read this stream to its end, so without the rewind the backup would be empty.
    std::rewind(cur);
    char buf[8192];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof buf, cur)) > 0)
        if (std::fwrite(buf, 1, n, bak.get()) != n) ok = false;
    // fread returns 0 both at the end and on an error; ferror tells them apart, so a partly read
    // file doesn't pass as a full backup.
    if (std::ferror(cur)) ok = false;
    // Buffered data may reach the disk only on closing, so a full disk can first show here.
    if (bak.close() != 0 || !ok) return 0;

    m.stream.reset();
    kv::unique_file out(create_private(fresh));
    if (!out) return 0;
    // A failed change of owner counts only for root; another user can't normally give files to
    // root and goes on.
    if (fchown(fileno(out.get()), 0, 0) != 0 && geteuid() == 0) ok = false;
    if (fchmod(fileno(out.get()), st.st_mode & 07777) != 0) ok = false;
    for (const auto &node : m.nodes) {
        if (!ok) break;
        std::string text = (node.changed || !node.has_line) ? T::entry_out(node.entry) : T::raw_out(node.line);
        if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size()) ok = false;
    }
    if (std::fflush(out.get()) != 0) ok = false;
    if (out.close() != 0) ok = false;
    if (!ok) {
        unlink(fresh.c_str());
        return 0;
    }
    // rename swaps the name in one step: a process opening the path gets either the whole old file
    // or the whole new one.
    if (rename(fresh.c_str(), base.c_str()) != 0) {
        unlink(fresh.c_str());
        return 0;
    }
    return 1;
}

template <typename T> int mod_close()
{
    auto &m = T::mod();
    if (!m.open) {
        errno = EINVAL;
        return 0;
    }
    // A child that inherited the module from the lock's holder must not write: its list is
    // discarded and the call fails with EACCES.
    if (m.locked && m.lock_pid != getpid()) {
        m.locked = false;
        mod_forget<T>();
        errno = EACCES;
        return 0;
    }
    // When the write-back fails the list stays open with its changes and the lock stays held;
    // mod_unlock then discards both.
    if (m.mode == 2 && m.changed && !mod_write_back<T>()) return 0;
    mod_forget<T>();
    return 1;
}

template <typename T> int mod_unlock()
{
    auto &m = T::mod();
    // Unlocking an open list throws away its unsaved changes, so a caller who wants them written
    // has to close first.
    if (m.open) {
        m.mode = 0;
        m.changed = false;
        mod_forget<T>();
    }
    if (!m.locked || m.lock_pid != getpid()) return 0;
    m.locked = false;
    kv::root_guard root;
    const std::string lock = T::path() + ".lock";
    // Only a lock that still names us is ours to remove.
    kv::crash_drop_lock(lock.c_str());
    if (lock_owner(lock) == static_cast<long>(getpid())) unlink(lock.c_str());
    return 1;
}

// Opens the list for reading if needed and leaves it open. Later lookups are answered from that
// copy in memory, not from the file as it then stands.
template <typename T> bool ensure_open()
{
    if (T::mod().open) return true;
    return mod_open<T>(0) == 1;
}

// The entry found becomes the cursor, so mod_next goes on with the one after it; a miss leaves the
// cursor alone. Writing through the returned pointer doesn't mark the node changed, so changes
// have to go through mod_update to be saved.
template <typename T, typename Pred> typename T::entry *mod_find(Pred pred)
{
    auto &m = T::mod();
    if (!ensure_open<T>()) {
        errno = EINVAL;
        return nullptr;
    }
    for (auto it = m.nodes.begin(); it != m.nodes.end(); ++it)
        if (pred(it->entry)) {
            m.cursor = it;
            m.rewound = false;
            return &it->entry;
        }
    errno = ENOENT;
    return nullptr;
}

template <typename T> typename T::entry *mod_next()
{
    auto &m = T::mod();
    if (!m.open) return nullptr;
    // The end position means both "not started" and "finished"; the rewound flag separates them.
    // After the last entry further calls keep returning null until a rewind.
    if (m.rewound) {
        m.cursor = m.nodes.begin();
        m.rewound = false;
    } else if (m.cursor != m.nodes.end()) {
        ++m.cursor;
    }
    return m.cursor == m.nodes.end() ? nullptr : &m.cursor->entry;
}

template <typename T> void mod_rewind()
{
    T::mod().cursor = T::mod().nodes.end();
    T::mod().rewound = true;
}

// Replaces the first entry with the same key in its place, or appends a new one at the end. The
// change stays in memory until mod_close.
template <typename T> int mod_update(const typename T::entry &e)
{
    auto &m = T::mod();
    if (!m.open || m.mode != 2 || !T::writable(e)) {
        errno = EINVAL;
        return 0;
    }
    for (auto &node : m.nodes)
        if (T::key(node.entry) == T::key(e)) {
            node.entry = e;
            node.changed = true;
            m.changed = true;
            return 1;
        }
    file_node<typename T::entry> node;
    node.entry = e;
    node.changed = true;
    m.nodes.push_back(std::move(node));
    m.changed = true;
    return 1;
}

template <typename T> int mod_remove(const std::string &name)
{
    auto &m = T::mod();
    if (!m.open || m.mode != 2) {
        errno = EINVAL;
        return 0;
    }
    for (auto it = m.nodes.begin(); it != m.nodes.end(); ++it)
        if (T::key(it->entry) == name) {
            // Erasing the node under the cursor would leave it dangling, so the walk is reset and
            // the next mod_next starts from the first entry.
            if (m.cursor == it) m.rewound = true, m.cursor = m.nodes.end();
            m.nodes.erase(it);
            m.changed = true;
            return 1;
        }
    errno = ENOENT;
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Password module

int pw_lock() { return mod_lock<pw_traits>(); }
int pw_open(int mode) { return mod_open<pw_traits>(mode); }
pw_entry *pw_locate(const std::string &name)
{
    return mod_find<pw_traits>([&](const pw_entry &e) { return e.pw_name == name; });
}
// Several accounts may share a uid; the first in file order is returned. Stored uids have 16 bits,
// so a number above 65535 matches none.
pw_entry *pw_locate_uid(unsigned uid)
{
    return mod_find<pw_traits>([&](const pw_entry &e) { return e.pw_uid == uid; });
}
pw_entry *pw_next() { return mod_next<pw_traits>(); }
void pw_rewind() { mod_rewind<pw_traits>(); }
int pw_update(const pw_entry &entry) { return mod_update<pw_traits>(entry); }
int pw_remove(const std::string &name) { return mod_remove<pw_traits>(name); }
int pw_close() { return mod_close<pw_traits>(); }
int pw_unlock() { return mod_unlock<pw_traits>(); }

unsigned pw_count()
{
    // 65535 stands for a list that couldn't be opened.
    if (!ensure_open<pw_traits>()) return 65535;
    return static_cast<unsigned>(g_accounts.pwf.nodes.size());
}

std::string uid_name(unsigned uid)
{
    if (ensure_open<pw_traits>())
        for (const auto &node : g_accounts.pwf.nodes)
            if (node.entry.pw_uid == uid) return node.entry.pw_name;
    char buf[10];
    // An unknown uid is shown as its number, padded on the right to eight columns: 42 gives "42"
    // and six blanks.
    std::snprintf(buf, sizeof buf, "%-8u", uid);
    return buf;
}

// An open stream is rewound, not reopened, so after the file has been replaced by rename it still
// reads the old one. endpwent must come first to see the new file, which is why pw_edit::commit
// calls it.
int setpwent()
{
    if (g_accounts.pw_seq) {
        std::rewind(g_accounts.pw_seq.get());
        return 1;
    }
    g_accounts.pw_seq.reset(std::fopen(g_core.pwd_path.c_str(), "re"));
    return g_accounts.pw_seq ? 1 : 0;
}

bool getpwent(pw_entry &out)
{
    if (!g_accounts.pw_seq && !setpwent()) return false;
    std::string line;
    if (!read_physical(g_accounts.pw_seq.get(), line)) return false;
    auto e = parse_pw_line(line);
    if (!e) return false;
    out = std::move(*e);
    return true;
}

// True when parse_pw_line would take the line, tested without copying it.
bool pw_line_valid(std::string_view line)
{
    line = line.substr(0, 1023);
    size_t colon[6];
    size_t n = 0;
    for (size_t i = 0; i < line.size(); ++i)
        if (line[i] == ':') {
            // Seven fields mean exactly six colons, so a seventh colon settles the matter early.
            if (n == 6) return false;
            colon[n++] = i;
        }
    if (n != 6) return false;
    // as parse_pw_line's test: atol of the field is not 0, or the field is
    // all digits (atol skips blanks and a sign, then reads digits)
    auto number_ok = [&](size_t from, size_t to) {
        if (to == from) return false;
        std::string_view f = line.substr(from, to - from);
        bool digits = true;
        for (char ch : f)
            if (ch < '0' || ch > '9') digits = false;
        // Plain digits pass even when they are all zero. Otherwise a nonzero digit must follow the
        // blanks and sign: "-5" and "12x" pass, "-0" and "x12" fail.
        if (digits) return true;
        size_t i = 0;
        while (i < f.size() && std::isspace(static_cast<unsigned char>(f[i]))) ++i;
        if (i < f.size() && (f[i] == '+' || f[i] == '-')) ++i;
        for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i)
            if (f[i] != '0') return true;
        return false;
    };
    // The uid lies between the second and third colon, the gid between the third and fourth.
    return number_ok(colon[1] + 1, colon[2]) && number_ok(colon[2] + 1, colon[3]);
}

// The lookup reads the file a block at a time and stops at the account;
// like the walk with getpwent it also stops at the first line that is no
// password line.
namespace {

// The whole file from its first byte; false on a read error.
bool read_from_start(int fd, size_t expect, std::string &out)
{
    out.clear();
    // The expected size merely reserves memory. The loop runs until pread returns 0, so a file
    // that has grown since its fstat is read to its present end.
    out.reserve(expect + 1);
    char buf[65536];
    for (off_t pos = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
}

} // namespace

// With the hashed index in logs/ the lookup reads a few slots and the one
// line; without a usable one, a process running as root reads the whole
// file, answers from it and writes a new index for the next lookups.
bool getpwnam(const std::string &name, pw_entry &out)
{
    kv::unique_fd fd(::open(g_core.pwd_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        int r = pw_index_lookup(fd.get(), st, name, out);
        // Both 1 and 0 are final answers; only -1, no usable index, leads on to reading the file.
        if (r >= 0) return r == 1;
        if (geteuid() == 0) {
            timespec now{};
            // The clock must be read before the file, because pw_index_write compares this time
            // with the file's stamp.
            clock_gettime(CLOCK_REALTIME_COARSE, &now);
            std::string text;
            if (read_from_start(fd.get(), static_cast<size_t>(st.st_size), text)) {
                pw_index_write(fd.get(), st, text, now);
                // The answer comes from the text just read, whether or not the index could be
                // written.
                return pw_lookup_text(text, name, out);
            }
            // The scan below uses read, which starts at the descriptor's offset, so that has to be
            // the first byte.
            if (lseek(fd.get(), 0, SEEK_SET) != 0) return false;
        }
    }
    // 1 found, 0 read on, -1 stop
    auto take = [&](std::string_view line) {
        size_t colon = line.find(':');
        // The name is compared before the line is checked, so other lines need just the cheaper
        // pw_line_valid. A line with the right name that doesn't parse ends the search as not
        // found.
        if (colon != std::string_view::npos && line.substr(0, colon) == name) {
            auto e = parse_pw_line(std::string(line));
            if (!e) return -1;
            out = std::move(*e);
            return 1;
        }
        return pw_line_valid(line) ? 0 : -1;
    };
    std::string spanning; // the start of a line that goes on in the next block
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        std::string_view block(buf, static_cast<size_t>(n));
        while (!block.empty()) {
            size_t lf = block.find('\n');
            if (lf == std::string_view::npos) {
                // If one block ends in "ann:x:1" and the next begins with "00:", the first part
                // waits here and is joined with the rest once its line feed turns up.
                spanning.append(block);
                break;
            }
            int r;
            if (spanning.empty()) {
                r = take(block.substr(0, lf));
            } else {
                spanning.append(block.substr(0, lf));
                r = take(spanning);
                spanning.clear();
            }
            if (r != 0) return r == 1;
            block.remove_prefix(lf + 1);
        }
    }
    // A last line without a line feed is still in spanning and gets its turn here.
    return !spanning.empty() && take(spanning) == 1;
}

int endpwent()
{
    if (g_accounts.pw_seq && g_accounts.pw_seq.close() != 0) return -1;
    return 0;
}

// Writers hold the lock only while they rewrite the file: a lock of a live
// process is waited for, up to about two seconds, before a change is given up.
template <typename T> int mod_lock_waiting()
{
    for (int attempt = 0;; ++attempt) {
        if (mod_lock<T>()) return 1;
        // Only a lock held by a live process is worth waiting for; other errors end at once. 100
        // waits of 20 ms make the two seconds.
        if (errno != EEXIST || attempt >= 100) return 0;
        struct timespec ts = {0, 20 * 1000000L};
        // nanosleep stores the time left in ts, so a sleep broken by a signal resumes for the
        // remainder.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
        errno = EEXIST;
    }
}

// The member root_ is built before this body and destroyed after the destructor's, so locking,
// opening, closing and unlocking all run under it.
pw_edit::pw_edit()
{
    if (!mod_lock_waiting<pw_traits>()) {
        status_ = 93;
        return;
    }
    locked_ = true;
    if (!pw_open(2)) {
        status_ = 94;
        return;
    }
    open_ = true;
}

pw_edit::~pw_edit()
{
    // Without commit, pw_close still writes a changed list; only its result goes unseen. Closing
    // comes before unlocking so that the write happens under the lock.
    if (open_) pw_close();
    if (locked_) pw_unlock();
}

bool pw_edit::commit()
{
    if (!open_) return false;
    endpwent();
    // Cleared before closing so that the destructor doesn't close again. If the write fails, its
    // pw_unlock drops the list that is still open.
    open_ = false;
    return pw_close() != 0;
}

int pw_deluser(const std::string &name)
{
    pw_entry e;
    const char *why = nullptr;
    kv::root_guard root;
    // Looking the name up first means an unknown user fails without taking the lock or rewriting
    // the file.
    if (!getpwnam(name, e)) {
        why = "can't find user";
    } else {
        pw_edit edit;
        if (edit.status() == 93) why = "can't lock passwd";
        else if (edit.status() == 94) why = "can't open passwd";
        else if (!pw_remove(name) || !edit.commit()) why = "remove failed";
    }
    if (why) {
        log_error("Could not delete %s from passwd: %s", name.c_str(), why);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Group module

int gr_lock() { return mod_lock<gr_traits>(); }
int gr_open(int mode) { return mod_open<gr_traits>(mode); }
gr_entry *gr_locate(std::string &name)
{
    gr_entry *e = mod_find<gr_traits>([&](const gr_entry &g) { return strcasecmp(g.gr_name.c_str(), name.c_str()) == 0; });
    // The stored spelling goes back to the caller because gr_update and gr_remove compare names
    // exactly: a search for "STAFF" returns "staff", which they will then find.
    if (e) name = e->gr_name;
    return e;
}
gr_entry *gr_next() { return mod_next<gr_traits>(); }
void gr_rewind() { mod_rewind<gr_traits>(); }
int gr_update(const gr_entry &entry) { return mod_update<gr_traits>(entry); }
int gr_remove(const std::string &name) { return mod_remove<gr_traits>(name); }
int gr_close() { return mod_close<gr_traits>(); }
int gr_unlock() { return mod_unlock<gr_traits>(); }

std::string gid_name(int gid)
{
    if (ensure_open<gr_traits>())
        for (const auto &node : g_accounts.grf.nodes)
            if (node.entry.gr_gid == gid) return node.entry.gr_name;
    char buf[10];
    std::snprintf(buf, sizeof buf, "%-8u", static_cast<unsigned>(gid));
    return buf;
}

// Reads the file itself, so unsaved changes in the list aren't seen and its cursor doesn't move.
// Lines that don't parse are skipped.
bool getgrgid(int gid, gr_entry &out)
{
    kv::unique_file f(std::fopen(g_core.grp_path.c_str(), "re"));
    if (!f) return false;
    std::string line;
    while (gr_traits::read_line(f.get(), line)) {
        auto e = parse_gr_line(line);
        if (e && e->gr_gid == gid) {
            out = std::move(*e);
            return true;
        }
    }
    return false;
}

bool gid_in_use(int gid)
{
    kv::unique_file f(std::fopen(g_core.pwd_path.c_str(), "re"));
    if (!f) return false;
    std::string line;
    while (read_physical(f.get(), line)) {
        auto e = parse_pw_line(line);
        // pw_gid holds 16 bits, so the gid is narrowed the same way before the comparison. Since
        // the file is read, an account removed from the list counts until the list has been
        // written back.
        if (e && e->pw_gid == static_cast<uint16_t>(gid)) return true;
    }
    return false;
}

int gr_lock_open()
{
    if (!mod_lock_waiting<gr_traits>()) {
        log_error("Unable to lock group file");
        return 1;
    }
    if (!gr_open(2)) {
        log_error("Unable to open group file");
        // A failed open gives the lock back, so the caller has nothing to undo. After success both
        // list and lock are held until gr_close_unlock.
        gr_unlock();
        return 1;
    }
    return 0;
}

int gr_close_unlock()
{
    // Closing comes first because it writes the changes, which gr_unlock would discard from an
    // open list.
    if (!gr_close()) {
        log_error("Unable to close group file");
        return 1;
    }
    gr_unlock();
    return 0;
}

} // namespace kvpw
