// Who is on the other end of the control connection: the reverse name
// lookup, the ident query (RFC 1413) and the identity a trusted bouncer
// reports with its IDNT line. Results land in g_core.id.
#pragma once
#include <string>
#include <string_view>
#include <sys/socket.h>

// Seconds an ident query may take in all (connect, send, answer).
inline constexpr int IDENT_TIMEOUT_SECONDS = 2;

// Name of a dotted IPv4 address, asking again after 3 seconds (at most
// retries more times) while the resolver answers TRY_AGAIN. The address
// text itself when there is no name or retries is 0. At most 255 characters.
std::string reverse_lookup(const std::string &address, int retries);

// Start-up: host name of the client into g_core.id (address stays).
void lookup_client_host();

// Asks the client's ident service about the control connection; the answer
// or "UNKNOWN". Re-arms the idle alarm before it returns.
std::string ident_query(const sockaddr_storage &peer, const sockaddr_storage &local);
// Start-up: ident_query and its result into g_core.id ("*" when none).
void take_ident();

// The user id of one ident reply line when it answers for exactly this pair
// of ports ("%u , %u : USERID :%*[^:]:%255s"), cut at a carriage return.
// False for any other line.
bool parse_ident_reply(const char *line, unsigned client_port, unsigned server_port, std::string &user);

// What is wrong with an IDNT argument (ident@address[:host]).
enum idnt_problem { IDNT_OK = 0, IDNT_NO_AT, IDNT_TWO_AT, IDNT_TWO_COLON };
idnt_problem idnt_argument_problem(std::string_view arg);
// error.log format naming a problem (with one %s for the argument).
const char *idnt_problem_format(idnt_problem p);

// Replaces the connection identity with the one the bouncer reports.
void apply_idnt(const std::string &arg);

// True for four dot-separated decimal numbers 0-255 and nothing else.
bool is_dotted_ipv4(std::string_view text);
