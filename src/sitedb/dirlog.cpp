// The directory log file, its shared-memory cache and its writers. Writers
// hold the online semaphore (which guards the cache) and effective root for
// their whole run; the bot script is told after both are given up.
#include "sitedb/dirlog.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "accounts/accounts.h"
#include "config/config.h"
#include "accounts/permission.h"
#include "core/log.h"
#include "core/session.h"
#include "online/online.h"
#include "sitedb/script_call.h"
#include "sys/files.h"
#include "sys/privilege.h"

namespace {

// Keeps one file of fixed-size records, looked up by directory path. find_in_dirlog tries the
// shared cache, then scans the file from its newest record, and hands back the record, its
// position and an open descriptor through which the caller writes. The writers logdir,
// dirlog_update and dirlog_edit hold a dirlog_writer_lock around that look-up and the write. The
// cache remembers the file size: a different size at the next look-up is taken as another
// program's change, and the cache is emptied. dirlog_backwards reads the file directly, without
// lock or cache.
constexpr const char *BOT_BAD_CHARS = "&;|`";

// Raise to root, take the semaphore; on the way out give the cache back
// (remembering the size the server's own writes left), release, restore.
class dirlog_writer_lock {
public:
    dirlog_writer_lock() { korvud_lock(); }
    ~dirlog_writer_lock()
    {
        // Must run before the unlock. Without the new size, the next look-up would take an append
        // made here for an outside change and empty the cache.
        if (dirlog_cache *c = get_cache_raw()) return_dirlog_cache(c);
        korvud_unlock();
    }
    dirlog_writer_lock(const dirlog_writer_lock &) = delete;
    dirlog_writer_lock &operator=(const dirlog_writer_lock &) = delete;
    // Skips the size check of get_dirlog_cache, which would empty the cache right after this
    // session's own append.
    static dirlog_cache *get_cache_raw() { return static_cast<dirlog_cache *>(g_online.dirlog_cache.get()); }

private:
    kv::root_guard root_;   // constructed first, restored last
};

int32_t file_size_of(const std::string &path, int &err)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        err = errno;
        return -1;
    }
    err = 0;
    return static_cast<int32_t>(st.st_size);
}

void clear_entry(dirlog_cache_entry &e)
{
    e.path[0] = '\0';
    e.pos = -1;
    e.state = 0;
}

// Used entries lie packed from index 0 and the first state of 0 ends them, so a removal has to
// close its gap.
size_t used_entries(const dirlog_cache *c)
{
    size_t n = 0;
    while (n < DIRLOG_CACHE_ENTRIES && c->entries[n].state != 0) ++n;
    return n;
}

void remove_at(dirlog_cache *c, size_t i)
{
    size_t used = used_entries(c);
    if (i >= used) return;
    // With 5 used and i = 1, entries 2 to 4 move to 1 to 3 and entry 4 is cleared.
    std::memmove(&c->entries[i], &c->entries[i + 1], (used - i - 1) * sizeof(dirlog_cache_entry));
    clear_entry(c->entries[used - 1]);
}

void copy_path(char (&dst)[1024], const char *src)
{
    size_t n = std::min(std::strlen(src), sizeof dst - 1);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, sizeof dst - n);
}

// The file was found damaged: set it aside and start an empty one.
void move_damaged(dirlog_cache *c)
{
    log_error("your dirlog seems to be damaged, moving to .damaged and creating new one !!!");
    // The cached positions belong to the file about to be moved away.
    if (c) init_dirlog_cache(c);
    std::string path = dirlog_path(), damaged = dirlog_damaged_path();
    unlink(damaged.c_str());
    if (rename(path.c_str(), damaged.c_str()) != 0)
        log_error("Unable to rename %s to %s: error %d", path.c_str(), damaged.c_str(), errno);
    // O_TRUNC empties the log even when the rename failed and the damaged file is still in place.
    kv::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (c) update_dirlog_filesize(c, false);
}

// The terminator test matters for a path longer than the field: strncmp alone would match it to a
// record whose name fills the whole field with the same bytes.
bool name_equals(const dirlog_record &rec, const char *path)
{
    return std::strncmp(rec.dirname, path, sizeof rec.dirname) == 0 &&
           std::memchr(rec.dirname, '\0', sizeof rec.dirname) != nullptr;
}

} // namespace

// ---- Records ----

int dirlog_read_record(int fd, off_t pos, dirlog_record &rec)
{
    return kv::pread_exact(fd, &rec, sizeof rec, pos);
}

int dirlog_write_record(int fd, off_t pos, const dirlog_record &rec)
{
    return kv::pwrite_exact(fd, &rec, sizeof rec, pos);
}

// The rest of the field is zeroed so that a shorter new name leaves no tail of the old one.
void dirlog_set_name(dirlog_record &rec, const char *path)
{
    size_t n = std::min(std::strlen(path), DIRLOG_NAME_MAX);
    std::memcpy(rec.dirname, path, n);
    std::memset(rec.dirname + n, 0, sizeof rec.dirname - n);
}

std::string dirlog_name(const dirlog_record &rec)
{
    // A name that fills the field has no terminator; its length is then the field size.
    const void *end = std::memchr(rec.dirname, '\0', sizeof rec.dirname);
    size_t n = end ? static_cast<size_t>(static_cast<const char *>(end) - rec.dirname) : sizeof rec.dirname;
    return std::string(rec.dirname, n);
}

std::string dirlog_path() { return g_core.data_path + "/logs/dirlog"; }
std::string dirlog_damaged_path() { return g_core.data_path + "/logs/dirlog.damaged"; }

// ---- Cache ----

void update_dirlog_filesize(dirlog_cache *cache, bool from_return)
{
    int err = 0;
    std::string path = dirlog_path();
    // A failed stat is stored as -1. While the file stays missing, the next comparison is -1 with
    // -1 and does not empty the cache again.
    cache->filesize = file_size_of(path, err);
    if (cache->filesize < 0 && from_return)
        log_error("in return_dirlog_cache dirlog file could not be stated (dirlogpath) %s (errno) %d",
               path.c_str(), err);
}

void init_dirlog_cache(void *segment)
{
    auto *cache = static_cast<dirlog_cache *>(segment);
    for (dirlog_cache_entry &e : cache->entries) clear_entry(e);
    update_dirlog_filesize(cache, false);
}

// The caller must hold the semaphore. Returns null when there is no segment, and look-ups then go
// to the file alone.
dirlog_cache *get_dirlog_cache()
{
    KV_ASSERT(is_korvud_locked());
    dirlog_cache *cache = static_cast<dirlog_cache *>(g_online.dirlog_cache.get());
    if (!cache) return nullptr;
    if (g_online.dirlog_cache_created) {
        // a segment this session has just made starts clean
        init_dirlog_cache(cache);
        g_online.dirlog_cache_created = false;
    }
    int err = 0;
    std::string path = dirlog_path();
    int32_t actual = file_size_of(path, err);
    if (actual < 0)
        log_error("dirlog file could not be stated (dirlogpath) %s (errno) %d", path.c_str(), err);
    // Positions and known-absent entries may both be wrong once another program has added or
    // removed records.
    if (actual != cache->filesize) {
        log_error(
               "external utility modified dirlog, remembered filesize %d is not actual %d, this is not an error, cleaning cache...",
               cache->filesize, actual);
        init_dirlog_cache(cache);
    }
    return cache;
}

void return_dirlog_cache(dirlog_cache *cache)
{
    KV_ASSERT(is_korvud_locked());
    if (cache) update_dirlog_filesize(cache, true);
}

// Returns 0 with the match moved to index 0, else -1. The match may be a known-absent entry, so
// the caller has to look at pos.
int search_cache_for_dir(dirlog_cache *cache, const char *path)
{
    size_t used = used_entries(cache);
    for (size_t i = 0; i < used; ++i) {
        if (std::strncmp(cache->entries[i].path, path, sizeof cache->entries[i].path) != 0) continue;
        if (i > 0) {
            // Copied out first because the shift overwrites its slot: for a hit at 3, entries 0 to
            // 2 move to 1 to 3.
            dirlog_cache_entry hit = cache->entries[i];
            std::memmove(&cache->entries[1], &cache->entries[0], i * sizeof(dirlog_cache_entry));
            cache->entries[0] = hit;
        }
        return 0;
    }
    return -1;
}

void add_dir_to_cache(dirlog_cache *cache, const char *path, int32_t pos)
{
    size_t used = used_entries(cache);
    if (used == DIRLOG_CACHE_ENTRIES) {
        std::memmove(&cache->entries[0], &cache->entries[1], (DIRLOG_CACHE_ENTRIES - 1) * sizeof(dirlog_cache_entry));
        used = DIRLOG_CACHE_ENTRIES - 1;
    }
    dirlog_cache_entry &e = cache->entries[used];
    copy_path(e.path, path);
    // A negative position notes that the path is known to have no record. The state becomes 1 or
    // -1, not 0, which would end the used range. Duplicates are not looked for here; logdir
    // removes the old entry first.
    e.pos = pos < 0 ? -1 : pos;
    e.state = pos < 0 ? -1 : 1;
}

void remove_dir_from_cache(dirlog_cache *cache, const char *path)
{
    size_t used = used_entries(cache);
    for (size_t i = 0; i < used; ++i)
        if (std::strncmp(cache->entries[i].path, path, sizeof cache->entries[i].path) == 0) {
            remove_at(cache, i);
            return;
        }
}

// ---- Look-up ----

dirlog_hit find_in_dirlog(const char *path)
{
    // Needs the semaphore held. A record marked deleted still counts as a hit, which lets logdir
    // reuse its place. A missing file gives an empty hit.
    dirlog_hit hit;
    dirlog_cache *cache = get_dirlog_cache();
    // Opened for writing too, since the writers update the record through this descriptor.
    kv::unique_fd fd(::open(dirlog_path().c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return hit;

    if (cache && search_cache_for_dir(cache, path) == 0) {
        dirlog_cache_entry &e = cache->entries[0];
        if (e.pos >= 0) {
            dirlog_record rec;
            if (dirlog_read_record(fd.get(), e.pos, rec) == 0) {
                if (rec.status > DIRLOG_DELETED) {
                    fd.reset();
                    move_damaged(cache);
                    return hit;
                }
                // The cached position counts only if the record there still bears the name;
                // otherwise the entry is dropped and the scan below decides.
                if (name_equals(rec, path)) {
                    hit.pos = e.pos;
                    hit.rec = rec;
                    hit.fd = std::move(fd);
                    return hit;
                }
            }
            remove_at(cache, 0);
        } else {
            // Known to be absent, so the scan is spared.
            if (e.state == -1) return hit;
            log_error("something was wrong with cache, the dir was found was status wasnt -1 for %s", path);
            remove_at(cache, 0);
        }
    }

    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return hit;
    // Integer division leaves out an incomplete record at the end: three full records and a part
    // give 3, and the scan starts at index 2. Going backwards, the newest of several records with
    // one name wins.
    off_t records = st.st_size / static_cast<off_t>(DIRLOG_RECORD_SIZE);
    for (off_t i = records - 1; i >= 0; --i) {
        off_t pos = i * static_cast<off_t>(DIRLOG_RECORD_SIZE);
        dirlog_record rec;
        if (dirlog_read_record(fd.get(), pos, rec) != 0) break;
        if (rec.status > DIRLOG_DELETED) {
            fd.reset();
            move_damaged(cache);
            return hit;
        }
        if (name_equals(rec, path)) {
            if (cache) add_dir_to_cache(cache, path, static_cast<int32_t>(pos));
            hit.pos = pos;
            hit.rec = rec;
            hit.fd = std::move(fd);
            return hit;
        }
    }
    // Remembers the miss so that the next look-up can skip the scan; whoever adds a record for
    // this path must remove this entry.
    if (cache) add_dir_to_cache(cache, path, -1);
    return hit;
}

// ---- Writers ----

void logdir(const char *path)
{
    {
        dirlog_writer_lock lock;
        dirlog_hit hit = find_in_dirlog(path);
        dirlog_record rec{};
        rec.status = DIRLOG_NEW;
        rec.uptime = static_cast<int32_t>(site_now());
        rec.uploader = static_cast<uint16_t>(g_accounts.session_uid);
        rec.group = static_cast<uint16_t>(g_accounts.session_gid);
        dirlog_set_name(rec, path);
        if (hit) {
            // The whole record is replaced, so no counts from the old one remain.
            dirlog_write_record(hit.fd.get(), hit.pos, rec);
        } else {
            // O_CREAT is needed because the look-up does not create a missing log.
            kv::unique_fd fd(::open(dirlog_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
            if (fd) {
                // The end before the write is where the new record starts; the semaphore keeps
                // other sessions' writers from moving it meanwhile.
                off_t end = lseek(fd.get(), 0, SEEK_END);
                dirlog_cache *cache = dirlog_writer_lock::get_cache_raw();
                if (end >= 0 && kv::write_all(fd.get(), &rec, sizeof rec) == static_cast<ssize_t>(sizeof rec) && cache) {
                    // The failed look-up left a known-absent entry, which a search would find
                    // ahead of the new one.
                    remove_dir_from_cache(cache, path);
                    add_dir_to_cache(cache, path, static_cast<int32_t>(end));
                }
            }
        }
    }
    dirlog_botscript("NEWDIR", path);
}

// Applies the change to the directory and to each parent that passes the "dirlog" rule and has a
// record: "/site/a/" gives "/site/a", then "/site", then the empty string, which ends the loop.
// Mode 1 takes off one file and size bytes; any other mode adds them.
void dirlog_update(const char *path, uint64_t size, int mode)
{
    std::string cur(path, std::min(std::strlen(path), static_cast<size_t>(1023)));
    if (!cur.empty() && cur.back() == '/') cur.pop_back();
    dirlog_writer_lock lock;
    while (!cur.empty()) {
        if (check_path_rule("dirlog", cur, 2)) {
            dirlog_hit hit = find_in_dirlog(cur.c_str());
            if (hit) {
                dirlog_record &rec = hit.rec;
                if (rec.status == DIRLOG_DELETED) rec = dirlog_record{};
                if (mode == 1) {
                    if (rec.files > 0) --rec.files;
                    // Held at 0 because the unsigned subtraction would wrap: 300 bytes less 500
                    // gives 0.
                    rec.bytes = rec.bytes > size ? rec.bytes - size : 0;
                } else {
                    if (rec.files < UINT16_MAX) ++rec.files;  // saturate rather than wrap to 0
                    rec.bytes += size;
                }
                dirlog_write_record(hit.fd.get(), hit.pos, rec);
            }
        }
        size_t slash = cur.rfind('/');
        if (slash == std::string::npos) {
            log_error("something weird happened during dirlog_update %s and %s", path, cur.c_str());
            break;
        }
        cur.erase(slash);
    }
}

// Renames the record when new_path is given and sets the status when it is not 0; a status of 0
// keeps the old status and time. A path without a record changes nothing.
void dirlog_edit(const char *path, const char *new_path, int status)
{
    if (status < 0 || status > DIRLOG_DELETED) return;  // would mark the file damaged
    std::string deleted;
    {
        dirlog_writer_lock lock;
        dirlog_hit hit = find_in_dirlog(path);
        if (!hit) return;
        if (new_path) {
            dirlog_set_name(hit.rec, new_path);
            if (dirlog_cache *cache = dirlog_writer_lock::get_cache_raw()) {
                // A known-absent entry of the new name would hide the record.
                remove_dir_from_cache(cache, new_path);
                // The old entry keeps its position and only changes its name. If both names are
                // equal, it has just been removed and is added afresh.
                if (search_cache_for_dir(cache, path) == 0) copy_path(cache->entries[0].path, new_path);
                else add_dir_to_cache(cache, new_path, static_cast<int32_t>(hit.pos));
            }
        }
        if (status != 0) {
            hit.rec.status = static_cast<uint16_t>(status);
            hit.rec.uptime = static_cast<int32_t>(site_now());
            // Copied for the bot script, which runs once the lock is gone; after a rename this is
            // the new name.
            if (status == DIRLOG_DELETED) deleted = dirlog_name(hit.rec);
        }
        dirlog_write_record(hit.fd.get(), hit.pos, hit.rec);
    }
    if (!deleted.empty()) dirlog_botscript("DELDIR", deleted.c_str());
}

void dirlog_botscript(const char *event, const char *path)
{
    std::string script = config_string("botscript_path", "/bin/botscript").value_or("/bin/botscript");
    struct stat st {};
    // An empty setting or a missing script ends the call without a log line.
    if (script.empty() || stat(script.c_str(), &st) != 0) return;
    // A path with one of these characters is not handed to the script; the directory log itself
    // was written before this call and stays as it is.
    if (std::strpbrk(path, BOT_BAD_CHARS)) {
        log_error("bad chars in path, not executing botscript. (path=%s)", path);
        return;
    }
    if (sitedb_run_script(script.c_str(), {event, path}, nullptr) < 0)
        log_error("error executing botscript: %s", std::strerror(errno));
}

// Returns -1 when the log cannot be opened, 0 when visit stopped the walk by returning true, and 1
// when the walk reached the start of the file or a read failed. Deleted records are visited too,
// with their status.
int dirlog_backwards(bool (*visit)(const char *path, int status, void *ctx), void *ctx)
{
    kv::unique_fd fd(::open(dirlog_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return 1;
    for (off_t i = st.st_size / static_cast<off_t>(DIRLOG_RECORD_SIZE) - 1; i >= 0; --i) {
        dirlog_record rec;
        if (dirlog_read_record(fd.get(), i * static_cast<off_t>(DIRLOG_RECORD_SIZE), rec) != 0) return 1;
        // The path string lives only until the call returns, so visit must copy what it wants to
        // keep.
        if (visit(dirlog_name(rec).c_str(), rec.status, ctx)) return 0;
    }
    return 1;
}
