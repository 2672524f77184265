// Reverse lookup, ident query and the bouncer's IDNT identity of the client.
#include "core/identity.h"
#include "core/session.h"
#include "sys/raii.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

namespace {

// Reads the monotonic clock, which setting the wall clock does not move, so deadlines built on it
// keep their length. 5 s and 250000000 ns give 5250.
int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint16_t port_of(const sockaddr_storage &ss)
{
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
    return 0;
}

// Other families would get the IPv4 size, so ask_ident turns them away before it binds or
// connects.
socklen_t length_of(const sockaddr_storage &ss)
{
    return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void set_port(sockaddr_storage &ss, uint16_t port)
{
    if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in &>(ss).sin_port = htons(port);
    else if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 &>(ss).sin6_port = htons(port);
}

// Waits until fd is ready for events or the deadline passes.
bool wait_ready(int fd, short events, int64_t deadline)
{
    for (;;) {
        // Worked out afresh in each round, so a poll cut short by a signal resumes with the time
        // left, not with a full wait.
        int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// The query itself; "UNKNOWN" on every failure. The whole exchange shares
// one deadline, so a client that accepts and then stays silent costs at
// most the time-out.
std::string ask_ident(const sockaddr_storage &peer, const sockaddr_storage &local)
{
    const std::string unknown = "UNKNOWN";
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return unknown;
    int64_t deadline = now_ms() + IDENT_TIMEOUT_SECONDS * 1000;

    kv::unique_fd s(::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return unknown;
    // The ident service finds the connection by the addresses of the query plus the two ports in
    // it, so the query has to leave from the same local address. Port 0 lets the kernel choose the
    // source port.
    sockaddr_storage from = local;
    set_port(from, 0);
    if (::bind(s.get(), reinterpret_cast<const sockaddr *>(&from), length_of(from)) != 0) return unknown;
    sockaddr_storage to = peer;
    set_port(to, 113);
    if (::connect(s.get(), reinterpret_cast<const sockaddr *>(&to), length_of(to)) != 0) {
        if (errno != EINPROGRESS) return unknown;
        if (!wait_ready(s.get(), POLLOUT, deadline)) return unknown;
        // A failed connect makes the socket writable too; SO_ERROR tells it from an established
        // one.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return unknown;
    }

    unsigned cport = port_of(peer), sport = port_of(local);
    char query[32];
    // The client's port comes first because RFC 1413 numbers the pair from the side of the host
    // being asked, as in "40000,21". Two five-digit ports make 13 bytes with the line end.
    int qn = std::snprintf(query, sizeof query, "%u,%u\r\n", cport, sport);
    for (int sent = 0; sent < qn;) {
        ssize_t w = ::send(s.get(), query + sent, static_cast<size_t>(qn - sent), MSG_NOSIGNAL);
        if (w > 0) { sent += static_cast<int>(w); continue; }
        if (w < 0 && (errno == EAGAIN || errno == EINTR) && wait_ready(s.get(), POLLOUT, deadline)) continue;
        return unknown;
    }

    char line[512];
    size_t n = 0;
    // Reads until a line feed, the end of the stream or 511 bytes, which leaves room for the NUL.
    // The reply may come in pieces.
    while (n < sizeof line - 1) {
        if (!wait_ready(s.get(), POLLIN, deadline)) return unknown;
        ssize_t r = ::recv(s.get(), line + n, sizeof line - 1 - n, 0);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return unknown;
        }
        n += static_cast<size_t>(r);
        if (std::memchr(line, '\n', n)) break;
    }
    if (n == 0) return unknown;
    line[n] = '\0';
    if (char *lf = std::strchr(line, '\n')) lf[1] = '\0';

    std::string user;
    if (!parse_ident_reply(line, cport, sport, user)) return unknown;
    return user;
}

} // namespace

std::string reverse_lookup(const std::string &address, int retries)
{
    if (retries <= 0) return address;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) return address;
    char name[NI_MAXHOST];
    for (int attempt = 0;; ++attempt) {
        // NI_NAMEREQD turns a missing name into an error instead of numeric text, so that case
        // returns the address below.
        int r = getnameinfo(reinterpret_cast<const sockaddr *>(&sin), sizeof sin, name, sizeof name, nullptr, 0,
                            NI_NAMEREQD);
        if (r == 0) return std::string(name).substr(0, 255);
        // attempt starts at 0, so retries 2 allows three lookups with two pauses between them.
        if (r != EAI_AGAIN || attempt >= retries) return address;
        sleep(3);
    }
}

void lookup_client_host()
{
    g_core.id.host = reverse_lookup(g_core.id.address, g_core.dns_retries);
}

std::string ident_query(const sockaddr_storage &peer, const sockaddr_storage &local)
{
    std::string answer = ask_ident(peer, local);
    // alarm(0) cancels a pending alarm, so a limit of zero or less leaves none running.
    alarm(static_cast<unsigned>(g_core.idle_limit > 0 ? g_core.idle_limit : 0));
    return answer;
}

void take_ident()
{
    std::string answer = ident_query(g_core.remote_addr, g_core.local_addr);
    if (strcasecmp(answer.c_str(), "UNKNOWN") != 0) {
        g_core.id.ident = answer.substr(0, 255);
        g_core.id.ident_answered = true;
    } else {
        // ident_answered is not touched here; while it is false, kv_log_login writes "<UNKNOWN>"
        // instead of this star.
        g_core.id.ident = "*";
    }
}

bool parse_ident_reply(const char *line, unsigned client_port, unsigned server_port, std::string &user)
{
    unsigned a = 0, b = 0;
    char id[256] = "";
    // The skipped system field does not count, so a full match is 3. "40000, 21 : USERID : UNIX
    // :joe" gives 40000, 21 and "joe"; an ERROR reply stops after the two ports.
    if (std::sscanf(line, "%u , %u : USERID :%*[^:]:%255s", &a, &b, id) != 3) return false;
    if (a != client_port || b != server_port) return false;
    if (char *cr = std::strchr(id, '\r')) *cr = '\0';
    user = id;
    return true;
}

idnt_problem idnt_argument_problem(std::string_view arg)
{
    size_t ats = 0, colons = 0;
    for (char c : arg) {
        if (c == '@') ++ats;
        if (c == ':') ++colons;
    }
    // The first problem found wins: "a@b@c:d:e" is reported as IDNT_TWO_AT, not for its colons.
    if (ats == 0) return IDNT_NO_AT;
    if (ats > 1) return IDNT_TWO_AT;
    if (colons > 1) return IDNT_TWO_COLON;
    return IDNT_OK;
}

// IDNT_OK has no text and yields null, which must not be used as a format.
const char *idnt_problem_format(idnt_problem p)
{
    switch (p) {
    case IDNT_NO_AT: return "IDNT contains no @ (%s)";
    case IDNT_TWO_AT: return "IDNT contains more than one @ (%s)";
    case IDNT_TWO_COLON: return "IDNT contains more than one : (%s)";
    default: return nullptr;
    }
}

void apply_idnt(const std::string &arg)
{
    kv_identity &id = g_core.id;
    size_t at = arg.rfind('@');
    if (at == std::string::npos) return;
    id.ident = arg.substr(0, at).substr(0, 255);
    id.idnt_accepted = true;
    // Has to run before id.address is replaced below, or the address the connection came from is
    // lost.
    id.bouncer_address = id.address;

    std::string addr = arg.substr(at + 1, 16);
    if (size_t c = addr.rfind(':'); c != std::string::npos) addr.resize(c);
    id.address = addr;

    bool lookup = true;
    // A name after the colon is taken as it stands. A dotted address there, or no colon after the
    // @, leaves the name to a reverse lookup of the reported address.
    if (size_t c = arg.rfind(':'); c != std::string::npos && c > at) {
        std::string host = arg.substr(c + 1);
        if (!is_dotted_ipv4(host)) {
            id.host = host.substr(0, 255);
            lookup = false;
        }
    }
    if (lookup) id.host = reverse_lookup(id.address, g_core.dns_retries);
    id.ident_answered = true;
    g_core.bouncer_mode = 0;
}

bool is_dotted_ipv4(std::string_view text)
{
    int fields = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        unsigned v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) v = v * 10 + (text[i++] - '0');
        // Catches empty text and empty fields such as "1..2", as well as numbers above 255.
        if (i == start || v > 255) return false;
        ++fields;
        if (i == text.size()) return fields == 4;
        // A fourth digit fails here because the scan stops after three; so does a dot after the
        // fourth field.
        if (text[i] != '.' || fields == 4) return false;
        ++i;
    }
}
