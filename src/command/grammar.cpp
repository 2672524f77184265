// The command grammar: parses one command line of tokens and runs its action.
#include "command/grammar.h"
#include "accounts/accounts.h"
#include "accounts/masks.h"
#include "accounts/permission.h"
#include "command/lexer.h"
#include "command/login.h"
#include "command/site.h"
#include "command/urgent.h"
#include "config/config.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "fsview/path.h"
#include "online/online.h"
#include "text/strings.h"
#include "text/templates.h"
#include "tls/tlsutil.h"
#include "transfer/cwd.h"
#include "transfer/dataconn.h"
#include "transfer/fileinfo.h"
#include "transfer/fileops.h"
#include "transfer/listcmd.h"
#include "transfer/mlsdcmd.h"
#include "fsview/mlsd.h"
#include "transfer/retrieve.h"
#include "transfer/store.h"
#include "transfer/site_text.h"
#include "transfer/text_values.h"
#include "version.h"
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A parse of one command. A RESTART token from the lexer ends it at once;
// a token that fits no rule gets the syntax error reply and the rest of the
// line is discarded.
struct parse {
    // The last token read. error() looks at it to tell whether the line end has already been
    // consumed.
    int tok = 0;
    bool aborted = false;   // lexer restarted
    bool failed = false;    // parser syntax error already answered

    // After a restart the lexer is not called again: each further call returns TOK_RESTART, so a
    // rule that is still unwinding cannot eat tokens of the next command.
    int next()
    {
        if (aborted) return TOK_RESTART;
        tok = yylex();
        if (tok == TOK_RESTART) aborted = true;
        return tok;
    }
    bool ok() const { return !aborted && !failed; }
    // Reads nothing once the parse has aborted or failed, so rules can chain calls with || and
    // stop at the first mismatch. The syntax error has been answered by the time this returns
    // false on a wrong token; callers just return 1.
    bool expect(int t)
    {
        if (!ok()) return false;
        if (next() == t) return true;
        error();
        return false;
    }
    // out is written only on success, so a caller must not read its letter after a false result.
    // The match is against the letter as the lexer delivers it.
    bool expect_letter(const char *allowed, char &out)
    {
        if (!ok()) return false;
        if (next() == TOK_LETTER && std::strchr(allowed, g_command.letter)) {
            out = g_command.letter;
            return true;
        }
        error();
        return false;
    }
    // A restarted line gets no reply here. For the others, discarding begins at the current token:
    // when that is already TOK_CRLF nothing more is read, since another yylex call would take the
    // next command's first token.
    void error()
    {
        if (aborted) return;
        failed = true;
        syntax_error_reply("syntax error");
        // discard to the line end
        while (tok != TOK_CRLF && tok != TOK_RESTART) {
            tok = yylex();
            if (tok == TOK_RESTART) aborted = true;
        }
    }
};

// The login check: true when logged in, else 530 with record 8.
bool check_login()
{
    // Only answers; it does not stop the parse. Callers keep the result, read the line to its end
    // and then drop the action, so the next command starts on a fresh line.
    if (g_core.logged_in) return true;
    string_reply(530, 8, 0);
    g_command.reply_sent = true;
    return false;
}

int do_type(parse &p)
{
    char t;
    if (!p.expect(TOK_SP) || !p.expect_letter("AEIL", t)) return 1;
    // The defaults make "TYPE A" the same as "TYPE A N" and "TYPE L" the same as "TYPE L 8".
    char form = 'N';
    long long bytesize = 8;
    int n = p.next();
    if (t == 'A' || t == 'E') {
        if (n == TOK_SP) {
            if (!p.expect_letter("NTC", form)) return 1;
            n = p.next();
        }
    } else if (t == 'L') {
        // Both the blank and the number are optional after L; whatever token is left in n must
        // then be the line end.
        if (n == TOK_SP) n = p.next();
        if (n == TOK_NUMBER) {
            bytesize = g_command.number;
            n = p.next();
        }
    }
    // The whole line is checked before the switch, so a malformed TYPE leaves g_command.type
    // untouched.
    if (n != TOK_CRLF) {
        p.error();
        return 1;
    }
    switch (t) {
    case 'A':
        if (form != 'N') { string_reply(504, 174, 0); return 1; }
        g_command.type = 1;
        string_reply(200, 16, 0, "A");
        return 0;
    case 'E':
        string_reply(504, 175, 0);
        return 1;
    case 'I':
        g_command.type = 3;
        string_reply(200, 16, 0, "I");
        return 0;
    default:
        if (bytesize != 8) { string_reply(504, 178, 0); return 1; }
        g_command.type = 4;
        g_command.byte_size = 8;
        string_reply(200, 177, 0);
        return 0;
    }
}

// Takes the codes do_type stores. Image, code 3, has no case of its own and comes out of the
// default.
const char *type_name(int t)
{
    switch (t) {
    case 1: return "ASCII";
    case 2: return "EBCDIC";
    case 4: return "Local";
    default: return "Image";
    }
}

void do_stat_status()
{
    std::string login;
    if (g_core.logged_in) {
        char buf[64];
        // The name is cut at 23 characters: 13 for the prefix plus 23 makes 36, well inside the
        // 64-byte buffer.
        std::snprintf(buf, sizeof buf, "Logged in as %.23s", g_accounts.session_name.c_str());
        login = buf;
    } else if (g_login.askpasswd) {
        login = "Waiting for password";
    } else {
        login = "Waiting for user name";
    }
    std::string state = "No data connection", addr;
    data_state(state, addr);
    auto site = config_string("sitename_long", "FTP");
    string_reply(211, 550, 1, site ? *site : std::string("FTP"), KV_VERSION_BANNER, g_core.id.host,
                 g_core.id.address, login, type_name(g_command.type), "File", "Stream", state, addr);
    string_reply(211, 551, 0);
}

int do_rest(const std::string &arg)
{
    // Digits are checked by hand because strtoull would also take leading blanks, a sign or
    // trailing text: "-5" would turn into a huge offset and "12x" into 12.
    bool all_digits = !arg.empty();
    for (char ch : arg)
        if (ch < '0' || ch > '9') all_digits = false;
    if (all_digits) {
        // strtoull sets errno on overflow but does not clear it on success, so an old value has to
        // be removed first. A number too large for the type falls through to the second reply and
        // the restart point is not changed.
        errno = 0;
        unsigned long long v = std::strtoull(arg.c_str(), nullptr, 10);
        if (errno == 0) {
            g_command.restart_point = v;
            string_reply(350, 176, 0, static_cast<unsigned long long>(v));
            return 0;
        }
    }
    string_reply(350, 585, 0, arg);
    return 1;
}

// The online slot's record of what is protected: 2 data, 1 control only.
void show_tls_state() { online_set_tls_state(g_tls.data_protected ? 2 : g_tls.ctrl_protected ? 1 : 0); }

int do_auth(const std::string &arg)
{
    std::string mech = arg;
    for (char &ch : mech) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The two groups differ in the data channel: TLS and TLS-C protect only the control connection
    // until PROT P, while SSL and TLS-S switch data protection on as well.
    bool tls = mech == "TLS" || mech == "TLS-C", ssl = mech == "SSL" || mech == "TLS-S";
    if (!tls && !ssl) { string_reply(504, 218, 0, arg); return 1; }
    if (g_tls.ctrl_protected) { string_reply(534, 214, 0); return 1; }
    // This reply has to go out in clear text before the handshake, because the client starts
    // negotiating once it has read 234.
    string_reply(234, tls ? 215 : 217, 0);
    if (tls_accept_control(0) != 0) {
        string_reply(421, 216, 0);
        kv_syslog_error("Failed TLS negotiation on control channel, disconnected.");
        log_error("Failed TLS negotiation on control channel, disconnected.");
        dologout(1);
    }
    // Set only after the handshake has succeeded. protection_started tests this flag, so PBSZ and
    // PROT open up from here on, and a second AUTH gets 534.
    g_tls.ctrl_protected = true;
    if (ssl) g_tls.data_protected = true;
    show_tls_state();
    return 0;
}

// PBSZ and PROT belong to a protected control channel (503 before AUTH).
bool protection_started()
{
    if (g_tls.ctrl_protected) return true;
    reply_final(503, "Security data exchange not completed, use AUTH first.");
    return false;
}

int do_prot(const std::string &arg)
{
    if (!protection_started()) return 1;
    std::string lvl = arg;
    // Folded to upper case for the comparison only; a refusal echoes the level as the client typed
    // it. Levels other than C and P leave the current setting alone.
    for (char &ch : lvl) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (lvl == "C") {
        g_tls.data_protected = false;
        string_reply(200, 223, 0);
    } else if (lvl == "P") {
        g_tls.data_protected = true;
        string_reply(200, 224, 0);
    } else {
        string_reply(504, 225, 0, arg);
        return 1;
    }
    show_tls_state();
    return 0;
}

int do_sscn(const char *arg)
{
    // Without an argument the command changes nothing and just reports the current method; with ON
    // or OFF the reply shows the state after the change.
    if (arg) {
        if (strcasecmp(arg, "ON") == 0) g_tls.sscn_on = true;
        else if (strcasecmp(arg, "OFF") == 0) g_tls.sscn_on = false;
        else {
            reply_final(504, "Wrong SSCN command. Only supported are SSCN ON and SSCN OFF");
            return 1;
        }
    }
    reply_final(200, g_tls.sscn_on ? "SSCN:CLIENT METHOD" : "SSCN:SERVER METHOD");
    return 0;
}

int do_feat()
{
    std::string mlst = mlst_feature_line();
    // Each feature line begins with one blank, as the FEAT reply format requires, and the END line
    // closes the multi-line answer.
    reply_part(211, "Extensions supported:\r\n AUTH TLS\r\n AUTH SSL\r\n EPSV\r\n EPRT\r\n PBSZ\r\n PROT\r\n CPSV\r\n "
                    "SSCN\r\n MDTM\r\n SIZE\r\n REST STREAM\r\n SYST\r\n %s\r\n UTF8", mlst.c_str());
    reply_final(211, "END");
    return 0;
}

// OPTS MLST (the facts to send) and OPTS UTF8 ON (names already go as
// they are stored, which is UTF-8 for every client that asks).
int do_opts(const std::string &arg)
{
    size_t blank = arg.find(' ');
    // Without a blank, find gives npos and substr takes the whole text: "UTF8" yields that command
    // and an empty rest, which counts as ON below. "MLST size;" splits into "MLST" and "size;".
    std::string cmd = arg.substr(0, blank), rest = blank == std::string::npos ? std::string() : arg.substr(blank + 1);
    if (strcasecmp(cmd.c_str(), "MLST") == 0) {
        reply_final(200, "MLST OPTS %s", mlst_set_facts(rest).c_str());
        return 0;
    }
    if (strcasecmp(cmd.c_str(), "UTF8") == 0 || strcasecmp(cmd.c_str(), "UTF-8") == 0) {
        if (rest.empty() || strcasecmp(rest.c_str(), "ON") == 0) {
            reply_final(200, "UTF8 set to on");
            return 0;
        }
        reply_final(504, "UTF8 cannot be turned off: names are sent as they are stored.");
        return 1;
    }
    // g_reply is shared by the whole session, so the earlier setting is saved and put back; raw
    // output applies to this one reply.
    bool raw = g_reply.raw_output;
    g_reply.raw_output = true;
    reply_final(501, "OPTS %s not understood.", cmd.c_str());
    g_reply.raw_output = raw;
    return 1;
}

int do_help(const char *arg)
{
    if (arg && strncasecmp(arg, "SITE", 4) == 0) {
        if (!check_permission("-help", false, 0)) return 1;
        // Skips the four letters of SITE and one blank: "SITE CHMOD" asks for "CHMOD", while plain
        // "SITE" leaves an empty string and passes null. The site table needs the -help
        // permission, the command table does not.
        const char *sub = arg + 4;
        if (*sub == ' ') ++sub;
        show_help(kv_sitetab, *sub ? sub : nullptr);
        return 0;
    }
    show_help(kv_cmdtab, arg);
    return 0;
}

int do_quit()
{
    connection_check_carry_announce();
    if (!g_core.logged_in) {
        string_reply(221, 173, 0);
        dologout(0);
    }
    // The lines are tried in configuration order and the first one whose permission check passes
    // is shown. Argument 0 names the text and the check starts at argument 1; a line without
    // argument 1 ends the search.
    for (const config_entry *e : config_lines("goodbye_msg")) {
        if (!e->arg(1)) break;
        if (!check_permission(e->keyword, true, 1, e)) continue;
        show_site_text(221, e->arg(0));
        reply_final(221, "%s", "");
        std::string purge = g_core.data_path + "/msgs/" + g_accounts.session_name + ".purge";
        ::unlink(purge.c_str());
        dologout(0);
    }
    // dologout does not come back, which is why this int function ends without a return.
    dologout(0);
}

// The SITE rule: SITE, blank, sub-command, login check, then the line end or
// a blank and the rest of the line (CHMOD and IDLE take numbers).
int do_site(parse &p)
{
    if (!p.expect(TOK_SP)) return 1;
    if (p.next() != TOK_SITECMD) {
        p.error();
        return 1;
    }
    // Copied now, because g_command is overwritten as further tokens are read; the entry also
    // decides below which argument form the line must have.
    const kv_cmd_entry *e = g_command.cmd;
    // A refused login is answered here, but the result is tested only after the arguments have
    // been read, so the rest of the line is not taken for a new command.
    bool in = check_login();
    std::string arg;
    // -1 tells site_command that no number was given.
    long long number = -1;
    int t = p.next();
    if (e->state == LEX_NUMBER) {
        // SITE CHMOD mode name
        if (t != TOK_SP || p.next() != TOK_NUMBER) { p.error(); return 1; }
        number = g_command.number;
        if (!p.expect(TOK_SP) || !p.expect(TOK_STRING)) return 1;
        arg = g_command.str;
        if (!p.expect(TOK_CRLF)) return 1;
    } else if (e->state == LEX_ARGS) {
        if (t == TOK_SP) {
            t = p.next();
            if (t == TOK_NUMBER) {
                number = g_command.number;
                // A number token carries its text too, so the sub-command gets both the value and
                // the characters as typed.
                arg = g_command.str;
                t = p.next();
            }
        }
        if (t != TOK_CRLF) { p.error(); return 1; }
    } else {
        if (t == TOK_SP) {
            if (!p.expect(TOK_STRING)) return 1;
            arg = g_command.str;
            t = p.next();
        }
        if (t != TOK_CRLF) { p.error(); return 1; }
    }
    if (!in || !p.ok()) return 1;
    // An absent argument and an empty one both reach site_command as null.
    return site_command(e, arg.empty() ? nullptr : arg.c_str(), number);
}

// Rules of the form: command, blank, login check, text, line end.
int string_command(parse &p, bool login, int id)
{
    if (!p.expect(TOK_SP)) return 1;
    bool in = true;
    int t = p.next();
    // A restarted line is not checked, so no 530 goes out for a command that has been abandoned.
    if (login && t != TOK_RESTART) in = check_login();
    if (t != TOK_STRING) { p.error(); return 1; }
    // Copied before the line end is read, since g_command.str belongs to the lexer and the next
    // token may change it.
    std::string arg = g_command.str;
    if (!p.expect(TOK_CRLF) || !in) return 1;
    switch (id) {
    case CMD_USER: return user_command(arg.c_str());
    case CMD_IDNT:
        // IDNT is accepted only as the first line read at start-up by read_idnt_line; within a
        // session it is logged and counts as a failed command.
        log_error("SECURITY : attempt to reissue IDNT command : %s", arg.c_str());
        return 1;
    case CMD_EPRT: return eprt_command(arg.c_str());
    case CMD_REST: return do_rest(arg);
    case CMD_RETR: {
        // Lives exactly as long as the transfer call, so urgent_command is in place for the
        // control connection while data moves and gone once the command returns.
        kv_answer_control answering(urgent_command);
        return retr_command(arg.c_str(), g_command.restart_point, g_command.type);
    }
    case CMD_STOR: case CMD_APPE: {
        kv_answer_control answering(urgent_command);
        return store_command(arg.c_str(), id == CMD_APPE, g_command.restart_point, g_command.type);
    }
    case CMD_STOU: reply_final(504, "STOU is not a supported command"); return 1;
    case CMD_DELE: return delete_file(arg.c_str());
    case CMD_RNFR: {
        int r = rename_from(arg.c_str());
        // The name is kept only when rename_from accepted it. A failed RNFR also wipes the name of
        // an earlier one, so RNTO cannot act on a stale source.
        g_command.rename_from = r == 0 ? arg : std::string();
        g_command.have_rename_from = r == 0;
        return r;
    }
    case CMD_RNTO:
        if (!g_command.have_rename_from) { string_reply(503, 184, 0); return 1; }
        return renamecmd(g_command.rename_from.c_str(), arg.c_str());
    case CMD_MKD: case CMD_XMKD: return makedir(arg.c_str());
    case CMD_RMD: case CMD_XRMD: return removedir(arg.c_str());
    case CMD_SIZE: return size_command(arg, g_command.type);
    case CMD_MDTM: return mdtm_command(arg);
    case CMD_AUTH: return do_auth(arg);
    case CMD_PROT: return do_prot(arg);
    case CMD_OPTS: return do_opts(arg);
    default: return 1;
    }
}

// Rules with no argument and an optional login check before the line end.
bool bare(parse &p, bool login)
{
    int t = p.next();
    bool in = true;
    // Logged-out clients get the 530 before the line end is looked at; false then covers a failed
    // login as well as a bad line, and the reply has already been sent.
    if (login && t != TOK_RESTART) in = check_login();
    if (t != TOK_CRLF) { p.error(); return false; }
    return in;
}

// Rules with "none, or blank and text": returns false when nothing to run.
bool optional_arg(parse &p, bool login, std::string &arg, bool &has)
{
    // arg and has must be preset by the caller, because a restarted line returns before either is
    // written.
    int t = p.next();
    if (t == TOK_RESTART) return false;
    bool in = login ? check_login() : true;
    has = false;
    if (t == TOK_SP) {
        if (!p.expect(TOK_STRING)) return false;
        arg = g_command.str;
        has = true;
        t = p.next();
    }
    if (t != TOK_CRLF) { p.error(); return false; }
    return in;
}

int run_command(parse &p, const kv_cmd_entry *e)
{
    std::string arg;
    bool has = false;
    switch (e->id) {
    // These are usable before login; the group below gets the login check inside string_command. A
    // new text command has to be added here and in the switch of string_command.
    case CMD_USER: case CMD_IDNT: case CMD_EPRT: case CMD_REST:
    case CMD_AUTH: case CMD_PROT: case CMD_OPTS:
        return string_command(p, false, e->id);
    case CMD_RETR: case CMD_STOR: case CMD_APPE: case CMD_STOU: case CMD_DELE: case CMD_RNFR: case CMD_RNTO:
    case CMD_MKD: case CMD_XMKD: case CMD_RMD: case CMD_XRMD: case CMD_SIZE: case CMD_MDTM:
        return string_command(p, true, e->id);
    case CMD_PASS: {
        if (!p.expect(TOK_SP)) return 1;
        int t = p.next();
        std::string pw;
        // The text is optional, so "PASS " followed directly by the line end passes an empty
        // password to pass_command.
        if (t == TOK_STRING) {
            pw = g_command.str;
            t = p.next();
        }
        if (t != TOK_CRLF) { p.error(); return 1; }
        return pass_command(pw.c_str());
    }
    case CMD_QUIT:
        if (!bare(p, false)) return 1;
        return do_quit();
    case CMD_PORT: {
        if (!p.expect(TOK_SP)) return 1;
        // Four address bytes followed by two port bytes, separated by commas.
        int nums[6];
        bool in = true;
        for (int i = 0; i < 6; ++i) {
            if (i > 0 && !p.expect(TOK_COMMA)) return 1;
            int t = p.next();
            // Checked once, at the first number; the remaining five are still read so that the
            // line is used up before the command is dropped.
            if (i == 0 && t != TOK_RESTART) in = check_login();
            if (t != TOK_NUMBER) { p.error(); return 1; }
            // Capped before narrowing to int: 4294967297 would otherwise become 1 and look like a
            // valid byte, while 100000 stays far outside 0 to 255.
            nums[i] = static_cast<int>(g_command.number > 100000 ? 100000 : g_command.number);
        }
        if (!p.expect(TOK_CRLF) || !in) return 1;
        return port_command(nums);
    }
    case CMD_PASV:
        if (!bare(p, true)) return 1;
        return pasv_command(0);
    case CMD_CPSV:
        if (!bare(p, true)) return 1;
        return pasv_command(1);
    case CMD_EPSV: {
        int t = p.next();
        if (t == TOK_CRLF) {
            if (!check_login()) return 1;
            return epsv_command(nullptr);
        }
        if (t != TOK_SP) { p.error(); return 1; }
        if (!p.expect(TOK_STRING)) return 1;
        arg = g_command.str;
        if (!p.expect(TOK_CRLF)) return 1;
        return epsv_command(arg.c_str());
    }
    case CMD_SSCN:
        if (!optional_arg(p, true, arg, has)) return 1;
        return do_sscn(has ? arg.c_str() : nullptr);
    case CMD_TYPE:
        return do_type(p);
    case CMD_STRU: {
        char l;
        // R and P are valid grammar and get 504 instead of a syntax error; only F, the plain file
        // structure, is accepted.
        if (!p.expect(TOK_SP) || !p.expect_letter("FRP", l) || !p.expect(TOK_CRLF)) return 1;
        if (l == 'F') { string_reply(200, 179, 0); return 0; }
        string_reply(504, 180, 0);
        return 1;
    }
    case CMD_MODE: {
        char l;
        if (!p.expect(TOK_SP) || !p.expect_letter("SBC", l) || !p.expect(TOK_CRLF)) return 1;
        if (l == 'S') { string_reply(200, 181, 0); return 0; }
        string_reply(502, 182, 0);
        return 1;
    }
    case CMD_ALLO: {
        // "ALLO 100" and "ALLO 100 R 50" both parse. The numbers are not used: the 202 reply says
        // nothing had to be reserved.
        if (!p.expect(TOK_SP) || !p.expect(TOK_NUMBER)) return 1;
        int t = p.next();
        if (t == TOK_SP) {
            char r;
            if (!p.expect_letter("R", r) || !p.expect(TOK_SP) || !p.expect(TOK_NUMBER)) return 1;
            t = p.next();
        }
        if (t != TOK_CRLF) { p.error(); return 1; }
        string_reply(202, 183, 0);
        return 0;
    }
    case CMD_LIST: case CMD_NLST:
        if (!optional_arg(p, true, arg, has)) return 1;
        {
            // The braces give the guard a scope of its own, ending with the listing. The second
            // argument of list_command is 0 for LIST, 1 for NLST and 2 for STAT with a path.
            kv_answer_control answering(urgent_command);
            return list_command(has ? arg.c_str() : ".", e->id == CMD_LIST ? 0 : 1, g_command.type);
        }
    case CMD_MLSD: case CMD_MLST:
        if (!optional_arg(p, true, arg, has)) return 1;
        // MLST runs without the guard that MLSD gets, and it is not given the transfer type
        // either.
        if (e->id == CMD_MLST) return mlst_command(has ? arg.c_str() : nullptr);
        {
            kv_answer_control answering(urgent_command);
            return mlsd_command(has ? arg.c_str() : nullptr, g_command.type);
        }
    case CMD_STAT:
        if (!optional_arg(p, true, arg, has)) return 1;
        if (!has) { do_stat_status(); return 0; }
        return list_command(arg.c_str(), 2, g_command.type);
    case CMD_ABOR:
        if (!bare(p, false)) return 1;
        string_reply(225, 9, 0, "ABOR");
        return 0;
    case CMD_FEAT:
        if (!bare(p, false)) return 1;
        return do_feat();
    case CMD_CWD: case CMD_XCWD:
        if (!optional_arg(p, true, arg, has)) return 1;
        return change_dir(has ? arg.c_str() : ".");
    case CMD_CDUP: case CMD_XCDUP:
        if (!bare(p, true)) return 1;
        return change_dir("..");
    case CMD_HELP:
        if (!optional_arg(p, true, arg, has)) return 1;
        return do_help(has ? arg.c_str() : nullptr);
    case CMD_NOOP:
        if (!bare(p, false)) return 1;
        string_reply(200, 9, 0, "NOOP");
        return 0;
    case CMD_PWD: case CMD_XPWD:
        if (!bare(p, true)) return 1;
        return pwd_command();
    case CMD_SYST:
        if (!bare(p, false)) return 1;
        string_reply(215, 213, 0);
        return 0;
    case CMD_PBSZ: {
        if (!p.expect(TOK_SP) || !p.expect(TOK_NUMBER)) return 1;
        // Saved before the line end is read, as the next token may overwrite the number. Over TLS
        // the only buffer size accepted is 0.
        long long n = g_command.number;
        if (!p.expect(TOK_CRLF) || !protection_started()) return 1;
        if (n == 0) { string_reply(200, 220, 0); return 0; }
        string_reply(504, 221, 0);
        return 1;
    }
    case CMD_SITE:
        return do_site(p);
    default:
        p.error();
        return 1;
    }
}

} // namespace

void kv_syslog_error(const char *text)
{
    // LOG_NDELAY opens the connection to the system log at once rather than at the first message.
    // The text is passed through "%s", so percent signs in it are not read as formats.
    openlog("[korvud]", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_ERR, "%s", text);
}

int yyparse_one()
{
    parse p;
    int t = p.next();
    if (t == TOK_RESTART || t == TOK_CRLF) return 0; // lone CRLF after a refused script: silent
    if (t != TOK_CMD && t != TOK_SITECMD) {
        p.error();
        return 0;
    }
    // Kept in a local because SITE puts its sub-command's entry in g_command.cmd, while the
    // cleanup below must test the command that began the line.
    const kv_cmd_entry *e = g_command.cmd;
    // Counts as failed until the action has returned, so code that runs during the command, a
    // logout included, does not see the previous command's result.
    g_command.cmd_failed = true;
    text_session_values(); // texts shown by the command see the session as it is now
    int r = run_command(p, e);
    // The parser flags are needed besides r: do_stat_status and similar paths return 0 on their
    // own account, whereas a syntax error or restart must mark the command failed in any case.
    g_command.cmd_failed = r != 0 || p.failed || p.aborted;
    // Restart point and rename source last for one following command. After "REST 100" a RETR
    // starts at 100 and the next one at 0; a NOOP in between drops the offset. REST and RNFR are
    // exempt, so either may follow the other without losing its value.
    if (e->id != CMD_REST && e->id != CMD_RNFR) {
        g_command.restart_point = 0;
        g_command.rename_from.clear();
        g_command.have_rename_from = false;
    }
    return 0;
}

[[noreturn]] int yyparse()
{
    // The loop has no exit of its own; the session ends through dologout, called from within a
    // command or the lexer's surroundings.
    for (;;) yyparse_one();
}
