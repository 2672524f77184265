// The nuke log file: its one record reader and writer, the append of a nuke,
// the in-place mark of an unnuke, and the listings of both. Appends are one
// write on an O_APPEND descriptor; the edit and the readers take no lock.
#include "sitedb/nukelog.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "text/templates.h"

namespace {

// Stores nukes as fixed-size records and finds them again by scanning from the newest to the
// oldest. nukelog_update appends a record, nukelog_edit later rewrites matching ones in place as
// unnuked, and nukelog_multiplier and show_nukes only read. A record is located by its index
// through record_count and record_pos, so records must never change size or move. Text fields are
// padded with zeros but may be completely full, so they are read back through field_text, which
// stops at the field's width.
std::string field_text(const char *field, size_t width)
{
    // A 12-character name leaves no NUL in its 12-byte field, so the search is bounded and a miss
    // means the full width.
    const void *end = std::memchr(field, '\0', width);
    size_t n = end ? static_cast<size_t>(static_cast<const char *>(end) - field) : width;
    return std::string(field, n);
}

// A path without a slash comes back whole; one that ends in a slash gives an empty string.
std::string last_component(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An incomplete record at the end is not counted. When fstat fails the result is 0, so the
// scanning loops do nothing.
off_t record_count(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) return 0;
    return st.st_size / static_cast<off_t>(NUKELOG_RECORD_SIZE);
}

off_t record_pos(off_t index) { return index * static_cast<off_t>(NUKELOG_RECORD_SIZE); }

} // namespace

int nukelog_read_record(int fd, off_t pos, nukelog_record &rec)
{
    return kv::pread_exact(fd, &rec, sizeof rec, pos);
}

int nukelog_write_record(int fd, off_t pos, const nukelog_record &rec)
{
    // A negative pos means "at the descriptor's own position", which is the end of the file for
    // the append descriptor of nukelog_update. Other positions overwrite a record in place.
    if (pos < 0) return kv::write_all(fd, &rec, sizeof rec) == static_cast<ssize_t>(sizeof rec) ? 0 : -1;
    return kv::pwrite_exact(fd, &rec, sizeof rec, pos);
}

// Longer names are cut to 12 bytes, so "administrator" is stored as "administrato". Clearing the
// field first removes the rest of a longer former value.
void nukelog_set_name(char (&field)[12], const std::string &name)
{
    size_t n = std::min(name.size(), sizeof field);
    std::memset(field, 0, sizeof field);
    std::memcpy(field, name.data(), n);
}

// nukelog_edit puts a new reason over the old one, so the whole field is cleared before the copy.
void nukelog_set_reason(nukelog_record &rec, const std::string &reason)
{
    size_t n = std::min(reason.size(), NUKELOG_REASON_MAX);
    std::memset(rec.reason, 0, sizeof rec.reason);
    std::memcpy(rec.reason, reason.data(), n);
}

// Refuses rather than cuts: nukelog_edit and nukelog_multiplier compare the whole path, so a
// shortened one, or one ending early at a NUL, would never match again. On false the record is
// unchanged.
bool nukelog_set_directory(nukelog_record &rec, const std::string &dir)
{
    if (dir.size() > NUKELOG_DIR_MAX || dir.find('\0') != std::string::npos) return false;
    std::memset(rec.directory, 0, sizeof rec.directory);
    std::memcpy(rec.directory, dir.data(), dir.size());
    return true;
}

std::string nukelog_name(const char (&field)[12]) { return field_text(field, sizeof field); }
std::string nukelog_reason(const nukelog_record &rec) { return field_text(rec.reason, sizeof rec.reason); }
std::string nukelog_directory(const nukelog_record &rec) { return field_text(rec.directory, sizeof rec.directory); }

std::string nukelog_path() { return g_core.data_path + "/logs/nukelog"; }

int nukelog_update(const std::string &nuker, const std::string &nukee, unsigned multiplier, const std::string &dir,
                   const std::string &reason, float size_mib)
{
    nukelog_record rec{};
    if (!nukelog_set_directory(rec, dir)) {
        log_error("nukelog: directory name too long, not recorded: %s", dir.c_str());
        return 1;
    }
    rec.status = NUKELOG_NUKED;
    rec.time = static_cast<int32_t>(site_now());
    nukelog_set_name(rec.nuker, nuker);
    nukelog_set_name(rec.nukee, nukee);
    // Limited before narrowing to 16 bits; 70000 is stored as 65535 instead of wrapping to 4464.
    rec.multiplier = static_cast<uint16_t>(std::min(multiplier, 65535u));
    rec.size = size_mib;
    nukelog_set_reason(rec, reason);

    kv::root_guard root;
    kv::unique_fd fd(kv::open_append(nukelog_path().c_str(), 0644));
    if (!fd || nukelog_write_record(fd.get(), -1, rec) != 0) {
        log_error("nukelog: cannot append the nuke of %s for %s: %s", dir.c_str(), nukee.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

int nukelog_edit(const std::string &dir, const std::string &unnuker, const std::string &reason)
{
    kv::root_guard root;
    // Opened without O_APPEND on purpose: on Linux, pwrite on such a descriptor appends whatever
    // offset it is given, and the marks would become new records.
    kv::unique_fd fd(::open(nukelog_path().c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return 1;
    // A nuke writes one record per uploader, one after the other (records of
    // other directories may come between). All of them are marked: the
    // newest one with status 0 and the older ones of the same directory with
    // its nuker, multiplier and reason, back to the first record of the
    // directory that does not belong to that nuke.
    bool marked = false;
    // Keeps the newest matching record as it was read. The older ones are compared with this copy
    // because rec gets the unnuke reason before it is written.
    nukelog_record first{};
    int32_t now = static_cast<int32_t>(site_now());
    for (off_t i = record_count(fd.get()) - 1; i >= 0; --i) {
        nukelog_record rec;
        if (nukelog_read_record(fd.get(), record_pos(i), rec) != 0) break;
        if (nukelog_directory(rec) != dir) continue;
        // Before the first mark, unnuked records are passed over to reach an older standing nuke.
        // After it, one ends the run: for a directory with nuked, unnuked, nuked, nuked (oldest
        // first), only the last two are marked.
        if (rec.status != NUKELOG_NUKED) {
            if (marked) break;
            continue;
        }
        if (!marked) {
            first = rec;
        } else if (nukelog_name(rec.nuker) != nukelog_name(first.nuker) || rec.multiplier != first.multiplier ||
                   nukelog_reason(rec) != nukelog_reason(first)) {
            break;
        }
        rec.status = NUKELOG_UNNUKED;
        // The nuke time is replaced, so the unnuke listing shows the age of the unnuke. Nuker,
        // nukee and multiplier stay.
        rec.time = now;
        nukelog_set_name(rec.unnuker, unnuker);
        nukelog_set_reason(rec, reason);
        if (nukelog_write_record(fd.get(), record_pos(i), rec) != 0) break;
        marked = true;
    }
    // 0 means that at least one record was marked; 1 covers a directory with no standing nuke.
    return marked ? 0 : 1;
}

// Gives the multiplier of the newest nuke of dir that is still standing. Stored values run from 0
// to 65535, so -1 cannot be mistaken for one.
long nukelog_multiplier(const std::string &dir)
{
    kv::unique_fd fd(::open(nukelog_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    for (off_t i = record_count(fd.get()) - 1; i >= 0; --i) {
        nukelog_record rec;
        if (nukelog_read_record(fd.get(), record_pos(i), rec) != 0) return -1;
        if (rec.status == NUKELOG_NUKED && nukelog_directory(rec) == dir) return rec.multiplier;
    }
    return -1;
}

int show_nukes(int code, int count, bool unnukes)
{
    if (count < 1) count = 10;
    kv::unique_fd fd(::open(nukelog_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    const uint16_t want = unnukes ? NUKELOG_UNNUKED : NUKELOG_NUKED;
    std::vector<std::string> body = template_lines(unnukes ? "unnukes.body" : "nukes.body");
    // Taken once, so all ages in a listing are measured from the same moment.
    int64_t now = site_now();
    int shown = 0;
    for (off_t i = record_count(fd.get()) - 1; i >= 0 && shown < count; --i) {
        nukelog_record rec;
        if (nukelog_read_record(fd.get(), record_pos(i), rec) != 0) break;
        // Records of the other kind do not use up count.
        if (rec.status != want) continue;
        ++shown;
        std::string dir = nukelog_directory(rec);
        char size[64];
        // Multiplier 3 and size 350.5 give " 3x350.5M". Even the largest float, with 39 digits
        // before the point, fits in the buffer.
        std::snprintf(size, sizeof size, "%2dx%5.1fM", static_cast<int>(rec.multiplier), static_cast<double>(rec.size));
        g_listing.counter = static_cast<uint32_t>(shown);
        g_listing.set_slot(0, last_component(dir));
        g_listing.set_slot(1, dir);
        g_listing.set_slot(2, size);
        g_listing.set_slot(3, nukelog_name(rec.nukee));
        g_listing.set_slot(4, nukelog_reason(rec));
        g_listing.set_slot(5, age_text_at(rec.time, now));
        g_listing.set_slot(6, nukelog_name(rec.nuker));
        // The expanded line is passed as an argument, not as the format, so a percent sign in a
        // reason or path is printed as it is.
        for (const std::string &line : body) reply_part(code, "%s", expand_cookies(code, line).c_str());
    }
    return shown;
}

int site_nukes(int code, const char *args, bool unnukes)
{
    int count = 10;
    if (args) {
        const char *p = args;
        while (*p == ' ') ++p;
        // Text that does not start with a digit keeps 10. strtol saturates on overflow and the cap
        // then applies, while a 0 is turned into 10 by show_nukes.
        if (*p >= '0' && *p <= '9') count = static_cast<int>(std::min(std::strtol(p, nullptr, 10), 100000L));
    }
    show_text_file(code, unnukes ? "unnukes.head" : "nukes.head");
    show_nukes(code, count, unnukes);
    show_text_file(code, unnukes ? "unnukes.foot" : "nukes.foot");
    // Sent even when nothing was listed, since show_nukes stays silent on an empty or unopened
    // log.
    string_reply(code, 7, 0);
    return 0;
}
