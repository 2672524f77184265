// The start-up steps that settle the client's identity and admit it.
#include "command/connection.h"
#include "accounts/masks.h"
#include "command/lexer.h"
#include "config/config.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "online/online.h"
#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <string>
#include <unistd.h>

namespace {

// Seconds allowed for logging in, overwritten by start_login_clock; at 0 there is no login
// deadline and both clock functions fall back to 60.
long g_login_timeout = 30;

// Dotted text of the first IPv4 address of a name, empty when it has none.
std::string first_address(const char *name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    // With an error there is no list to free; otherwise the list is released only after the
    // address text has been copied into buf.
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return {};
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr, buf, sizeof buf);
    freeaddrinfo(res);
    return buf;
}

bool local_is_loopback_one()
{
    const sockaddr_storage &l = g_core.local_addr;
    if (l.ss_family != AF_INET) return false;
    return reinterpret_cast<const sockaddr_in &>(l).sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

} // namespace

int read_idnt_line()
{
    char line[512];
    if (!read_command_line(line, 511, g_reply.control_fd)) return 0;
    size_t n = std::strlen(line);
    // At least one byte must follow the five of "IDNT ". That byte may be the line end, in which
    // case idnt_argument_problem gets an empty string.
    if (n <= 5 || std::strncmp(line, "IDNT ", 5) != 0) return 0;
    // the line end (CRLF, LF, or none when the connection ended there)
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    std::string arg = line + 5;
    idnt_problem p = idnt_argument_problem(arg);
    if (p != IDNT_OK) {
        log_error(idnt_problem_format(p), arg.c_str());
        dologout(0);
    }
    apply_idnt(arg);
    return 1;
}

bool bouncer_check()
{
    kv_core_session &c = g_core;
    bool from_bouncer = false;
    const config_entry *cur = nullptr;
    if (const config_entry *e = config_next("bouncer_ip", cur)) {
        for (const std::string &name : e->args) {
            std::string a = first_address(name.c_str());
            if (a.empty()) {
                log_error("Can't resolve '%s' from the bouncer_ip line", name.c_str());
                continue;
            }
            if (a == c.id.address) from_bouncer = true;
        }
    }
    // Mode 1 also admits direct clients: the mode drops to 0, so startup_connection_allowed later
    // treats this one as an ordinary connection. Other modes go on to the rejection below.
    if (!from_bouncer && c.bouncer_mode == 1) {
        c.bouncer_mode = 0;
        return false;
    }
    if (local_is_loopback_one()) return false;
    if (!from_bouncer) {
        log_error("Connection from non-bouncer (%s): rejecting.", c.id.address.c_str());
        if (c.hide_identity >= 2)
            kv_log(LOG_STAMP_PID, "login.log", "Connection attempt from non-bouncer: disabled");
        else
            kv_log(LOG_STAMP_PID, "login.log", "Connection attempt from non-bouncer with -B used : %s",
                   c.id.address.c_str());
        dologout(0);
    }
    if (read_idnt_line() != 1) {
        log_error("Bouncer did not specify IDNT user@host, rejecting.");
        dologout(0);
    }
    return true;
}

bool startup_connection_allowed()
{
    const kv_identity &id = g_core.id;
    if (connection_allowed(id.host, id.address, id.ident)) return true;
    // The extra line is for a session still in bouncer mode whose identity did not come from IDNT;
    // the general refusal line follows in either case.
    if (g_core.bouncer_mode != 0 && !id.idnt_accepted) kv_log_non_bouncer();
    kv_log_connection_refused();
    return false;
}

void startup_take_slot()
{
    if (init_shm() != 0) dologout(0);
}

void start_login_clock()
{
    g_login_timeout = config_int("login_timeout", 30);
    if (g_login_timeout < 0) g_login_timeout = 0;
    g_core.session_start = site_now();
    // login_timeout 45 gives an idle limit of 45, while 0 gives 60. The limit must not be 0 here,
    // because alarm(0) cancels the alarm instead of setting one.
    g_core.idle_limit = static_cast<int32_t>(g_login_timeout > 0 ? g_login_timeout : 60);
    alarm(static_cast<unsigned>(g_core.idle_limit));
}

int login_time_left()
{
    if (g_login_timeout <= 0) return 60;
    // With a start at 1000 and a timeout of 30, time 1012 leaves 18; from 1029 on the answer stays
    // 1, so the caller's alarm is never armed with 0.
    int64_t left = g_core.session_start + g_login_timeout - site_now();
    return left < 1 ? 1 : static_cast<int>(left);
}
