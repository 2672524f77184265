// The command reader: Telnet handling, idle timer, command scripts, tokens.
#include "command/lexer.h"
#include "command/connection.h"
#include "command/login.h"
#include "command/script_commands.h"
#include "version.h"
#include "accounts/accounts.h"
#include "accounts/permission.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "online/online.h"
#include "scripts/scripts.h"
#include "sys/channel.h"
#include "text/strings.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <strings.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

kv_command_state g_command;

namespace {

constexpr unsigned char IAC = 255, DONT = 254, DO_ = 253, WONT = 252, WILL = 251;

void idle_timeout()
{
    string_reply(421, 185, 0, g_core.idle_limit);
    kv_log_timeout(g_accounts.session_name.c_str(), g_core.idle_limit);
    g_core.session_time_exceeded = true;
    dologout(10);
}

void reload_configuration()
{
    g_core.sig_hup = 0;
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    const config_entry *cur = nullptr;
    const config_entry *e = config_next("reload_config", cur);
    if (e && e->arg(0)) {
        std::string path = e->arg(0);
        free_config();
        if (!parseline(path)) {
            reply_final(530, "Error reading config file");
            log_error("Error reading config file");
            dologout(0);
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void send_telnet(int fd, unsigned char verb, unsigned char opt)
{
    unsigned char ans[3] = {IAC, verb, opt};
    kv::channel_write(fd, ans, sizeof ans);
}

// One byte through the channel; 1 got one, 0 end of input. Signals recorded
// while waiting are acted on here.
int read_byte(int fd, unsigned char &c)
{
    for (;;) {
        // A signal recorded just before the read would otherwise wait for
        // the next byte: act on it first, and wake at least once a second.
        check_recorded_signals();
        if (kv::channel_pending(fd) == 0) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 1000);
            if (r == 0 || (r < 0 && errno == EINTR)) continue;
        }
        ssize_t n = kv::channel_read(fd, &c, 1);
        if (n == 1) return 1;
        if (n == 0) return 0;
        if (errno == EINTR || errno == EAGAIN) {
            check_recorded_signals();
            continue;
        }
        return 0;
    }
}

// The bytes of one command line as read_byte gives them, taken from a plain
// connection a piece at a time: what is waiting is looked at first and only
// the bytes up to the first line feed, and no more than the line has room
// for, are taken. So nothing after the line ever leaves the socket here (the
// TLS handshake after AUTH, an urgent command during a transfer and the next
// command read find their bytes where they were). Through TLS the bytes come
// one at a time from records the TLS layer holds already.
struct line_reader {
    int fd;
    unsigned char buf[1024];
    size_t pos = 0, len = 0;

    explicit line_reader(int f) : fd(f) {}

    // 1 got one, 0 end of input. room: bytes the line can still take (>= 1).
    int next(unsigned char &c, size_t room)
    {
        if (pos < len) {
            c = buf[pos++];
            return 1;
        }
        if (kv::channel_protected(fd)) return read_byte(fd, c);
        for (;;) {
            check_recorded_signals();
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 1000);
            if (r == 0 || (r < 0 && errno == EINTR)) continue;
            ssize_t n = ::recv(fd, buf, std::min(room, sizeof buf), MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && errno == ENOTSOCK) return read_byte(fd, c);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return read_byte(fd, c); // the end, or an error, as a read reports it
            const void *lf = std::memchr(buf, '\n', static_cast<size_t>(n));
            size_t take = lf ? static_cast<size_t>(static_cast<const unsigned char *>(lf) - buf) + 1
                             : static_cast<size_t>(n);
            ssize_t got = ::read(fd, buf, take);
            if (got > 0) {
                pos = 1;
                len = static_cast<size_t>(got);
                c = buf[0];
                return 1;
            }
            if (got == 0) return 0;
            if (errno == EINTR || errno == EAGAIN) continue;
            return 0;
        }
    }
};

// The right to a custom SITE command: the permission list "custom-NAME".
bool custom_site_allowed(const std::string &lower_name, bool quiet)
{
    return check_permission("custom-" + lower_name, quiet, 0);
}

bool line_starts(const char *upper, const char *prefix) { return std::strncmp(upper, prefix, std::strlen(prefix)) == 0; }

// Does a command script's text match the line (prefix, then blank or end)?
bool script_matches(const std::string &text, const std::string &line)
{
    if (text.empty() || line.size() < text.size()) return false;
    if (strncasecmp(line.c_str(), text.c_str(), text.size()) != 0) return false;
    return line.size() == text.size() || line[text.size()] == ' ' || line[text.size()] == '\n';
}

// Runs the first command script of kind (1 pre, 2 post) matching line.
// Returns -1 when none ran, else its exit status.
int run_command_script(int kind, const std::string &line)
{
    for (const config_entry *e : config_lines("cscript")) {
        if (e->argc() < 3) continue;
        const char *k = e->arg(1);
        int ek = strcasecmp(k, "pre") == 0 ? 1 : strcasecmp(k, "post") == 0 ? 2 : 0;
        if (ek != kind) continue;
        std::string text = std::string(e->arg(0)).substr(0, 20);
        if (!script_matches(text, line)) continue;
        std::string script = std::string(e->arg(2)).substr(0, 50);
        return run_cscript(kind, script.c_str(), line.c_str());
    }
    return -1;
}

// The next word of line from pos (up to a blank or the line end), upper-cased.
std::string upper_word(const char *line, size_t &pos)
{
    size_t start = pos;
    while (line[pos] && line[pos] != ' ' && line[pos] != '\n' && line[pos] != '\r') ++pos;
    std::string w(line + start, pos - start);
    for (char &ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return w;
}

// What a line resolves to: the command table's name, and for SITE the
// sub-command after custom aliases ("site_cmd NAME is OTHER").
struct resolved_command {
    std::string command, site;
};

resolved_command resolve_line(const char *line)
{
    resolved_command r;
    size_t pos = 0;
    std::string word = upper_word(line, pos);
    const kv_cmd_entry *ent = lookup_command(kv_cmdtab, word.c_str());
    r.command = ent ? ent->name : word;
    if (r.command != "SITE") return r;
    while (line[pos] == ' ') ++pos;
    r.site = upper_word(line, pos);
    for (const config_entry *e : config_lines("site_cmd")) {
        if (!e->arg(0) || strcasecmp(e->arg(0), r.site.c_str()) != 0) continue;
        if (e->arg(1) && e->arg(2) && strcasecmp(e->arg(1), "is") == 0) {
            r.site = e->arg(2);
            for (char &ch : r.site) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        break;
    }
    return r;
}

// Lines that carry a password or an address: kept out of the slot status
// and the debug log. Decided on the command as it resolves (aliases and
// all), and on the plain prefixes as well.
bool secret_line(const char *line, resolved_command &r)
{
    r = resolve_line(line);
    if (status_hidden_command(r.command, r.site)) return true;
    std::string upper(line);
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const char *up = upper.c_str();
    return line_starts(up, "PASS") || line_starts(up, "SITE CHPASS") || line_starts(up, "SITE PASSWD") ||
           line_starts(up, "SITE ADDUSER") || line_starts(up, "PORT") || line_starts(up, "SITE GADDUSER");
}

int lex_error()
{
    syntax_error_reply("syntax error");
    g_command.state = LEX_WORD;
    return TOK_RESTART;
}

int site_word()
{
    kv_command_state &c = g_command;
    size_t start = c.cursor, end = start;
    while (c.line[end] && c.line[end] != ' ' && c.line[end] != '\n') ++end;
    std::string word(c.line + start, end - start);
    for (char &ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    c.cursor = end;

    if (g_core.logged_in) {
        for (const config_entry *e : config_lines("site_cmd")) {
            if (!e->arg(0) || strcasecmp(e->arg(0), word.c_str()) != 0) continue;
            if (!e->arg(1) || !e->arg(2)) break;
            std::string lname = e->arg(0);
            for (char &ch : lname) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (strcasecmp(e->arg(1), "is") == 0) {
                if (!custom_site_allowed(lname, false)) {
                    c.cmd_failed = true;
                    c.reply_sent = true;
                    c.state = LEX_WORD;
                    c.str.clear();
                    return TOK_RESTART;
                }
                word = e->arg(2);
                for (char &ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                break;
            }
            // run the custom command with the rest of the line as sent
            std::string rest;
            if (c.line[c.cursor] == ' ') {
                rest.assign(c.line + c.cursor + 1);
                if (!rest.empty() && rest.back() == '\n') rest.pop_back();
            }
            int r = run_custom_site(200, rest.c_str(), e);
            // the script may have changed the account (credits, flags...)
            if (strcasecmp(e->arg(1), "EXEC") == 0) load_userfile(g_accounts.session_name);
            c.cmd_failed = r != 0;
            c.reply_sent = true;
            c.state = LEX_WORD;
            return TOK_RESTART;
        }
    }

    const kv_cmd_entry *ent = lookup_command(kv_sitetab, word.c_str());
    if (!ent) {
        c.state = LEX_WORD;
        return lex_error();
    }
    if (!ent->implemented) {
        string_reply(502, 555, 0, ent->name);
        c.state = LEX_WORD;
        return TOK_RESTART;
    }
    c.state = ent->state;
    c.cmd = ent;
    c.str = ent->name;
    return TOK_SITECMD;
}

int read_command()
{
    kv_command_state &c = g_command;

    // post-command script of the previous command
    if (!c.prev_line.empty() && !c.cmd_failed && c.script_refusal == 0)
        run_command_script(2, c.prev_line);

    c.reply_sent = false;
    c.script_refusal = 0;
    c.word_error_pending = false;

    sigset_t cur;
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    if (sigismember(&cur, SIGALRM)) {
        log_error(
               "ALRM is BLOCKED !!! fixing... maybe we should clean all blocks on korvud start, report this to kv devs");
        sigset_t a;
        sigemptyset(&a);
        sigaddset(&a, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &a, nullptr);
    }

    online_touch();

    // session-time limit
    if (g_core.session_start) {
        int limit = static_cast<int>(g_accounts.session_user.time_limit);
        if (limit > 0 && site_now() - g_core.session_start > static_cast<int64_t>(limit) * 60) {
            string_reply(421, 186, 0, limit, 60);
            g_core.session_time_exceeded = true;
            dologout(1);
        }
    }

    if (g_core.logged_in && geteuid() == 0 && g_accounts.session_uid != 0) {
        log_error(
               "FATAL ERROR: command (%s) left us in uid=0 mode, report this problem to korvud developers ASAP !",
               c.prev_line.c_str());
        dologout(0);
    }

    if (!g_core.logged_in) g_core.idle_limit = login_time_left();
    unsigned left = alarm(static_cast<unsigned>(g_core.idle_limit > 0 ? g_core.idle_limit : 0));
    if (left == 0 && g_core.idle_limit > 0) {
        log_error("WARNING: after (%s) alarm() was left with 0, reseting...",
               c.prev_line.c_str());
    } else {
        alarm(left);
    }

    if (!read_command_line(c.line, 1023, g_reply.control_fd)) dologout(0);
    // Commands before the login do not extend the time it has.
    if (!g_core.logged_in) g_core.idle_limit = login_time_left();

    std::string plain(c.line);
    if (!plain.empty() && plain.back() == '\n') plain.pop_back();
    bool idle_cmd = false;
    for (const config_entry *e : config_lines("idle_commands")) {
        for (const std::string &pat : e->args)
            if (wildcard_match(pat.c_str(), plain.c_str(), false)) {
                idle_cmd = true;
                break;
            }
        if (idle_cmd) break;
    }

    left = alarm(static_cast<unsigned>(g_core.idle_limit > 0 ? g_core.idle_limit : 0));
    if (left == 0 && g_core.idle_limit > 0) idle_timeout();
    if (idle_cmd) alarm(left);
    g_core.remaining_alarm = left;
    return lex_line_start();
}

} // namespace

int lex_line_start()
{
    kv_command_state &c = g_command;
    // first CR becomes the line end
    if (char *cr = std::strchr(c.line, '\r')) {
        cr[0] = '\n';
        cr[1] = '\0';
    }
    c.line_copy = c.line;
    if (!c.line_copy.empty() && c.line_copy.back() == '\n') c.line_copy.pop_back();
    c.prev_line = c.line_copy;

    size_t wend = 0;
    while (c.line[wend] && c.line[wend] != ' ' && c.line[wend] != '\n') ++wend;
    if (wend == 0) wend = std::min<size_t>(4, std::strlen(c.line));
    std::string word(c.line, wend);
    for (char &ch : word)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    c.cursor = wend;

    // status text for who listings: never passwords or PORT addresses
    resolved_command resolved;
    bool secret = secret_line(c.line_copy.c_str(), resolved);
    if (!secret) {
        g_core.status_text = c.line_copy.substr(0, 255);
        online_set_status(g_core.status_text);
    }

    const kv_cmd_entry *ent = lookup_command(kv_cmdtab, word.c_str());

    // pre-command script may refuse the command
    int st = run_command_script(1, c.line_copy);
    if (st > 0) {
        c.script_refusal = st;
        c.reply_sent = true;
        c.state = LEX_WORD;
        return TOK_CRLF;
    }

    if (ent && ent->implemented) {
        c.state = ent->state;
        c.cmd = ent;
        c.str = ent->name;
        return TOK_CMD;
    }
    if (ent) {
        string_reply(502, 555, 0, ent->name);
        c.state = LEX_WORD;
        return TOK_RESTART;
    }
    c.word_error_pending = true;
    return lex_error();
}

void check_recorded_signals()
{
    if (g_core.sig_fatal) act_on_fatal_signal();
    if (g_core.sig_alarm) {
        g_core.sig_alarm = 0;
        idle_timeout();
    }
    if (g_core.sig_hup) reload_configuration();
    if (g_core.sig_pipe) {
        g_core.sig_pipe = 0;
        // Data connections raise SIGPIPE too: only a control connection that
        // is really gone ends the session here.
        pollfd p{g_reply.control_fd, POLLOUT, 0};
        bool control_gone = poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
        if (control_gone && !g_core.script_running && !g_core.logout_guard && g_core.transfer_state == XFER_NONE) {
            g_core.connection_lost = true;
            dologout(-1);
        }
    }
}

bool read_command_line(char *buf, size_t limit, int fd)
{
    size_t n = 0;
    unsigned char c;
    line_reader in(fd);
    while (n < limit) {
        int r = in.next(c, limit - n);
        if (r == 0) {
            if (n == 0) return false;
            break;
        }
        if (c == IAC) {
            unsigned char verb;
            if (in.next(verb, limit - n) == 0) {
                buf[n++] = static_cast<char>(IAC);
                break;
            }
            if (verb == WILL || verb == WONT || verb == DO_ || verb == DONT) {
                unsigned char opt;
                if (in.next(opt, limit - n) == 0) break;
                send_telnet(fd, (verb == WILL || verb == WONT) ? DONT : WONT, opt);
                continue;
            }
            if (verb == IAC) {
                buf[n++] = static_cast<char>(IAC);
                continue;
            }
            continue; // other Telnet commands are dropped with their IAC
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = '\0';
    if (g_core.debug) {
        resolved_command r;
        if (strncasecmp(buf, "PASS ", 5) == 0 || (secret_line(buf, r) && r.command == "PASS"))
            log_error("command: %s", "PASS password\r\n");
        else if (secret_line(buf, r))
            log_error("command: %s%s%s (arguments hidden)\r\n", r.command.c_str(),
                   r.site.empty() ? "" : " ", r.site.c_str());
        else
            log_error("command: %s", buf);
    }
    return true;
}

namespace {
// The longest run of digits at the cursor as the NUMBER value (saturating).
void scan_number()
{
    kv_command_state &c = g_command;
    size_t s = c.cursor;
    while (c.line[c.cursor] >= '0' && c.line[c.cursor] <= '9') ++c.cursor;
    c.str.assign(c.line + s, c.cursor - s);
    c.number = std::strtoll(c.str.c_str(), nullptr, 10);
}
} // namespace

int yylex()
{
    kv_command_state &c = g_command;
    char ch;
    switch (c.state) {
    case LEX_WORD:
        return read_command();
    case LEX_ARGS:
        ch = c.line[c.cursor];
        if (ch == ' ') { ++c.cursor; return TOK_SP; }
        if (ch == '\n') { ++c.cursor; c.state = LEX_WORD; return TOK_CRLF; }
        if (ch == ',') { ++c.cursor; return TOK_COMMA; }
        if (ch >= '0' && ch <= '9') {
            scan_number();
            return TOK_NUMBER;
        }
        if (ch && std::strchr("ABCEFILNPRSTabcefilnprst", ch)) {
            ++c.cursor;
            c.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return TOK_LETTER;
        }
        return lex_error();
    case LEX_STRING:
    case LEX_EMPTY:
        if (c.line[c.cursor] == ' ') {
            ++c.cursor;
            c.state = c.state == LEX_STRING ? LEX_REST : LEX_EMPTY_REST;
            return TOK_SP;
        }
        return lex_error();
    case LEX_OPTIONAL:
        ch = c.line[c.cursor];
        if (ch == '\n') { ++c.cursor; c.state = LEX_WORD; return TOK_CRLF; }
        if (ch == ' ') { ++c.cursor; c.state = LEX_REST; return TOK_SP; }
        return lex_error();
    case LEX_EMPTY_REST:
        if (c.line[c.cursor] == '\n') { ++c.cursor; c.state = LEX_WORD; return TOK_CRLF; }
        [[fallthrough]];
    case LEX_REST: {
        const char *p = c.line + c.cursor;
        const char *nl = std::strchr(p, '\n');
        if (!nl || nl == p) return lex_error();
        c.str.assign(p, static_cast<size_t>(nl - p));
        c.cursor = static_cast<size_t>(nl - c.line);
        c.state = LEX_ARGS;
        return TOK_STRING;
    }
    case LEX_SITE_WORD:
        if (c.line[c.cursor] == ' ') { ++c.cursor; return TOK_SP; }
        return site_word();
    case LEX_NUMBER:
        ch = c.line[c.cursor];
        if (ch == ' ') { ++c.cursor; return TOK_SP; }
        if (ch >= '0' && ch <= '9') {
            scan_number();
            c.state = LEX_STRING;
            return TOK_NUMBER;
        }
        c.state = LEX_STRING;
        return lex_error();
    }
    return lex_error();
}

void syntax_error_reply(const char *)
{
    kv_command_state &c = g_command;
    if (c.reply_sent) return;
    if (c.word_error_pending) alarm(g_core.remaining_alarm);
    c.word_error_pending = false;
    if (g_core.logged_in)
        string_reply(500, 5, 0, c.line_copy);
    else
        string_reply(530, 8, 0);
    c.cmd_failed = true;
    c.reply_sent = true;
}

void show_help(const kv_cmd_entry *table, const char *arg)
{
    const char *prefix = table == kv_sitetab ? "SITE " : "";
    size_t n = table_size(table), longest = 0;
    for (size_t i = 0; i < n; ++i) longest = std::max(longest, std::strlen(table[i].name));
    int width = static_cast<int>((longest + 8) / 8 * 8);

    if (arg) {
        std::string up(arg);
        for (char &ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const kv_cmd_entry *e = lookup_command(table, up.c_str());
        if (!e)
            string_reply(502, 231, 0, arg);
        else if (e->implemented)
            string_reply(214, 232, 0, prefix, e->name, e->help);
        else
            string_reply(214, 233, 0, prefix, width, e->name, e->help);
        return;
    }

    string_reply(214, 228, 1, prefix);
    int columns = 76 / width;
    if (columns < 1) columns = 1;
    size_t rows = (n + static_cast<size_t>(columns) - 1) / static_cast<size_t>(columns);
    std::string out;
    for (size_t r = 0; r < rows; ++r) {
        std::string row = "   ";
        for (size_t j = r; j < n; j += rows) {
            const kv_cmd_entry &e = table[j];
            std::string cell = e.name;
            cell += e.implemented ? ' ' : '*';
            if (j + rows < n)
                while (cell.size() < static_cast<size_t>(width)) cell += ' ';
            row += cell;
        }
        row += "\r\n";
        out += row;
    }
    reply_flush();
    kv::channel_write(g_reply.control_fd, out.data(), out.size());

    string_reply(214, 229, 1);
    for (const config_entry *e : config_lines("site_cmd")) {
        if (!e->arg(0)) continue;
        std::string lname = e->arg(0);
        for (char &ch : lname) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (custom_site_allowed(lname, true)) reply_part(214, "  %s", lname.c_str());
    }
    auto email = config_string("email", KV_CONTACT_ADDRESS);
    string_reply(214, 230, 0, email ? *email : std::string());
}
