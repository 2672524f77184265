// STOR and APPE: the limits and checks in their fixed order, the in-progress
// modes, receiving (ASCII and binary, write-back buffer, CRC, speed limits,
// control commands answered while data flows), and the upload check that
// keeps a passing file (mode 0644, dirlog, statistics, credits) or removes it.
#include "transfer/store.h"
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/permission.h"
#include "accounts/pwfile.h"
#include "config/config.h"
#include "config/glob_match.h"
#include "config/settings.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "fsview/path.h"
#include "online/online.h"
#include "scripts/scripts.h"
#include "sitedb/dirlog.h"
#include "sitedb/dupe.h"
#include "sys/channel.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "transfer/accounting.h"
#include "transfer/cwd.h"
#include "transfer/fileops.h"
#include "transfer/recvfile.h"
#include "transfer/retrieve.h"
#include "transfer/statline.h"
#include "transfer/xferlog.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

kv_store_state g_store;

namespace {

constexpr int DATA_TIMEOUT_MS = 120 * 1000;
constexpr size_t BINARY_BLOCK = 64 * 1024;
// Without a speed limit (which is kept in the small blocks) a read takes
// what the socket holds, up to this much.
constexpr size_t BINARY_BLOCK_FREE = 1024 * 1024;
constexpr size_t ASCII_BLOCK = 4096;
constexpr int ABORTED = -2;
constexpr int TYPE_ASCII = 1, TYPE_EBCDIC = 2, TYPE_IMAGE = 3, TYPE_LOCAL = 4;

// The write-back buffer of ul_buffered_force.
struct upload_buffer {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
    size_t used = 0;
};
upload_buffer g_buffer;

std::string last_component(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

mode_t in_progress_mode() { return config_int("dl_incomplete", 1) <= 0 ? 0600 : 0755; }

// Megabytes of ul_buffered_force: 0 none, values above 50 become 4.
int buffer_megabytes()
{
    long mb = config_int("ul_buffered_force", 0);
    if (mb <= 0) return 0;
    return mb > 50 ? 4 : static_cast<int>(mb);
}

bool dupe_exempt(const std::string &path)
{
    const config_entry *cur = nullptr;
    while (const config_entry *e = config_next("nodupecheck", cur))
        for (const std::string &p : e->args)
            if (wildcard_match(p.c_str(), path.c_str(), true)) return true;
    return false;
}

// Removes the upload: as the session user, and with root where the
// directory does not let the user (an overwritten file of another owner).
void remove_upload(const std::string &path)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return;
    kv::root_guard root;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        log_error("unlink(%s): %s", path.c_str(), std::strerror(errno));
}

// Owner of an existing file as the password file names it.
std::string owner_name(uid_t uid)
{
    std::string n = kvpw::uid_name(uid);
    return n.empty() ? std::to_string(uid) : n;
}

// STOR onto an existing file without the overwrite right: the X-DUPE lines
// and who has it.
void refuse_existing(const std::string &path, const std::string &name)
{
    xdupe_list(path.c_str(), 553);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        string_reply(553, 515, 0);
        return;
    }
    std::string owner = owner_name(st.st_uid);
    if (st.st_ctime == time(nullptr)) {
        reply_final(553, "File is being uploaded by %s", owner.c_str());
        return;
    }
    string_reply(553, 20, 1, name);
    string_reply(553, 21, 0, owner, age_text_at(st.st_ctime, site_now()));
}

// Resumed STOR in ASCII mode: reads over the part of the file the client
// already has (its line feeds count as CR LF) and leaves the position there.
int skip_ascii_upload(int fd, uint64_t offset)
{
    kv_ascii_skip s;
    char buf[8192];
    while (!ascii_skip(s, offset, std::string_view())) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EINVAL;
            return -1;
        }
        ascii_skip(s, offset, std::string_view(buf, static_cast<size_t>(n)));
    }
    // A line end cut in two by the offset: the client has sent its CR, and
    // the LF that comes next completes it over the file's own line feed.
    g_store.ascii_cr_sent = s.pending_lf;
    uint64_t at = s.pending_lf ? s.consumed - 1 : s.consumed;
    return lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0 ? -1 : 0;
}

// Writes the whole block to the file. 0, or -1 with errno.
int write_file(int fd, const char *p, size_t n)
{
    if (n == 0 || kv::write_all(fd, p, n) == static_cast<ssize_t>(n)) return 0;
    g_store.write_failed = true;
    return -1;
}

// Puts a block into the write-back buffer, writing the buffer out each time
// it is full. 0, or -1 with errno.
int buffer_block(const char *p, size_t n)
{
    upload_buffer &b = g_buffer;
    while (n > 0) {
        size_t take = std::min(n, b.cap - b.used);
        std::memcpy(b.data.get() + b.used, p, take);
        b.used += take;
        p += take;
        n -= take;
        if (b.used == b.cap && flush_upload_buffer() != 0) return -1;
    }
    return 0;
}

// One read from the data connection once it has something. Bytes read, 0 at
// the end, -1 after the failure reply, ABORTED after an answered ABOR.
ssize_t read_block(const kv_data_stream &stream, char *buf, size_t len)
{
    for (;;) {
        if (kv::channel_pending(stream.fd) == 0) {
            int w = data_wait(stream.fd, POLLIN, DATA_TIMEOUT_MS);
            if (w < 0) return ABORTED;
            if (w == 0) {
                errno = ETIMEDOUT;
                reply_errno(426, "Data Connection");
                return -1;
            }
        }
        ssize_t n = stream.read(buf, len);
        if (n >= 0) return n;
        if (errno == EINTR || errno == EAGAIN) {
            if (answer_control() == 1) return ABORTED;
            continue;
        }
        reply_errno(426, "Data Connection");
        return -1;
    }
}

// True when the data connection has bytes to read now (decrypted ones
// held by TLS, or any in the socket).
bool data_ready(int fd)
{
    if (kv::channel_pending(fd) > 0) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}


int receive_ascii(const kv_data_stream &stream, int fd)
{
    char in[ASCII_BLOCK];
    std::string out;
    kv_ascii_in state;
    state.cr_held = g_store.ascii_cr_sent;
    int result = 0;
    for (;;) {
        ssize_t n = read_block(stream, in, sizeof in);
        if (n == ABORTED || n < 0) {
            result = n == ABORTED ? ABORTED : -1;
            break;
        }
        if (n == 0) break;
        out.clear();
        ascii_receive(std::string_view(in, static_cast<size_t>(n)), out, state);
        if (write_file(fd, out.data(), out.size()) != 0) {
            reply_errno(452, "Error writing file");
            result = -1;
            break;
        }
        if (upload_after_block(static_cast<uint64_t>(n))) {
            result = ABORTED;
            break;
        }
    }
    // A carriage return that ended the data is part of the file.
    out.clear();
    ascii_receive_finish(out, state);
    if (write_file(fd, out.data(), out.size()) != 0 && result == 0) {
        reply_errno(452, "Error writing file");
        result = -1;
    }
    g_store.bare_lf = state.bare_lf;
    return result;
}

int receive_binary(const kv_data_stream &stream, int fd, int buffer_mb)
{
    const size_t block_size = g_accounts.session_user.max_ul_speed == 0 &&
                                      speed_limit_for(g_store.upload_path.c_str(), false) == 0
                                  ? BINARY_BLOCK_FREE
                                  : BINARY_BLOCK;
    // Nothing needs the bytes on the way: the kernel moves them to the file.
    if (buffer_mb <= 0 && !g_store.crc_on && block_size == BINARY_BLOCK_FREE && !kv::channel_protected(stream.fd)) {
        int r = receive_spliced(stream.fd, fd);
        if (r != RECV_SPLICE_UNAVAILABLE) return r;
    }
    std::unique_ptr<char[]> block(new (std::nothrow) char[block_size]);
    if (!block) {
        errno = ENOMEM;
        reply_errno(451, "Local resource failure: malloc");
        return -1;
    }
    upload_buffer &b = g_buffer;
    b.used = 0;
    b.cap = 0;
    b.data.reset();
    if (buffer_mb > 0) {
        size_t cap = static_cast<size_t>(buffer_mb) * 1024 * 1024;
        b.data.reset(new (std::nothrow) char[cap]);
        if (!b.data) {
            errno = ENOMEM;
            reply_errno(451, "Local resource failure: malloc");
            return -1;
        }
        b.cap = cap;
    }
    // Through TLS a read gives one record (16 KiB at most): records that
    // have come already are taken into the same block.
    const bool records = kv::channel_protected(stream.fd) && block_size == BINARY_BLOCK_FREE;
    bool ended = false;
    int failed_errno = 0;
    while (!ended) {
        ssize_t n = read_block(stream, block.get(), block_size);
        if (n == ABORTED) return ABORTED;
        if (n < 0) return -1;
        if (n == 0) break;
        size_t len = static_cast<size_t>(n);
        while (records && len + 16384 <= block_size && data_ready(stream.fd)) {
            ssize_t m = stream.read(block.get() + len, block_size - len);
            if (m > 0) {
                len += static_cast<size_t>(m);
                continue;
            }
            if (m == 0) ended = true;
            else if (errno != EINTR && errno != EAGAIN) failed_errno = errno;
            break;
        }
        if (b.cap) {
            if (buffer_block(block.get(), len) != 0) {
                reply_errno(452, "Error writing file");
                return -1;
            }
            // Data waits in memory: the time stamp still shows downloaders
            // that the file grows.
            futimens(fd, nullptr);
        } else if (write_file(fd, block.get(), len) != 0) {
            reply_errno(452, "Error writing file");
            return -1;
        }
        if (g_store.crc_on) g_store.crc = static_cast<uint32_t>(crc32(g_store.crc, reinterpret_cast<const Bytef *>(block.get()), static_cast<uInt>(len)));
        if (upload_after_block(len)) return ABORTED;
        if (failed_errno) {
            errno = failed_errno;
            reply_errno(426, "Data Connection");
            return -1;
        }
    }
    if (flush_upload_buffer() != 0) {
        reply_errno(452, "Error writing file");
        return -1;
    }
    return 0;
}

// The post_check line that applies to path (the first with no pattern or a
// matching one), or nullptr.
const config_entry *post_check_entry(const std::string &path)
{
    const config_entry *cur = nullptr;
    while (const config_entry *e = config_next("post_check", cur)) {
        if (!e->arg(0)) return nullptr;
        if (e->arg(1) && !wildcard_match(e->arg(1), path.c_str(), true)) continue;
        return e;
    }
    return nullptr;
}

// Runs post_check on the upload. Its exit status (0 passes; no script and a
// script that cannot be started pass), with killed set to the signal that
// ended it.
int run_post_check(int ok, int &killed)
{
    killed = 0;
    const std::string &path = g_store.upload_path;
    const config_entry *e = post_check_entry(path);
    if (!e) return 0;
    const char *script = e->arg(0);
    struct stat st {};
    if (stat(script, &st) != 0) return 0;
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08lX", static_cast<unsigned long>(g_store.crc));
    FILE *out = korvud_popen_list(script, {last_component(path), directory_of(path), crc});
    if (!out) {
        log_error("Unable to execute post_check script '%s'", script);
        return 0;
    }
    std::string line;
    while (script_read_line(out, line))
        if (ok) reply_part(226, "%s", line.c_str());
    return script_close_signal(out, &killed);
}

// Whole seconds since the upload's data began.
long upload_seconds()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<long>(now.tv_sec - g_store.start.tv_sec);
}

// A passing upload: finished mode, dirlog, statistics, credits, totals.
void upload_passed(int ok)
{
    kv_store_state &s = g_store;
    if (chmod(s.upload_path.c_str(), 0644) != 0)
        log_error("Could not make %s 0644: %s", s.upload_path.c_str(), std::strerror(errno));
    struct stat st {};
    uint64_t size = stat(s.upload_path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    dirlog_update(s.upload_dir.c_str(), size, 0);

    kv_upload_credit c;
    c.path = s.upload_path;
    c.dir = s.upload_dir;
    c.bytes = g_dataconn.byte_count;
    // Bytes that never reached the disk earn nothing.
    if (s.write_failed) {
        uint64_t stored = size > s.resume_offset ? size - s.resume_offset : 0;
        if (stored < c.bytes) c.bytes = stored;
    }
    c.seconds = upload_seconds();
    c.resume_offset = s.resume_offset;
    if (credit_upload(c) == 2 && ok) string_reply(226, 59, 1, g_accounts.session_name);

    if (s.resume_offset == 0 && check_path_rule("dirlog", s.upload_path, 1)) ++g_accounting.files_up;
    g_accounting.bytes_up += c.bytes;
}

// Waits the seconds the check asked for, ending early for a signal that
// ends the session.
void check_delay(int seconds)
{
    for (int i = 0; i < seconds && !g_core.sig_fatal; ++i) sleep(1);
}

void close_upload_fd()
{
    if (g_store.fd >= 0) {
        ::close(g_store.fd);
        g_store.fd = -1;
    }
}

} // namespace

int upload_after_block(uint64_t n)
{
    g_dataconn.byte_count += n;
    online_add_bytes(n);
    if (answer_control() == 1) return 1;
    limit_speed(g_store.upload_path.c_str(), g_accounts.session_user.max_ul_speed, false);
    return 0;
}

// ---- pure pieces ----

float free_megabytes(const char *path)
{
    struct statvfs sv {};
    if (statvfs(path, &sv) != 0) return 0;
    float bytes = static_cast<float>(sv.f_bavail) * static_cast<float>(sv.f_frsize);
    return bytes / 1.024f / 1000000.0f;
}

void ascii_receive(std::string_view in, std::string &out, kv_ascii_in &st)
{
    for (char c : in) {
        if (st.cr_held) {
            st.cr_held = false;
            if (c == '\n') {
                out.push_back('\n');
                continue;
            }
            out.push_back('\r');
        }
        if (c == '\r') {
            st.cr_held = true;
            continue;
        }
        if (c == '\n') ++st.bare_lf;
        out.push_back(c);
    }
}

void ascii_receive_finish(std::string &out, kv_ascii_in &st)
{
    if (st.cr_held) out.push_back('\r');
    st.cr_held = false;
}

bool crc_wanted(const std::string &path)
{
    const config_entry *cur = nullptr;
    const config_entry *e = config_next("calc_crc", cur);
    if (!e) return false;
    std::string name = last_component(path);
    for (const std::string &p : e->args) {
        if (p.empty()) continue;
        if (p[0] == '/' ? wildcard_match(p.c_str(), path.c_str(), true) : glob_match(name.c_str(), p.c_str()))
            return true;
    }
    return false;
}

int flush_upload_buffer()
{
    upload_buffer &b = g_buffer;
    if (b.used == 0) return 0;
    int r = g_store.fd >= 0 ? write_file(g_store.fd, b.data.get(), b.used) : -1;
    b.used = 0;
    return r;
}

// ---- receiving ----

int receive_data(const kv_data_stream &stream, int file_fd, int buffer_mb)
{
    g_core.transfer_state = XFER_UPLOAD;
    alarm(0);
    int result;
    int type = g_store.type;
    if (type == TYPE_EBCDIC) {
        string_reply(553, 175, 0);
        result = -1;
    } else if (type != TYPE_ASCII && type != TYPE_IMAGE && type != TYPE_LOCAL) {
        string_reply(550, 523, 0, type, "receive_data");
        result = -1;
    } else if (type == TYPE_ASCII) {
        result = receive_ascii(stream, file_fd);
    } else {
        std::string saved;
        if (const online_slot *s = online_own_slot()) saved = std::string(slot_text(s->currentdir));
        online_set_directory(g_store.upload_path.substr(0, 255).c_str());
        result = receive_binary(stream, file_fd, buffer_mb);
        online_set_directory(saved.c_str());
    }
    rearm_idle_alarm();
    return result;
}

// ---- the upload check ----

void testfile(int ok)
{
    kv_store_state &s = g_store;
    if (g_core.transfer_state != XFER_UPLOAD)
        log_error("testfile() was called but transflag wasnt set to 2, transflag was %d",
                  static_cast<int>(g_core.transfer_state));
    if (s.testing) {
        log_error("it seems that testfile() was called while we were testing file");
        g_core.transfer_state = XFER_NONE;
        remove_upload(s.upload_path);
        return;
    }
    s.testing = true;
    s.checked = true;
    // A control connection lost while the check runs must not end the
    // session before the check has decided.
    g_core.script_running = true;

    int killed = 0;
    int status = run_post_check(ok, killed);
    if (status == 0) {
        upload_passed(ok);
    } else {
        if (ok && !killed && (status == 1 || status == 127)) {
            // The checker itself could not run: the file stays, untested.
            string_reply(226, 517, 1);
            log_error("Error: zipscript could not be executed, file %s not tested. Return value %d",
                      s.upload_path.c_str(), status == 127 ? 1 : status);
            chmod(s.upload_path.c_str(), 0644);
        } else {
            remove_upload(s.upload_path);
            if (s.dupe_added) undupe(s.upload_path.c_str(), false);
            s.dupe_added = false;
        }
        if (ok && !killed && status >= 10 && status <= 1010 && status != 127) {
            string_reply(226, 518, 1, status - 10);
            check_delay(status - 10);
        }
    }
    g_core.transfer_state = XFER_NONE;
    g_core.script_running = false;
    s.testing = false;
}

void upload_aborted()
{
    kv_store_state &s = g_store;
    if (!s.receiving || s.checked) return;
    // Everything received so far is in the file before it is judged.
    flush_upload_buffer();
    s.crc = 0;
    testfile(0);
}

void account_partial_upload()
{
    kv_store_state &s = g_store;
    // The session ends while the check runs: a second check removes the file.
    if (s.testing) {
        testfile(0);
        return;
    }
    if (!s.receiving || s.checked) return;
    s.receiving = false;
    flush_upload_buffer();
    close_upload_fd();
    s.crc = 0;
    if (g_core.log_uploads)
        xferlog_write(upload_seconds(), g_dataconn.byte_count, xferlog_name(s.upload_path, '_').c_str(), 'i', s.type);
    testfile(0);
}

// ---- the commands ----

int store_command(const char *path, bool append, uint64_t restart_point, int type)
{
    const kv_user &u = g_accounts.session_user;
    if (count_transfers(g_accounts.session_name.c_str(), u.max_sim_uploads, true)) {
        string_reply(553, 171, 0);
        return 1;
    }
    if (g_settings.sim_uploads >= 0 && !has_flag(u.flags, FLAG_EXEMPT) &&
        count_transfers(nullptr, g_settings.sim_uploads, true)) {
        string_reply(553, 169, 0);
        return 1;
    }
    g_store.resume_offset = restart_point;
    g_store.type = type;
    return store(path, append);
}

int store(const char *arg, bool append)
{
    kv_store_state &s = g_store;
    s.new_file = false;
    s.dupe_added = false;
    s.checked = false;
    s.receiving = false;
    s.write_failed = false;
    s.bare_lf = 0;
    s.ascii_cr_sent = false;
    s.crc = 0;
    s.crc_on = false;
    const uint64_t offset = s.resume_offset;
    const bool ascii = s.type == TYPE_ASCII;

    // 1-2. path, name rule, name and directory
    online_reset_counters();
    std::string path;
    if (resolve_path(arg, path, true) != 0) {
        reply_errno(550, arg);
        return 1;
    }
    apply_name_rule("file_names", path);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) {
        reply_final(550, "Invalid filename");
        return 1;
    }
    const std::string name = path.substr(slash + 1);
    std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);

    // 3. the directory
    struct stat st {};
    bool dir_ok = stat(dir.c_str(), &st) == 0;
    if (!dir_ok) {
        apply_name_rule("dir_names", dir);
        dir_ok = stat(dir.c_str(), &st) == 0;
        if (dir_ok) path = join_path(dir, name);
    }
    if (!dir_ok || !private_path_allowed(dir) || !inside_home(dir) || !S_ISDIR(st.st_mode) ||
        path.size() > KV_PATH_MAX) {
        string_reply(550, 167, 0);
        return 1;
    }
    s.upload_path = path;
    s.upload_dir = dir;

    // 4-5. name filter, upload right
    if (!path_filter_allows(path)) return 1;
    if (!check_path_rule("upload", path, 1)) {
        string_reply(553, 168, 0);
        return 1;
    }

    // 6-8. how the file is opened
    struct stat fst {};
    bool exists = lstat(path.c_str(), &fst) == 0;
    int flags = O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    if (!exists) {
        flags |= O_CREAT | O_EXCL;
        s.new_file = true;
    } else if (offset == 0 && !append) {
        if (!check_path_rule("overwrite", path, 1)) {
            refuse_existing(path, name);
            return 1;
        }
        flags |= O_TRUNC;
    } else {
        if (!check_path_rule("resume", path, 1)) {
            string_reply(553, 513, 0);
            return 1;
        }
        if (!S_ISREG(fst.st_mode) || (fst.st_mode & 0777) != 0644) {
            string_reply(553, 514, 0);
            return 1;
        }
        if (append) flags |= O_APPEND;
    }
    const bool exempt = dupe_exempt(path);

    // 9. pre-upload check and dupes, for new files only
    if (s.new_file) {
        if (pre_check(path.c_str())) return 1;
        if (!exempt && dupe_check(path.c_str())) return 1;
    }

    // 10. free space
    g_cwd.free_megabytes = free_megabytes(dir.c_str());
    if (g_settings.free_space > 0 && static_cast<float>(g_settings.free_space) > g_cwd.free_megabytes) {
        string_reply(553, 516, 0);
        return 1;
    }

    // 11-13. the file, the session's own, marked as in progress
    const mode_t progress = in_progress_mode();
    kv::unique_fd file(::open(path.c_str(), flags, progress));
    if (!file) {
        std::string text = "System Error- " + name.substr(0, 79);
        reply_errno(550, text.c_str());
        return 1;
    }
    // Only a plain file becomes the session's: never a device or FIFO that
    // a name of the tree happens to point at.
    struct stat opened {};
    if (fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        file.reset();
        errno = EINVAL;
        std::string text = "System Error- " + name.substr(0, 79);
        reply_errno(550, text.c_str());
        return 1;
    }
    int chown_result;
    {
        kv::root_guard root;
        chown_result = fchown(file.get(), static_cast<uid_t>(g_accounts.session_uid),
                              static_cast<gid_t>(g_accounts.session_gid));
    }
    if (chown_result != 0) {
        int e = errno;
        file.reset();
        if (s.new_file) remove_upload(path);
        errno = e;
        reply_errno(550, "fchown");
        return 1;
    }
    // Also a resumed or overwritten file shows that it is being written, so
    // that nobody else resumes it meanwhile.
    fchmod(file.get(), progress);

    // 14. the dupe database knows the name from now on
    if (s.new_file && !exempt) s.dupe_added = add_dupe(path.c_str()) == 1;

    // Undoes steps 11-14 for an upload that never reached its data.
    auto abandon = [&]() {
        file.reset();
        if (s.dupe_added) undupe(path.c_str(), false);
        s.dupe_added = false;
        if (s.new_file) remove_upload(path);
        else chmod(path.c_str(), 0644);   // a finished file again, as it was
        g_core.transfer_state = XFER_NONE;
    };

    // 15. resume offset (APPE always writes at the end)
    if (offset > 0 && !append) {
        int r;
        if (ascii) {
            r = skip_ascii_upload(file.get(), offset);
        } else if (offset > static_cast<uint64_t>(fst.st_size)) {
            // past the end a resume would leave a hole of zero bytes
            errno = EINVAL;
            r = -1;
        } else {
            r = lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0 ? -1 : 0;
        }
        if (r != 0) {
            reply_errno(550, arg);
            abandon();
            return 1;
        }
    }

    // 16. the data connection
    g_core.transfer_state = XFER_UPLOAD;
    kv_data_stream stream = open_data_connection(arg, -1, "r", DATA_UPLOAD, s.type);
    if (!stream.valid()) {
        abandon();
        return 1;
    }

    // 17. receive
    s.crc_on = offset == 0 && crc_wanted(path);
    s.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    online_stamp_transfer();
    gettimeofday(&s.start, nullptr);
    s.fd = file.release();
    s.receiving = true;
    int result = receive_data(stream, s.fd, buffer_megabytes());

    // 18. close; everything received reaches the file before it is judged
    close_data_connection(stream);
    if (flush_upload_buffer() != 0 && result == 0) {
        reply_errno(452, "Error writing file");
        result = -1;
    }
    s.receiving = false;
    int fd = s.fd;
    s.fd = -1;
    if (::close(fd) != 0 && result == 0) {
        reply_errno(451, "Error closing the file");
        result = -1;
    }
    struct stat after {};
    if (stat(path.c_str(), &after) != 0) {
        if (result == 0) {
            reply_errno(451, "Error stating the file after close");
            result = -1;
        }
    } else if (static_cast<uint64_t>(after.st_size) != offset + g_dataconn.byte_count) {
        s.crc = 0;
    }
    if (!s.crc_on) s.crc = 0;

    // 19. time and speed
    timeval end{};
    gettimeofday(&end, nullptr);
    long seconds = static_cast<long>(end.tv_sec - s.start.tv_sec);
    g_accounting.last_elapsed = elapsed_tenths(s.start, end);
    g_accounting.just_ended = true;
    const online_slot *slot = online_own_slot();
    double speed = slot ? transfer_speed(*slot) : speed_of(g_dataconn.byte_count, g_accounting.last_elapsed);
    script_export_speed(speed);

    // 20. transfer log
    if (g_core.log_uploads)
        xferlog_write(seconds, g_dataconn.byte_count, xferlog_name(path, '_').c_str(), 'i', s.type);

    // 21. the check and the closing reply
    if (result == 0) {
        if (s.bare_lf > 0) {
            string_reply(226, 524, 1, static_cast<long long>(s.bare_lf));
            string_reply(226, 525, 1);
        }
        testfile(1);
        s.dupe_added = false;
        send_statline();
    } else if (!s.checked) {
        // ABOR has had its upload check already (and its 226)
        s.crc = 0;
        testfile(0);
        s.dupe_added = false;
    }
    s.dupe_added = false;

    // 22. back to idle
    online_touch();
    g_core.transfer_state = XFER_NONE;
    return result == 0 ? 0 : 1;
}
