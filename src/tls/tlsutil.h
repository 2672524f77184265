// TLS for the control and data connections: settings, the three server
// contexts, handshakes in either role, per-descriptor read and write, and
// the shutdown of TLS sessions.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <openssl/ssl.h>
#include <string>
#include <sys/types.h>

// One TLS slot: the session of one connection and its descriptor.
struct kv_tls_slot {
    SSL *ssl = nullptr;
    int fd = -1;
    bool failed = false;      // a fatal read/write error: no close_notify then
    bool got_session = false; // client role: the peer handed us a session
    bool buffered = false;    // records go out through a write buffer (data connections)
};

struct kv_tls_state {
    // channel protection, read by replies, STAT and the data connections
    bool ctrl_protected = false;
    bool data_protected = false;  // PROT P or AUTH SSL
    bool sscn_on = false;         // SSCN ON: client role on data connections
    // settings, read by tls_init
    std::string cert_file;    // resolved certificate file (PEM)
    std::string key_file;     // resolved private key file (PEM)
    std::string ciphers_ctrl;
    std::string ciphers_data;
    std::string ciphers_dir;
    int implicit_tls = 0;     // TLS_FTPS
    // the certificate and key files' text, read at start-up (before the
    // change of root) and parsed when the contexts are made
    std::string cert_text;
    std::string key_text;
    int contexts_result = -1; // tls_make_contexts: -1 not tried yet

    SSL_CTX *ctx_ctrl = nullptr;
    SSL_CTX *ctx_data = nullptr;
    SSL_CTX *ctx_dir = nullptr;

    kv_tls_slot ctrl;         // control connection (descriptors 0 and 1)
    kv_tls_slot data;         // the one protected data connection

    // session of the last data connection on which we were the client,
    // offered again on the next one
    SSL_SESSION *saved_client_session = nullptr;

    // seconds a handshake may take before it counts as failed
    int handshake_limit = 30;
    // seconds tls_read waits for a descriptor that has nothing yet
    int read_wait = 10;
    // seconds a blocked write, or the close of a connection on which we are
    // the client, may go without progress (the data time-out)
    int data_timeout = 120;
    pid_t owner_pid = 0;      // process that set up TLS (logout shutdown)
};
extern kv_tls_state g_tls;

// Default cipher lists of the three contexts.
extern const char *const KV_TLS_DEFAULT_CIPHERS_CTRL;
extern const char *const KV_TLS_DEFAULT_CIPHERS_DATA;
extern const char *const KV_TLS_DEFAULT_CIPHERS_DIR;

// Library set-up (start-up step 1); also routes the channel I/O seam
// through tls_read/tls_write.
void tls_library_init();

// Reads the settings and creates the three contexts. 0 success, 2 no
// certificate file, 1 a context could not be made, 3 the certificate could
// not be loaded, 4 the private key could not be loaded, 5 a cipher list
// matches nothing. Failures are written to error.log.
int tls_init();

// The start-up half of tls_init: the settings, the certificate and key
// files found and read. 0, or 2 with its error.log line as tls_init.
int tls_settings();

// The other half, done once at the first handshake (AUTH, implicit TLS):
// the three contexts from the text read by tls_settings. The result codes
// of tls_init; a failure is kept, so it is logged once.
int tls_make_contexts();

// A certificate or key file name as it can be opened: names with a "/" are
// kept when readable; bare names are tried in the current directory, then
// in OpenSSL's certificate directory and private-key directory. Empty when
// the file is found nowhere.
std::string check_file_tls(const std::string &name);

// Handshakes. 0 success, 1 the slot already holds a session, 2 no session
// could be created, 3 the handshake failed or took too long.
int tls_accept_control(int fd);
int tls_accept_data(int fd, int kind);    // kind -1: listing context
int tls_connect_data(int fd);             // client role, resumes when it can

// Implicit TLS at start-up: with TLS_FTPS set, the control handshake runs
// now and both channels count as protected. 0 success or not configured.
int tls_implicit_start();

// I/O through the descriptor's TLS session, or plain without one.
// tls_read: -1 with EINTR when a signal broke the wait or nothing came for
// read_wait seconds. tls_write waits while the socket takes nothing (also
// on a non-blocking descriptor): -1 with EINTR when a signal broke the wait,
// -1 with ETIMEDOUT after data_timeout seconds.
ssize_t tls_read(int fd, void *buf, size_t len);
ssize_t tls_write(int fd, const void *buf, size_t len);
int tls_vfprintf(FILE *stream, const char *format, va_list ap);
int tls_getc(FILE *stream);
bool tls_is_protected(int fd);
size_t tls_pending(int fd);

// Shut down and free the descriptor's session (if any), empty its slot,
// then close. Return what close/fclose return. On a connection where we
// are the client the close waits until the peer has closed (or sent its
// close_notify), at most until nothing moves for data_timeout seconds.
int tls_close_fd(int fd);
int tls_fclose(FILE *stream);

// Ends the sessions of both slots (descriptors stay open), without waiting
// for either peer.
void tls_shutdown_all();
// Frees contexts, the saved client session and the settings.
void tls_cleanup();
// Logout: both shut down and freed, in the process that set TLS up only.
void tls_logout();

// Writes the error.log line of an SSL_get_error code seen in routine where.
void ssl_error_log(int code, const char *where);

