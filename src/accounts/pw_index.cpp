// The password file index: a header with the file's stamp, then an open
// addressing table of fixed slots (offset of the first line of a name, the
// name's hash, a check value). Only lines before the first line that is no
// password line are in it: the sequential reader stops there, and so does a
// lookup. Every slot carries a check of its fields and of the header, so a
// slot that was zeroed, cut off, moved or copied from another index is seen as
// damage, and the caller reads the file instead.
#include "accounts/pw_index.h"
#include "accounts/pwfile.h"
#include "core/session.h"
#include "sys/files.h"
#include "sys/raii.h"
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace kvpw {

namespace {

constexpr char MAGIC[8] = {'K', 'V', 'P', 'W', 'I', 'X', '1', '\n'};
constexpr uint64_t EMPTY = ~uint64_t{0};
constexpr size_t LINE_READ = 1024;

struct index_header {
    char magic[8];
    uint64_t dev, ino, size;
    int64_t mt_s, mt_ns, ct_s, ct_ns;
    uint64_t stop;   // offset of the first line that is no password line (or the size)
    uint64_t slots;  // a power of two
    uint64_t count;  // names in the table
    uint64_t check;  // of everything above
};
static_assert(sizeof(index_header) == 96, "index header layout");

struct index_slot {
    uint64_t offset; // EMPTY for a free slot
    uint32_t hash;
    uint32_t check;
};
static_assert(sizeof(index_slot) == 16, "index slot layout");

uint64_t mix(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

uint32_t name_hash(std::string_view name)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    h = mix(h);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

uint64_t header_check(const index_header &h)
{
    uint64_t words[10];
    static_assert(sizeof words == offsetof(index_header, check) - sizeof h.magic, "checked words");
    std::memcpy(words, reinterpret_cast<const char *>(&h) + sizeof h.magic, sizeof words);
    uint64_t c = 0x6b76707769647831ULL;
    for (uint64_t w : words) c = mix(c ^ w);
    return c;
}

// Tied to the slot's place too, so that slots moved about are seen.
uint32_t slot_check(const index_slot &s, uint64_t header, uint64_t place)
{
    uint64_t c = mix(header ^ mix(s.offset ^ (static_cast<uint64_t>(s.hash) << 17)) ^ mix(place + 1));
    return static_cast<uint32_t>(c ^ (c >> 32));
}

void stamp_into(index_header &h, const struct stat &st)
{
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    h.size = static_cast<uint64_t>(st.st_size);
    h.mt_s = st.st_mtim.tv_sec;
    h.mt_ns = st.st_mtim.tv_nsec;
    h.ct_s = st.st_ctim.tv_sec;
    h.ct_ns = st.st_ctim.tv_nsec;
}

bool same_stamp(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool racy(const timespec &t, const timespec &now)
{
    return t.tv_sec > now.tv_sec || (t.tv_sec == now.tv_sec && t.tv_nsec >= now.tv_nsec);
}

// The name field of a line: the text before its first colon; false when it
// has none (no password line).
bool name_field(std::string_view line, std::string_view &name)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    name = line.substr(0, colon);
    return true;
}

// Calls f(offset, line) for each line of text; stops when f returns false.
template <typename F> void each_line(std::string_view text, F f)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        if (!f(pos, text.substr(pos, end - pos))) return;
        pos = end + 1;
    }
}

// The line at offset, as far as its line feed or the end of the file;
// false when it cannot be read or offset is not at the start of a line.
bool read_line_at(int fd, uint64_t offset, uint64_t file_size, std::string &line)
{
    if (offset >= file_size) return false;
    line.clear();
    uint64_t pos = offset;
    if (offset > 0) {
        char prev = 0;
        if (kv::pread_exact(fd, &prev, 1, static_cast<off_t>(offset - 1)) != 0 || prev != '\n') return false;
    }
    char buf[LINE_READ];
    while (pos < file_size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, file_size - pos));
        ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const char *lf = static_cast<const char *>(std::memchr(buf, '\n', static_cast<size_t>(n)));
        if (lf) {
            line.append(buf, static_cast<size_t>(lf - buf));
            return true;
        }
        line.append(buf, static_cast<size_t>(n));
        pos += static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace

std::string pw_index_path() { return g_core.data_path + "/logs/passwd.idx"; }

bool pw_lookup_text(std::string_view text, const std::string &name, pw_entry &out)
{
    bool found = false;
    each_line(text, [&](size_t, std::string_view line) {
        std::string_view field;
        if (name_field(line, field) && field == name) {
            auto e = parse_pw_line(std::string(line));
            if (e) {
                out = std::move(*e);
                found = true;
            }
            return false;
        }
        return pw_line_valid(line);
    });
    return found;
}

int pw_index_lookup(int pw_fd, const struct stat &st, const std::string &name, pw_entry &out)
{
    if (g_core.data_path.empty()) return -1;
    kv::unique_fd fd(::open(pw_index_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return -1;
    struct stat ist {};
    // made by this server as root and writable by nobody else
    if (fstat(fd.get(), &ist) != 0 || !S_ISREG(ist.st_mode) || ist.st_uid != 0 || (ist.st_mode & 022) != 0)
        return -1;
    index_header h;
    if (kv::pread_exact(fd.get(), &h, sizeof h, 0) != 0) return -1;
    if (std::memcmp(h.magic, MAGIC, sizeof MAGIC) != 0 || h.check != header_check(h)) return -1;
    index_header want{};
    stamp_into(want, st);
    if (h.dev != want.dev || h.ino != want.ino || h.size != want.size || h.mt_s != want.mt_s ||
        h.mt_ns != want.mt_ns || h.ct_s != want.ct_s || h.ct_ns != want.ct_ns)
        return -1;
    if (h.slots == 0 || h.slots > (uint64_t{1} << 40) || (h.slots & (h.slots - 1)) != 0 || h.count >= h.slots ||
        h.stop > h.size ||
        static_cast<uint64_t>(ist.st_size) != sizeof h + h.slots * sizeof(index_slot))
        return -1;
    uint32_t hash = name_hash(name);
    uint64_t mask = h.slots - 1;
    std::string line;
    for (uint64_t i = hash & mask, probes = 0; probes < h.slots; i = (i + 1) & mask, ++probes) {
        index_slot s;
        if (kv::pread_exact(fd.get(), &s, sizeof s, static_cast<off_t>(sizeof h + i * sizeof s)) != 0) return -1;
        if (s.check != slot_check(s, h.check, i)) return -1;
        if (s.offset == EMPTY) return s.hash == 0 ? 0 : -1;
        if (s.hash != hash) continue;
        if (s.offset >= h.stop || !read_line_at(pw_fd, s.offset, h.size, line)) return -1;
        std::string_view field;
        if (!name_field(line, field) || name_hash(field) != hash) return -1;
        if (field != name) continue; // another name with the same hash
        auto e = parse_pw_line(line);
        if (!e) return -1;
        out = std::move(*e);
        return 1;
    }
    return -1;
}

bool pw_index_write(int pw_fd, const struct stat &st, std::string_view text, const timespec &now)
{
    struct stat after {};
    if (g_core.data_path.empty() || fstat(pw_fd, &after) != 0 || !same_stamp(st, after) ||
        static_cast<uint64_t>(st.st_size) != text.size())
        return false;
    if (racy(st.st_mtim, now) || racy(st.st_ctim, now)) return false;
    // the first line of each name, up to the first line that is no password line
    std::vector<std::pair<uint64_t, uint32_t>> names; // offset, hash
    uint64_t stop = text.size();
    each_line(text, [&](size_t off, std::string_view line) {
        std::string_view field;
        if (!name_field(line, field) || !pw_line_valid(line)) {
            stop = off;
            return false;
        }
        names.emplace_back(off, name_hash(field));
        return true;
    });
    uint64_t slots = 8;
    while (slots < 2 * names.size()) slots <<= 1;
    std::vector<index_slot> table(slots, index_slot{EMPTY, 0, 0});
    uint64_t mask = slots - 1, count = 0;
    for (const auto &[off, hash] : names) {
        std::string_view line = text.substr(off);
        std::string_view field = line.substr(0, line.find(':'));
        uint64_t i = hash & mask;
        bool seen = false;
        for (; table[i].offset != EMPTY; i = (i + 1) & mask) {
            if (table[i].hash != hash) continue;
            std::string_view other = text.substr(table[i].offset);
            if (other.substr(0, other.find(':')) == field) {
                seen = true; // a later line of a name already in: the first one wins
                break;
            }
        }
        if (seen) continue;
        table[i].offset = off;
        table[i].hash = hash;
        ++count;
    }
    index_header h{};
    std::memcpy(h.magic, MAGIC, sizeof MAGIC);
    stamp_into(h, st);
    h.stop = stop;
    h.slots = slots;
    h.count = count;
    h.check = header_check(h);
    for (uint64_t i = 0; i < slots; ++i) table[i].check = slot_check(table[i], h.check, i);
    std::string out(reinterpret_cast<const char *>(&h), sizeof h);
    out.append(reinterpret_cast<const char *>(table.data()), table.size() * sizeof(index_slot));
    // readable by whoever may read the password file itself: a session
    // looks accounts up after it has taken the user's ids too
    return kv::atomic_write_file(pw_index_path(), out, st.st_mode & 0644) == 0;
}

} // namespace kvpw
