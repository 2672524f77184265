// Starting outside scripts and collecting their output and exit status.
#include "scripts/scripts.h"
#include "core/reply.h"
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts outside programs with fork and execv, with one pipe carrying both their output and their
// errors, and gives the read end back as a stream. The list and tokenizing variants only build the
// argument vector; korvud_args_popen does the start and records the child's pid under the pipe's
// descriptor in g_scripts. The ids also come from g_scripts and must be set first, since a child
// with uid 0 exits at once. After reading, end the stream with script_close or
// script_close_signal, not fclose, because these find the pid and reap the child.
kv_scripts_state g_scripts;

namespace {

// Sizes the child table and bounds the close loop, so an unlimited, failed or very small answer is
// replaced by 1024.
size_t open_file_limit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur < 64) return 1024;
    return static_cast<size_t>(rl.rlim_cur);
}

// A slot of 0 means no child, which script_close_signal relies on. The table grows when a
// descriptor lies beyond the size taken on first use.
void record_child(int fd, pid_t pid)
{
    std::vector<pid_t> &t = g_scripts.children;
    if (t.empty()) t.assign(open_file_limit(), 0);
    if (static_cast<size_t>(fd) >= t.size()) t.resize(static_cast<size_t>(fd) + 1, 0);
    t[static_cast<size_t>(fd)] = pid;
}

void close_from(int first)
{
    // One call closes the whole range; where it fails, the loop goes through each number below the
    // open-file limit.
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    int limit = static_cast<int>(open_file_limit());
    for (int fd = first; fd < limit; ++fd) ::close(fd);
}

// Child side: never returns. Only plain system calls from here to exec.
[[noreturn]] void run_child(int write_end, const char *path, char *const argv[], uid_t uid, gid_t gid)
{
    // The write end goes to 1 and 2 through a copy above 2, so whatever
    // numbers the pipe got, nothing else of the session stays open.
    int w = fcntl(write_end, F_DUPFD_CLOEXEC, 3);
    // dup2 clears close-on-exec on 1 and 2, so they survive execv. Since w is at least 3, it never
    // equals its target, a case where dup2 would do nothing and leave the flag set.
    if (w < 0 || dup2(w, 1) < 0 || dup2(w, 2) < 0) _exit(1);
    ::close(0);
    close_from(3);

    // Blocked and ignored signals are passed on through execv, so both are reset or the script
    // would inherit the session's settings.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);

    // The account's ids, for good: real, effective and saved. Never root.
    if (uid == 0) _exit(1);
    // With root's effective id, setgid and setuid below replace the saved ids too. If root cannot
    // be regained, the child goes on only when its real ids are already the account's.
    if (geteuid() != 0 && seteuid(0) != 0 && (getuid() != uid || getgid() != gid)) _exit(1);
    if (geteuid() == 0) {
        // root's supplementary groups must not come along
        gid_t groups[256];
        int n = getgroups(256, groups);
        // A list that cannot be read counts as containing root's group, so it gets replaced.
        bool has_root_group = n < 0;
        for (int i = 0; i < n; ++i)
            if (groups[i] == 0 && gid != 0) has_root_group = true;
        if (has_root_group && setgroups(1, &gid) != 0) _exit(1);
    }
    // The group goes first: once setuid has given root up, setgid could no longer change it.
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) _exit(1);
    // Here success is the failure: if root can be regained, the ids were not dropped for good.
    if (setuid(0) == 0 || seteuid(0) == 0) _exit(1);

    execv(path, argv);
    // Reached only when execv failed. _exit skips the flushing of stdio buffers copied from the
    // parent, which would send their text twice.
    _exit(1);
}

// argv points into the strings of pieces, so this by-value copy must live until the start returns.
// The limit of 99 includes the program's own name, leaving 98 for arguments.
FILE *start(const char *path, std::vector<std::string> pieces)
{
    if (!path || !*path) return nullptr;
    if (pieces.size() > KV_SCRIPT_MAX_ARGS) pieces.resize(KV_SCRIPT_MAX_ARGS);
    std::vector<char *> argv;
    argv.reserve(pieces.size() + 1);
    for (std::string &p : pieces) argv.push_back(p.data());
    argv.push_back(nullptr);
    return korvud_args_popen(path, argv.data());
}

// A null text becomes an empty piece, so later arguments keep their positions. Exactly count
// pointers must have been passed.
std::vector<std::string> va_texts(int count, va_list ap)
{
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        const char *t = va_arg(ap, const char *);
        texts.emplace_back(t ? t : "");
    }
    return texts;
}

} // namespace

FILE *korvud_args_popen(const char *path, const char *const argv[])
{
    if (!path || !argv) return nullptr;
    // SECTION, SPEED and the account's variables are in the environment
    // already: export_user_env keeps them current at login and on every CWD
    // the ids are the account's as captured at login, never the momentary
    // effective ids (which may be root inside a privileged step)
    uid_t uid = g_scripts.uid;
    gid_t gid = g_scripts.gid;

    char *args[KV_SCRIPT_MAX_ARGS + 1];
    int n = 0;
    while (n < KV_SCRIPT_MAX_ARGS && argv[n]) {
        args[n] = const_cast<char *>(argv[n]);
        ++n;
    }
    args[n] = nullptr;

    // with SIGCHLD ignored (a super-server may hand that down) the kernel
    // would reap the script and its status could not be collected
    struct sigaction chld {};
    if (sigaction(SIGCHLD, nullptr, &chld) == 0 && chld.sa_handler == SIG_IGN) {
        chld.sa_handler = SIG_DFL;
        chld.sa_flags = 0;
        sigaction(SIGCHLD, &chld, nullptr);
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = e;
        return nullptr;
    }
    if (pid == 0) run_child(fds[1], path, args, uid, gid);

    ::close(fds[1]);
    // The parent's write end had to be closed first, or reading would never reach the end of the
    // output.
    FILE *stream = fdopen(fds[0], "r");
    if (!stream) {
        int e = errno;
        ::close(fds[0]);
        // Without a stream nobody could collect this child later, so it is killed and reaped here.
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = e;
        return nullptr;
    }
    record_child(fds[0], pid);
    return stream;
}

FILE *korvud_popen_list(const char *path, const std::vector<std::string> &texts)
{
    if (!path) return nullptr;
    std::vector<std::string> pieces;
    pieces.reserve(texts.size() + 1);
    pieces.emplace_back(path);
    pieces.insert(pieces.end(), texts.begin(), texts.end());
    return start(path, std::move(pieces));
}

FILE *korvud_popen(const char *path, int count, ...)
{
    va_list ap;
    va_start(ap, count);
    std::vector<std::string> texts = va_texts(count, ap);
    va_end(ap);
    return korvud_popen_list(path, texts);
}

// There is no quoting: command "/bin/x -a" with the text "two words" gives four pieces, and a
// blank text gives none.
std::vector<std::string> script_tokenize(const char *command, const std::vector<std::string> &texts)
{
    std::vector<std::string> pieces;
    auto split = [&pieces](const char *text) {
        if (!text) return;
        std::string t(text, strnlen(text, KV_SCRIPT_SPLIT_LIMIT));
        size_t i = 0;
        while (i < t.size()) {
            while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
            size_t start = i;
            while (i < t.size() && t[i] != ' ' && t[i] != '\t') ++i;
            if (i > start) pieces.emplace_back(t, start, i - start);
        }
    };
    split(command);
    for (const std::string &t : texts) split(t.c_str());
    if (pieces.size() > KV_SCRIPT_MAX_ARGS) pieces.resize(KV_SCRIPT_MAX_ARGS);
    return pieces;
}

FILE *korvud_tokenize_popen_list(const char *command, const std::vector<std::string> &texts)
{
    std::vector<std::string> pieces = script_tokenize(command, texts);
    if (pieces.empty()) return nullptr;
    // The program name is copied out, so the path does not depend on the vector being handed over.
    std::string program = pieces[0];
    return start(program.c_str(), std::move(pieces));
}

FILE *korvud_tokenize_popen(const char *command, int count, ...)
{
    va_list ap;
    va_start(ap, count);
    std::vector<std::string> texts = va_texts(count, ap);
    va_end(ap);
    return korvud_tokenize_popen_list(command, texts);
}

int script_close(FILE *stream) { return script_close_signal(stream, nullptr); }

int script_close_signal(FILE *stream, int *signal_number)
{
    if (signal_number) *signal_number = 0;
    if (!stream) return -1;
    int fd = fileno(stream);
    std::vector<pid_t> &t = g_scripts.children;
    // A stream without a recorded child is refused before fclose, so it stays open and remains the
    // caller's.
    if (fd < 0 || static_cast<size_t>(fd) >= t.size() || t[static_cast<size_t>(fd)] == 0) return -1;
    pid_t pid = t[static_cast<size_t>(fd)];
    // Closing before the wait matters: a script still writing to a full pipe would otherwise block
    // while this process waits for it. The descriptor and pid were read first because the stream
    // is gone afterwards.
    std::fclose(stream);

    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGQUIT);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &old);
    // only this script's status is taken: another open script stream keeps
    // its own child to collect
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // The descriptor number will be reused, so a stale pid must not remain under it.
    t[static_cast<size_t>(fd)] = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);

    if (r != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        if (signal_number) *signal_number = WTERMSIG(status);
        // Signal 9 gives 137, the same as a plain exit with 137; only signal_number tells them
        // apart.
        return 128 + WTERMSIG(status);
    }
    return -1;
}

bool script_read_line(FILE *stream, std::string &line)
{
    char buf[KV_SCRIPT_LINE_MAX + 1];
    for (;;) {
        if (std::fgets(buf, sizeof buf, stream)) break;
        // An interrupted read is not the end of the output; the error mark is cleared and the read
        // repeated.
        if (std::ferror(stream) && errno == EINTR) {
            std::clearerr(stream);
            continue;
        }
        return false;
    }
    size_t len = std::strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') --len;
    line.assign(buf, len);
    return true;
}

void script_drain(FILE *stream)
{
    std::string line;
    while (script_read_line(stream, line)) {
    }
}

void script_send_check_lines(FILE *stream, int hash_code, int other_code)
{
    std::string line;
    while (script_read_line(stream, line)) {
        // An empty or one-character line compares unequal and takes other_code.
        if (line.compare(0, 2, "#0") == 0)
            reply_part(hash_code, "%s", line.c_str() + 2);
        else
            reply_part(other_code, "%s", line.c_str());
    }
}
