// Data connections: PORT/EPRT (active) and PASV/EPSV/CPSV (passive), the
// local port tables and address rings, the refusal of foreign addresses, and
// the opening of the connection that downloads, uploads and listings share.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <utility>
#include <vector>
#include "config/settings.h"

// The one data stream of the session. Bytes go through the channel seam
// (sys/channel.h), which runs them through TLS when the descriptor is
// protected, so every user of a stream reads and writes the same way.
struct kv_data_stream {
    int fd = -1;
    bool valid() const { return fd >= 0; }
    // Everything or -1 (errno set).
    ssize_t write(const void *buf, size_t len) const;
    // Bytes read, 0 at the end, -1 on error. -1 with EINTR when a signal
    // broke the wait (or TLS saw nothing for its read wait): the caller acts
    // on what was recorded, as the send loops do between blocks, through
    // the registered control answerer (1 means an ABOR was answered: abandon the
    // transfer), then reads again.
    ssize_t read(void *buf, size_t len) const;
};

// A local port table (pasv_ports / active_ports): up to 50 entries, a
// current index (-1: no table, any port) and the picks made in the entry.
struct kv_port_table {
    kv_port_range entries[50];
    int count = 0;
    int index = -1;
    int picks = 0;
};

struct kv_addr_node {
    std::string text;
    bool flag = false;            // second argument "1": announce only
};

// A circular list of configured addresses; each use moves one step on.
struct kv_addr_ring {
    std::vector<kv_addr_node> nodes;
    size_t current = 0;
    const kv_addr_node *node() const { return nodes.empty() ? nullptr : &nodes[current % nodes.size()]; }
    void advance() { if (!nodes.empty()) current = (current + 1) % nodes.size(); }
};

// Answers the control connection while data moves (see kv_answer_control).
using kv_control_answerer = int (*)();

struct kv_dataconn_state {
    bool use_default = true;      // no PORT/EPRT since the last active connection
    sockaddr_in dest4{};          // PORT, EPRT |1|
    sockaddr_in6 dest6{};         // EPRT |2|
    int active_family = 0;        // 0 IPv4, 1 IPv6
    bool ipv6 = false;            // IPv6 asked for and an address to offer
    int epsv_format = 0;          // 0 EXTENDED (address in the 229 reply), 1 NORMAL
    bool epsv_all = false;
    bool cpsv = false;            // the last passive command was CPSV
    uint64_t byte_count = 0;      // bytes moved on the open data connection
    int64_t expected_size = -1;
    bool tables_loaded = false;
    kv_port_table pasv_ports, active_ports;
    // The range the kernel picks local ports from; a listener without
    // pasv_ports takes a port of it at random.
    long local_ports_low = 32768, local_ports_high = 60999;
    std::vector<std::pair<long, long>> reserved_ports; // kept out of that pick
    kv_addr_ring pasv_addr, active_addr, pasv_addr6, active_addr6;
    // The connection of the session: the accepted (or connected) data
    // socket, and the listening socket of PASV/EPSV/CPSV until it is used.
    int data_socket = -1;
    int passive_socket = -1;
    kv_control_answerer answer = nullptr;  // see kv_answer_control
};
extern kv_dataconn_state g_dataconn;

// The system's list of reserved local ports ("a-b,c,..."); false when it
// cannot be taken in full (cut says the text did not fit where it was read).
bool parse_reserved_ports(const char *text, bool cut, std::vector<std::pair<long, long>> &out);

// While data moves, the command reader above must answer the control
// connection (ABOR, STAT, NOOP; anything else refused) and act on recorded
// signals. The command that starts a transfer or listing registers its
// answerer for as long as the command runs; the answerer returns 1 when an
// ABOR was answered (426, 226): the transfer is abandoned and releases what
// it holds. With none registered the control connection is not read.
class kv_answer_control {
public:
    explicit kv_answer_control(kv_control_answerer answer);
    ~kv_answer_control();
    kv_answer_control(const kv_answer_control &) = delete;
    kv_answer_control &operator=(const kv_answer_control &) = delete;

private:
    kv_control_answerer saved_;
};
// Runs the registered answerer: its result, or 0 when none is registered.
int answer_control();
bool control_answerer_registered();

// Kinds of data connection.
enum kv_data_kind : int { DATA_LISTING = -1, DATA_UPLOAD = 0, DATA_DOWNLOAD = 1 };

// Start-up: builds the four address rings (before the change of root).
void getpasvname();

// Command actions (the grammar has checked the login where it must).
int port_command(const int *numbers);
int eprt_command(const char *arg);
int pasv_command(int cpsv);               // 0 PASV, 1 CPSV
int epsv_command(const char *arg);        // nullptr: no argument
// Opens the listening socket and answers 227 or 229. 0 on success.
int passive(int tls_client, int family, int extended);
// STAT: the data connection's state text and address text.
void data_state(std::string &state, std::string &addr);

// The local socket of an active connection (bound, not yet connected); -1
// with errno kept on failure.
int getdatasock();

// Opens the data connection for a transfer: name and size for the 150
// reply, mode "r" or "w", kind a kv_data_kind, type the transfer type (1
// ASCII, else binary) that the 150 reply names. An invalid stream means the
// client has had its reply and the caller just ends its command.
kv_data_stream open_data_connection(const char *name, int64_t size, const char *mode, int kind, int type);
// Logout: closes whatever data and passive socket the session still holds.
void release_data_sockets();
// Closes the stream, any passive socket left, and forgets both sockets.
void close_data_connection(kv_data_stream &stream);

// 1 when the peer is refused for this kind of connection (the reply with
// code has been sent), else 0. active: the server would connect to it.
int check_foreign_address(int code, const sockaddr *peer, int kind, bool active = false);

// Waits until fd shows events, answering the control connection meanwhile.
// 1 ready, 0 the time limit (ms, < 0 none) passed, -1 an ABOR was answered.
int data_wait(int fd, short events, int limit_ms);
// The idle alarm again, with the session's idle limit.
void rearm_idle_alarm();

// Port choice, exposed for tests: the port to try next from the table (0:
// any), and the step that decides where the pick after it comes from.
void load_port_table(kv_port_table &table, const std::vector<kv_port_range> &ranges);
long port_pick(kv_port_table &table);
void port_advance(kv_port_table &table);
// Binds sock to addr with ports of table (root for a moment), retrying while
// the port is in use (at most 300 times). 0, or -1 with errno.
int bind_data_port(int sock, sockaddr_storage &addr, socklen_t len, kv_port_table &table, bool passive_side);

// EPRT argument split and checked: 0 with family (1/2), address text and
// port, else the reply text to send with 500 or 522 (code set).
struct kv_eprt_parse {
    int code = 0;                 // 0 parsed, else the reply code
    std::string reply;            // reply text when code is set
    int protocol = 0;
    std::string address;
    long port = 0;
};
kv_eprt_parse parse_eprt(const char *arg, bool ipv6, bool epsv_all);
