// RETR: checks in their fixed order, the resume offset, the send engines,
// the growing-file rule, speed limits, data time-outs and the accounting
// after the transfer.
#include "transfer/retrieve.h"
#include "tls/tlsutil.h"
#include "accounts/accounts.h"
#include "transfer/statline.h"
#include "accounts/flags.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "config/glob_match.h"
#include "accounts/permission.h"
#include "config/settings.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "fsview/path.h"
#include "online/online.h"
#include "scripts/scripts.h"
#include "sys/channel.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "sys/sendfile.h"
#include "text/strings.h"
#include "transfer/accounting.h"
#include "transfer/xferlog.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

kv_retrieve_state g_retrieve;

namespace {

constexpr int DATA_TIMEOUT_MS = 120 * 1000;
constexpr size_t ASCII_POLL = 4096;
constexpr size_t ASCII_BUFFER = 8192;
constexpr size_t SENDFILE_DEFAULT = 512 * 1024;
constexpr size_t TLS_BLOCK = 512 * 1024;
constexpr size_t SENDFILE_MAX = 0x7ffff000;
constexpr int ABORTED = -2;

// ---- what every engine does between blocks ----

struct send_job {
    int fd;
    const kv_data_stream &stream;
    size_t chunk;
    int64_t size;
    uint64_t user_limit;
    const char *path;
};

// Counts a block, answers the control connection and keeps to the speed
// limits. 1 when an ABOR was answered.
int after_block(const send_job &job, uint64_t n)
{
    g_dataconn.byte_count += n;
    online_add_bytes(n);
    if (answer_control() == 1) return 1;
    limit_speed(job.path, job.user_limit, true);
    return 0;
}

// Waits until the data socket takes more. 1 ready, 0 the data time-out
// passed, -1 an ABOR was answered meanwhile.
int wait_writable(int fd) { return data_wait(fd, POLLOUT, DATA_TIMEOUT_MS); }

// A write to a data connection the client has closed raises SIGPIPE; that
// signal is about the data connection, whose error the loop reports itself,
// and must not be taken later for the loss of the control connection.
void forget_data_sigpipe()
{
    if (errno == EPIPE) g_core.sig_pipe = 0;
}

// Writes one block through the stream once the socket takes data. 0 done,
// 1 ABOR, -1 failed (errno set; ETIMEDOUT for the data time-out).
int put_block(const kv_data_stream &stream, const void *buf, size_t n)
{
    int w = wait_writable(stream.fd);
    if (w < 0) return 1;
    if (w == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (stream.write(buf, n) >= 0) return 0;
    forget_data_sigpipe();
    return -1;
}

// ---- files still being uploaded ----

struct growing_state {
    int ends = 0;
    off_t last_size = -1;
    off_t size_at_end = -1; // the size found by the look that ended the data
};

// The data ran out. A file with mode 0755 changed within the last 30
// seconds is an upload in progress: wait a second when it has not grown
// since the last look, and read on. Any other file gets one more look.
// 1 read again, 0 finished, -1 ABOR answered while waiting.
int growing_file(int fd, int sock, growing_state &g)
{
    struct stat st {};
    bool seen = fstat(fd, &st) == 0;
    g.size_at_end = seen ? st.st_size : -1;
    if (seen && (st.st_mode & 0777) == 0755 && time(nullptr) - st.st_mtime <= 30) {
        if (st.st_size == g.last_size) {
            // A one-second pause that still answers the control connection
            // and notices a data connection that went away.
            if (data_wait(sock, 0, 1000) < 0) return -1;
        }
        g.last_size = st.st_size;
        return 1;
    }
    return ++g.ends < 2 ? 1 : 0;
}

// ---- engines ----

int send_sendfile(const send_job &job, size_t chunk)
{
    int sock = job.stream.fd;
    timeval tv{DATA_TIMEOUT_MS / 1000, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        reply_errno(426, "Cannot set timeout with setsockopt()");
        return -1;
    }
    off_t pos = lseek(job.fd, 0, SEEK_CUR);
    if (pos < 0) pos = 0;
    // Non-blocking while the kernel copies, so that a slow client never holds
    // the loop inside one call: control commands are answered between calls.
    int flags = fcntl(sock, F_GETFL);
    if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    growing_state g;
    int result = 0;
    for (;;) {
        off_t sent = 0;
        int r = kv::send_file(job.fd, sock, pos, chunk, &sent);
        int err = errno;
        if (sent > 0) {
            pos += sent;
            g.ends = 0;
            if (after_block(job, static_cast<uint64_t>(sent))) {
                result = ABORTED;
                break;
            }
            continue;
        }
        if (r < 0) {
            if (err == EAGAIN || err == EINTR) {
                int w = wait_writable(sock);
                if (w < 0) {
                    result = ABORTED;
                    break;
                }
                if (w == 0) {
                    reply_final(426, "Timeout while sending data");
                    result = -1;
                    break;
                }
                continue;
            }
            errno = err;
            forget_data_sigpipe();
            reply_errno(426, "Sendfile error");
            result = -1;
            break;
        }
        int more = growing_file(job.fd, sock, g);
        if (more < 0) {
            result = ABORTED;
            break;
        }
        if (more == 0) break;
    }
    if (flags >= 0) fcntl(sock, F_SETFL, flags);
    // The file is closed after the transfer: its offset is not put back.
    // The look that ended the data has just measured the file.
    if (result == 0) {
        struct stat st {};
        off_t size = g.size_at_end;
        if (size < 0) size = fstat(job.fd, &st) == 0 ? st.st_size : -1;
        if (size < 0 || pos != size) {
            reply_final(426, "Timeout while sending data");
            result = -1;
        }
    }
    return result;
}

int send_mapped(const send_job &job, void *map, size_t size)
{
    const char *p = static_cast<const char *>(map);
    size_t step = std::min(job.chunk, size);
    for (size_t off = 0; off < size;) {
        size_t n = std::min(step, size - off);
        int r = put_block(job.stream, p + off, n);
        if (r == 1) return ABORTED;
        if (r < 0) {
            // The kernel reports a page past the end of a file that was cut
            // short after it was mapped as a bad address instead of a signal.
            if (errno == EFAULT) {
                reply_final(426, "File shrank while being sent; transfer aborted.");
                return -1;
            }
            reply_errno(426, "Data connection");
            return -1;
        }
        off += n;
        if (after_block(job, n)) return ABORTED;
    }
    return 0;
}

int send_read_loop(const send_job &job)
{
    std::unique_ptr<char[]> buf(new (std::nothrow) char[job.chunk]);
    if (!buf) {
        errno = ENOMEM;
        reply_errno(451, "Local resource failure: malloc");
        return -1;
    }
    growing_state g;
    for (;;) {
        ssize_t n = ::read(job.fd, buf.get(), job.chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reply_errno(551, "Error on input file");
            return -1;
        }
        if (n == 0) {
            int more = growing_file(job.fd, job.stream.fd, g);
            if (more < 0) return ABORTED;
            if (more == 0) return 0;
            continue;
        }
        g.ends = 0;
        int r = put_block(job.stream, buf.get(), static_cast<size_t>(n));
        if (r == 1) return ABORTED;
        if (r < 0) {
            reply_errno(426, "Data connection");
            return -1;
        }
        if (after_block(job, static_cast<uint64_t>(n))) return ABORTED;
    }
}

int send_ascii(const send_job &job, bool pending_lf, bool last_cr)
{
    char in[ASCII_POLL];
    std::string out;
    out.reserve(ASCII_BUFFER * 2);
    if (pending_lf) out.push_back('\n');
    uint64_t unreported = 0;
    auto flush = [&]() -> int {
        if (out.empty()) return 0;
        int r = put_block(job.stream, out.data(), out.size());
        if (r == 0) unreported += out.size();
        out.clear();
        return r;
    };
    for (;;) {
        ssize_t n = ::read(job.fd, in, sizeof in);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reply_errno(551, "Error on input file");
            return -1;
        }
        if (n == 0) break;
        ascii_convert(std::string_view(in, static_cast<size_t>(n)), out, last_cr);
        if (out.size() >= ASCII_BUFFER) {
            int r = flush();
            if (r == 1) return ABORTED;
            if (r < 0) {
                reply_errno(426, "Data connection");
                return -1;
            }
        }
        uint64_t report = unreported;
        unreported = 0;
        if (after_block(job, report)) return ABORTED;
    }
    int r = flush();
    if (r == 1) return ABORTED;
    if (r < 0) {
        reply_errno(426, "Data connection");
        return -1;
    }
    g_dataconn.byte_count += unreported;
    online_add_bytes(unreported);
    return 0;
}

// Sendfile chunk from dl_sendfile, 0 when it is switched off.
size_t sendfile_chunk()
{
    long kib = config_int("dl_sendfile", 1);
    if (kib < 1) return 0;
    if (kib == 1) return SENDFILE_DEFAULT;
    uint64_t bytes = static_cast<uint64_t>(kib) * 1024;
    return bytes > SENDFILE_MAX ? SENDFILE_MAX : static_cast<size_t>(bytes);
}

std::string last_component(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool all_digits(const char *s)
{
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// ascii_downloads: in ASCII mode only files up to the size whose name
// matches one of the patterns. True when the download may go on.
bool ascii_download_allowed(const std::string &name, int64_t size)
{
    const config_entry *cur = nullptr;
    const config_entry *e = config_next("ascii_downloads", cur);
    if (!e || !e->arg(0)) return true;
    if (!all_digits(e->arg(0))) return false;
    unsigned long long limit = std::strtoull(e->arg(0), nullptr, 10);
    if (limit != 0 && static_cast<unsigned long long>(size) > limit) return false;
    for (size_t i = 1; i < e->argc(); ++i)
        if (glob_match(name.c_str(), e->arg(i))) return true;
    return false;
}

bool free_by_name(const std::string &name)
{
    for (const config_entry *e : config_lines("freefile")) {
        if (e->argc() < 2) break;
        if (glob_match(name.c_str(), e->arg(0))) return check_permission("freefile", true, 1, e);
    }
    return false;
}

// Resumed ASCII download: reads the file up to where the client's copy ends.
// 0 reached, -1 the file ended first or could not be read.
int skip_ascii(int fd, uint64_t offset, kv_ascii_skip &s)
{
    char buf[8192];
    while (!ascii_skip(s, offset, std::string_view())) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EINVAL;
            return -1;
        }
        uint64_t before = s.consumed;
        bool done = ascii_skip(s, offset, std::string_view(buf, static_cast<size_t>(n)));
        uint64_t used = s.consumed - before;
        if (done) {
            // Give back what the offset did not need.
            lseek(fd, static_cast<off_t>(used) - n, SEEK_CUR);
            return 0;
        }
    }
    return 0;
}

void count_download_in_group(int fd, const struct stat &st)
{
    if (g_settings.file_dl_count == 0) return;
    gid_t next = st.st_gid + 1;
    if (next % 100 == 0) return;
    kv::root_guard root;
    if (fchown(fd, static_cast<uid_t>(-1), next) != 0)
        log_error("Could not count the download of %s: %s",
               g_retrieve.download_path.c_str(), std::strerror(errno));
}

// Steps after the data connection: log, charge, forget the transfer.
void finish_accounting(long seconds)
{
    uint64_t bytes = g_dataconn.byte_count;
    if (bytes > 0 && g_core.log_downloads)
        xferlog_write(seconds, bytes, xferlog_name(g_retrieve.download_path, '?').c_str(), 'o', g_retrieve.type);
    if (bytes >= 1024) {
        kv_download_charge c;
        c.path = g_retrieve.download_path;
        c.bytes = bytes;
        c.seconds = seconds;
        c.resume_offset = g_retrieve.resume_offset;
        c.free_file = g_retrieve.free_file;
        charge_download(c);
    }
}

} // namespace

void ascii_convert(std::string_view in, std::string &out, bool &last_cr)
{
    for (char c : in) {
        if (c == '\n' && !last_cr) out.push_back('\r');
        out.push_back(c);
        last_cr = c == '\r';
    }
}

bool ascii_skip(kv_ascii_skip &s, uint64_t offset, std::string_view in)
{
    if (s.produced >= offset) return true;
    for (char c : in) {
        uint64_t width = (c == '\n' && !s.last_cr) ? 2 : 1;
        ++s.consumed;
        s.last_cr = c == '\r';
        s.produced += width;
        if (s.produced >= offset) {
            // The offset fell between the added carriage return and its line
            // feed: the line feed still has to go.
            s.pending_lf = s.produced > offset;
            if (s.pending_lf) s.produced = offset;
            return true;
        }
    }
    return s.produced >= offset;
}

int send_data(int file_fd, const kv_data_stream &stream, size_t chunk, int64_t size, bool map_allowed)
{
    g_core.transfer_state = XFER_DOWNLOAD;
    // The transfer keeps its own time limits; the idle alarm comes back at
    // the end.
    alarm(0);
    send_job job{file_fd, stream, chunk ? chunk : 8192, size, g_accounts.session_user.max_dl_speed,
                 g_retrieve.download_path.c_str()};
    int result;
    int type = g_retrieve.type;
    if (type == 1) {
        g_retrieve.engine = 'a';
        result = send_ascii(job, g_retrieve.ascii_pending_lf, g_retrieve.ascii_last_cr);
    } else if (type != 3 && type != 4) {
        string_reply(550, 523, 0, type, "send_data");
        result = -1;
    } else {
        std::string saved;
        if (const online_slot *s = online_own_slot()) saved = std::string(slot_text(s->currentdir));
        online_set_directory(g_retrieve.download_path.substr(0, 255).c_str());
        size_t sf = sendfile_chunk();
        bool plain = !kv::channel_protected(stream.fd) && !g_tls.data_protected;
        // Through TLS a block becomes records of at most 16 KiB, which the
        // TLS layer gathers into one write; larger reads save calls and fill
        // whole records. A speed limit keeps the small blocks it is measured in.
        if (!plain && job.user_limit == 0 && speed_limit_for(job.path, true) == 0)
            job.chunk = std::max(job.chunk, TLS_BLOCK);
        if (sf && plain && job.user_limit == 0 && speed_limit_for(job.path, true) == 0) {
            g_retrieve.engine = 's';
            result = send_sendfile(job, sf);
        } else {
            result = 1;
            // A map is read by the kernel only on a plain connection, where a
            // page lost to a file cut short comes back as an error; TLS would
            // touch it in this process and take a SIGBUS.
            uint64_t limit = static_cast<uint64_t>(g_settings.mmap_amount) * 1024 * 1024;
            if (g_retrieve.mmap_enabled && map_allowed && plain && size > 0 &&
                static_cast<uint64_t>(size) < limit) {
                void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, file_fd, 0);
                if (p == MAP_FAILED) {
                    log_error("mmap(%lu): %s", static_cast<unsigned long>(size),
                           std::strerror(errno));
                    g_retrieve.mmap_enabled = false;
                } else {
                    kv::unique_mmap map(p, static_cast<size_t>(size));
                    madvise(p, static_cast<size_t>(size), MADV_SEQUENTIAL);
                    if (g_retrieve.after_map) g_retrieve.after_map(file_fd);
                    g_retrieve.engine = 'm';
                    result = send_mapped(job, p, static_cast<size_t>(size));
                }
            }
            if (result == 1) {
                g_retrieve.engine = 'r';
                result = send_read_loop(job);
            }
        }
        online_set_directory(saved.c_str());
    }
    if (result == ABORTED) {
        g_retrieve.mmap_enabled = false;
        result = -1;
    }
    // A send that failed gets no statline, which clears the counters: clear
    // them here, or other sessions would count a finished download as running.
    if (result < 0) online_reset_counters();
    rearm_idle_alarm();
    return result;
}

int retr_command(const char *path, uint64_t restart_point, int type)
{
    const kv_user &u = g_accounts.session_user;
    if (count_transfers(g_accounts.session_name.c_str(), u.max_sim_downloads, false)) {
        string_reply(553, 172, 0);
        return 1;
    }
    if (g_settings.sim_downloads >= 0 && !has_flag(u.flags, FLAG_EXEMPT) &&
        count_transfers(nullptr, g_settings.sim_downloads, false)) {
        string_reply(553, 170, 0);
        return 1;
    }
    g_retrieve.resume_offset = restart_point;
    g_retrieve.type = type;
    return retrieve(path);
}

int retrieve(const char *arg)
{
    kv_retrieve_state &r = g_retrieve;
    r.free_file = false;
    r.ascii_last_cr = false;
    r.ascii_pending_lf = false;
    r.engine = 0;
    const uint64_t offset = r.resume_offset;
    const bool ascii = r.type == 1;

    // 1. counters, path
    online_reset_counters();
    std::string path;
    if (resolve_path(arg, path, true) != 0) {
        reply_errno(550, arg);
        return 1;
    }
    r.download_path = path.substr(0, KV_PATH_MAX);

    // 2-5. who may have it
    if (tagline_blocked()) {
        string_reply(550, 162, 0);
        return 1;
    }
    if (!private_path_allowed(path) || !inside_home(path)) {
        string_reply(553, 512, 0, arg);
        return 1;
    }
    if (!check_path_rule("download", path, 1)) {
        string_reply(553, 163, 0, arg);
        return 1;
    }
    const std::string name = last_component(path);
    if (!may_retrieve(name)) {
        string_reply(553, 164, 0, arg);
        log_error("WARNING: %.23s tried to retrieve (%s)", g_accounts.session_name.c_str(), arg);
        return 1;
    }

    // 6-7. a regular file, opened without ever waiting on a FIFO or device
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        string_reply(550, 165, 0, arg);
        return 1;
    }
    // The resolved name is no link, and one put there since is not followed:
    // the file opened (and later counted in its group id) is the one checked.
    errno = 0;
    kv::unique_fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        if (errno) reply_errno(550, arg);
        return 1;
    }
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        string_reply(550, 165, 0, arg);
        return 1;
    }
    int fl = fcntl(file.get(), F_GETFL);
    if (fl >= 0) fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
    const int64_t size = st.st_size;

    // 8-9. ASCII rules, free files
    if (ascii && !ascii_download_allowed(name, size)) {
        string_reply(550, 104, 0);
        return 1;
    }
    r.free_file = free_by_name(name);

    // 10-13. credits, read afresh so that other sessions' spending counts
    bool userfile_stale = load_userfile(g_accounts.session_name) != 0;
    if (userfile_stale)
        log_error("Could not re-read the userfile of %s before a download; using the copy in memory",
               g_accounts.session_name.c_str());
    const kv_user &u = g_accounts.session_user;
    int ratio = section_ratio(u, stat_section_of(path, nullptr));
    kv_creditloss rule = creditloss_for(path);
    if (rule.applies) {
        if (ratio == 0 && rule.leech_refused) {
            string_reply(553, 163, 0, arg);
            return 1;
        }
        if (rule.multiplier == 0) r.free_file = true;
    }
    if (!r.free_file && ratio != 0 && size > 49) {
        // Compared in bytes: a file of 50 bytes already needs credits.
        __int128 need = static_cast<__int128>(size) - static_cast<__int128>(offset);
        if (static_cast<__int128>(u.sections[credit_section_of(path)].credits) * 1024 < need) {
            string_reply(550, 166, 0);
            return 1;
        }
    }

    // 14. resume offset
    if (offset > 0) {
        if (ascii) {
            kv_ascii_skip s;
            if (skip_ascii(file.get(), offset, s) != 0) {
                reply_errno(550, arg);
                return 1;
            }
            r.ascii_last_cr = s.last_cr;
            r.ascii_pending_lf = s.pending_lf;
        } else {
            // Past the end there is nothing to resume: say so now rather
            // than after an empty transfer.
            if (offset > static_cast<uint64_t>(size)) {
                errno = EINVAL;
                reply_errno(550, arg);
                return 1;
            }
            if (lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
                reply_errno(550, arg);
                return 1;
            }
        }
    }

    // 15-18. the transfer
    kv_data_stream stream = open_data_connection(arg, size, "w", DATA_DOWNLOAD, r.type);
    if (!stream.valid()) return 1;
    online_stamp_transfer();
    gettimeofday(&r.start, nullptr);
    r.running = true;
    size_t chunk = 2 * static_cast<size_t>(st.st_blksize > 0 ? st.st_blksize : 4096);
    bool map_allowed = offset == 0 && (st.st_mode & 0777) == 0644;
    int sent = send_data(file.get(), stream, chunk, size, map_allowed);
    close_data_connection(stream);
    if (g_core.debug && r.engine) {
        const char *how = r.engine == 's' ? "sendfile" : r.engine == 'm' ? "memory map" : r.engine == 'r' ? "read loop" : "ASCII";
        log_error("RETR %s sent by %s", path.c_str(), how);
    }

    // 19. time and speed
    timeval end{};
    gettimeofday(&end, nullptr);
    long seconds = static_cast<long>(end.tv_sec - r.start.tv_sec);
    g_accounting.last_elapsed = elapsed_tenths(r.start, end);
    g_accounting.just_ended = true;
    const online_slot *slot = online_own_slot();
    double speed = slot ? transfer_speed(*slot) : speed_of(g_dataconn.byte_count, g_accounting.last_elapsed);
    script_export_speed(speed);

    // 20-21. download count, log, charge. Each of them raises the ids for
    // its own writes (the charge twice: lock, rewrite); raised once around
    // all three, the session changes its credentials once each way per
    // download instead of once each way per step.
    {
        kv::root_guard root;
        if (offset == 0) count_download_in_group(file.get(), st);
        r.running = false;
        finish_accounting(seconds);
    }

    // 22-23. status line, back to idle
    if (sent == 0) {
        if (userfile_stale) string_reply(226, 373, 1);
        send_statline();
    }
    online_touch();
    g_core.transfer_state = XFER_NONE;
    return sent == 0 ? 0 : 1;
}

void account_partial_download()
{
    kv_retrieve_state &r = g_retrieve;
    if (!r.running) return;
    r.running = false;
    timeval end{};
    gettimeofday(&end, nullptr);
    finish_accounting(static_cast<long>(end.tv_sec - r.start.tv_sec));
}
