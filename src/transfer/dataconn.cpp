// Data connections: active and passive set-up, port tables, address rings,
// foreign-address refusal and the opening of the connection itself.
#include "transfer/dataconn.h"
#include "accounts/accounts.h"
#include "config/config.h"
#include "accounts/permission.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/channel.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "sys/self.h"
#include "text/strings.h"
#include "tls/tlsutil.h"
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <poll.h>
#include <random>
#include <strings.h>
#include <unistd.h>

// Sets up the connection a transfer or listing runs over and keeps its state in g_dataconn. A
// command first chooses the way: passive leaves a listener in passive_socket, while PORT and EPRT
// store a destination and close that listener. open_data_connection later accepts or connects,
// applies the foreign-address rule and then TLS or the encryption rule, and returns a stream, or
// an empty one when the failure is already dealt with. getpasvname has to run before that, because
// it fills the address rings and the local port range. During waits data_wait lets a registered
// answerer serve the control connection.
kv_dataconn_state g_dataconn;

// The answerer is registered for the lifetime of this object. The former one is kept in saved_ and
// put back by the destructor, so nested scopes work as long as they end in reverse order.
kv_answer_control::kv_answer_control(kv_control_answerer answer) : saved_(g_dataconn.answer)
{
    g_dataconn.answer = answer;
}
kv_answer_control::~kv_answer_control() { g_dataconn.answer = saved_; }
// Without an answerer the result is 0, which data_wait takes as "go on"; 1 means the transfer was
// aborted.
int answer_control() { return g_dataconn.answer ? g_dataconn.answer() : 0; }
bool control_answerer_registered() { return g_dataconn.answer != nullptr; }

namespace {

// Counts bind calls over the whole port table, not per port: a table with a single port tries that
// port 300 times before giving up.
constexpr int BIND_ATTEMPTS = 300;
constexpr int ACCEPT_LIMIT_MS = 10000;
// A connect that keeps failing with EADDRINUSE gets this many tries, one
// second apart; a connect that hangs gets this long.
constexpr int CONNECT_INUSE_TRIES = 10;
constexpr int CONNECT_LIMIT_MS = 30000;

long pick_random() { return random(); }

// The IPv4 form of an address: IPv4 itself or an IPv4-mapped IPv6 address.
bool ipv4_of(const sockaddr *sa, in_addr &out, uint16_t *port = nullptr)
{
    if (sa->sa_family == AF_INET) {
        const auto *s = reinterpret_cast<const sockaddr_in *>(sa);
        out = s->sin_addr;
        if (port) *port = ntohs(s->sin_port);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto *s = reinterpret_cast<const sockaddr_in6 *>(sa);
        // A native IPv6 address has no IPv4 form; out and port are left untouched.
        if (!IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) return false;
        // A mapped address holds its IPv4 part in the last four of its 16 bytes, already in
        // network order, so it is copied without conversion.
        std::memcpy(&out, &s->sin6_addr.s6_addr[12], 4);
        if (port) *port = ntohs(s->sin6_port);
        return true;
    }
    return false;
}

uint16_t port_of(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
    if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port);
    return 0;
}

// A mapped address is printed in dotted form, so logs and replies show an IPv4 client the same way
// on either kind of socket. A family other than the two gives an empty text.
std::string address_text(const sockaddr *sa)
{
    char buf[INET6_ADDRSTRLEN] = "";
    in_addr v4{};
    if (ipv4_of(sa, v4)) inet_ntop(AF_INET, &v4, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

// Same host: IPv4 forms compared when both have one, else IPv6 addresses.
bool same_host(const sockaddr *a, const sockaddr *b)
{
    in_addr a4{}, b4{};
    bool av4 = ipv4_of(a, a4), bv4 = ipv4_of(b, b4);
    // A dual-stack socket reports an IPv4 client in mapped form, so a.b.c.d and ::ffff:a.b.c.d
    // must count as one host. When just one side has an IPv4 form the hosts differ.
    if (av4 || bv4) return av4 && bv4 && a4.s_addr == b4.s_addr;
    if (a->sa_family != AF_INET6 || b->sa_family != AF_INET6) return false;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// The text has to be a numeric address, tried as IPv4 and then as IPv6. No name lookup is made; a
// text that is neither matches nothing.
bool same_host_text(const sockaddr *a, const std::string &text)
{
    sockaddr_storage ss{};
    if (inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in &>(ss).sin_addr) == 1) {
        ss.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6 &>(ss).sin6_addr) == 1) {
        ss.ss_family = AF_INET6;
    } else {
        return false;
    }
    return same_host(a, reinterpret_cast<const sockaddr *>(&ss));
}

void set_data_socket_options(int fd, int family)
{
    int on = 1;
    // IP_TOS is an IPv4 option, hence the family test. The results are ignored because a
    // connection works without these options.
    if (family == AF_INET) {
        int tos = IPTOS_THROUGHPUT;
        setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

void set_blocking(int fd, bool blocking)
{
    // The present flags are read first so that only O_NONBLOCK changes. When they cannot be read
    // the descriptor stays as it is.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return;
    fcntl(fd, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

void close_fd(int fd)
{
    // Unset descriptors are -1, so callers can pass them without a test of their own.
    if (fd < 0) return;
    tls_close_fd(fd);
}

void close_passive_socket()
{
    close_fd(g_dataconn.passive_socket);
    // Forgetting the number makes a second call harmless; otherwise it could close an unrelated
    // descriptor that has been given the same number since.
    g_dataconn.passive_socket = -1;
}

// The control connection's local IPv4 address (any address when it has none).
sockaddr_in control_local_v4()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    in_addr v4;
    // The address the client reached on the control connection is the natural one for its data
    // connection. A native IPv6 control connection has none to offer here.
    if (ipv4_of(reinterpret_cast<const sockaddr *>(&g_core.local_addr), v4)) a.sin_addr = v4;
    else a.sin_addr.s_addr = htonl(INADDR_ANY);
    return a;
}

void ensure_tables()
{
    kv_dataconn_state &d = g_dataconn;
    // Loaded on first use and then kept, because the position and pick count in a table must carry
    // over from one transfer to the next. Loading again would restart at the first entry.
    if (d.tables_loaded) return;
    load_port_table(d.pasv_ports, g_settings.pasv_ports);
    load_port_table(d.active_ports, g_settings.active_ports);
    d.tables_loaded = true;
}

const char *type_text(int type) { return type == 1 ? "ASCII" : "BINARY"; }

void reply_opening(const char *name, const std::string &size_text, int type)
{
    if (g_tls.data_protected)
        reply_final(150, "Opening !B%s!0 mode data connection for !H%s!0%s using SSL/TLS.", type_text(type), name,
                    size_text.c_str());
    else
        string_reply(150, 10, 0, type_text(type), name, size_text);
}

// Forgets the data connection held in fd (passive or active) and closes it.
void drop_connection(int fd)
{
    // The descriptor is forgotten before it is closed, so g_dataconn does not name a closed
    // socket.
    if (fd == g_dataconn.passive_socket) g_dataconn.passive_socket = -1;
    if (fd == g_dataconn.data_socket) g_dataconn.data_socket = -1;
    close_fd(fd);
}

// TLS on the new connection, or the refusal of an unprotected one.
// 0 when the stream may be used; otherwise it has been closed and answered.
int protect_connection(int fd, bool connect_role, int kind)
{
    if (g_tls.data_protected) {
        int r = -1;
        // In the connect role this server acts as the TLS client. That is needed when the other
        // end is itself a server waiting for a handshake, as in a CPSV or SSCN transfer between
        // two sites.
        r = connect_role ? tls_connect_data(fd) : tls_accept_data(fd, kind);
        if (r != 0) {
            // A failure inside the TLS library may leave errno at 0, which would give the reply a
            // meaningless error text.
            if (errno == 0) errno = EPROTO;
            reply_errno(435, connect_role ? "Failed TLS negotiation on data channel (using SSL_connect()), disconnected"
                                          : "Failed TLS negotiation on data channel (using SSL_accept()), disconnected");
            drop_connection(fd);
            return -1;
        }
        return 0;
    }
    const char *rule = kind == DATA_LISTING ? "denydiruncrypted" : "denydatauncrypted";
    // A match here means refusal: the rule lists the users who may not go without encryption, with
    // separate rules for listings and file data.
    if (check_permission(rule, true, 0)) {
        string_reply(522, 583, 0);
        drop_connection(fd);
        return -1;
    }
    return 0;
}

// Ring of IPv4 addresses from the keyword's lines; host names are resolved.
void build_ring4(const char *keyword, kv_addr_ring &ring)
{
    for (const config_entry *e : config_lines(keyword)) {
        if (!e->arg(0)) break;
        kv_addr_node node;
        // A second argument of "1" marks an address that passive announces but does not bind, for
        // instance the outer address of a router in front of this host.
        node.flag = e->arg(1) && std::strcmp(e->arg(1), "1") == 0;
        std::string text = e->arg(0);
        // A text that starts with a digit is taken as a numeric address; anything else is resolved
        // once, here, so that no later transfer waits for a name server.
        if (!std::isdigit(static_cast<unsigned char>(text[0]))) {
            addrinfo hints{}, *res = nullptr;
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            int rc = getaddrinfo(text.c_str(), nullptr, &hints, &res);
            // EAI_AGAIN is a temporary failure of the name service, so one more try is made after
            // a pause.
            if (rc == EAI_AGAIN) {
                sleep(3);
                rc = getaddrinfo(text.c_str(), nullptr, &hints, &res);
            }
            if (rc != 0 || !res) {
                log_error("Couldn't canonicalize local hostname (%d)", rc);
                dologout(0);
            }
            text = address_text(res->ai_addr);
            freeaddrinfo(res);
        }
        node.text = text.substr(0, 20);
        ring.nodes.push_back(node);
    }
    // The ring is never left empty. A node with empty text tells its users to fall back to the
    // control connection's local address.
    if (ring.nodes.empty()) ring.nodes.push_back(kv_addr_node{});
}

// Ring of IPv6 addresses; without lines the interface address. False when
// IPv6 has to be switched off.
bool build_ring6(const char *keyword, const std::string &iface, kv_addr_ring &ring)
{
    for (const config_entry *e : config_lines(keyword)) {
        if (!e->arg(0)) break;
        kv_addr_node node;
        node.text = std::string(e->arg(0)).substr(0, 60);
        node.flag = e->arg(1) && std::strcmp(e->arg(1), "1") == 0;
        ring.nodes.push_back(node);
    }
    // Configured addresses are taken as written; for a listener, passive finds out whether one
    // parses and answers 425 if not.
    if (!ring.nodes.empty()) return true;
    in6_addr check;
    if (inet_pton(AF_INET6, iface.c_str(), &check) != 1) return false; // any valid address will do, "::1" too
    ring.nodes.push_back(kv_addr_node{iface.substr(0, 60), false});
    return true;
}

// A ring with n configured nodes starts at a random one.
void random_start(kv_addr_ring &ring)
{
    size_t n = ring.nodes.size();
    if (n == 0) return;
    // random() returns 0 to 2^31 - 1, so multiplying by n and shifting by 31 scales it to 0 to n -
    // 1: with n = 3 and a value of 2^30 the product is 1.5 × 2^31, which gives node 1. The product
    // is formed in 64 bits because it would overflow 32. Starting at random spreads the sessions
    // over the addresses.
    ring.current = static_cast<size_t>((static_cast<unsigned long long>(random()) * n) >> 31) % n;
}

void passive_failed()
{
    close_passive_socket();
    reply_errno(425, "Can't open passive connection");
}

// Abandoned while waiting for the connection (ABOR answered already).
void waiting_aborted()
{
    close_passive_socket();
    if (g_dataconn.data_socket >= 0) {
        close_fd(g_dataconn.data_socket);
        g_dataconn.data_socket = -1;
    }
    // No transfer will run that could reset the state, so it is put back here and the idle alarm
    // started again. Callers just return an empty stream.
    g_core.transfer_state = XFER_NONE;
    rearm_idle_alarm();
}

std::string lower_text(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool all_digits(const char *s)
{
    // Stricter than atol, which would take a sign, leading blanks or trailing letters; null and
    // empty are refused as well.
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

} // namespace

// ---- stream ----

ssize_t kv_data_stream::write(const void *buf, size_t len) const { return kv::channel_write(fd, buf, len); }

// A signal that breaks the wait (the idle alarm, SIGTERM, SIGURG before an
// ABOR) is handed back to the caller as EINTR: retrying here would leave
// what the handler recorded unseen for as long as the peer sends nothing.
ssize_t kv_data_stream::read(void *buf, size_t len) const { return kv::channel_read(fd, buf, len); }

// ---- port tables ----

void load_port_table(kv_port_table &t, const std::vector<kv_port_range> &ranges)
{
    // Everything is reset first, so loading again leaves nothing of the old entries or position.
    t = kv_port_table{};
    for (const kv_port_range &r : ranges) {
        if (t.count >= 50) break;
        if (r.low == 0) break; // items after the first empty one are not used
        kv_port_range e = r;
        // A high of 0 marks a single port: a range 5000-5000 is stored as 5000 with high 0, and
        // port_pick then returns 5000 each time.
        if (e.high == e.low) e.high = 0;
        t.entries[t.count++] = e;
    }
    // An index of -1 means there is no table. The other port functions test for it, and
    // bind_data_port takes it as leave to choose a port freely.
    t.index = t.count > 0 ? 0 : -1;
    t.picks = 0;
}

long port_pick(kv_port_table &t)
{
    // Port 0 asks the kernel to choose a free port.
    if (t.index < 0) return 0;
    const kv_port_range &e = t.entries[t.index];
    // Counts the picks from the current entry; port_advance uses the count to decide when to move
    // on.
    ++t.picks;
    if (e.high == 0 || e.high <= e.low) return e.low;
    return e.low + pick_random() % (e.high - e.low);
}

void port_advance(kv_port_table &t)
{
    if (t.index < 0) return;
    const kv_port_range &e = t.entries[t.index];
    long width = e.high == 0 ? 0 : e.high - e.low;
    // A range is kept until its picks exceed a quarter of its width or reach 76. With a width of
    // 100 the table moves on after the 26th pick, with 1000 after the 76th. A single port has
    // width 0 and is left after one pick.
    if (width != 0 && t.picks < 76 && t.picks <= width / 4) return;
    ++t.index;
    // The bounds are tested before the entry is read, so the array is not read past its end. After
    // the last entry the table starts again at the first.
    if (t.index >= 50 || t.index >= t.count || t.entries[t.index].low == 0) t.index = 0;
    t.picks = 0;
}

// Up to size - 1 bytes of a file, NUL-terminated; false when it cannot be
// opened or read.
static bool read_small_file(const char *path, char *buf, size_t size, size_t &got)
{
    got = 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t r;
    // A read may return less than asked, so it is repeated until the end of the file or a full
    // buffer. A got of size - 1 therefore tells the caller that the text may have been cut.
    while (got < size - 1 && (r = ::read(fd, buf + got, size - 1 - got)) != 0) {
        if (r < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    buf[got] = '\0';
    return true;
}

// A false result means the list cannot be relied on as a whole, and getpasvname then gives up
// choosing ports itself. "8080,9000-9010" gives the pairs (8080, 8080) and (9000, 9010).
bool parse_reserved_ports(const char *text, bool cut, std::vector<std::pair<long, long>> &out)
{
    out.clear();
    // A cut text could end inside a number and turn 4000-4005 into 4000-40, so none of it is used.
    if (cut) return false;
    const char *p = text;
    while (*p) {
        while (*p == ',' || std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        char *end = nullptr;
        long a = std::strtol(p, &end, 10);
        if (end == p) return false;
        long b = a;
        p = end;
        if (*p == '-') {
            b = std::strtol(p + 1, &end, 10);
            if (end == p + 1) return false;
            p = end;
        }
        // Too long a list is refused rather than shortened, because a reserved port missing from
        // it could be picked.
        if (out.size() >= 64) return false;
        out.emplace_back(a, b);
    }
    return true;
}

// A listener without pasv_ports: a random port of the kernel's local range,
// tried a few times, with address reuse so that a port some earlier data
// connection still waits out its close on can be had (one that another
// socket listens on stays refused). The kernel's own choice is no match for
// this: it passes over every such port, and a session of many small
// downloads leaves one behind per file. 0 bound, -1 not (the caller asks
// the kernel then).
int bind_random_local_port(int sock, sockaddr_storage &addr, socklen_t len)
{
    const kv_dataconn_state &d = g_dataconn;
    long low = d.local_ports_low, high = d.local_ports_high;
    // An unknown range is stored as zeros and fails here. The lower bound keeps the picks out of
    // the privileged ports, since this function binds without raising privilege.
    if (low < 1024 || high > 65535 || high <= low) return -1;
    int on = 1;
    // The option has to be set before bind to have an effect on it.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return -1;
    // Sessions started within the same second share the seed of random():
    // the process id keeps their picks apart.
    static std::minstd_rand gen(static_cast<unsigned>(time(nullptr)) ^ (static_cast<unsigned>(kv::self_pid()) << 12));
    constexpr int RANDOM_TRIES = 16;
    for (int i = 0; i < RANDOM_TRIES; ++i) {
        // The + 1 makes both ends possible: a range of 32768 to 60999 has 28232 ports. A reserved
        // pick uses up one of the 16 tries.
        long pick = low + static_cast<long>(gen() % static_cast<unsigned long>(high - low + 1));
        bool reserved = false;
        for (const auto &r : d.reserved_ports) reserved = reserved || (pick >= r.first && pick <= r.second);
        if (reserved) continue;
        uint16_t port = htons(static_cast<uint16_t>(pick));
        if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in &>(addr).sin_port = port;
        else reinterpret_cast<sockaddr_in6 &>(addr).sin6_port = port;
        if (::bind(sock, reinterpret_cast<sockaddr *>(&addr), len) == 0) return 0;
        // Another port would not cure any other error, so the loop ends and the caller's usual
        // bind gets its chance.
        if (errno != EADDRINUSE) break;
    }
    return -1;
}

// Returns 0 when bound, else -1 with errno set. The port last tried stays in addr, and
// make_active_socket reads it from there for the error reply. The random choice is made just for
// listeners without a port table; if it fails, the loop below asks the kernel with port 0.
int bind_data_port(int sock, sockaddr_storage &addr, socklen_t len, kv_port_table &t, bool passive_side)
{
    if (passive_side && t.index < 0 && bind_random_local_port(sock, addr, len) == 0) return 0;
    for (int attempt = 0; attempt < BIND_ATTEMPTS; ++attempt) {
        long port = port_pick(t);
        if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in &>(addr).sin_port = htons(static_cast<uint16_t>(port));
        else reinterpret_cast<sockaddr_in6 &>(addr).sin6_port = htons(static_cast<uint16_t>(port));
        // A port the kernel picks, or one above the privileged range, needs
        // no privilege; one that is refused without it is tried with it.
        int r = -1, err = EACCES;
        if (port == 0 || port >= 1024) {
            r = ::bind(sock, reinterpret_cast<sockaddr *>(&addr), len);
            err = errno;
        }
        // err starts as EACCES, so a port from 1 to 1023 skips the plain bind and comes straight
        // here.
        if (r != 0 && err == EACCES) {
            kv::root_guard root;
            r = ::bind(sock, reinterpret_cast<sockaddr *>(&addr), len);
            // Saved at once, because giving the privilege back at the end of the block may change
            // errno.
            err = errno;
        }
        // Advanced after success as well as failure, so that the next connection starts from an
        // updated position in the table and a busy single port is not tried twice running while
        // there are others.
        port_advance(t);
        if (r == 0) return 0;
        // Just a busy port is worth another try; other errors would come back with the next port
        // too.
        if (err != EADDRINUSE) {
            errno = err;
            return -1;
        }
    }
    const char *hint = "";
    // The hint makes sense with a configured table; without one the kernel was choosing the ports.
    if (t.index >= 0)
        hint = passive_side ? " You may have too few ports in pasv_ports." : " You may have too few ports in active_ports.";
    log_error(
           passive_side ? "%s: aborting after %d unsuccessful passive bind retries.%s"
                        : "%s: aborting after %d unsuccessful active bind retries.%s",
           g_accounts.session_name.c_str(), BIND_ATTEMPTS, hint);
    // Set again because writing the log may have changed errno, and the callers report it.
    errno = EADDRINUSE;
    return -1;
}

// ---- start-up ----

void getpasvname()
{
    // Fills the session's address rings and the local port range, and settles whether IPv6 data
    // connections are offered. ipv6 may be switched on here by the settings or the control
    // connection and off again below when no usable address turns up.
    kv_dataconn_state &d = g_dataconn;
    // A control connection over IPv6 can only be served with IPv6 data
    // connections, and its own local address is the one the client reaches.
    const sockaddr *local = reinterpret_cast<const sockaddr *>(&g_core.local_addr);
    in_addr mapped;
    bool control6 = local->sa_family == AF_INET6 && !ipv4_of(local, mapped);
    d.ipv6 = g_settings.ipv6 || control6;
    d.epsv_format = g_settings.ipv6_rfc_response ? 1 : 0;
    std::string iface6;
    if (control6) iface6 = address_text(local);
    // The interfaces are searched when IPv6 is wanted but the control connection came over IPv4
    // and so gives no IPv6 address.
    if (d.ipv6 && iface6.empty()) {
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs *i = list; i; i = i->ifa_next) {
                if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
                if (i->ifa_name && std::strncmp(i->ifa_name, "lo", 2) == 0) continue;
                char buf[INET6_ADDRSTRLEN];
                if (!inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr, buf, sizeof buf))
                    continue;
                // A link-local address is of no use to a client without a scope, and a loopback
                // address reaches just this host. The first address that is neither is taken.
                if (std::strncmp(buf, "fe80:", 5) == 0 || std::strncmp(buf, "::1", 3) == 0) continue;
                iface6 = buf;
                break;
            }
            freeifaddrs(list);
        }
        if (iface6.empty()) d.ipv6 = false;
    }
    if (d.ipv6 && !build_ring6("pasv_addr6", iface6, d.pasv_addr6)) d.ipv6 = false;
    build_ring4("pasv_addr", d.pasv_addr);
    if (d.ipv6 && !build_ring6("active_addr6", iface6, d.active_addr6)) d.ipv6 = false;
    build_ring4("active_addr", d.active_addr);
    // Has to come before the random_start calls below, which draw from random(), as port_pick does
    // later.
    srandom(static_cast<unsigned>(time(nullptr)));
    // Read while the system's files are still in sight (into the stack: an
    // idle session keeps no buffer for them).
    char text[512];
    size_t n = 0;
    if (read_small_file("/proc/sys/net/ipv4/ip_local_port_range", text, sizeof text, n)) {
        long low = 0, high = 0;
        // Both ends must be read and make sense; otherwise the range is not stored and
        // bind_random_local_port has none to pick from.
        if (std::sscanf(text, "%ld %ld", &low, &high) == 2 && low >= 1024 && high <= 65535 && low < high) {
            d.local_ports_low = low;
            d.local_ports_high = high;
        }
    }
    // Ports the system keeps out of its own picks ("a-b,c,...") are for
    // services that bind them by number; a list that cannot be read in full
    // leaves the choice to the kernel.
    if (read_small_file("/proc/sys/net/ipv4/ip_local_reserved_ports", text, sizeof text, n) &&
        !parse_reserved_ports(text, n == sizeof text - 1, d.reserved_ports))
        d.local_ports_low = d.local_ports_high = 0;
    random_start(d.pasv_addr);
    random_start(d.active_addr);
    random_start(d.pasv_addr6);
    random_start(d.active_addr6);
}

// ---- passive ----

int passive(int tls_client, int family, int extended)
{
    kv_dataconn_state &d = g_dataconn;
    // A new request replaces an earlier listener, so at most one is open per session.
    close_passive_socket();
    if (!g_core.logged_in) {
        string_reply(530, 4, 0);
        return 1;
    }
    ensure_tables();
    // Family carries the protocol number of the EPSV command: 1 for IPv4, 2 for IPv6.
    int af = family == 2 ? AF_INET6 : AF_INET;
    // Non-blocking from the start: the wait for the client's connection
    // polls it between answers to the control connection.
    int s = ::socket(af, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        passive_failed();
        return 1;
    }
    // Recorded at once, because passive_failed closes the listener through this field on the error
    // paths below.
    g_dataconn.passive_socket = s;
    // Kept for open_data_connection, which takes the TLS connect role when the listener was asked
    // for by CPSV.
    d.cpsv = tls_client != 0;

    sockaddr_storage addr{};
    socklen_t len;
    const kv_addr_node *node = af == AF_INET ? d.pasv_addr.node() : d.pasv_addr6.node();
    if (af == AF_INET) {
        sockaddr_in a = control_local_v4();
        // A flagged address is not bound: the socket then stays on the control connection's local
        // address and the flagged one appears just in the reply. An address that is to be bound
        // but does not parse ends the command.
        if (node && !node->text.empty() && !node->flag && inet_pton(AF_INET, node->text.c_str(), &a.sin_addr) != 1) {
            errno = EINVAL;
            passive_failed();
            return 1;
        }
        std::memcpy(&addr, &a, sizeof a);
        len = sizeof a;
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        if (node && !node->text.empty() && !node->flag && inet_pton(AF_INET6, node->text.c_str(), &a.sin6_addr) != 1) {
            errno = EINVAL;
            passive_failed();
            return 1;
        }
        int off = 0; // IPv4 clients of an IPv6 site may use EPSV as well
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        std::memcpy(&addr, &a, sizeof a);
        len = sizeof a;
    }
    if (bind_data_port(s, addr, len, d.pasv_ports, true) != 0) {
        passive_failed();
        return 1;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    // The port may have been chosen by the kernel or at random, so the socket is asked which one
    // it got.
    if (getsockname(s, reinterpret_cast<sockaddr *>(&bound), &blen) != 0) {
        passive_failed();
        return 1;
    }
    set_data_socket_options(s, af);
    if (::listen(s, 1) != 0) {
        // Two sessions may bind one randomly picked port before either
        // listens (address reuse lets them); the second to listen is
        // refused and starts over with another port.
        static int restarts = 0;
        // Restarting helps only when ports are picked freely. The nested call closes this listener
        // before it opens a new one, and the static counter limits the nesting to three and is
        // back at its old value when the call returns.
        if (errno == EADDRINUSE && d.pasv_ports.index < 0 && restarts < 3) {
            ++restarts;
            int r = passive(tls_client, family, extended);
            --restarts;
            return r;
        }
        passive_failed();
        return 1;
    }
    int p = port_of(reinterpret_cast<sockaddr *>(&bound));
    if (af == AF_INET) {
        // Starts as the address bound and is replaced by the configured one, flagged or not,
        // because that is what the client has to connect to.
        in_addr shown = reinterpret_cast<sockaddr_in &>(bound).sin_addr;
        if (node && !node->text.empty()) inet_pton(AF_INET, node->text.c_str(), &shown);
        const unsigned char *a = reinterpret_cast<const unsigned char *>(&shown);
        // The 227 reply carries the port as two bytes: 50000 is sent as 195,80, since 195 × 256 +
        // 80 = 50000.
        if (!extended)
            string_reply(227, 15, 0, a[0], a[1], a[2], a[3], p / 256, p % 256);
        else if (d.epsv_format == 0)
            reply_final(229, "Entering Extended Passive Mode (|%d|%d.%d.%d.%d|%d|)", 1, a[0], a[1], a[2], a[3], p);
        else
            reply_final(229, "Entering Extended Passive Mode (|||%d|)", p);
        // The ring moves on after a successful answer, so the next passive command uses the next
        // address.
        d.pasv_addr.advance();
    } else {
        std::string shown = node && !node->text.empty() ? node->text : address_text(reinterpret_cast<sockaddr *>(&bound));
        if (d.epsv_format == 0)
            reply_final(229, "Entering Extended Passive Mode (|%d|%s|%d|)", 2, shown.c_str(), p);
        else
            reply_final(229, "Entering Extended Passive Mode (|||%d|)", p);
        d.pasv_addr6.advance();
    }
    return 0;
}

// ---- active ----

namespace {

// Creates and binds the local end but does not connect it. The address text, and on a bind failure
// the port last tried, are handed out for the caller's 425 reply.
int make_active_socket(std::string &addr_text, int &port_out)
{
    kv_dataconn_state &d = g_dataconn;
    ensure_tables();
    int af = d.active_family == 1 ? AF_INET6 : AF_INET;
    sockaddr_storage addr{};
    socklen_t len;
    if (af == AF_INET) {
        sockaddr_in a = control_local_v4();
        const kv_addr_node *node = d.active_addr.node();
        if (node && !node->text.empty()) inet_pton(AF_INET, node->text.c_str(), &a.sin_addr);
        std::memcpy(&addr, &a, sizeof a);
        len = sizeof a;
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        const kv_addr_node *node = d.active_addr6.node();
        if (node && !node->text.empty()) inet_pton(AF_INET6, node->text.c_str(), &a.sin6_addr);
        std::memcpy(&addr, &a, sizeof a);
        len = sizeof a;
    }
    addr_text = address_text(reinterpret_cast<sockaddr *>(&addr));
    port_out = 0;
    int s;
    {
        // Privilege covers the creation and bind of the socket and ends with this block, before
        // the connection is used.
        kv::root_guard root;
        s = ::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        int on = 1;
        // Lets a port be bound again while an earlier connection from it is still waiting out its
        // close, which matters when active_ports holds few ports.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind_data_port(s, addr, len, d.active_ports, false) != 0) {
            // errno is kept over the close, which may overwrite it.
            int e = errno;
            port_out = port_of(reinterpret_cast<sockaddr *>(&addr));
            ::close(s);
            errno = e;
            return -1;
        }
    }
    set_data_socket_options(s, af);
    return s;
}

} // namespace

// Returns the open data socket, or else a newly bound one. A new one is not recorded in
// g_dataconn, so it belongs to the caller; -1 means it could not be made.
int getdatasock()
{
    if (g_dataconn.data_socket >= 0) return g_dataconn.data_socket;
    std::string text;
    int port;
    return make_active_socket(text, port);
}

// ---- opening ----

kv_data_stream open_data_connection(const char *name, int64_t size, const char *mode, int kind, int type)
{
    (void)mode;
    kv_dataconn_state &d = g_dataconn;
    d.byte_count = 0;
    d.expected_size = size;
    std::string size_text;
    // A negative size means it is not known, and the opening reply then leaves the byte count out.
    if (size >= 0) {
        char buf[48];
        std::snprintf(buf, sizeof buf, " (%llu bytes)", static_cast<unsigned long long>(size));
        size_text = buf;
    }

    if (g_dataconn.passive_socket >= 0) {
        int lfd = g_dataconn.passive_socket;
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int c = -1;
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        // The limit covers the whole wait: each round passes on just what is left of the 10
        // seconds, so repeated failed accepts cannot extend it.
        for (;;) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= ACCEPT_LIMIT_MS) break;
            int w = data_wait(lfd, POLLIN, static_cast<int>(ACCEPT_LIMIT_MS - spent));
            if (w < 0) {
                waiting_aborted();
                return {};
            }
            if (w == 0) break;
            plen = sizeof peer;
            c = accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
            // A client that gives up between poll and accept4 leaves EAGAIN or ECONNABORTED, and
            // the wait goes on for another connection. Other errors end in the 425 reply.
            if (c >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)) break;
        }
        if (c < 0) {
            string_reply(425, 519, 0);
            close_passive_socket();
            return {};
        }
        // A refused peer costs the client the listener as well, so it has to send a new passive
        // command. This comes before the 150 reply, so nothing has been promised yet.
        if (check_foreign_address(425, reinterpret_cast<sockaddr *>(&peer), kind) != 0) {
            ::close(c);
            close_passive_socket();
            return {};
        }
        // accept4 without SOCK_NONBLOCK gives a blocking socket whatever the
        // listener's mode.
        close_passive_socket();
        // Recorded before the handshake, so a failure in protect_connection clears the field
        // together with the socket.
        g_dataconn.data_socket = c;
        // Sent before the handshake, because a client may wait for the 150 before it starts TLS.
        reply_opening(name, size_text, type);
        // SSCN turns the TLS role round for file transfers but not for listings; CPSV does so for
        // either.
        bool connect_role = d.cpsv || (g_tls.sscn_on && kind != DATA_LISTING);
        if (protect_connection(c, connect_role, kind) != 0) return {};
        return kv_data_stream{c};
    }

    // A data socket that is still open is used again, announced by code 125 instead of 150.
    if (g_dataconn.data_socket >= 0) {
        string_reply(125, 520, 0, name, size_text);
        d.use_default = true;
        return kv_data_stream{g_dataconn.data_socket};
    }

    // Without a PORT or EPRT the destination is the client's own control address and port, the
    // default of the FTP standard. A mapped address is turned into plain IPv4 so that an IPv4
    // socket can connect to it.
    if (d.use_default) {
        const sockaddr *remote = reinterpret_cast<const sockaddr *>(&g_core.remote_addr);
        in_addr v4;
        uint16_t rport = 0;
        if (ipv4_of(remote, v4, &rport)) {
            d.dest4 = sockaddr_in{};
            d.dest4.sin_family = AF_INET;
            d.dest4.sin_addr = v4;
            d.dest4.sin_port = htons(rport);
            d.active_family = 0;
        } else if (remote->sa_family == AF_INET6) {
            std::memcpy(&d.dest6, remote, sizeof d.dest6);
            d.active_family = 1;
        }
    }
    const sockaddr *dest = d.active_family == 1 ? reinterpret_cast<const sockaddr *>(&d.dest6)
                                                : reinterpret_cast<const sockaddr *>(&d.dest4);
    socklen_t dlen = d.active_family == 1 ? sizeof d.dest6 : sizeof d.dest4;
    // Tested before a socket is made, so a refused host is never contacted.
    if (check_foreign_address(500, dest, kind, true) != 0) return {};
    if (port_of(dest) == 0) {
        string_reply(500, 521, 0);
        return {};
    }
    // A destination from PORT or EPRT serves one attempt; the next transfer needs a new command or
    // falls back to the default.
    d.use_default = true;

    // Each try takes a new socket, and with it the next local port of the table. Ten tries mean at
    // most nine pauses of a second.
    for (int tries = 1;; ++tries) {
        std::string local_text;
        int local_port = 0;
        int s = make_active_socket(local_text, local_port);
        if (s < 0) {
            int e = errno;
            string_reply(425, 522, 0, local_text, local_port, std::strerror(e));
            return {};
        }
        g_dataconn.data_socket = s;
        // A blocking connect could not be left for an ABOR; this way it returns EINPROGRESS and
        // data_wait serves the control connection meanwhile.
        set_blocking(s, false);
        int err = 0;
        if (::connect(s, dest, dlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                int w = data_wait(s, POLLOUT, CONNECT_LIMIT_MS);
                if (w < 0) {
                    waiting_aborted();
                    return {};
                }
                if (w == 0) {
                    err = ETIMEDOUT;
                } else {
                    socklen_t el = sizeof err;
                    // The socket also turns writable when the connect fails, so its result has to
                    // be read from SO_ERROR, where 0 means connected.
                    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
                }
            }
        }
        if (err == 0) break;
        g_dataconn.data_socket = -1;
        ::close(s);
        if (err == EADDRINUSE && tries < CONNECT_INUSE_TRIES) {
            sleep(1);
            continue;
        }
        errno = err;
        reply_errno(425, "Can't build data connection");
        return {};
    }
    int s = g_dataconn.data_socket;
    // The transfer expects a blocking socket, like the one the passive side gets.
    set_blocking(s, true);
    reply_opening(name, size_text, type);
    // Advanced after a connection was made; failed attempts stay on the same source address.
    if (d.active_family == 1) d.active_addr6.advance();
    else d.active_addr.advance();
    if (protect_connection(s, g_tls.sscn_on && kind != DATA_LISTING, kind) != 0) return {};
    return kv_data_stream{s};
}

// Closes both descriptors directly, without the tls_close_fd step that close_fd takes. The fields
// are reset, so calling it twice does no harm.
void release_data_sockets()
{
    kv_dataconn_state &d = g_dataconn;
    if (d.data_socket >= 0) { ::close(d.data_socket); d.data_socket = -1; }
    if (d.passive_socket >= 0) { ::close(d.passive_socket); d.passive_socket = -1; }
}

void close_data_connection(kv_data_stream &stream)
{
    if (stream.fd >= 0) {
        int fd = stream.fd;
        // The stream's descriptor is normally also the one in data_socket. It is forgotten first,
        // or the check further down would close the same number a second time.
        if (fd == g_dataconn.passive_socket) g_dataconn.passive_socket = -1;
        if (fd == g_dataconn.data_socket) g_dataconn.data_socket = -1;
        close_fd(fd);
        stream.fd = -1;
    }
    // Whatever the stream did not hold is closed as well, so the next transfer starts with neither
    // a listener nor a data socket.
    close_passive_socket();
    if (g_dataconn.data_socket >= 0) {
        close_fd(g_dataconn.data_socket);
        g_dataconn.data_socket = -1;
    }
}

// Returns 0 when the data peer may be used, else 1 with the refusal sent under the given code. The
// client's own host passes without a rule; other hosts need an allow_fxp line that admits the
// user.
int check_foreign_address(int code, const sockaddr *peer, int kind, bool active)
{
    const sockaddr *control = reinterpret_cast<const sockaddr *>(&g_core.remote_addr);
    if (same_host(peer, control)) return 0;
    // An accepted identification supplies a second address that counts as the client's own besides
    // the control connection's peer.
    if (g_core.id.idnt_accepted && same_host_text(peer, g_core.id.address)) return 0;

    const char *way = kind == DATA_UPLOAD ? "from" : "to";
    // never to a privileged port of a third host, whatever allow_fxp says
    if (active && port_of(peer) < 1024) {
        string_reply(code, 150, 0, way);
        return 1;
    }
    const config_entry *cur = nullptr, *rule = nullptr;
    while (const config_entry *e = config_next("allow_fxp", cur)) {
        // A line with too few arguments is passed over and does not end the search. The first line
        // whose list, from the fourth argument on, admits the user decides alone.
        if (e->argc() < 4) continue;
        if (check_permission("allow_fxp", true, 3, e)) {
            rule = e;
            break;
        }
    }
    if (!rule) {
        string_reply(code, 150, 0, way);
        return 1;
    }
    if (lower_text(rule->args[2]) == "yes")
        kv_log(LOG_STAMP_PID, "sysop.log", "'%s' attempting %s a foreign address %s", g_accounts.session_name.c_str(),
               kind == DATA_UPLOAD ? "upload from" : "download to", address_text(peer).c_str());
    // The arguments are download, upload and log. With "yes no yes" an upload from a foreign host
    // is logged and then refused, since the log comes first. Just "no" refuses; any other word
    // permits.
    const std::string &allowed = kind == DATA_UPLOAD ? rule->args[1] : rule->args[0];
    if (lower_text(allowed) == "no") {
        string_reply(code, 150, 0, way);
        return 1;
    }
    return 0;
}

// ---- waiting ----

void rearm_idle_alarm() { alarm(static_cast<unsigned>(g_core.idle_limit > 0 ? g_core.idle_limit : 0)); }

// Waits for events on fd and returns 1 when they or an error are there, 0 when the limit has
// passed, and -1 when the answerer reports an abort. A negative limit waits without end.
int data_wait(int fd, short events, int limit_ms)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int ctrl = g_reply.control_fd;
    bool answer = control_answerer_registered();
    for (;;) {
        int slice = 1000;
        if (limit_ms >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= limit_ms) return 0;
            // Slices of a second give the answerer its regular turn, and the last is shortened to
            // meet the limit: 1500 ms are waited as 1000 and then 500.
            if (limit_ms - spent < slice) slice = static_cast<int>(limit_ms - spent);
        }
        pollfd p[2] = {{fd, events, 0}, {ctrl, POLLIN, 0}};
        // The control connection is watched only while somebody can answer it; otherwise a waiting
        // command line would make poll return at once over and over.
        int n = ::poll(p, answer ? 2 : 1, slice);
        if (n < 0 && errno != EINTR) return 1; // the caller's own call reports the error
        // The data socket goes first: when both are ready the caller proceeds, and the command
        // line is left for later. Errors and hang-ups count as ready, too.
        if (n > 0 && p[0].revents) return 1;
        // a command line, a recorded signal or a quiet second: answer them
        if (answer && answer_control() == 1) return -1;
    }
}

// ---- commands ----

int port_command(const int *n)
{
    kv_dataconn_state &d = g_dataconn;
    if (d.epsv_all) {
        reply_final(500, "EPSV ALL is set, please use EPSV");
        return 1;
    }
    // The six numbers are bytes, four of the address and two of the port. They are all tested
    // before anything is stored, so a bad command leaves the old destination in place.
    for (int i = 0; i < 6; ++i)
        if (n[i] < 0 || n[i] > 255) {
            reply_final(500, "Illegal PORT command.");
            return 1;
        }
    d.dest4 = sockaddr_in{};
    d.dest4.sin_family = AF_INET;
    unsigned char *a = reinterpret_cast<unsigned char *>(&d.dest4.sin_addr);
    for (int i = 0; i < 4; ++i) a[i] = static_cast<unsigned char>(n[i]);
    // The port arrives high byte first: 4,1 is 4 × 256 + 1 = 1025.
    d.dest4.sin_port = htons(static_cast<uint16_t>(n[4] * 256 + n[5]));
    d.active_family = 0;
    d.use_default = false;
    // open_data_connection looks for a listener first, so one left from an earlier PASV would win
    // over this destination.
    close_passive_socket();
    string_reply(200, 9, 0, "PORT");
    return 0;
}

// Works on its arguments alone and stores nothing in the session. A code other than 0 means
// refusal, with the reply text to send.
kv_eprt_parse parse_eprt(const char *arg, bool ipv6, bool epsv_all)
{
    kv_eprt_parse r;
    auto fail = [&](int code, const std::string &text) {
        r.code = code;
        r.reply = epsv_all ? "EPSV ALL is set, please use EPSV" : text;
        if (epsv_all) r.code = 500;
        return r;
    };
    if (epsv_all) return fail(500, "");
    std::string a = arg ? arg : "";
    // The first character serves as the delimiter and may be any printable one except the space.
    if (a.empty() || a[0] < 33 || a[0] > 126) return fail(500, "Command not understood: Malformed input");
    char delim = a[0];
    std::vector<std::string> parts;
    size_t start = 1;
    // "|1|a.b.c.d|2121|" gives "1", "a.b.c.d" and "2121". The closing delimiter may be missing,
    // and what follows the third field is ignored.
    while (parts.size() < 3) {
        size_t at = a.find(delim, start);
        if (at == std::string::npos) {
            if (start < a.size()) parts.push_back(a.substr(start));
            break;
        }
        parts.push_back(a.substr(start, at - start));
        start = at + 1;
    }
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty())
        return fail(500, "Command not understood: Malformed input");
    const std::string &proto = parts[0];
    if (proto.size() != 1 || !std::isdigit(static_cast<unsigned char>(proto[0])))
        return fail(500, "Command not understood: Malformed proto");
    r.protocol = proto[0] - '0';
    r.address = parts[1];
    if (r.protocol == 1 || r.protocol == 2) {
        unsigned char buf[sizeof(in6_addr)];
        if (inet_pton(r.protocol == 1 ? AF_INET : AF_INET6, r.address.c_str(), buf) != 1)
            return fail(500, "Command not understood: Malformed address");
        // At most five digits keep atol far from overflow. Port 0 passes here and is refused when
        // the connection is opened.
        if (!all_digits(parts[2].c_str()) || parts[2].size() > 5 || std::atol(parts[2].c_str()) > 65535)
            return fail(500, "Command not understood: Malformed input");
        r.port = std::atol(parts[2].c_str());
        // Protocol 2 falls through to the 522 reply when IPv6 is off, though after its address and
        // port were tested, so a malformed one is answered with 500.
        if (r.protocol == 1 || ipv6) return r;
    }
    char text[96];
    std::snprintf(text, sizeof text, "Network protocol %s not supported, use (%s)", proto.c_str(),
                  r.protocol != 2 && ipv6 ? "1,2" : "1");
    return fail(522, text);
}

int eprt_command(const char *arg)
{
    kv_dataconn_state &d = g_dataconn;
    kv_eprt_parse p = parse_eprt(arg, d.ipv6, d.epsv_all);
    // After a refusal the earlier destination and any listener remain in use.
    if (p.code) {
        reply_final(p.code, "%s", p.reply.c_str());
        return 1;
    }
    if (p.protocol == 1) {
        d.dest4 = sockaddr_in{};
        d.dest4.sin_family = AF_INET;
        inet_pton(AF_INET, p.address.c_str(), &d.dest4.sin_addr);
        d.dest4.sin_port = htons(static_cast<uint16_t>(p.port));
        d.active_family = 0;
    } else {
        d.dest6 = sockaddr_in6{};
        d.dest6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, p.address.c_str(), &d.dest6.sin6_addr);
        d.dest6.sin6_port = htons(static_cast<uint16_t>(p.port));
        d.active_family = 1;
    }
    reply_final(200, "Extended PORT command successful.");
    d.use_default = false;
    close_passive_socket();
    return 0;
}

static bool control_over_ipv6()
{
    in_addr v4;
    const sockaddr *local = reinterpret_cast<const sockaddr *>(&g_core.local_addr);
    // A mapped local address means an IPv4 client on a dual-stack socket, so it does not count as
    // IPv6.
    return local->sa_family == AF_INET6 && !ipv4_of(local, v4);
}

int pasv_command(int cpsv)
{
    // PASV and CPSV answer with an IPv4 address, which a client that came
    // over IPv6 cannot reach.
    if (control_over_ipv6()) {
        // The login refusal comes first, as passive would give it, so a client that has not logged
        // in gets the same answer over either protocol.
        if (!g_core.logged_in) {
            string_reply(530, 4, 0);
            return 1;
        }
        reply_final(522, "Network protocol not supported on an IPv6 connection, use EPSV");
        return 1;
    }
    if (cpsv) return passive(1, 1, 0);
    if (g_dataconn.epsv_all) {
        reply_final(500, "EPSV ALL is set, please use EPSV");
        return 1;
    }
    return passive(0, 1, 0);
}

int epsv_command(const char *arg)
{
    kv_dataconn_state &d = g_dataconn;
    // Without an argument the server chooses, and prefers IPv6 when it is on.
    if (!arg) return passive(0, d.ipv6 ? 2 : 1, 1);
    if (all_digits(arg)) {
        // More than six digits are replaced by 1000000, which is refused like any unknown protocol
        // without a risk of overflow in atol.
        long n = std::strlen(arg) > 6 ? 1000000 : std::atol(arg);
        if (n == 1) return passive(0, 1, 1);
        if (n == 2 && d.ipv6) return passive(0, 2, 1);
        reply_final(522, "Network protocol %ld not supported, use (%s)", n, n != 2 && d.ipv6 ? "1,2" : "1");
        return 1;
    }
    // The chosen format stays in force for later EPSV replies. MODE changes nothing and just
    // reports it.
    if (strncasecmp(arg, "NORMAL", 6) == 0) d.epsv_format = 1;
    else if (strncasecmp(arg, "EXTENDED", 8) == 0) d.epsv_format = 0;
    if (strncasecmp(arg, "MODE", 4) == 0 || strncasecmp(arg, "NORMAL", 6) == 0 || strncasecmp(arg, "EXTENDED", 8) == 0) {
        reply_final(200, "Extended Passive Mode format (%s)", d.epsv_format ? "NORMAL" : "EXTENDED");
        return 0;
    }
    if (strncasecmp(arg, "ALL", 3) == 0) {
        // From here PORT, EPRT and PASV are answered with 500.
        d.epsv_all = true;
        reply_final(200, "EPSV ALL Set Successfully");
        return 0;
    }
    reply_final(500, "Command not understood: Malformed proto");
    return 1;
}

// The tests follow the order in which open_data_connection uses things, except that an open data
// socket is reported before a listener. The address is left empty when there is none to show.
void data_state(std::string &state, std::string &addr)
{
    kv_dataconn_state &d = g_dataconn;
    // An IPv4 address is shown as six numbers in the manner of PORT; a native IPv6 address has no
    // such form and appears without its port.
    auto six = [](const sockaddr *sa) {
        in_addr v4;
        uint16_t port = 0;
        if (!ipv4_of(sa, v4, &port)) return " (" + address_text(sa) + ")";
        const unsigned char *a = reinterpret_cast<const unsigned char *>(&v4);
        char buf[64];
        std::snprintf(buf, sizeof buf, " (%d,%d,%d,%d,%d,%d)", a[0], a[1], a[2], a[3], port / 256, port % 256);
        return std::string(buf);
    };
    addr.clear();
    if (g_dataconn.data_socket >= 0) {
        state = "Data connection open";
    } else if (g_dataconn.passive_socket >= 0) {
        state = "in Passive mode";
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (getsockname(g_dataconn.passive_socket, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
            addr = six(reinterpret_cast<sockaddr *>(&ss));
    } else if (!d.use_default) {
        state = "PORT";
        addr = six(d.active_family == 1 ? reinterpret_cast<const sockaddr *>(&d.dest6)
                                        : reinterpret_cast<const sockaddr *>(&d.dest4));
    } else {
        state = "No data connection";
    }
}
