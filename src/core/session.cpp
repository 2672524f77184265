// The session's life: process-wide state, signal recording, and the routines
// through which every session ends (dologout, fatal, assert_report).
#include "core/session.h"
#include "core/log.h"
#include "core/reply.h"
#include "sys/privilege.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

kv_core_session g_core;

int64_t site_now() { return static_cast<int64_t>(time(nullptr)) + g_core.timezone_offset; }

[[noreturn]] void dologout(int status)
{
    session_cleanup(status);
    std::exit(status == 10 ? 1 : status);
}

void logout_enter(int status)
{
    // a second entry means we crashed inside the logout itself
    if (g_core.logout_guard) {
        log_error("we crashed during logout, avoiding loop... please report this if you can replicate");
        _exit(status == 10 ? 1 : status & 0xff);
    }
    g_core.logout_guard = true;
    reply_flush();
}

void logout_take_root()
{
    // from here on the effective uid is 0 for good; the process ends soon
    if (geteuid() != 0) {
        if (seteuid(0) != 0) { /* stays unprivileged: the steps log what fails */ }
        (void)setegid(0);
    }
}

[[noreturn]] void assert_report(const char *expr, const char *source, int line, const char *function)
{
    log_error("ASSERT: (%s) in file %s line %d inside function %s", expr, source, line,
           function);
    reply_final(550, "ASSERT: (%s) in file %s line %d inside function %s", expr, source, line, function);
    dologout(0);
}

void *must_alloc(size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p) {
        log_error("Unable to allocate %u bytes, but failed. Bailing",
               static_cast<unsigned>(size));
        dologout(0);
    }
    return p;
}

char *must_strdup(const char *text)
{
    char *p = strdup(text ? text : "");
    if (!p) {
        errno = ENOMEM;
        reply_errno(421, "Local resource failure: malloc");
        dologout(1);
    }
    return p;
}

// Process title. Linux has no setproctitle: the title is written over the
// original argument area (what ps shows) and the short name set with prctl.
namespace {
struct proc_title_area {
    char *start = nullptr;
    size_t len = 0;
};
proc_title_area g_title;
} // namespace

void init_proc_title(int argc, char **argv)
{
    if (argc <= 0 || !argv || !argv[0]) return;
    char *end = argv[0] + std::strlen(argv[0]);
    for (int i = 1; i < argc && argv[i] == end + 1; ++i) end = argv[i] + std::strlen(argv[i]);
    g_title.start = argv[0];
    g_title.len = static_cast<size_t>(end - argv[0]);
}

void set_proc_title(const char *format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    prctl(PR_SET_NAME, buf, 0, 0, 0);
    if (g_title.start && g_title.len > 0) {
        char full[1100];
        std::snprintf(full, sizeof full, "korvud: %s", buf);
        size_t n = std::strlen(full);
        if (n > g_title.len) n = g_title.len;
        std::memset(g_title.start, 0, g_title.len + 1);
        std::memcpy(g_title.start, full, n);
    }
}
