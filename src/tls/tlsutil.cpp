// TLS contexts, handshakes and per-descriptor I/O of the control and data
// connections.
#include "tls/tlsutil.h"
#include "tls/ossl_load.h"
#include "sys/files.h"
#include "config/config.h"
#include "core/log.h"
#include "core/session.h"
#include "sys/channel.h"
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

kv_tls_state g_tls;

// Without a site setting, TLS 1.2 offers only suites with ephemeral
// elliptic-curve key exchange (forward secrecy) and authenticated encryption
// (AES-GCM, ChaCha20-Poly1305): no static RSA key exchange, no CBC. A site's
// CIPHERS_FOR_* are used exactly as written. TLS 1.3 offers the library's
// three suites, which these lists do not touch. Our order is the one used
// (server preference); AES-128-GCM comes first in both versions: as secure
// for this use and about a third less work per byte than AES-256, for us
// and for the client.
namespace {
constexpr char default_ciphers[] = "ECDHE+AES128+AESGCM:ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL:!PSK";
constexpr char tls13_suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
}
const char *const KV_TLS_DEFAULT_CIPHERS_CTRL = default_ciphers;
const char *const KV_TLS_DEFAULT_CIPHERS_DATA = default_ciphers;
const char *const KV_TLS_DEFAULT_CIPHERS_DIR = default_ciphers;

namespace {

constexpr const char *DEFAULT_CERT = "/korvud/ftpd.pem";
constexpr int SHUTDOWN_WAIT_MS = 2000;
constexpr int TICKET_WAIT_MS = 100;
// Data connections carry bulk data. Thirty-two full records and their
// framing fit the write buffer, so a 512 KiB block of a download leaves in
// one write(2) instead of thirty-two; an upload's read takes in up to four
// records at once. Both stay small enough to keep the data in the core's
// cache between the copies and the cipher.
constexpr int DATA_WRITE_BUFFER = 520 * 1024;
constexpr size_t DATA_READ_BUFFER = 64 * 1024;

std::string openssl_error_text()
{
    // the error texts are loaded on the first need: most sessions never have one
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits for events on fd for at most ms milliseconds: >0 ready, 0 timed
// out, <0 error (EINTR included).
int wait_fd(int fd, short events, long long ms)
{
    if (ms < 0) ms = 0;
    pollfd p{fd, events, 0};
    return poll(&p, 1, static_cast<int>(ms > INT_MAX ? INT_MAX : ms));
}

// Holds a descriptor in non-blocking mode for the life of the object.
struct nonblocking {
    int fd, flags;
    explicit nonblocking(int d) : fd(d), flags(fcntl(d, F_GETFL))
    {
        if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    ~nonblocking()
    {
        if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags);
    }
    nonblocking(const nonblocking &) = delete;
    nonblocking &operator=(const nonblocking &) = delete;
};

// Puts a write buffer between the session and its socket: records gather
// there and go out together when the buffer is flushed. false (and no
// buffer) when it cannot be made.
bool buffer_writes(SSL *ssl)
{
    BIO *sock = SSL_get_wbio(ssl);
    BIO *buf = BIO_new(BIO_f_buffer());
    if (!sock || !buf || BIO_set_write_buffer_size(buf, DATA_WRITE_BUFFER) != 1 || BIO_up_ref(sock) != 1) {
        BIO_free(buf);
        ERR_clear_error();
        return false;
    }
    BIO_push(buf, sock); // the chain holds the reference taken above
    SSL_set0_wbio(ssl, buf);
    return true;
}

// Sends everything the write buffer holds, waiting for room in the socket
// until deadline. 0 done, -1 failed (errno set; ETIMEDOUT when stalled).
int flush_writes(const kv_tls_slot &s, long long deadline)
{
    BIO *b = SSL_get_wbio(s.ssl);
    for (;;) {
        errno = 0;
        if (BIO_flush(b) > 0) return 0;
        int err = errno;
        if (!BIO_should_retry(b)) {
            ERR_clear_error();
            errno = err ? err : EPIPE;
            return -1;
        }
        // The bytes are taken already, so a signal does not end the call:
        // the caller acts on it once the block is out.
        if (err == EINTR) continue;
        long long left = deadline - now_ms();
        int w = left > 0 ? wait_fd(s.fd, POLLOUT, left) : 0;
        if (w > 0 || (w < 0 && errno == EINTR)) continue;
        errno = w == 0 ? ETIMEDOUT : errno;
        return -1;
    }
}

bool slot_matches(const kv_tls_slot &s, int fd)
{
    if (!s.ssl || s.fd < 0 || fd < 0) return false;
    // descriptors 0 and 1 are the same control connection
    return s.fd == fd || (fd < 2 && s.fd < 2);
}

kv_tls_slot *slot_for(int fd)
{
    if (slot_matches(g_tls.ctrl, fd)) return &g_tls.ctrl;
    if (slot_matches(g_tls.data, fd)) return &g_tls.data;
    return nullptr;
}

// Client role: keeps every session the peer hands us (TLS 1.3 tickets come
// after the handshake) as the one to offer next time.
int keep_client_session(SSL *ssl, SSL_SESSION *session)
{
    if (SSL_is_server(ssl)) return 0;
    if (g_tls.saved_client_session) SSL_SESSION_free(g_tls.saved_client_session);
    g_tls.saved_client_session = session; // the reference handed to us
    if (g_tls.data.ssl == ssl) g_tls.data.got_session = true;
    return 1;
}

// Diffie-Hellman parameters: OpenSSL's automatic choice follows the key's
// strength; below 112 bits of security it would go under 2048 bits, so such
// keys get the 2048-bit named group instead.
void set_dh_params(SSL_CTX *ctx)
{
    EVP_PKEY *key = SSL_CTX_get0_privatekey(ctx);
    if (key && EVP_PKEY_get_security_bits(key) >= 112) {
        SSL_CTX_set_dh_auto(ctx, 1);
        return;
    }
    EVP_PKEY *dh = nullptr;
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    char group[] = "ffdhe2048";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_end()};
    if (pctx && EVP_PKEY_paramgen_init(pctx) == 1 && EVP_PKEY_CTX_set_params(pctx, params) == 1 &&
        EVP_PKEY_paramgen(pctx, &dh) == 1) {
        SSL_CTX_set_dh_auto(ctx, 0);
        if (SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) EVP_PKEY_free(dh);
    }
    EVP_PKEY_CTX_free(pctx);
    ERR_clear_error();
}

// The certificate chain and private key, read from their files once and
// shared by the three contexts: parsing them (the key above all) is most of
// what setting up a context costs, and every session pays it at start-up.
struct credentials {
    X509 *cert = nullptr;
    STACK_OF(X509) *chain = nullptr; // the certificates after the first
    EVP_PKEY *key = nullptr;
    credentials() = default;
    credentials(const credentials &) = delete;
    credentials &operator=(const credentials &) = delete;
    ~credentials()
    {
        X509_free(cert);
        sk_X509_pop_free(chain, X509_free);
        EVP_PKEY_free(key);
    }
};

// Reads the chain as a chain file is read: the first certificate in the
// file, then every certificate after it; the end of the file ends the list.
bool read_chain(const std::string &text, credentials &c)
{
    BIO *in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!in) return false;
    c.cert = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr);
    bool ok = c.cert != nullptr;
    if (ok) {
        c.chain = sk_X509_new_null();
        ok = c.chain != nullptr;
        while (ok) {
            X509 *ca = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
            if (!ca) break;
            if (!sk_X509_push(c.chain, ca)) {
                X509_free(ca);
                ok = false;
            }
        }
        if (ok) {
            unsigned long e = ERR_peek_last_error();
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)
                ERR_clear_error();
            else if (e)
                ok = false;
        }
    }
    BIO_free(in);
    return ok;
}

bool read_key(const std::string &text, credentials &c)
{
    BIO *in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!in) return false;
    c.key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    return c.key != nullptr;
}

// Puts the certificate chain and the key into ctx, reading them on first
// use. 0, or the start-up code 3 (certificate) or 4 (key) with its line.
int use_credentials(SSL_CTX *ctx, credentials &c)
{
    if (!c.cert && !read_chain(g_tls.cert_text, c)) {
        log_error("RSA SSL_CTX_use_certificate_file(%s) %s", g_tls.cert_file.c_str(),
               openssl_error_text().c_str());
        return 3;
    }
    if (SSL_CTX_use_certificate(ctx, c.cert) != 1 || SSL_CTX_set1_chain(ctx, c.chain) != 1) {
        log_error("RSA SSL_CTX_use_certificate_file(%s) %s", g_tls.cert_file.c_str(),
               openssl_error_text().c_str());
        return 3;
    }
    if ((!c.key && !read_key(g_tls.key_text, c)) || SSL_CTX_use_PrivateKey(ctx, c.key) != 1) {
        log_error("RSA SSL_CTX_use_PrivateKey_file(%s) %s", g_tls.key_file.c_str(),
               openssl_error_text().c_str());
        return 4;
    }
    return 0;
}

int make_context(SSL_CTX *&out, const char *session_id_context, const std::string &ciphers, bool data,
                 credentials &creds)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        log_error("SSL_CTX_new() %s", openssl_error_text().c_str());
        return 1;
    }
    out = ctx;
    // SSLv2/SSLv3 and the TLS 1.0/1.1 versions they led to are never spoken.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_SINGLE_DH_USE | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_SSLv3 |
                                 SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_session_cache_mode(ctx, data ? SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_CLIENT
                                             : SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char *>(session_id_context),
                                   static_cast<unsigned>(std::strlen(session_id_context)));
    // the chain form: intermediate certificates may follow the first
    if (int r = use_credentials(ctx, creds)) return r;
    set_dh_params(ctx);
    if (data) SSL_CTX_sess_set_new_cb(ctx, keep_client_session);
    if (SSL_CTX_set_ciphersuites(ctx, tls13_suites) != 1) ERR_clear_error(); // the library's order then
    if (ciphers.empty()) {
        log_error("NULL tls_cipher_list!");
    } else if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
        log_error("SSL_CTX_set_cipher_list(%s) %s", ciphers.c_str(),
               openssl_error_text().c_str());
        return 5;
    }
    return 0;
}

// Sends our close_notify, waiting a little for room in the socket buffer;
// the peer's answer is not awaited. 0 sent, 1 sent and the peer's had come
// already, -1 not sent.
int send_close_notify(kv_tls_slot &s)
{
    nonblocking nb(s.fd);
    long long deadline = now_ms() + SHUTDOWN_WAIT_MS;
    int r;
    for (;;) {
        ERR_clear_error();
        r = SSL_shutdown(s.ssl);
        if (r >= 0) break;
        int e = SSL_get_error(s.ssl, r);
        short ev = e == SSL_ERROR_WANT_WRITE ? POLLOUT : e == SSL_ERROR_WANT_READ ? POLLIN : 0;
        if (!ev) break;
        long long left = deadline - now_ms();
        if (left <= 0) break;
        if (wait_fd(s.fd, ev, left) < 0 && errno != EINTR) break;
    }
    ERR_clear_error();
    // the alert may still sit in the write buffer
    if (r >= 0 && s.buffered && flush_writes(s, deadline) != 0) r = -1;
    return r < 0 ? -1 : r;
}

// Bytes of ours the kernel still holds for the peer (sent or not, unacknowledged).
int queued_bytes(int fd)
{
    int n = 0;
    return ioctl(fd, TIOCOUTQ, &n) == 0 ? n : 0;
}

// Client role, after our close_notify. The far end is a TLS server, and a
// server may still be sending: a TLS 1.3 server's session tickets can come
// after we have written everything. Anything that reaches a closed socket
// is answered with a reset, and the reset throws away what of ours the
// kernel still had to send: the end of the file. So the write side is shut
// (the FIN follows our data), and the descriptor stays open, taking in and
// dropping what comes, until the peer closes or sends its close_notify, or
// until nothing moves either way for the data time-out.
void wait_for_peer_close(kv_tls_slot &s)
{
    if (shutdown(s.fd, SHUT_WR) != 0) return;
    nonblocking nb(s.fd);
    const long long limit = static_cast<long long>(g_tls.data_timeout) * 1000;
    long long deadline = now_ms() + limit;
    int queued = queued_bytes(s.fd);
    bool through_tls = true;
    char scratch[4096];
    for (;;) {
        if (through_tls) {
            // after our close_notify OpenSSL drops what it reads up to the
            // peer's close_notify, which makes this return 1
            ERR_clear_error();
            int r = SSL_shutdown(s.ssl);
            if (r == 1) break;
            if (SSL_get_error(s.ssl, r) != SSL_ERROR_WANT_READ) through_tls = false; // end or no TLS: read plain
            ERR_clear_error();
        }
        if (!through_tls) {
            ssize_t n = ::read(s.fd, scratch, sizeof scratch);
            if (n == 0) break;
            if (n > 0) {
                deadline = now_ms() + limit;
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        }
        int q = queued_bytes(s.fd);
        if (q < queued) deadline = now_ms() + limit;
        queued = q;
        long long left = deadline - now_ms();
        if (left <= 0) break;
        // while our bytes are on their way, look at their progress each second
        if (queued > 0 && left > 1000) left = 1000;
        if (wait_fd(s.fd, POLLIN, left) < 0 && errno != EINTR) break;
    }
    ERR_clear_error();
}

// As a TLS 1.3 client the resumable session comes after the handshake; when
// we only wrote, it still waits unread in the socket. Takes it in (waiting
// briefly for it, discarding anything else) so the next connection can
// resume, and leaves nothing unread: closing on unread bytes resets the
// connection, and the reset can cost the peer data it has not read yet.
void take_late_session(kv_tls_slot &s)
{
    nonblocking nb(s.fd);
    long long deadline = now_ms() + TICKET_WAIT_MS;
    char scratch[4096];
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(s.ssl, scratch, sizeof scratch);
        if (n > 0) continue;
        int e = SSL_get_error(s.ssl, n);
        if (e == SSL_ERROR_ZERO_RETURN) break;
        if (e != SSL_ERROR_WANT_READ) {
            s.failed = true;
            break;
        }
        long long left = s.got_session ? 0 : deadline - now_ms();
        if (wait_fd(s.fd, POLLIN, left < 0 ? 0 : left) <= 0) break;
    }
    ERR_clear_error();
}

// linger: a connection where we are the client waits for the peer's end
// (a transfer's close); the logout does not wait for anyone.
void end_session(kv_tls_slot &s, bool linger)
{
    if (!s.ssl) return;
    if (!s.failed && SSL_is_init_finished(s.ssl)) {
        bool client = !SSL_is_server(s.ssl);
        if (client && SSL_version(s.ssl) >= TLS1_3_VERSION) take_late_session(s);
        if (!s.failed && send_close_notify(s) == 0 && client && linger) wait_for_peer_close(s);
    }
    SSL_free(s.ssl);
    s = kv_tls_slot{};
}

int handshake(kv_tls_slot &slot, SSL_CTX *ctx, int fd, bool server)
{
    if (slot.ssl) return 1;
    if (!ctx || fd < 0) return 2;
    SSL *ssl = SSL_new(ctx);
    if (!ssl) {
        ERR_clear_error();
        return 2;
    }
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return 2;
    }
    slot = kv_tls_slot{};
    slot.ssl = ssl;
    slot.fd = fd;
    const bool bulk = &slot == &g_tls.data;
    if (bulk) {
        // the buffer must be sized before the handshake makes it
        SSL_set_default_read_buffer_len(ssl, DATA_READ_BUFFER);
        SSL_set_read_ahead(ssl, 1);
    }
    if (!server && g_tls.saved_client_session && SSL_SESSION_is_resumable(g_tls.saved_client_session))
        SSL_set_session(ssl, g_tls.saved_client_session);

    // A peer that stalls the handshake must not hold the session for ever:
    // the descriptor runs non-blocking against a deadline meanwhile.
    bool ok = false, timed_out = false;
    {
        nonblocking nb(fd);
        long long deadline = now_ms() + static_cast<long long>(g_tls.handshake_limit) * 1000;
        for (;;) {
            ERR_clear_error();
            int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
            if (r == 1) {
                ok = true;
                break;
            }
            int e = SSL_get_error(ssl, r);
            short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (!ev) break;
            long long left = deadline - now_ms();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            if (wait_fd(fd, ev, left) < 0 && errno != EINTR) break;
        }
    }
    ERR_clear_error();
    if (!ok) {
        int e = timed_out ? ETIMEDOUT : errno;
        SSL_free(ssl);
        slot = kv_tls_slot{};
        errno = e; // a handshake that ran out of time says so
        return 3;
    }
    if (bulk) slot.buffered = buffer_writes(ssl);
    return 0;
}

bool unexpected_eof()
{
    unsigned long e = ERR_peek_error();
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

} // namespace

void tls_library_init()
{
    // the library itself is set up when it is first needed (ossl_load)
    kv::set_channel_ops(kv::channel_ops{tls_read, tls_write, tls_is_protected, tls_pending});
}

std::string check_file_tls(const std::string &name)
{
    auto readable = [](const std::string &path) { return !path.empty() && access(path.c_str(), R_OK) == 0; };
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return readable(name) ? name : std::string();
    if (readable(name)) return name;
    // the library's directories: a bare name found nowhere else loads it
    if (!ossl_load(kv_ossl_part::crypto)) return {};
    const char *env = std::getenv(X509_get_default_cert_dir_env());
    std::string dir = env && *env ? env : X509_get_default_cert_dir();
    std::string p = dir + "/" + name;
    if (readable(p)) return p;
    p = std::string(X509_get_default_private_dir()) + "/" + name;
    if (readable(p)) return p;
    return {};
}

int tls_init()
{
    int r = tls_settings();
    return r != 0 ? r : tls_make_contexts();
}

int tls_settings()
{
    kv_tls_state &t = g_tls;
    std::string cert;
    if (auto v = config_string("RSA_CERT_FILE", nullptr))
        cert = *v;
    else if (auto d = config_string("DSA_CERT_FILE", nullptr))
        cert = *d;
    else
        cert = DEFAULT_CERT;
    t.ciphers_ctrl = config_string("CIPHERS_FOR_CTRL", KV_TLS_DEFAULT_CIPHERS_CTRL).value_or("");
    t.ciphers_data = config_string("CIPHERS_FOR_DATA", KV_TLS_DEFAULT_CIPHERS_DATA).value_or("");
    t.ciphers_dir = config_string("CIPHERS_FOR_DIR", KV_TLS_DEFAULT_CIPHERS_DIR).value_or("");
    t.implicit_tls = static_cast<int>(config_int("TLS_FTPS", 0));

    t.owner_pid = getpid();

    t.cert_file = check_file_tls(cert);
    t.key_file = check_file_tls(cert);
    if (t.cert_file.empty() || t.key_file.empty()) {
        log_error("No certificate files found!");
        return 2;
    }
    // Read now: the contexts are made after the change of root. Parsing
    // waits for the first handshake, so plain sessions never pay for it.
    if (kv::read_file(t.cert_file, t.cert_text) != 0) t.cert_text.clear();
    if (t.key_file == t.cert_file) t.key_text = t.cert_text;
    else if (kv::read_file(t.key_file, t.key_text) != 0) t.key_text.clear();
    t.contexts_result = -1;
    return 0;
}

int tls_make_contexts()
{
    kv_tls_state &t = g_tls;
    if (t.contexts_result >= 0) return t.contexts_result;
    std::string why;
    if (!ossl_load(kv_ossl_part::ssl, &why)) {
        log_error("SSL_CTX_new() %s", why.c_str());
        t.contexts_result = 1;
        return 1;
    }
    credentials creds; // the contexts keep their own references
    int r = make_context(t.ctx_ctrl, "korvud-tls", t.ciphers_ctrl, false, creds);
    if (r == 0) r = make_context(t.ctx_data, "korvud-tls-data", t.ciphers_data, true, creds);
    if (r == 0) r = make_context(t.ctx_dir, "korvud-tls-dirlist", t.ciphers_dir, false, creds);
    // No TLS 1.3 session tickets on data connections: an uploading client
    // never reads them, and closing with them unread makes its system reset
    // the connection, which throws away the last data it sent.
    if (r == 0) {
        SSL_CTX_set_num_tickets(t.ctx_data, 0);
        SSL_CTX_set_num_tickets(t.ctx_dir, 0);
    }
    t.contexts_result = r;
    return r;
}

int tls_accept_control(int fd)
{
    if (tls_make_contexts() != 0) return 2;
    return handshake(g_tls.ctrl, g_tls.ctx_ctrl, fd, true);
}

int tls_accept_data(int fd, int kind)
{
    if (tls_make_contexts() != 0) return 2;
    return handshake(g_tls.data, kind == -1 ? g_tls.ctx_dir : g_tls.ctx_data, fd, true);
}

int tls_connect_data(int fd)
{
    if (tls_make_contexts() != 0) return 2;
    return handshake(g_tls.data, g_tls.ctx_data, fd, false);
}

int tls_implicit_start()
{
    if (!g_tls.implicit_tls) return 0;
    if (tls_accept_control(0) != 0) return 1;
    g_tls.ctrl_protected = true;
    g_tls.data_protected = true;
    return 0;
}

ssize_t tls_read(int fd, void *buf, size_t len)
{
    kv_tls_slot *s = slot_for(fd);
    if (!s) return ::read(fd, buf, len);
    if (len == 0) return 0;
    int want = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(s->ssl, buf, want);
        int sys_errno = errno;
        if (n > 0) return n;
        int e = SSL_get_error(s->ssl, n);
        switch (e) {
        case SSL_ERROR_ZERO_RETURN: // the peer's close_notify: end of the stream
            return 0;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: {
            // a signal broke the wait: let the caller act on it first
            if (sys_errno == EINTR) {
                errno = EINTR;
                return -1;
            }
            int w = wait_fd(s->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                            static_cast<long long>(g_tls.read_wait) * 1000);
            if (w > 0) continue;
            errno = EINTR;
            return -1;
        }
        case SSL_ERROR_SYSCALL:
            s->failed = true;
            errno = sys_errno ? sys_errno : ECONNRESET;
            return -1;
        default:
            s->failed = true;
            if (e == SSL_ERROR_SSL && unexpected_eof()) {
                // closed without close_notify: a lost connection, not a TLS fault
                ERR_clear_error();
                errno = ECONNRESET;
                return -1;
            }
            ssl_error_log(e, "tls_read()");
            ERR_clear_error();
            errno = EIO;
            return -1;
        }
    }
}

ssize_t tls_write(int fd, const void *buf, size_t len)
{
    if (len == 0) return 0;
    kv_tls_slot *s = slot_for(fd);
    if (!s) return ::write(fd, buf, len);
    int want = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    long long deadline = now_ms() + static_cast<long long>(g_tls.data_timeout) * 1000;
    int n, e, sys_errno;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        n = SSL_write(s->ssl, buf, want);
        sys_errno = errno;
        if (n > 0) {
            if (s->buffered && flush_writes(*s, deadline) != 0) {
                // the record may be half written: no close_notify
                s->failed = true;
                return -1;
            }
            return n;
        }
        e = SSL_get_error(s->ssl, n);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) break;
        // A signal broke the write: the caller acts on it and writes again
        // (the same bytes, as OpenSSL wants).
        if (sys_errno == EINTR) {
            errno = EINTR;
            return -1;
        }
        // The socket takes nothing now (a non-blocking descriptor, a send
        // time-out): wait for what OpenSSL needs instead of spinning.
        long long left = deadline - now_ms();
        int w = left > 0 ? wait_fd(s->fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, left) : 0;
        if (w > 0) continue;
        if (w < 0 && errno == EINTR) return -1;
        // stalled for the data time-out: the record may be half written, so
        // the connection gets no close_notify
        s->failed = true;
        if (w == 0) errno = ETIMEDOUT;
        return -1;
    }
    s->failed = true;
    if (e == SSL_ERROR_SYSCALL) {
        errno = sys_errno ? sys_errno : EPIPE;
        return -1;
    }
    ssl_error_log(e, "tls_write()");
    ERR_clear_error();
    errno = EIO;
    return -1;
}

int tls_vfprintf(FILE *stream, const char *format, va_list ap)
{
    int fd = fileno(stream);
    if (!tls_is_protected(fd)) return std::vfprintf(stream, format, ap);
    char *text = nullptr;
    int len = vasprintf(&text, format, ap);
    if (len < 0) return -1;
    size_t done = 0, total = static_cast<size_t>(len);
    int result = len;
    while (done < total) {
        ssize_t n = tls_write(fd, text + done, total - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = -1;
            break;
        }
        done += static_cast<size_t>(n);
    }
    std::free(text);
    return result;
}

int tls_getc(FILE *stream)
{
    int fd = fileno(stream);
    if (!tls_is_protected(fd)) return std::getc(stream);
    unsigned char c;
    return tls_read(fd, &c, 1) == 1 ? c : EOF;
}

bool tls_is_protected(int fd) { return slot_for(fd) != nullptr; }

size_t tls_pending(int fd)
{
    kv_tls_slot *s = slot_for(fd);
    if (!s) return 0;
    int n = SSL_pending(s->ssl);
    if (n > 0) return static_cast<size_t>(n);
    // Reading ahead, records that have come but are not decrypted yet wait
    // in the session, not in the socket: a poll would not see them.
    return s == &g_tls.data && SSL_has_pending(s->ssl) ? 1 : 0;
}

int tls_close_fd(int fd)
{
    if (kv_tls_slot *s = slot_for(fd)) end_session(*s, true);
    return ::close(fd);
}

int tls_fclose(FILE *stream)
{
    if (kv_tls_slot *s = slot_for(fileno(stream))) end_session(*s, true);
    return std::fclose(stream);
}

void tls_shutdown_all()
{
    end_session(g_tls.data, false);
    end_session(g_tls.ctrl, false);
}

void tls_logout()
{
    // a forked child (script runner) must leave the parent's sessions alone
    if (g_tls.owner_pid != getpid()) return;
    tls_shutdown_all();
    tls_cleanup();
}

void tls_cleanup()
{
    kv_tls_state &t = g_tls;
    for (kv_tls_slot *s : {&t.data, &t.ctrl}) {
        if (s->ssl) SSL_free(s->ssl);
        *s = kv_tls_slot{};
    }
    for (SSL_CTX **c : {&t.ctx_ctrl, &t.ctx_data, &t.ctx_dir}) {
        if (*c) SSL_CTX_free(*c); // a plain session never loaded the library
        *c = nullptr;
    }
    if (t.saved_client_session) SSL_SESSION_free(t.saved_client_session);
    t.saved_client_session = nullptr;
    t.cert_file.clear();
    t.key_file.clear();
    t.cert_text.clear();
    t.key_text.clear();
    t.contexts_result = -1;
    t.ciphers_ctrl.clear();
    t.ciphers_data.clear();
    t.ciphers_dir.clear();
    t.implicit_tls = 0;
}

void ssl_error_log(int code, const char *where)
{
    const char *name = nullptr;
    switch (code) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_SYSCALL:
        return;
    case SSL_ERROR_SSL: name = "SSL_ERROR_SSL"; break;
    case SSL_ERROR_WANT_READ: name = "SSL_ERROR_WANT_READ"; break;
    case SSL_ERROR_WANT_WRITE: name = "SSL_ERROR_WANT_WRITE"; break;
    case SSL_ERROR_WANT_X509_LOOKUP: name = "SSL_ERROR_WANT_X509_LOOKUP"; break;
    case SSL_ERROR_ZERO_RETURN: name = "SSL_ERROR_ZERO_RETURN"; break;
    case SSL_ERROR_WANT_CONNECT: name = "SSL_ERROR_WANT_CONNECT"; break;
    default:
        log_error("Panic: SSL_ERROR %d in %s!", code, where);
        return;
    }
    log_error("Panic: %s in %s!", name, where);
}

