// Process entry of the korvud session server: start options, the start-up
// sequence with its checks, the greeting and the command loop; and the
// logout steps that end every session.
#include "accounts/masks.h"
#include "command/connection.h"
#include "command/grammar.h"
#include "command/lexer.h"
#include "command/login.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/options.h"
#include "core/reply.h"
#include "core/session.h"
#include "online/online.h"
#include "online/who.h"
#include "sitedb/laston.h"
#include "text/strings.h"
#include "text/templates.h"
#include "accounts/key_child.h"
#include "tls/ossl_load.h"
#include "tls/tlsutil.h"
#include "transfer/accounting.h"
#include "transfer/dataconn.h"
#include "transfer/retrieve.h"
#include "transfer/site_text.h"
#include "transfer/store.h"
#include "transfer/text_values.h"
#include "version.h"
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <string>
#include <sys/socket.h>
#include <sys/random.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// True when the system's random source is seeded: one byte comes without
// waiting, as the library's own seeding would get it.
bool system_random_ready()
{
    unsigned char b;
    ssize_t n;
    do {
        n = getrandom(&b, 1, GRND_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

} // namespace

namespace {

// Log lines produced before the data directory is known are kept and
// written once it is (start options, early failures).
std::vector<std::string> g_early_log;

void early_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void early_log(const char *fmt, ...)
{
    char buf[1100];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (!g_core.data_path.empty()) {
        log_error("%s", buf);
        return;
    }
    g_early_log.emplace_back(buf);
    // nowhere to write it yet: syslog keeps a copy should the session end now
    syslog(LOG_ERR, "%s", buf);
}

void flush_early_log()
{
    for (const std::string &l : g_early_log) log_error("%s", l.c_str());
    g_early_log.clear();
}

std::string addr_text(const sockaddr_storage &ss)
{
    char buf[INET6_ADDRSTRLEN] = "0.0.0.0";
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(ss).sin_addr, buf, sizeof buf);
    } else if (ss.ss_family == AF_INET6) {
        const auto &s6 = reinterpret_cast<const sockaddr_in6 &>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr))
            inet_ntop(AF_INET, &s6.sin6_addr.s6_addr[12], buf, sizeof buf);
        else
            inet_ntop(AF_INET6, &s6.sin6_addr, buf, sizeof buf);
    }
    return buf;
}

uint16_t addr_port(const sockaddr_storage &ss)
{
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
    return 0;
}

[[noreturn]] void refuse(const char *text)
{
    reply_final(530, "%s", text);
    early_log("%s", text);
    dologout(0);
}

void greet()
{
    const kv_settings &s = g_settings;
    text_session_values();
    if (!s.banner.empty()) show_site_text(220, s.banner.c_str());
    if (!s.login_prompt.empty())
        reply_final(220, "%s", s.login_prompt.c_str());
    else if (!s.sitename_long.empty())
        reply_final(220, "%s (%s) ready.", s.sitename_long.c_str(), KV_VERSION_BANNER);
    else
        reply_final(220, "FTP (%s) ready.", KV_VERSION_BANNER);
}

} // namespace

int main(int argc, char **argv)
{
    kv_core_session &c = g_core;
    init_proc_title(argc, argv);

    // 1. TLS library, user records
    tls_library_init();

    // 2-3. peer and local address of the connection
    socklen_t len = sizeof c.remote_addr;
    if (getpeername(0, reinterpret_cast<sockaddr *>(&c.remote_addr), &len) != 0) {
        std::printf("%s\n\nThis application cannot be executed from commandline, you have to use inetd.\n",
                    KV_VERSION_BANNER);
        return 1;
    }
    len = sizeof c.local_addr;
    if (getsockname(0, reinterpret_cast<sockaddr *>(&c.local_addr), &len) != 0) {
        early_log("getsockname (%s): %s", argv[0], std::strerror(errno));
        return 1;
    }
    c.id.address = addr_text(c.remote_addr);
    g_config.client_address = c.id.address;

    // 4. socket options
    int tos = IPTOS_LOWDELAY, on = 1;
    if (c.local_addr.ss_family == AF_INET && setsockopt(0, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0)
        early_log("error setting IP_TOS: %s", std::strerror(errno));
    if (setsockopt(0, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
        early_log("error setting SO_KEEPALIVE: %s", std::strerror(errno));
    // Replies are whole lines written at once; without this a reply that
    // follows another one (226 after 150) waits for the client's delayed ACK.
    setsockopt(0, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    // 5. active-mode source port
    c.default_data_port = static_cast<uint16_t>(addr_port(c.local_addr) - 1);

    // 6. start options
    parse_start_options(argc, argv, g_core, [](const std::string &l) { early_log("%s", l.c_str()); });

    // 7. standard error goes nowhere
    if (!freopen("/dev/null", "w", stderr)) {
        early_log("unable to open /dev/null, bailing!");
        dologout(0);
    }

    // 8. signals
    install_signal_handlers();

    // 9. urgent data inline, SIGURG to us
    if (setsockopt(0, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) < 0)
        early_log("setsockopt (SO_OOBINLINE): %s", std::strerror(errno));
    if (fcntl(0, F_SETOWN, getpid()) < 0) early_log("fcntl F_SETOWN: %s", std::strerror(errno));

    // 10. remote host name
    c.id.host = c.id.address;
    lookup_client_host();
    set_proc_title("%s: connected", c.id.host.c_str());

    // 11-12. session defaults, syslog
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    c.local_host = host;
    if (c.debug) {
        openlog("[korvud]", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        std::string when = ctime_text(static_cast<time_t>(site_now()));
        syslog(LOG_INFO, "connection from %s at %s", c.id.host.c_str(), when.c_str());
    }

    // 13. configuration
    if (!parseline(c.config_path)) refuse("Error reading config file");
    // Until the change of root the logs are reached through the root path.
    {
        auto root = config_string("rootpath", "/korvud");
        auto data = config_string("datapath", nullptr);
        if (data) {
            c.data_path = (root ? *root : std::string()) + *data;
            flush_early_log();
        }
    }

    // 14. TLS settings, random generator
    if (tls_settings() != 0) {
        reply_final(530, "TLS subsystem failed. Check ftp-data/logs/error.log for details...");
        dologout(0);
    }
    // The library's generator is made at its first use (a TLS handshake;
    // new salts come from the system's source): a plain session never loads
    // the library. When the system's source answers, that first use is
    // seeded from it; only a system without one loads and asks the library now.
    if (!system_random_ready() &&
        (!ossl_load(kv_ossl_part::crypto) || (RAND_status() != 1 && RAND_poll() != 1))) {
        const char *t = "Wasn't able to properly seed the PRNG! Please report this problem...";
        reply_final(530, "%s", t);
        syslog(LOG_NOTICE, "%s", t);
        dologout(0);
    }

    // 15. at most 10 stat sections
    {
        int n = 0;
        for (const config_entry *e : config_lines("stat_section")) {
            if (e->argc() < 2) break;
            ++n;
        }
        if (n > 10) {
            // sent raw: the exclamation marks are text, not colour codes
            g_reply.raw_output = true;
            reply_final(530, "too many stat_sections in config file!!!");
            dologout(0);
        }
    }

    // 16. valid_ip
    {
        const config_entry *cur = nullptr;
        const config_entry *e = config_next("valid_ip", cur);
        if (e && e->argc() > 0) {
            std::string local = addr_text(c.local_addr);
            bool ok = false;
            for (const std::string &a : e->args) {
                in_addr ia{};
                char buf[INET_ADDRSTRLEN];
                if (inet_pton(AF_INET, a.c_str(), &ia) == 1 && inet_ntop(AF_INET, &ia, buf, sizeof buf) &&
                    local == buf)
                    ok = true;
            }
            if (!ok) {
                early_log("Invalid site IP (valid_ip set to another interface)");
                dologout(0);
            }
        }
    }

    // 17-18. bouncers, ident
    bool identity_from_idnt = false;
    if (c.bouncer_mode) identity_from_idnt = bouncer_check();
    if (!identity_from_idnt && !c.no_ident) take_ident();

    // 19. root directory and strings file (before the change of root)
    if (auto r = config_string("rootpath", "/korvud")) c.root_path = *r;
    std::string strings = c.strings_path.empty() ? c.root_path + "/bin/kvstrings.bin" : c.strings_path;
    if (!load_strings(strings)) {
        reply_final(530, "Couldn't load strings file %s", strings.c_str());
        early_log("Couldn't load strings file %s", strings.c_str());
        dologout(0);
    }

    // 20-21. IPv6 answers, data addresses
    g_settings.ipv6 = config_int("ipv6", 0) == 1;
    // The standard EPSV answer unless the site asks for the older form with
    // "ipv6_rfc_response 0": common clients refuse a reply carrying the address.
    g_settings.ipv6_rfc_response = config_int("ipv6_rfc_response", 1) != 0;
    getpasvname();

    // 22. change of root (/proc stays reachable to tell sessions from other processes)
    online_keep_proc();
    ossl_keep_files();
    if (chroot(c.root_path.c_str()) != 0 || chdir("/") != 0) {
        reply_final(530, "Chroot failed. Bad rootpath in korvud.conf?");
        early_log("Chroot failed. Bad rootpath in korvud.conf?");
        dologout(-1);
    }
    c.chrooted = true;
    c.data_path.clear();

    // 23. data directory
    {
        const config_entry *cur = nullptr;
        const config_entry *e = config_next("datapath", cur);
        if (!e || !e->arg(0)) {
            reply_final(530, "Invalid DATAPATH");
            syslog(LOG_ERR, "Invalid DATAPATH");
            dologout(0);
        }
        c.data_path = std::string(e->arg(0)).substr(0, 1023);
    }

    // 24. password files, site clock
    if (auto p = config_string("pwd_path", "/etc/passwd")) c.pwd_path = p->substr(0, 1023);
    if (auto p = config_string("grp_path", "/etc/group")) c.grp_path = p->substr(0, 1023);
    c.timezone_offset = config_int("timezone", 0) * 3600;
    flush_early_log();
    prepare_crash_log();

    // 25-26. connection check, online slot
    if (!startup_connection_allowed()) dologout(0);
    // The password key helper loads the crypto library while the session
    // finishes its start-up and the client sends its name and password (a
    // session on implicit TLS loads the library itself before the greeting).
    // A refused client costs no helper; the helper is made before the
    // online table is attached, which it must not share.
    if (!g_tls.implicit_tls && !ossl_loaded(kv_ossl_part::crypto)) key_child_start();
    startup_take_slot();

    // 27. remaining start-up keywords
    read_startup_settings();

    // 28. implicit TLS
    if (tls_implicit_start() != 0) {
        log_error("Failed TLS negotiation on control channel, disconnected.");
        dologout(0);
    }
    if (g_tls.ctrl_protected) online_set_tls_state(2);

    // 29-31. greeting, idle alarm
    greet();
    start_login_clock();

    // 32. command loop
    yyparse();
}

// The end of every session, in order: a held online-table lock, the guard
// against a second entry, an interrupted transfer, the account's logout
// (LOGOUT line, time online), the slot and locks, the data sockets, the TLS
// shutdown of the control connection, and last the key helper's end.
void session_cleanup(int status)
{
    if (online_lock_held()) {
        online_release_lock_at_logout();
        log_error("we were locked in logout... please report this if you can replicate");
    }
    logout_enter(status);
    if (g_core.transfer_state == XFER_DOWNLOAD) account_partial_download();
    if (g_core.transfer_state == XFER_UPLOAD) account_partial_upload();
    g_core.transfer_state = XFER_NONE;
    logout_take_root();
    if (g_core.logged_in) login_logout(status);
    if (g_core.logged_in)
        add_lastonline(status, {g_accounting.bytes_up, g_accounting.bytes_down, g_accounting.files_up,
                                g_accounting.files_down});
    login_release();
    release_data_sockets();
    tls_logout();
    // the slot is given back before the session waits for its key helper
    key_child_stop();
    if (connection_check_carry_pending()) {
        // the client is let go first: what follows is the server's own bookkeeping
        shutdown(g_reply.control_fd, SHUT_RDWR);
        connection_check_carry();
    }
}
