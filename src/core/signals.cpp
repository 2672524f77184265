// Signal handlers only record what arrived; the command reader, the transfer
// loops and the listing loop act on it. The one exception is a crash signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT): execution cannot resume after
// it, so its handler writes the crash line, gives back the own online slot
// and the own lock files (noted beforehand, see sys/crash_release.h) with
// async-signal-safe calls only, and exits. The rest of the logout (userfile,
// last-online record, TLS) may be where the fault is and is not run.
#include "core/log.h"
#include "core/session.h"
#include "sys/crash_release.h"
#include "sys/files.h"
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

// Filled outside signal context, read by the crash handler.
struct crash_info {
    char log_path[1100] = "";
    char status[300] = "";
    bool have_slot = false;
};
crash_info g_crash;

void record_hup(int) { g_core.sig_hup = 1; }
void record_alarm(int) { g_core.sig_alarm = 1; }
void record_pipe(int) { g_core.sig_pipe = 1; }
void record_urg(int) { g_core.sig_urg = 1; }
void record_fatal(int sig) { g_core.sig_fatal = sig; }

size_t put(char *buf, size_t pos, size_t size, const char *s)
{
    while (*s && pos + 1 < size) buf[pos++] = *s++;
    buf[pos] = '\0';
    return pos;
}

size_t put_num(char *buf, size_t pos, size_t size, long v, int width, char pad)
{
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
    do { tmp[n++] = static_cast<char>('0' + u % 10); u /= 10; } while (u && n < 22);
    if (neg) tmp[n++] = '-';
    while (n < width && n < 23) tmp[n++] = pad;
    while (n > 0 && pos + 1 < size) buf[pos++] = tmp[--n];
    buf[pos] = '\0';
    return pos;
}

// ctime-style stamp of the site clock (UTC based) without libc's locale code.
size_t put_stamp(char *buf, size_t pos, size_t size)
{
    static const char *days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long t = ts.tv_sec + static_cast<long>(g_core.timezone_offset);
    long day = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long secs = t - day * 86400;
    // civil date from days since 1970-01-01
    long z = day + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    pos = put(buf, pos, size, days[((day % 7) + 7) % 7]);
    pos = put(buf, pos, size, " ");
    pos = put(buf, pos, size, months[m - 1]);
    pos = put(buf, pos, size, " ");
    pos = put_num(buf, pos, size, d, 2, ' ');
    pos = put(buf, pos, size, " ");
    pos = put_num(buf, pos, size, secs / 3600, 2, '0');
    pos = put(buf, pos, size, ":");
    pos = put_num(buf, pos, size, secs / 60 % 60, 2, '0');
    pos = put(buf, pos, size, ":");
    pos = put_num(buf, pos, size, secs % 60, 2, '0');
    pos = put(buf, pos, size, " ");
    return put_num(buf, pos, size, y, 4, '0');
}

void crash_handler(int sig)
{
    bool was_root = geteuid() == 0;
    char line[1600];
    size_t pos = put_stamp(line, 0, sizeof line);
    pos = put(line, pos, sizeof line, " [");
    char pid[16];
    size_t pl = put_num(pid, 0, sizeof pid, getpid(), 0, ' ');
    pid[pl > 6 ? 6 : pl] = '\0';
    pos = put(line, pos, sizeof line, pid);
    for (size_t i = pl; i < 6; ++i) pos = put(line, pos, sizeof line, " ");
    pos = put(line, pos, sizeof line, "] ");
    size_t body = pos;
    if (sig == SIGSEGV) {
        if (g_crash.have_slot) {
            pos = put(line, pos, sizeof line, "ERROR : korvud crashed while processing ");
            pos = put(line, pos, sizeof line, g_crash.status);
            pos = put(line, pos, sizeof line, " !!! please report this to the developers ASAP");
        } else {
            pos = put(line, pos, sizeof line, "ERROR : korvud crashed while initializing");
        }
    } else {
        pos = put(line, pos, sizeof line, "WARNING : korvud received signal ");
        pos = put_num(line, pos, sizeof line, sig, 0, ' ');
    }
    pos = put(line, pos, sizeof line, "\n");
    if (g_crash.log_path[0]) {
        if (!was_root) (void)!seteuid(0);
        int fd = kv::open_append(g_crash.log_path, KV_LOG_MODE);
        if (fd >= 0) {
            (void)!write(fd, line, pos);
            if (g_core.signals_blocked || was_root) {
                const char *skip = "ERROR:signal was received while we were blocking signals or while we were "
                                   "uid 0 -> skipping logout procedures and stoping korvud\n";
                line[body] = '\0';
                char more[1600];
                size_t m = put(more, 0, sizeof more, line);
                m = put(more, m, sizeof more, skip);
                (void)!write(fd, more, m);
            }
            close(fd);
        }
    }
    // The slot and the lock files are given back in every case: they name
    // this process only, and nothing of the program runs to do it.
    if (geteuid() != 0) (void)!seteuid(0);
    kv::crash_release_all();
    _exit(g_core.signals_blocked || was_root ? 33 : 255);
}

void install(int sig, void (*handler)(int), bool restart)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask); // every handler runs with all signals blocked
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigaction(sig, &sa, nullptr);
}

} // namespace

void prepare_crash_log()
{
    std::string path = kv_log_path("error.log");
    std::strncpy(g_crash.log_path, path.c_str(), sizeof g_crash.log_path - 1);
    // the status may hold client text: escaped here, as the log writer does
    std::string status = kv_log_escape(g_core.status_text);
    std::strncpy(g_crash.status, status.c_str(), sizeof g_crash.status - 1);
    g_crash.have_slot = !g_core.status_text.empty() || g_core.logged_in;
}

void install_signal_handlers()
{
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);

    // Interrupting handlers (no restart) so a blocking read returns and the
    // reader acts on what was recorded.
    install(SIGHUP, record_hup, false);
    install(SIGALRM, record_alarm, false);
    install(SIGPIPE, record_pipe, true);
    install(SIGURG, record_urg, true);
    const int async_fatal[] = {SIGTERM, SIGINT, SIGQUIT, SIGTRAP, SIGSYS, SIGTSTP, SIGTTIN, SIGTTOU,
                               SIGIO, SIGXCPU, SIGXFSZ, SIGWINCH, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};
    for (int s : async_fatal) install(s, record_fatal, false);
    // SIGEMT and SIGINFO do not exist here; SIGKILL and SIGSTOP cannot be caught.
    // abort() (a failed check of a library) cannot resume either
    const int crash[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    for (int s : crash) install(s, crash_handler, false);
}

void act_on_fatal_signal()
{
    int sig = g_core.sig_fatal;
    if (!sig) return;
    bool was_root = geteuid() == 0;
    if (sig == SIGTERM)
        log_error("WARNING : korvud was terminated from outside by other process");
    else
        log_error("WARNING : korvud received signal %d", sig);
    if (g_core.signals_blocked || was_root) {
        log_error(
               "ERROR:signal was received while we were blocking signals or while we were uid 0 -> skipping "
               "logout procedures and stoping korvud");
        _exit(33);
    }
    if (chdir("/") != 0) { /* logout goes on regardless */ }
    signal(SIGABRT, SIG_DFL);
    signal(SIGILL, SIG_DFL);
    g_core.connection_lost = true;
    dologout(-1);
}
