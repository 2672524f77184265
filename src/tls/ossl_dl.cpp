// The session server's copy of the TLS library: loaded from its files at
// the first need instead of at start-up. Every library routine the server
// calls has a definition here under its own name that forwards to the
// loaded library, so the callers stay plain calls and a routine missing
// from the list below fails the link. The definitions are hidden: they are
// not in the dynamic symbol table, so the loaded libraries never bind to
// them.
//
// After the change of root the library files are out of reach by name; they
// are opened before it and loaded afterwards through /proc/self/fd, with
// /proc reached through a descriptor kept from before the change of root.
#include "tls/ossl_load.h"
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <syslog.h>
#include <unistd.h>

#if !defined(KV_LIBCRYPTO_FILE) || !defined(KV_LIBSSL_FILE)
#error "the build names the library files (KV_LIBCRYPTO_FILE, KV_LIBSSL_FILE)"
#endif

// part, return type, name, parameters, arguments
#define KV_OSSL_ROUTINES(X)                                                                                    \
    X(crypto, long, BIO_ctrl, (BIO * bp, int cmd, long larg, void *parg), (bp, cmd, larg, parg))                   \
    X(crypto, const BIO_METHOD *, BIO_f_buffer, (void), ())                                                        \
    X(crypto, long, BIO_int_ctrl, (BIO * bp, int cmd, long larg, int iarg), (bp, cmd, larg, iarg))                 \
    X(crypto, BIO *, BIO_new, (const BIO_METHOD *type), (type))                                                    \
    X(crypto, BIO *, BIO_push, (BIO * b, BIO *append), (b, append))                                                \
    X(crypto, int, BIO_test_flags, (const BIO *b, int flags), (b, flags))                                          \
    X(crypto, int, BIO_up_ref, (BIO * a), (a))                                                                     \
    X(crypto, int, BIO_free, (BIO * a), (a))                                                                   \
    X(crypto, BIO *, BIO_new_mem_buf, (const void *buf, int len), (buf, len))                                  \
    X(crypto, void, ERR_clear_error, (void), ())                                                               \
    X(crypto, void, ERR_error_string_n, (unsigned long e, char *buf, size_t len), (e, buf, len))               \
    X(crypto, unsigned long, ERR_get_error, (void), ())                                                        \
    X(crypto, unsigned long, ERR_peek_error, (void), ())                                                       \
    X(crypto, unsigned long, ERR_peek_last_error, (void), ())                                                  \
    X(crypto, void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * ctx), (ctx))                                            \
    X(crypto, EVP_PKEY_CTX *, EVP_PKEY_CTX_new_from_name,                                                      \
      (OSSL_LIB_CTX * libctx, const char *name, const char *propquery), (libctx, name, propquery))             \
    X(crypto, int, EVP_PKEY_CTX_set_params, (EVP_PKEY_CTX * ctx, const OSSL_PARAM *params), (ctx, params))     \
    X(crypto, void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))                                                  \
    X(crypto, int, EVP_PKEY_get_security_bits, (const EVP_PKEY *pkey), (pkey))                                 \
    X(crypto, int, EVP_PKEY_paramgen, (EVP_PKEY_CTX * ctx, EVP_PKEY **ppkey), (ctx, ppkey))                    \
    X(crypto, int, EVP_PKEY_paramgen_init, (EVP_PKEY_CTX * ctx), (ctx))                                        \
    X(crypto, void, OPENSSL_cleanse, (void *ptr, size_t len), (ptr, len))                                      \
    X(crypto, int, OPENSSL_init_crypto, (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings),                \
      (opts, settings))                                                                                        \
    X(crypto, OPENSSL_STACK *, OPENSSL_sk_new_null, (void), ())                                                \
    X(crypto, void, OPENSSL_sk_pop_free, (OPENSSL_STACK * st, OPENSSL_sk_freefunc func), (st, func))           \
    X(crypto, int, OPENSSL_sk_push, (OPENSSL_STACK * st, const void *data), (st, data))                        \
    X(crypto, OSSL_PARAM, OSSL_PARAM_construct_end, (void), ())                                                \
    X(crypto, OSSL_PARAM, OSSL_PARAM_construct_utf8_string, (const char *key, char *buf, size_t bsize),        \
      (key, buf, bsize))                                                                                       \
    X(crypto, EVP_PKEY *, PEM_read_bio_PrivateKey, (BIO * bp, EVP_PKEY **x, pem_password_cb *cb, void *u),     \
      (bp, x, cb, u))                                                                                          \
    X(crypto, X509 *, PEM_read_bio_X509, (BIO * bp, X509 **x, pem_password_cb *cb, void *u), (bp, x, cb, u))   \
    X(crypto, X509 *, PEM_read_bio_X509_AUX, (BIO * bp, X509 **x, pem_password_cb *cb, void *u),               \
      (bp, x, cb, u))                                                                                          \
    X(crypto, int, PKCS5_PBKDF2_HMAC_SHA1,                                                                     \
      (const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter, int keylen,            \
       unsigned char *out),                                                                                    \
      (pass, passlen, salt, saltlen, iter, keylen, out))                                                       \
    X(crypto, void, RAND_add, (const void *buf, int num, double randomness), (buf, num, randomness))           \
    X(crypto, int, RAND_bytes, (unsigned char *buf, int num), (buf, num))                                      \
    X(crypto, int, RAND_poll, (void), ())                                                                      \
    X(crypto, int, RAND_status, (void), ())                                                                    \
    X(crypto, void, X509_free, (X509 * a), (a))                                                                \
    X(crypto, const char *, X509_get_default_cert_dir, (void), ())                                             \
    X(crypto, const char *, X509_get_default_cert_dir_env, (void), ())                                         \
    X(crypto, const char *, X509_get_default_private_dir, (void), ())                                          \
    X(ssl, int, SSL_CTX_set_ciphersuites, (SSL_CTX * ctx, const char *str), (ctx, str))                            \
    X(ssl, BIO *, SSL_get_wbio, (const SSL *s), (s))                                                               \
    X(ssl, int, SSL_has_pending, (const SSL *s), (s))                                                              \
    X(ssl, void, SSL_set0_wbio, (SSL * s, BIO *wbio), (s, wbio))                                                   \
    X(ssl, void, SSL_set_default_read_buffer_len, (SSL * s, size_t len), (s, len))                                 \
    X(ssl, void, SSL_set_read_ahead, (SSL * s, int yes), (s, yes))                                                 \
    X(ssl, int, OPENSSL_init_ssl, (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings), (opts, settings))    \
    X(ssl, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void *parg), (ctx, cmd, larg, parg))        \
    X(ssl, void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))                                                         \
    X(ssl, EVP_PKEY *, SSL_CTX_get0_privatekey, (const SSL_CTX *ctx), (ctx))                                   \
    X(ssl, SSL_CTX *, SSL_CTX_new, (const SSL_METHOD *meth), (meth))                                           \
    X(ssl, void, SSL_CTX_sess_set_new_cb, (SSL_CTX * ctx, int (*cb)(struct ssl_st *, SSL_SESSION *)),          \
      (ctx, cb))                                                                                               \
    X(ssl, int, SSL_CTX_set0_tmp_dh_pkey, (SSL_CTX * ctx, EVP_PKEY *dhpkey), (ctx, dhpkey))                    \
    X(ssl, int, SSL_CTX_set_cipher_list, (SSL_CTX * ctx, const char *str), (ctx, str))                         \
    X(ssl, int, SSL_CTX_set_num_tickets, (SSL_CTX * ctx, size_t num_tickets), (ctx, num_tickets))              \
    X(ssl, uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))                             \
    X(ssl, int, SSL_CTX_set_session_id_context, (SSL_CTX * ctx, const unsigned char *sid, unsigned int len),   \
      (ctx, sid, len))                                                                                         \
    X(ssl, int, SSL_CTX_use_PrivateKey, (SSL_CTX * ctx, EVP_PKEY *pkey), (ctx, pkey))                          \
    X(ssl, int, SSL_CTX_use_certificate, (SSL_CTX * ctx, X509 *x), (ctx, x))                                   \
    X(ssl, void, SSL_SESSION_free, (SSL_SESSION * ses), (ses))                                                 \
    X(ssl, int, SSL_SESSION_is_resumable, (const SSL_SESSION *s), (s))                                         \
    X(ssl, int, SSL_accept, (SSL * ssl), (ssl))                                                                \
    X(ssl, int, SSL_connect, (SSL * ssl), (ssl))                                                               \
    X(ssl, void, SSL_free, (SSL * ssl), (ssl))                                                                 \
    X(ssl, int, SSL_get_error, (const SSL *s, int ret_code), (s, ret_code))                                    \
    X(ssl, int, SSL_is_init_finished, (const SSL *s), (s))                                                     \
    X(ssl, int, SSL_is_server, (const SSL *s), (s))                                                            \
    X(ssl, SSL *, SSL_new, (SSL_CTX * ctx), (ctx))                                                             \
    X(ssl, int, SSL_pending, (const SSL *s), (s))                                                              \
    X(ssl, int, SSL_read, (SSL * ssl, void *buf, int num), (ssl, buf, num))                                    \
    X(ssl, int, SSL_set_fd, (SSL * s, int fd), (s, fd))                                                        \
    X(ssl, int, SSL_set_session, (SSL * to, SSL_SESSION *session), (to, session))                              \
    X(ssl, int, SSL_shutdown, (SSL * s), (s))                                                                  \
    X(ssl, int, SSL_version, (const SSL *ssl), (ssl))                                                          \
    X(ssl, int, SSL_write, (SSL * ssl, const void *buf, int num), (ssl, buf, num))                             \
    X(ssl, const SSL_METHOD *, TLS_method, (void), ())

namespace {

// the library's own entry points, filled when a part is loaded
struct routines {
// The pointer's type is taken from the declaration in the OpenSSL headers, not from the list, so a
// call through g_lib is checked against the real signature. The leading :: is what names the
// global routine, since the member carries the same name.
#define KV_OSSL_POINTER(part, ret, name, params, args) decltype(&::name) name = nullptr;
    KV_OSSL_ROUTINES(KV_OSSL_POINTER)
#undef KV_OSSL_POINTER
};
// All pointers start out null. resolve() fills them one part at a time, and they are used only
// once that part's g_ready is set, except for the two initialisation calls in load_part().
routines g_lib;

// Index 0 is the crypto file and 1 the ssl file. g_file_fd, g_ready, g_handle and index_of() share
// this numbering, so the order must stay the same in all of them.
constexpr const char *const g_file_name[2] = {KV_LIBCRYPTO_FILE, KV_LIBSSL_FILE};
// -1 means not open. ossl_keep_files() fills these for the parts not loaded by then, and
// open_file() leaves them open after use, so they stay until ossl_close_all_but() or the end of
// the process.
int g_file_fd[2] = {-1, -1};
// Opened with O_PATH: enough for fchdir() and for nothing that reads the directory.
int g_proc_fd = -1;
bool g_kept = false;     // ossl_keep_files ran: load through /proc from now on
// Set only after the file is open, every routine of the part is found and its initialisation has
// succeeded; it is never cleared. The forwarders test nothing else before they call through g_lib.
bool g_ready[2] = {};
// Kept even when resolving or initialising fails afterwards, so that another attempt goes on with
// the same handle instead of opening the file again. The handles are never closed: the pointers in
// g_lib lead into these libraries.
void *g_handle[2] = {};

// Anything but ssl counts as crypto, index 0.
int index_of(kv_ossl_part p) { return p == kv_ossl_part::ssl ? 1 : 0; }

// dlopen of the part's file: by name before the change of root, through
// /proc/self/fd of the kept descriptor after it. The working directory is
// /proc only for the dlopen itself, with every signal held off meanwhile,
// so nothing else ever resolves a relative name outside the root.
void *open_file(int i, std::string &why)
{
    // RTLD_NOW binds the library's own references at once, so an unresolvable one fails here with
    // a reason and not in the middle of a session. RTLD_LOCAL keeps its names out of the global
    // scope; resolve() finds them through the handle.
    if (!g_kept) {
        void *h = dlopen(g_file_name[i], RTLD_NOW | RTLD_LOCAL);
        if (!h) why = dlerror();
        return h;
    }
    // Opening errors are not reported when ossl_keep_files() meets them; they come to light here,
    // at the first load. If both descriptors are missing, the message names the library file.
    if (g_file_fd[i] < 0 || g_proc_fd < 0) {
        why = std::string(g_file_fd[i] < 0 ? g_file_name[i] : "/proc") + ": not opened before the change of root";
        return nullptr;
    }
    // Descriptor 7 gives "./self/fd/7". The longest name, with a ten-digit descriptor, takes 21
    // bytes with its end, so 40 are enough. The slash makes dlopen take it as a path from the
    // working directory instead of searching the library directories. "self" is whichever process
    // looks it up, so a forked child can use the descriptors it inherited.
    char name[40];
    std::snprintf(name, sizeof name, "./self/fd/%d", g_file_fd[i]);
    sigset_t all, old;
    // A signal handler running now would see /proc as its working directory. Signals that arrive
    // meanwhile stay pending until the old mask is put back below.
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    void *h = nullptr;
    // The way back is a descriptor, not a path, because a path may not resolve to the same
    // directory from inside the new root. It has to be opened before the fchdir() that follows.
    int here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here < 0) {
        why = std::string("current directory: ") + std::strerror(errno);
    } else if (fchdir(g_proc_fd) != 0) {
        why = std::string("/proc: ") + std::strerror(errno);
    } else {
        h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        // The reason is fetched straight after the failed dlopen, because dlerror() reports only
        // the latest failure. The file's real name is put in front, since the loader itself only
        // knows the /proc one.
        if (!h) why = std::string(g_file_name[i]) + ": " + dlerror();
        // back into the root; should the old directory be gone, its top
        if (fchdir(here) != 0 && chdir("/") != 0) {
            // Carrying on would leave the process in /proc, where each later relative name
            // resolves outside the root, so it ends here.
            syslog(LOG_ERR, "cannot return from /proc after loading %s", g_file_name[i]);
            std::abort();
        }
    }
    // Reached on the failure paths too, so the descriptor does not leak and the signal mask is
    // restored whatever happened above.
    if (here >= 0) ::close(here);
    // Puts back the saved mask instead of unblocking everything: signals the caller had blocked
    // stay blocked.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return h;
}

// Looks up every routine of part i in the library h and stores its address in g_lib. The list
// expands to one if statement per routine; the first name not found clears ok, which skips the
// rest, so why holds that name. Pointers stored before the failure stay set but unused, because
// g_ready remains false.
bool resolve(int i, void *h, std::string &why)
{
    bool ok = true;
#define KV_OSSL_RESOLVE(part, ret, name, params, args)                                                         \
    if (ok && index_of(kv_ossl_part::part) == i) {                                                             \
        void *sym = dlsym(h, #name);                                                                           \
        if (sym) g_lib.name = reinterpret_cast<decltype(g_lib.name)>(sym);                                     \
        else {                                                                                                 \
            why = std::string(g_file_name[i]) + ": no " #name;                                                 \
            ok = false;                                                                                        \
        }                                                                                                      \
    }
    KV_OSSL_ROUTINES(KV_OSSL_RESOLVE)
#undef KV_OSSL_RESOLVE
    return ok;
}

// Brings part i from any state to ready, or returns false with the reason in why. It may be called
// again after a failure and takes up from the handle already held. The initialisation routines are
// called through g_lib and not by their plain names: the forwarder of that name would find g_ready
// still false and call this function again, without end.
bool load_part(int i, std::string &why)
{
    if (g_ready[i]) return true;
    // The ssl library depends on the crypto library, and after the change of root the loader could
    // not find that one by name. Loaded first, it is already in the process when the ssl file asks
    // for it. Should ssl then fail, crypto stays ready for use.
    if (i == 1 && !load_part(0, why)) return false;
    if (!g_handle[i]) g_handle[i] = open_file(i, why);
    if (!g_handle[i] || !resolve(i, g_handle[i], why)) return false;
    // The library's configuration file is not read: it is outside the root
    // by now, and the built-in defaults are what the session uses. The error
    // texts are loaded when one is first written.
    int r = i == 0 ? g_lib.OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr)
                   : g_lib.OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
                                                OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                                            nullptr);
    // Both initialisation routines return 1 for success. On failure the handle and pointers stay,
    // and the next call resolves and initialises again.
    if (r != 1) {
        why = std::string(g_file_name[i]) + ": initialisation failed";
        return false;
    }
    // Must come last: from here on the forwarders call through the pointers without any further
    // check.
    g_ready[i] = true;
    return true;
}

// A routine called before its part was loaded: load it now; should that
// fail, stop here rather than call through nothing.
[[noreturn]] void missing(const char *name, const std::string &why)
{
    // Logged before the abort, as the forwarder has no way to hand an error back to its caller.
    syslog(LOG_ERR, "%s unavailable: %s", name, why.c_str());
    std::abort();
}

} // namespace

// The way to load a part and be told of a failure; a forwarder that has to load the part itself
// aborts instead. The caller's string is written only on failure, and why may be null.
bool ossl_load(kv_ossl_part part, std::string *why)
{
    std::string text;
    bool ok = load_part(index_of(part), text);
    if (!ok && why) *why = text;
    return ok;
}

// True for ssl implies true for crypto, since load_part() never marks ssl ready before crypto.
bool ossl_loaded(kv_ossl_part part) { return g_ready[index_of(part)]; }

// Only the first call does anything. A part that is already loaded needs no descriptor and gets
// none. g_kept is set even when an open fails, because loading by name will not do once the root
// has changed.
void ossl_keep_files()
{
    if (g_kept) return;
    g_kept = true;
    for (int i = 0; i < 2; ++i)
        if (!g_handle[i] && g_file_fd[i] < 0) g_file_fd[i] = ::open(g_file_name[i], O_RDONLY | O_CLOEXEC);
    g_proc_fd = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Closes in ranges, so it need not know which descriptors are open; 0, 1 and 2 go as well unless
// they are kept. A negative keep keeps nothing of the caller's.
void ossl_close_all_but(int keep)
{
    // Setting them to -1 only takes them off the kept list; the ranges below do the closing. With
    // g_kept set, an ssl part not loaded by now cannot be loaded in this process any more.
    if (g_ready[0]) {
        for (int &fd : g_file_fd) fd = -1;
        g_proc_fd = -1;
    }
    // the descriptors kept, in rising order, then every gap between them closed
    int kept[4] = {keep, g_file_fd[0], g_file_fd[1], g_proc_fd};
    // For keep 5, library files 7 and 8 and /proc 9, this closes 0 to 4, then 6, nothing before 8
    // or 9, and at the end everything from 10 up. With the crypto part loaded the list is -1, -1,
    // -1, 5: 0 to 4 go, then everything from 6 up.
    std::sort(std::begin(kept), std::end(kept));
    unsigned from = 0;
    for (int fd : kept) {
        if (fd < 0) continue;
        // The test skips empty gaps. It matters most for descriptor 0, where fd - 1 would wrap
        // round to the largest unsigned value and the call would close everything.
        if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    // The last gap has no upper end; with no descriptor kept, from is still 0 and this closes them
    // all.
    close_range(from, ~0u, 0);
}

// Defines the routine under its own name. The first call loads the part if nobody has:
// BIO_new_mem_buf brings in crypto alone, TLS_method both. missing() does not return, so the
// pointer is set by the time it is used. Nothing runs after the library's routine, so errno
// reaches the caller as the library left it, which tls_read() and tls_write() depend on. Returning
// the call's result is valid for the void routines too.
#define KV_OSSL_FORWARD(part, ret, name, params, args)                                                         \
    extern "C" __attribute__((visibility("hidden"))) ret name params                                           \
    {                                                                                                          \
        if (!g_ready[index_of(kv_ossl_part::part)]) [[unlikely]] {                                             \
            std::string why;                                                                                   \
            if (!load_part(index_of(kv_ossl_part::part), why)) missing(#name, why);                            \
        }                                                                                                      \
        return g_lib.name args;                                                                                \
    }
// One entry in the list thus yields the pointer, its lookup and this definition. A signature that
// differs from the header's is a compile error here. Many OpenSSL calls are macros, so the list
// holds the function beneath: BIO_flush, for one, needs BIO_ctrl.
KV_OSSL_ROUTINES(KV_OSSL_FORWARD)
#undef KV_OSSL_FORWARD
