// The key helper. The session and the helper share one stream socket: the
// session writes a request (a fixed head, then the salt and the password),
// the helper answers one status byte, then the key or the random bytes.
// A malformed request, a failed read or the end of the socket ends the
// helper; any failure is a failed request for the session.
#include "accounts/key_child.h"
#include "tls/ossl_load.h"
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <grp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum : uint8_t { OP_DERIVE = 'k', OP_RANDOM = 'r' };

struct request_head {
    uint8_t op;
    uint8_t unused[3];
    uint32_t iterations;
    uint32_t salt_len;
    uint32_t key_len;
    uint32_t password_len;
};
static_assert(sizeof(request_head) == 20, "request head is five 32-bit words");

constexpr uint32_t MAX_SALT = 64, MAX_KEY = 64, MAX_PASSWORD = 65536, MAX_ITERATIONS = 1u << 20;
// The helper may still be loading the library when the first request comes.
constexpr int ANSWER_WAIT_MS = 30000;
// The helper's ids: it needs none of the session's.
constexpr uid_t HELPER_ID = 65534;

pid_t g_pid = -1;
int g_fd = -1;

bool read_exact(int fd, void *buf, size_t n, bool wait)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        if (wait) {
            pollfd pfd{fd, POLLIN, 0};
            int r = poll(&pfd, 1, ANSWER_WAIT_MS);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
        }
        ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void *buf, size_t n)
{
    auto *p = static_cast<const unsigned char *>(buf);
    while (n > 0) {
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Down to an unprivileged id with no supplementary groups, no way to gain
// privilege again, to start processes or to write files.
bool drop_privileges()
{
    if (geteuid() != 0 && getuid() == 0 && seteuid(0) != 0) return false;
    if (geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(HELPER_ID, HELPER_ID, HELPER_ID) != 0 ||
            setresuid(HELPER_ID, HELPER_ID, HELPER_ID) != 0)
            return false;
    } else {
        uid_t u = getuid();
        gid_t g = getgid();
        if (setresgid(g, g, g) != 0 || setresuid(u, u, u) != 0) return false;
    }
    if (geteuid() == 0 || getuid() == 0) return false;
    const rlimit none{0, 0};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && setrlimit(RLIMIT_NPROC, &none) == 0 &&
           setrlimit(RLIMIT_FSIZE, &none) == 0;
}

bool derive(const unsigned char *password, size_t password_len, const unsigned char *salt, size_t salt_len,
            int iterations, unsigned char *key, size_t key_len)
{
    return PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char *>(password), static_cast<int>(password_len), salt,
                                  static_cast<int>(salt_len), iterations, static_cast<int>(key_len), key) == 1;
}

[[noreturn]] void serve(int fd, pid_t parent)
{
    // none of the session's handlers: a fault here must not run the
    // session's own ending (slot, locks, logs)
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // the client's connection, logs and locks are the session's
    ossl_close_all_but(fd);
    // The library is loaded and its key derivation looked up once, before
    // the first request; the loader's descriptors go once it is loaded.
    const unsigned char warm_salt[4] = {0, 1, 2, 3};
    unsigned char warm[20];
    bool ok = ossl_load(kv_ossl_part::crypto) &&
              derive(reinterpret_cast<const unsigned char *>("x"), 1, warm_salt, sizeof warm_salt, 1, warm, sizeof warm);
    ossl_close_all_but(fd);
    ok = ok && drop_privileges();
    // the change of ids cleared the parent-death signal
    if (!ok || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);

    std::vector<unsigned char> body;
    for (;;) {
        request_head h;
        if (!read_exact(fd, &h, sizeof h, false)) _exit(0);
        unsigned char answer[1 + MAX_KEY] = {1};
        size_t answer_len = 1;
        if (h.op == OP_DERIVE) {
            if (h.salt_len > MAX_SALT || h.key_len == 0 || h.key_len > MAX_KEY || h.password_len > MAX_PASSWORD ||
                h.iterations == 0 || h.iterations > MAX_ITERATIONS)
                _exit(1);
            body.resize(h.salt_len + h.password_len);
            if (!read_exact(fd, body.data(), body.size(), false)) _exit(1);
            if (derive(body.data() + h.salt_len, h.password_len, body.data(), h.salt_len,
                       static_cast<int>(h.iterations), answer + 1, h.key_len)) {
                answer[0] = 0;
                answer_len += h.key_len;
            }
            explicit_bzero(body.data(), body.size());
        } else if (h.op == OP_RANDOM) {
            if (h.key_len == 0 || h.key_len > MAX_KEY) _exit(1);
            if (RAND_bytes(answer + 1, static_cast<int>(h.key_len)) == 1) {
                answer[0] = 0;
                answer_len += h.key_len;
            }
        } else {
            _exit(1);
        }
        bool sent = write_all(fd, answer, answer_len);
        explicit_bzero(answer, sizeof answer);
        if (!sent) _exit(1);
    }
}

// One request and its answer; out receives out_len bytes. The helper is
// stopped on any failure.
bool ask(const request_head &h, const unsigned char *salt, const char *password, unsigned char *out, size_t out_len)
{
    if (g_pid <= 0) return false;
    std::vector<unsigned char> req(sizeof h + h.salt_len + h.password_len);
    std::memcpy(req.data(), &h, sizeof h);
    if (h.salt_len) std::memcpy(req.data() + sizeof h, salt, h.salt_len);
    if (h.password_len) std::memcpy(req.data() + sizeof h + h.salt_len, password, h.password_len);
    unsigned char status = 1;
    const bool answered = write_all(g_fd, req.data(), req.size()) && read_exact(g_fd, &status, 1, true);
    const bool ok = answered && status == 0 && read_exact(g_fd, out, out_len, true);
    explicit_bzero(req.data(), req.size());
    // a helper that did not answer in full has ended or is out of step
    if (!answered || (status == 0 && !ok)) key_child_stop();
    return ok;
}

} // namespace

bool key_child_start()
{
    if (g_pid > 0) return true;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    // no signal of the session's is handled in the child before it resets them
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(sv[0]);
        serve(sv[1], parent);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ::close(sv[1]);
    if (pid < 0) {
        ::close(sv[0]);
        return false;
    }
    g_pid = pid;
    g_fd = sv[0];
    return true;
}

void key_child_stop()
{
    if (g_fd >= 0) ::close(g_fd);
    g_fd = -1;
    if (g_pid > 0) {
        // It holds nothing to finish; should it still be loading the library,
        // the session does not wait for that.
        kill(g_pid, SIGKILL);
        // with SIGCHLD ignored the kernel reaps it; the wait still ends with it
        while (waitpid(g_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    g_pid = -1;
}

bool key_child_running() { return g_pid > 0; }

bool key_child_derive(const char *password, size_t password_len, const unsigned char *salt, size_t salt_len,
                      int iterations, unsigned char *key, size_t key_len)
{
    if (salt_len > MAX_SALT || key_len == 0 || key_len > MAX_KEY || password_len > MAX_PASSWORD || iterations < 1 ||
        static_cast<uint32_t>(iterations) > MAX_ITERATIONS)
        return false;
    request_head h{OP_DERIVE, {}, static_cast<uint32_t>(iterations), static_cast<uint32_t>(salt_len),
                   static_cast<uint32_t>(key_len), static_cast<uint32_t>(password_len)};
    return ask(h, salt, password, key, key_len);
}

bool key_child_random(unsigned char *out, size_t n)
{
    if (n == 0 || n > MAX_KEY) return false;
    request_head h{OP_RANDOM, {}, 0, 0, static_cast<uint32_t>(n), 0};
    return ask(h, nullptr, nullptr, out, n);
}
