// TLS layer: start-up results and their log lines, certificate lookup, the
// contexts' cipher lists and Diffie-Hellman size, handshakes in both roles
// against an OpenSSL peer over a socket pair (context by kind, refusals, the
// stall limit, client-role session resumption, the client-role close), the
// certificate chain, per-descriptor I/O (a stalled write, a signal during a
// read) and the control slot's descriptors 0 and 1.
#include "config/config.h"
#include "core/session.h"
#include "sys/channel.h"
#include "tls/tlsutil.h"
#include "transfer/dataconn.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// One certificate (key first, then the certificate, in one file as sites
// keep it) for the whole test binary: key generation takes a while.
const std::string &test_pem()
{
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/kvtlscert-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::string cmd = "cd '" + dir +
                          "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out crt.pem -days 30"
                          " -subj /CN=localhost >/dev/null 2>&1 && cat key.pem crt.pem > ftpd.pem";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
        path = dir + "/ftpd.pem";
    }
    return path;
}

struct socket_pair {
    int ours = -1, theirs = -1;
    socket_pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours = sv[0];
        theirs = sv[1];
    }
    ~socket_pair()
    {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
};

// A TCP connection on loopback (resets and unsent data behave as on a real
// network there). their_rcvbuf: the far end's receive buffer, set before
// the connection so that its window stays that small.
struct tcp_pair {
    int ours = -1, theirs = -1;
    explicit tcp_pair(int their_rcvbuf = 0)
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (their_rcvbuf) setsockopt(l, SOL_SOCKET, SO_RCVBUF, &their_rcvbuf, sizeof their_rcvbuf);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(l, 1), 0);
        EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &len), 0);
        ours = socket(AF_INET, SOCK_STREAM, 0);
        int big = 1 << 20;
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        EXPECT_EQ(connect(ours, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        theirs = accept(l, nullptr, nullptr);
        EXPECT_GE(theirs, 0);
        close(l);
    }
    ~tcp_pair()
    {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
};

// A one-way gate between the test and a peer thread.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return open; });
    }
};

// The far end of a connection, run in its own thread with its own context.
struct peer {
    SSL_CTX *ctx = nullptr;
    std::thread th;
    ~peer()
    {
        if (th.joinable()) th.join();
        SSL_CTX_free(ctx);
    }
    void run(std::function<void()> body) { th = std::thread(std::move(body)); }
    void join()
    {
        if (th.joinable()) th.join();
    }
};

SSL_CTX *server_ctx()
{
    SSL_CTX *c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(c, test_pem().c_str());
    SSL_CTX_use_PrivateKey_file(c, test_pem().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_session_id_context(c, reinterpret_cast<const unsigned char *>("peer"), 4);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
    return c;
}

SSL_CTX *client_ctx(int min_version = 0, int max_version = 0, const char *ciphers = nullptr)
{
    SSL_CTX *c = SSL_CTX_new(TLS_client_method());
    if (min_version) SSL_CTX_set_min_proto_version(c, min_version);
    if (max_version) SSL_CTX_set_max_proto_version(c, max_version);
    if (ciphers) SSL_CTX_set_cipher_list(c, ciphers);
    return c;
}

// Reads through SSL until the peer's close_notify; true when it came.
bool read_to_close(SSL *ssl, std::string &got)
{
    char buf[256];
    for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        return SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
    }
}

std::string read_n(int fd, size_t n)
{
    std::string s;
    char c;
    while (s.size() < n && tls_read(fd, &c, 1) == 1) s += c;
    return s;
}

class Tls : public ::testing::Test {
protected:
    std::string dir;
    std::string conf_path;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvtls-XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/logs").c_str(), 0755);
        conf_path = dir + "/korvud.conf";
        g_core.data_path = dir;
        signal(SIGPIPE, SIG_IGN); // a peer that closed first must not end the test binary
        tls_library_init();
        ASSERT_EQ(init_with(""), 0);
    }
    void TearDown() override
    {
        tls_shutdown_all();
        tls_cleanup();
        free_config();
        g_core.data_path.clear();
        g_tls.ctrl_protected = g_tls.data_protected = false;
        g_tls.handshake_limit = 30;
        g_tls.data_timeout = 120;
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Configuration text (the certificate line first unless given) -> tls_init.
    int init_with(const std::string &text, bool cert = true)
    {
        tls_shutdown_all();
        tls_cleanup();
        free_config();
        spit(conf_path, (cert ? "RSA_CERT_FILE " + test_pem() + "\n" : std::string()) + text);
        EXPECT_EQ(parseline(conf_path), 1);
        return tls_init();
    }
    std::string error_log() { return slurp(dir + "/logs/error.log"); }
};

TEST_F(Tls, InitResultsAndLogLines)
{
    std::string pem = test_pem();
    std::string garbage = dir + "/garbage.pem", cert_only = dir + "/cert-only.pem";
    spit(garbage, "not a certificate\n");
    std::string all = slurp(pem);
    spit(cert_only, all.substr(all.find("-----BEGIN CERTIFICATE-----")));
    struct {
        std::string conf;
        int result;
        std::string log;
    } cases[] = {
        {"RSA_CERT_FILE " + dir + "/missing.pem\n", 2, "No certificate files found!"},
        // RSA_CERT_FILE wins over DSA_CERT_FILE, which serves alone
        {"RSA_CERT_FILE " + dir + "/missing.pem\nDSA_CERT_FILE " + pem + "\n", 2, "No certificate files found!"},
        {"DSA_CERT_FILE " + pem + "\n", 0, ""},
        {"RSA_CERT_FILE " + garbage + "\n", 3, "RSA SSL_CTX_use_certificate_file(" + garbage + ") "},
        {"RSA_CERT_FILE " + cert_only + "\n", 4, "RSA SSL_CTX_use_PrivateKey_file(" + cert_only + ") "},
        {"RSA_CERT_FILE " + pem + "\nCIPHERS_FOR_DATA NOSUCHCIPHER\n", 5,
         "SSL_CTX_set_cipher_list(NOSUCHCIPHER) "},
        {"RSA_CERT_FILE " + pem + "\nCIPHERS_FOR_CTRL AES128-SHA\nCIPHERS_FOR_DIR AES256-SHA\n", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        unlink((dir + "/logs/error.log").c_str());
        EXPECT_EQ(init_with(c.conf, false), c.result);
        if (c.log.empty())
            EXPECT_EQ(error_log(), "");
        else
            EXPECT_NE(error_log().find(c.log), std::string::npos) << error_log();
    }
    // contexts are made in order and the first failure stops the rest
    init_with("CIPHERS_FOR_DATA NOSUCHCIPHER\n");
    EXPECT_NE(g_tls.ctx_ctrl, nullptr);
    EXPECT_EQ(g_tls.ctx_dir, nullptr);
}

TEST_F(Tls, DefaultCipherListsOfferOnlyEphemeralKeysAndAead)
{
    // TLS 1.3 suites: exactly those the library enables by itself
    SSL_CTX *plain = SSL_CTX_new(TLS_method());
    ASSERT_NE(plain, nullptr);
    std::set<std::string> library_13;
    STACK_OF(SSL_CIPHER) *own = SSL_CTX_get_ciphers(plain);
    for (int i = 0; i < sk_SSL_CIPHER_num(own); ++i)
        if (SSL_CIPHER_get_kx_nid(sk_SSL_CIPHER_value(own, i)) == NID_kx_any)
            library_13.insert(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(own, i)));
    SSL_CTX_free(plain);
    ASSERT_FALSE(library_13.empty());

    for (SSL_CTX *ctx : {g_tls.ctx_ctrl, g_tls.ctx_data, g_tls.ctx_dir}) {
        ASSERT_NE(ctx, nullptr);
        STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(ctx);
        std::set<std::string> tls13;
        int tls12 = 0;
        for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
            const SSL_CIPHER *c = sk_SSL_CIPHER_value(list, i);
            SCOPED_TRACE(SSL_CIPHER_get_name(c));
            if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) {
                tls13.insert(SSL_CIPHER_get_name(c));
                continue;
            }
            ++tls12;
            EXPECT_EQ(SSL_CIPHER_get_kx_nid(c), NID_kx_ecdhe);     // forward secrecy
            EXPECT_EQ(SSL_CIPHER_is_aead(c), 1);                    // no CBC
            EXPECT_NE(SSL_CIPHER_get_auth_nid(c), NID_auth_null);
            EXPECT_NE(SSL_CIPHER_get_auth_nid(c), NID_auth_psk);
            EXPECT_GE(SSL_CIPHER_get_bits(c, nullptr), 128);
        }
        EXPECT_GT(tls12, 0);
        EXPECT_EQ(tls13, library_13);
    }
}

TEST_F(Tls, SiteCipherListsAreUsedAsWritten)
{
    std::string pem = test_pem();
    ASSERT_EQ(init_with("RSA_CERT_FILE " + pem +
                            "\nCIPHERS_FOR_CTRL AES128-GCM-SHA256\nCIPHERS_FOR_DATA ECDHE-RSA-AES128-SHA\n"
                            "CIPHERS_FOR_DIR AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384\n",
                        false),
              0);
    auto tls12_names = [](SSL_CTX *ctx) {
        std::vector<std::string> names;
        STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(ctx);
        for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i)
            if (SSL_CIPHER_get_kx_nid(sk_SSL_CIPHER_value(list, i)) != NID_kx_any)
                names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
        return names;
    };
    EXPECT_EQ(tls12_names(g_tls.ctx_ctrl), std::vector<std::string>{"AES128-GCM-SHA256"});
    EXPECT_EQ(tls12_names(g_tls.ctx_data), std::vector<std::string>{"ECDHE-RSA-AES128-SHA"});
    EXPECT_EQ(tls12_names(g_tls.ctx_dir), (std::vector<std::string>{"AES256-SHA", "ECDHE-RSA-AES256-GCM-SHA384"}));
}

TEST_F(Tls, CheckFileTls)
{
    std::string pem = test_pem();
    std::string certdir = dir + "/certs";
    mkdir(certdir.c_str(), 0755);
    spit(certdir + "/site.pem", "x");
    spit(dir + "/here.pem", "x");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const char *env = X509_get_default_cert_dir_env();
    const char *old = std::getenv(env);
    std::string saved = old ? old : "";
    setenv(env, certdir.c_str(), 1);
    struct {
        std::string name, expect;
    } cases[] = {
        {pem, pem},
        {dir + "/missing.pem", ""},
        {"here.pem", "here.pem"},                   // relative to the current directory
        {"site.pem", certdir + "/site.pem"},        // OpenSSL's certificate directory
        {"nowhere.pem", ""},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(check_file_tls(c.name), c.expect) << c.name;
    if (old)
        setenv(env, saved.c_str(), 1);
    else
        unsetenv(env);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Tls, SslErrorLogLines)
{
    struct {
        int code;
        const char *line;
    } cases[] = {
        {SSL_ERROR_NONE, nullptr},
        {SSL_ERROR_SYSCALL, nullptr},
        {SSL_ERROR_SSL, "Panic: SSL_ERROR_SSL in here()!"},
        {SSL_ERROR_WANT_READ, "Panic: SSL_ERROR_WANT_READ in here()!"},
        {SSL_ERROR_WANT_WRITE, "Panic: SSL_ERROR_WANT_WRITE in here()!"},
        {SSL_ERROR_WANT_X509_LOOKUP, "Panic: SSL_ERROR_WANT_X509_LOOKUP in here()!"},
        {SSL_ERROR_ZERO_RETURN, "Panic: SSL_ERROR_ZERO_RETURN in here()!"},
        {SSL_ERROR_WANT_CONNECT, "Panic: SSL_ERROR_WANT_CONNECT in here()!"},
        {9, "Panic: SSL_ERROR 9 in here()!"},
    };
    for (const auto &c : cases) {
        unlink((dir + "/logs/error.log").c_str());
        ssl_error_log(c.code, "here()");
        std::string log = error_log();
        if (!c.line) {
            EXPECT_EQ(log, "") << c.code;
        } else {
            ASSERT_FALSE(log.empty()) << c.code;
            EXPECT_EQ(log.substr(log.find("] ") + 2), std::string(c.line) + "\n");
        }
    }
}

// Server role on a data connection: the kind picks the context, bytes pass
// both ways, and closing sends close_notify.
TEST_F(Tls, AcceptDataByKind)
{
    struct {
        int kind;
        SSL_CTX *expect;
    } cases[] = {{-1, g_tls.ctx_dir}, {0, g_tls.ctx_data}, {1, g_tls.ctx_data}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        socket_pair sp;
        peer p;
        p.ctx = client_ctx();
        std::string got;
        bool clean = false;
        int their = sp.theirs;
        p.run([&] {
            SSL *s = SSL_new(p.ctx);
            SSL_set_fd(s, their);
            if (SSL_connect(s) == 1) {
                SSL_write(s, "ping", 4);
                clean = read_to_close(s, got);
            }
            SSL_free(s);
        });
        ASSERT_EQ(tls_accept_data(sp.ours, c.kind), 0);
        EXPECT_EQ(SSL_get_SSL_CTX(g_tls.data.ssl), c.expect);
        EXPECT_TRUE(tls_is_protected(sp.ours));
        // the slot is taken: a second handshake of either role is refused
        EXPECT_EQ(tls_accept_data(sp.ours, c.kind), 1);
        EXPECT_EQ(tls_connect_data(sp.ours), 1);
        EXPECT_EQ(read_n(sp.ours, 4), "ping");
        EXPECT_EQ(tls_write(sp.ours, "pong", 4), 4);
        EXPECT_EQ(tls_write(sp.ours, "", 0), 0);
        EXPECT_EQ(tls_close_fd(sp.ours), 0);
        sp.ours = -1;
        p.join();
        EXPECT_FALSE(tls_is_protected(sp.ours));
        EXPECT_EQ(got, "pong");
        EXPECT_TRUE(clean);
    }
}

// Peers we must not talk to: clear text where a handshake belongs, an old
// protocol version, a suite without authentication or encryption. A
// Diffie-Hellman handshake uses at least 2048 bits.
TEST_F(Tls, HandshakeRefusalsAndDhSize)
{
    struct {
        const char *what;
        int min, max;
        const char *ciphers;
        int result;
        const char *conf; // the site's settings
    } cases[] = {
        {"TLS 1.1", TLS1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", 3, ""},
        {"anonymous", 0, TLS1_2_VERSION, "aNULL:@SECLEVEL=0", 3, ""},
        {"no encryption", 0, TLS1_2_VERSION, "eNULL:@SECLEVEL=0", 3, ""},
        {"DHE by default", 0, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", 3, ""},
        {"DHE", 0, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", 0, "CIPHERS_FOR_DATA DHE-RSA-AES128-GCM-SHA256\n"},
        {"default", 0, 0, nullptr, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(init_with(c.conf), 0);
        socket_pair sp;
        peer p;
        p.ctx = client_ctx(c.min, c.max, c.ciphers);
        int dh_bits = 0, their = sp.theirs;
        p.run([&] {
            SSL *s = SSL_new(p.ctx);
            SSL_set_fd(s, their);
            if (SSL_connect(s) == 1) {
                EVP_PKEY *k = nullptr;
                if (SSL_get_peer_tmp_key(s, &k) == 1) {
                    if (EVP_PKEY_get_base_id(k) == EVP_PKEY_DH) dh_bits = EVP_PKEY_get_bits(k);
                    EVP_PKEY_free(k);
                }
                std::string ignored;
                read_to_close(s, ignored);
            }
            SSL_free(s);
            shutdown(their, SHUT_RDWR);
        });
        EXPECT_EQ(tls_accept_data(sp.ours, 1), c.result);
        if (c.result == 0) {
            tls_close_fd(sp.ours);
            sp.ours = -1;
        } else {
            EXPECT_FALSE(tls_is_protected(sp.ours));
        }
        p.join();
        if (std::string(c.what) == "DHE") {
            EXPECT_GE(dh_bits, 2048);
        }
    }

    // clear text (a command pipelined behind AUTH) fails the handshake
    socket_pair sp;
    ASSERT_EQ(write(sp.theirs, "NOOP\r\n", 6), 6);
    shutdown(sp.theirs, SHUT_WR);
    EXPECT_EQ(tls_accept_control(sp.ours), 3);
    EXPECT_FALSE(tls_is_protected(sp.ours));
}

TEST_F(Tls, StalledHandshakeEnds)
{
    g_tls.handshake_limit = 1;
    for (bool server : {true, false}) {
        SCOPED_TRACE(server ? "server role" : "client role");
        socket_pair sp; // the far end never says a word
        int r = server ? tls_accept_data(sp.ours, 1) : tls_connect_data(sp.ours);
        EXPECT_EQ(r, 3);
        EXPECT_FALSE(tls_is_protected(sp.ours));
        // the descriptor is handed back in blocking mode
        EXPECT_FALSE(fcntl(sp.ours, F_GETFL) & O_NONBLOCK);
    }
}

// Client role (SSCN, CPSV): the second connection resumes the session of
// the first, in either protocol version and whichever side sends the data.
TEST_F(Tls, ConnectDataResumes)
{
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (bool peer_sends : {true, false}) {
            SCOPED_TRACE(std::string(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2") +
                         (peer_sends ? ", peer sends" : ", we send"));
            if (g_tls.saved_client_session) SSL_SESSION_free(g_tls.saved_client_session);
            g_tls.saved_client_session = nullptr;
            peer p;
            p.ctx = server_ctx();
            SSL_CTX_set_max_proto_version(p.ctx, version);
            std::vector<bool> ours_reused, theirs_reused;
            for (int i = 0; i < 2; ++i) {
                socket_pair sp;
                std::string got;
                int their = sp.theirs;
                bool peer_reused = false;
                std::thread th([&] {
                    SSL *s = SSL_new(p.ctx);
                    SSL_set_fd(s, their);
                    if (SSL_accept(s) == 1) {
                        peer_reused = SSL_session_reused(s);
                        if (peer_sends) SSL_write(s, "file", 4);
                        read_to_close(s, got);
                        SSL_shutdown(s);
                    }
                    SSL_free(s);
                });
                int r = tls_connect_data(sp.ours);
                EXPECT_EQ(r, 0);
                if (r == 0) {
                    ours_reused.push_back(SSL_session_reused(g_tls.data.ssl));
                    if (peer_sends) {
                        EXPECT_EQ(read_n(sp.ours, 4), "file");
                    } else {
                        EXPECT_EQ(tls_write(sp.ours, "data", 4), 4);
                    }
                }
                tls_close_fd(sp.ours);
                sp.ours = -1;
                th.join();
                theirs_reused.push_back(peer_reused);
                if (!peer_sends) {
                    EXPECT_EQ(got, "data");
                }
            }
            EXPECT_EQ(ours_reused, (std::vector<bool>{false, true}));
            EXPECT_EQ(theirs_reused, (std::vector<bool>{false, true}));
        }
    }
}

// Client role, the end of a download: the far end (a TLS server) is slow and
// sends one more session ticket after we have written everything and begun
// to close. The close waits until the peer is done, so nothing of ours is
// lost to a reset and the peer sees every byte and our close_notify.
TEST_F(Tls, ClientRoleCloseWaitsForThePeer)
{
    tcp_pair tp(4096); // most of what we write is still queued here when we close
    peer p;
    p.ctx = server_ctx();
    gate closing;
    std::atomic<bool> finished{false};
    bool late_ticket = false, clean = false;
    std::string got;
    int &their = tp.theirs;
    p.run([&] {
        SSL *s = SSL_new(p.ctx);
        SSL_set_fd(s, their);
        if (SSL_accept(s) == 1) {
            closing.wait();
            late_ticket = SSL_new_session_ticket(s) == 1 && SSL_do_handshake(s) == 1;
            clean = read_to_close(s, got);
            finished = true;
        }
        SSL_free(s);
        close(their); // as a peer does that reads to the end and hangs up
        their = -1;
    });
    ASSERT_EQ(tls_connect_data(tp.ours), 0);
    std::string file(256 * 1024 + 7, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + i / 251);
    EXPECT_EQ(kv::channel_write(tp.ours, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    closing.release();
    EXPECT_EQ(tls_close_fd(tp.ours), 0);
    tp.ours = -1;
    EXPECT_TRUE(finished);
    p.join();
    EXPECT_TRUE(late_ticket);
    EXPECT_TRUE(clean);
    EXPECT_EQ(got.size(), file.size());
    EXPECT_TRUE(got == file);
}

// A write the peer does not take waits for room (on a non-blocking
// descriptor too) instead of spinning: everything arrives when the peer
// reads, and a peer that never reads ends the write with ETIMEDOUT after
// the data time-out.
TEST_F(Tls, BlockedWriteWaitsThenTimesOut)
{
    g_tls.data_timeout = 1;
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "peer reads" : "peer stalls");
        socket_pair sp;
        peer p;
        p.ctx = client_ctx();
        gate done;
        std::string got;
        int their = sp.theirs;
        p.run([&] {
            SSL *s = SSL_new(p.ctx);
            SSL_set_fd(s, their);
            if (SSL_connect(s) == 1 && reads) read_to_close(s, got);
            done.wait();
            SSL_free(s);
        });
        ASSERT_EQ(tls_accept_data(sp.ours, 1), 0);
        fcntl(sp.ours, F_SETFL, fcntl(sp.ours, F_GETFL) | O_NONBLOCK);
        std::string block(4 << 20, 'x'); // far more than the socket buffers hold
        errno = 0;
        ssize_t n = kv::channel_write(sp.ours, block.data(), block.size());
        if (reads) {
            EXPECT_EQ(n, static_cast<ssize_t>(block.size()));
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, ETIMEDOUT);
        }
        tls_close_fd(sp.ours);
        sp.ours = -1;
        done.release();
        p.join();
        EXPECT_FALSE(tls_is_protected(sp.ours));
        if (reads) {
            EXPECT_EQ(got.size(), block.size());
        }
    }
    g_tls.data_timeout = 120;
}

volatile sig_atomic_t alarms = 0;
void count_alarm(int) { alarms = alarms + 1; }

// A signal that comes while a data stream waits for a silent peer (an
// upload that stalls) hands control back with EINTR, clear or through TLS,
// so that what the handler recorded is acted on.
TEST_F(Tls, DataStreamReadReturnsOnSignal)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = count_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // as the session installs it: no restart
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "clear");
        socket_pair sp;
        peer p;
        p.ctx = client_ctx();
        gate done;
        int their = sp.theirs;
        if (tls) {
            p.run([&] {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGALRM); // the signal is for the reader
                pthread_sigmask(SIG_BLOCK, &set, nullptr);
                SSL *s = SSL_new(p.ctx);
                SSL_set_fd(s, their);
                SSL_connect(s);
                done.wait();
                SSL_free(s);
            });
            ASSERT_EQ(tls_accept_data(sp.ours, 0), 0);
        }
        alarms = 0;
        // repeated, so that one lands inside the read whenever it starts
        itimerval every{{0, 50000}, {0, 50000}};
        setitimer(ITIMER_REAL, &every, nullptr);
        kv_data_stream stream{sp.ours};
        char buf[64];
        errno = 0;
        ssize_t n = stream.read(buf, sizeof buf);
        int err = errno;
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(err, EINTR);
        EXPECT_GT(alarms, 0);
        done.release();
        p.join();
    }
    sigaction(SIGALRM, &old, nullptr);
}

// The chain after the first certificate goes out from every context, and
// each serves the one key read from the site's file.
TEST_F(Tls, EveryContextSendsTheChain)
{
    std::string extra = dir + "/extra";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + extra + ".key' -out '" + extra +
                      ".crt' -days 30 -subj /CN=intermediate >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string pem = dir + "/chain.pem";
    spit(pem, slurp(test_pem()) + slurp(extra + ".crt"));
    ASSERT_EQ(init_with("RSA_CERT_FILE " + pem + "\n", false), 0);
    for (int kind : {-1, 1}) {
        SCOPED_TRACE(kind);
        socket_pair sp;
        peer p;
        p.ctx = client_ctx();
        std::vector<std::string> subjects;
        int their = sp.theirs;
        p.run([&] {
            SSL *s = SSL_new(p.ctx);
            SSL_set_fd(s, their);
            if (SSL_connect(s) == 1) {
                STACK_OF(X509) *chain = SSL_get_peer_cert_chain(s);
                for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
                    char name[256];
                    X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, i)), name, sizeof name);
                    subjects.emplace_back(name);
                }
                std::string ignored;
                read_to_close(s, ignored);
            }
            SSL_free(s);
        });
        ASSERT_EQ(tls_accept_data(sp.ours, kind), 0);
        tls_close_fd(sp.ours);
        sp.ours = -1;
        p.join();
        EXPECT_EQ(subjects, (std::vector<std::string>{"/CN=localhost", "/CN=intermediate"}));
    }
    socket_pair sp;
    peer p;
    p.ctx = client_ctx();
    int their = sp.theirs;
    std::string subject;
    p.run([&] {
        SSL *s = SSL_new(p.ctx);
        SSL_set_fd(s, their);
        if (SSL_connect(s) == 1) {
            if (X509 *c = SSL_get1_peer_certificate(s)) {
                char name[256];
                X509_NAME_oneline(X509_get_subject_name(c), name, sizeof name);
                subject = name;
                X509_free(c);
            }
            std::string ignored;
            read_to_close(s, ignored);
        }
        SSL_free(s);
    });
    ASSERT_EQ(tls_accept_control(sp.ours), 0);
    tls_shutdown_all();
    close(sp.ours);
    sp.ours = -1;
    p.join();
    EXPECT_EQ(subject, "/CN=localhost");
}

int vprint(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = tls_vfprintf(f, fmt, ap);
    va_end(ap);
    return r;
}

// Streams of the transfer code: formatted output and single characters
// through the descriptor's session, tls_fclose empties the slot.
TEST_F(Tls, StreamsThroughTls)
{
    socket_pair sp;
    peer p;
    p.ctx = client_ctx();
    std::string got;
    int their = sp.theirs;
    p.run([&] {
        SSL *s = SSL_new(p.ctx);
        SSL_set_fd(s, their);
        if (SSL_connect(s) == 1) {
            SSL_write(s, "ab", 2);
            SSL_shutdown(s);
            read_to_close(s, got);
        }
        SSL_free(s);
    });
    FILE *f = fdopen(sp.ours, "r+");
    ASSERT_NE(f, nullptr);
    sp.ours = -1;
    ASSERT_EQ(tls_accept_data(fileno(f), 0), 0);
    EXPECT_EQ(vprint(f, "%s=%d\r\n", "n", 42), 6);
    EXPECT_EQ(tls_getc(f), 'a');
    EXPECT_EQ(tls_getc(f), 'b');
    EXPECT_EQ(tls_getc(f), EOF); // the peer's close_notify ends the stream
    int fd = fileno(f);
    EXPECT_EQ(tls_fclose(f), 0);
    p.join();
    EXPECT_FALSE(tls_is_protected(fd));
    EXPECT_EQ(got, "n=42\r\n");
}

// The control connection is descriptors 0 and 1: the session made on 0
// carries what the reply writer sends to 1, through the channel seam, and
// the command reader's one-byte reads see every pipelined line.
TEST_F(Tls, ControlSlotServesBothDescriptors)
{
    socket_pair sp;
    int saved_in = dup(0);
    ASSERT_GE(saved_in, 0);
    ASSERT_EQ(dup2(sp.ours, 0), 0);
    peer p;
    p.ctx = client_ctx();
    std::string got;
    int their = sp.theirs;
    p.run([&] {
        SSL *s = SSL_new(p.ctx);
        SSL_set_fd(s, their);
        if (SSL_connect(s) == 1) {
            SSL_write(s, "PBSZ 0\r\nPROT P\r\n", 16);
            char buf[64];
            int n = SSL_read(s, buf, sizeof buf);
            if (n > 0) got.assign(buf, static_cast<size_t>(n));
        }
        SSL_free(s);
    });
    ASSERT_EQ(tls_accept_control(0), 0);
    EXPECT_TRUE(kv::channel_protected(1));
    EXPECT_EQ(tls_accept_control(0), 1);
    std::string line;
    char c;
    while (line.size() < 16 && kv::channel_read(0, &c, 1) == 1) {
        line += c;
        // the rest of the record waits decrypted
        if (line.size() == 1) {
            EXPECT_EQ(kv::channel_pending(0), 15u);
        }
    }
    EXPECT_EQ(line, "PBSZ 0\r\nPROT P\r\n");
    EXPECT_EQ(kv::channel_write(1, "200 ok\r\n", 8), 8);
    p.join();
    EXPECT_EQ(got, "200 ok\r\n");
    tls_shutdown_all();
    EXPECT_FALSE(kv::channel_protected(1));
    dup2(saved_in, 0);
    close(saved_in);
}

} // namespace
