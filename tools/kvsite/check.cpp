// kvsite check: reads a configuration with the server's own reader and
// reports, line by line, what does not fit the keyword table (unknown
// keywords, arguments of the wrong form, files missing inside the root),
// settings that contradict each other, and what would stop a session.
#include "kvsite.h"
#include "accounts/flags.h"
#include "config/config.h"
#include "config/keywords.h"
#include "core/session.h"
#include "sys/files.h"
#include "text/strings.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <openssl/ssl.h>
#include <regex.h>
#include <set>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gathers findings instead of printing them at once, because the checks do not run in line order.
// Problems and warnings are counted apart, and only problems make the command fail.
struct check_report {
    std::string conf;
    int problems = 0;
    int warnings = 0;

    // "FILE:LINE: problem: text" for a line, "FILE: problem: text" for the site.
    void problem(const config_entry *at, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list ap;
        va_start(ap, format);
        say(at, "problem", format, ap);
        va_end(ap);
        ++problems;
    }
    void warning(const config_entry *at, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list ap;
        va_start(ap, format);
        say(at, "warning", format, ap);
        va_end(ap);
        ++warnings;
    }
    // Prints the findings in the order of the lines they concern, those of
    // the site as a whole first.
    void print()
    {
        // The sort has to be stable so that several findings on one line keep the order in which
        // they were reported.
        std::stable_sort(found.begin(), found.end(),
                         [](const finding &a, const finding &b) { return a.order < b.order; });
        for (const finding &f : found) std::printf("%s\n", f.text.c_str());
    }

private:
    struct finding {
        long order; // index of the line in the configuration, -1 for the site
        std::string text;
    };
    std::vector<finding> found;

    void say(const config_entry *at, const char *kind, const char *format, va_list ap)
    {
        // A longer message is cut to 1023 characters; vsnprintf still ends it properly.
        char body[1024];
        std::vsnprintf(body, sizeof body, format, ap);
        char head[600];
        if (at && at->line > 0) std::snprintf(head, sizeof head, "%s:%d: %s: ", at->file.c_str(), at->line, kind);
        else std::snprintf(head, sizeof head, "%s: %s: ", conf.c_str(), kind);
        long order = -1;
        const std::vector<config_entry> &v = g_config.entries;
        // The position comes from where the entry lies in g_config.entries, so findings must be
        // reported with pointers into that vector, not with copies. Any other pointer, or null,
        // sorts to the front with -1.
        if (at && !v.empty() && at >= v.data() && at < v.data() + v.size()) order = at - v.data();
        found.push_back({order, std::string(head) + body});
    }
};

bool parse_hex(const std::string &text, unsigned long &out)
{
    // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge value, so
    // these are refused by hand.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtoul(text.c_str(), &end, 16);
    // The whole text must be used up and the value must fit in 32 bits. A "0x" prefix is optional:
    // "DEAD" and "0xDEAD" both give 57005, while "1FFFFFFFF" is refused.
    return *end == '\0' && errno == 0 && end != text.c_str() && out <= 0xffffffffUL;
}

// A minus sign is allowed, and callers that need a lower bound test it themselves. "12x" fails
// because strtol stops at the x. out may be overwritten even when the result is false.
bool parse_whole(const std::string &text, long &out)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || text[0] == '+') return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
}

bool parse_port(const std::string &text, long &out)
{
    return !text.empty() && text[0] != '-' && parse_whole(text, out) && out >= 1 && out <= 65535;
}

// A port or low-high range; "why" tells what is wrong.
bool parse_port_range(const std::string &text, long &low, long &high, const char *&why)
{
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        // why is set ahead of each test, so that on failure it names the test that failed. After a
        // success its text means nothing.
        why = "is not a port (1 to 65535)";
        if (!parse_port(text, low)) return false;
        high = low;
        return true;
    }
    why = "is not a port range (LOW-HIGH, ports 1 to 65535)";
    // "5000-5010" splits into 5000 and 5010. A missing half, as in "-5010", is an empty string and
    // fails in parse_port, and so does the "2-3" left over from "1-2-3".
    if (!parse_port(text.substr(0, dash), low) || !parse_port(text.substr(dash + 1), high)) return false;
    why = "is a reversed port range (the low port comes first)";
    return low <= high;
}

// Colons are not allowed here, so check_arg tries the text as an IPv6 address before it comes to
// this test.
bool host_name_ok(const std::string &text)
{
    if (text.empty() || text.size() > 253 || text.front() == '-' || text.front() == '.') return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    return true;
}

bool address_ok(int family, const std::string &text)
{
    // The buffer has the size of an IPv6 address, which is enough for either family.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(family, text.c_str(), buf) == 1;
}

bool choice_ok(const std::string &form, const std::string &arg)
{
    size_t start = 0;
    // The "<=" and the jump past the bar let the last word be tested and then end the loop. For
    // "yes|no", start goes from 0 to 4 and then to 7, which is past the size of 6.
    while (start <= form.size()) {
        size_t bar = form.find('|', start);
        if (bar == std::string::npos) bar = form.size();
        std::string word = form.substr(start, bar - start);
        if (word.size() == arg.size() && strcasecmp(word.c_str(), arg.c_str()) == 0) return true;
        start = bar + 1;
    }
    return false;
}

bool ciphers_ok(const std::string &list)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return true; // cannot tell
    // The library itself judges the list. It ignores names it does not know and fails when nothing
    // usable is left, so one known cipher is enough to pass.
    int ok = SSL_CTX_set_cipher_list(ctx, list.c_str());
    SSL_CTX_free(ctx);
    return ok == 1;
}

// One token of a permission list: "-user", "=group", "*" or one flag
// character, each optionally negated with "!".
const char *list_token_problem(const std::string &arg)
{
    // Returns null for a good token, otherwise words that complete the sentence "argument N 'x'
    // ...". One leading "!" is removed first, so "!=staff" is judged as "=staff".
    std::string_view tok = arg;
    if (!tok.empty() && tok[0] == '!') tok.remove_prefix(1);
    if (tok.empty()) return "is an empty permission token";
    if (tok[0] == '-' || tok[0] == '=') return tok.size() > 1 ? nullptr : "names no user or group";
    if (tok == "*") return nullptr;
    if (flag_number(tok[0]) < 0) return "is not a permission token (-user, =group, a flag or *)";
    // Tested after "-", "=" and "*" are dealt with, so any longer token that gets here begins with
    // a flag character.
    if (tok.size() > 1) return "is not a permission token: one flag per token (only the first character is tested)";
    return nullptr;
}

struct site_paths {
    std::string root; // host path of the root, without a trailing slash ("" for /)
};

// Tests one argument against one form; reports and returns false when it
// does not fit.
bool check_arg(check_report &report, const config_entry *e, size_t index, const std::string &form,
               const site_paths &site)
{
    const std::string &arg = e->args[index];
    const char *kw = e->keyword.c_str();
    const unsigned n = static_cast<unsigned>(index + 1);
    long v = 0, lo = 0, hi = 0;
    // Returns false every time, so that "test || bad(...)" both reports the misfit and gives the
    // result of the function.
    auto bad = [&](const char *what) {
        report.problem(e, "%s: argument %u '%s' %s", kw, n, arg.c_str(), what);
        return false;
    };
    if (form == "num") return (parse_whole(arg, v) && v >= 0) || bad("is not a whole number (0 or more)");
    if (form == "int") return parse_whole(arg, v) || bad("is not a whole number");
    if (form == "hex") {
        unsigned long k = 0;
        if (!parse_hex(arg, k)) return bad("is not a hexadecimal key");
        return k != 0 || bad("is key 0, which makes a private segment no other session sees");
    }
    if (form == "switch") return arg == "0" || arg == "1" || bad("is not 0 or 1");
    if (form == "yesno") return choice_ok("yes|no", arg) || bad("is not yes or no");
    if (form == "bool") return choice_ok("true|false", arg) || bad("is not true or false");
    if (form == "port") {
        // The bounds are not needed here; only the reason in why is used.
        const char *why = "";
        return parse_port_range(arg, lo, hi, why) || bad(why);
    }
    if (form == "ipv4") return address_ok(AF_INET, arg) || bad("is not an IPv4 address");
    if (form == "ipv6") return address_ok(AF_INET6, arg) || bad("is not an IPv6 address");
    if (form == "host")
        return address_ok(AF_INET, arg) || address_ok(AF_INET6, arg) || host_name_ok(arg) ||
               bad("is not a host name or an address");
    if (form == "word" || form == "text" || form == "pattern") return true;
    if (form == "regex") {
        regex_t re;
        // Compiled as a basic expression, since REG_EXTENDED is not set; REG_NOSUB is enough
        // because nothing is matched. regfree is called only after a successful compile.
        int rc = regcomp(&re, arg.c_str(), REG_NOSUB);
        if (rc != 0) {
            char msg[200];
            regerror(rc, &re, msg, sizeof msg);
            std::string what = std::string("is not a regular expression: ") + msg;
            return bad(what.c_str());
        }
        regfree(&re);
        return true;
    }
    if (form == "path" || form == "dir" || form == "file") {
        // Shared by the three forms: "path" is tested for its shape alone, while "dir" and "file"
        // must exist as well.
        if (arg.empty() || arg[0] != '/') return bad("is not an absolute path (paths are inside the root)");
        if (form == "path") return true;
        // Such paths are seen from inside the root: with the root /srv/site, "/bin/x" is looked
        // for as /srv/site/bin/x. The "hostdir" and "hostfile" forms below are taken as they
        // stand, without the root.
        std::string host = site.root + arg;
        if (form == "dir" && !is_dir(host)) {
            report.problem(e, "%s: directory %s does not exist inside the root (%s)", kw, arg.c_str(), host.c_str());
            return false;
        }
        if (form == "file" && !is_file(host)) {
            report.problem(e, "%s: file %s does not exist inside the root (%s)", kw, arg.c_str(), host.c_str());
            return false;
        }
        return true;
    }
    if (form == "hostdir") return is_dir(arg) || bad("is not a directory");
    if (form == "hostfile")
        return (is_file(arg) && ::access(arg.c_str(), R_OK) == 0) || bad("is not a readable file");
    if (form == "ciphers") return ciphers_ok(arg) || bad("names no cipher the TLS library knows");
    // A form with bars lists its allowed words, compared without regard to case. This comes after
    // the named forms, none of which contains a bar.
    if (form.find('|') != std::string::npos) {
        std::string what = "is not one of " + form;
        return choice_ok(form, arg) || bad(what.c_str());
    }
    // A form name that no branch above knows is accepted without a test, so a new form in the
    // keyword table needs its branch here.
    return true;
}

// The arguments of one line against its keyword's forms.
void check_forms(check_report &report, const config_entry *e, const kv_keyword &k, const site_paths &site)
{
    // The forms are words separated by blanks, matched to the arguments from left to right. A
    // suffix tells how many are wanted: "?" may be missing, "*" takes any number and "+" at least
    // one.
    std::vector<std::string> forms;
    for (const char *p = k.forms; *p;) {
        while (*p == ' ') ++p;
        const char *start = p;
        while (*p && *p != ' ') ++p;
        if (p > start) forms.emplace_back(start, p);
    }
    size_t i = 0;
    bool optional = false;
    std::string last;
    for (std::string form : forms) {
        // Kept with its suffix still on, since only the beginning is compared in the last message.
        last = form;
        char suffix = form.back();
        if (suffix == '?' || suffix == '*' || suffix == '+') form.pop_back();
        else suffix = 0;
        // Stays set for the forms that follow, so everything after the first "?" may be missing
        // too. With "num num?" and one argument, the first is checked and the second is passed
        // over in silence.
        if (suffix == '?') optional = true;
        if (form == "list") {
            if (i >= e->argc()) {
                if (!optional) report.problem(e, "%s: the permission list is missing", e->keyword.c_str());
                return;
            }
            // shutdown takes "0" (open to all) instead of a list
            if (strcasecmp(k.name, "shutdown") == 0 && e->argc() == i + 1 && e->args[i] == "0") return;
            // A permission list takes the rest of the line, and each bad token gets its own
            // finding.
            for (; i < e->argc(); ++i)
                if (const char *why = list_token_problem(e->args[i]))
                    report.problem(e, "%s: argument %zu '%s' %s", e->keyword.c_str(), i + 1, e->args[i].c_str(), why);
            return;
        }
        if (suffix == '*' || suffix == '+') {
            // The argument is missing only if none is left at this point; the loop below then has
            // nothing to do.
            if (suffix == '+' && i >= e->argc() && !optional)
                report.problem(e, "%s: argument %zu (%s) is missing", e->keyword.c_str(), i + 1, form.c_str());
            for (; i < e->argc(); ++i) check_arg(report, e, i, form, site);
            return;
        }
        if (i >= e->argc()) {
            if (!optional) report.problem(e, "%s: argument %zu (%s) is missing", e->keyword.c_str(), i + 1, form.c_str());
            return;
        }
        // The result is not used: check_arg has reported the misfit already, and going on lets one
        // run show every bad argument of the line.
        check_arg(report, e, i, form, site);
        ++i;
    }
    // Reached when the forms run out first. With the form "num" and the arguments 5 6 7, the
    // message reads "2 arguments too many, from '6' on".
    if (i < e->argc())
        report.problem(e, "%s: %zu argument%s too many, from '%s' on%s", e->keyword.c_str(), e->argc() - i,
                       e->argc() - i == 1 ? "" : "s", e->args[i].c_str(),
                       last.rfind("text", 0) == 0 ? " (a text is one argument: write [:space:] for a blank)" : "");
}

// Where a line stands in the ifip blocks of its file: lines in the two
// branches of one block never apply to the same client.
struct block_place {
    int block = 0;  // 0: outside any block
    int branch = 0; // 0 the if part, 1 the else part
};

bool exclusive(const block_place &a, const block_place &b)
{
    // Block 0 is left out because lines outside any block apply to every client. The if part and
    // the else part of block 2 exclude each other; the if part of block 2 and the else part of
    // block 3 do not.
    return a.block != 0 && a.block == b.block && a.branch != b.branch;
}

bool same_keyword(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// Returns the first line with the keyword, or null when there is none. It pays no attention to
// ifip branches, so the checks on contradictions look at one line per keyword.
const config_entry *first_of(const std::vector<const config_entry *> &lines, const char *kw)
{
    for (const config_entry *e : lines)
        if (same_keyword(e->keyword, kw)) return e;
    return nullptr;
}

// Everybody matches the list when its first token is a plain "*".
bool lets_everybody(const config_entry *e) { return e && e->argc() > 0 && e->args[0] == "*"; }

// The lines of the configuration in file order, checked one by one, then
// the settings that contradict each other.
void check_lines(check_report &report, const site_paths &site)
{
    // Holds pointers into g_config.entries, so the configuration must not be read again while this
    // function runs. places runs in step with it, index for index.
    std::vector<const config_entry *> lines;
    std::vector<block_place> places;
    // Kept per file, because an included file can come in the middle of a block: its lines start
    // outside any block, and the outer file then goes on where it was.
    std::map<std::string, block_place> file_block;
    int blocks = 0;
    // first line of each first-line keyword, per place
    std::map<std::string, std::vector<size_t>> seen;

    for (const config_entry &entry : g_config.entries) {
        const config_entry *e = &entry;
        if (!e->keyword.empty() && e->keyword[0] == '#') continue; // a comment that starts the line
        block_place &state = file_block[e->file];
        const kv_keyword *k = kv_keyword_find(e->keyword);
        if (!k) {
            report.problem(e, "unknown keyword '%s'", e->keyword.c_str());
            continue;
        }
        if (e->args_cut) report.problem(e, "%s: more than 49 arguments; the rest of the line is dropped", e->keyword.c_str());
        // ifip, elseip and endifip only move the state; they are not added to lines and so take no
        // part in the checks on repeated or contradicting settings.
        if (k->use == KW_STRUCTURE) {
            if (same_keyword(e->keyword, "ifip")) {
                // Numbers go on across all files, so that two blocks cannot share one.
                state.block = ++blocks;
                state.branch = 0;
            } else if (same_keyword(e->keyword, "elseip")) {
                if (state.block == 0) report.problem(e, "elseip without ifip: the lines up to endifip are never used");
                else if (state.branch == 1) report.problem(e, "a second elseip in one ifip block");
                // Without an ifip the block number is still 0, and exclusive() then ignores the
                // branch.
                state.branch = 1;
            } else if (same_keyword(e->keyword, "endifip")) {
                if (state.block == 0) report.warning(e, "endifip without ifip");
                state = block_place{};
            }
            check_forms(report, e, *k, site);
            continue;
        }
        check_forms(report, e, *k, site);
        size_t at = lines.size();
        lines.push_back(e);
        // Stored as a copy, because state goes on changing with the lines that follow.
        places.push_back(state);
        if (k->use == KW_FIRST_LINE) {
            std::string key = k->name;
            // All custom rights share a single table entry, so its name would make them look like
            // repeats of each other. The keyword as written tells them apart.
            if (k == &kv_custom_right) key = e->keyword;
            for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::vector<size_t> &before = seen[key];
            // Setting a keyword once in each branch of a block is fine. If it follows again after
            // endifip, that third line clashes with the first and is reported. The break leaves
            // one finding per line.
            for (size_t j : before) {
                if (exclusive(places[j], state)) continue;
                report.problem(e, "%s was set on line %d of %s already; only that line counts", e->keyword.c_str(),
                               lines[j]->line, lines[j]->file.c_str());
                break;
            }
            before.push_back(at);
        }
    }
    for (const auto &[file, state] : file_block)
        if (state.block != 0)
            report.warning(nullptr, "%s: an ifip block is not closed with endifip: it runs to the end of the file",
                           file.c_str());

    // Settings that contradict each other.
    const config_entry *key = first_of(lines, "ipc_key"), *dirlog_key = first_of(lines, "ipc_key_dirlog");
    // k1 starts as the default key, so without an ipc_key line an ipc_key_dirlog of 0xDEAD is
    // still found to be the same. If either given key does not parse, the comparison is skipped.
    unsigned long k1 = 0xDEAD, k2 = 0;
    if (!key) report.warning(nullptr, "no ipc_key: the default 0xDEAD is shared with every other site that sets none");
    if (dirlog_key && dirlog_key->arg(0) && parse_hex(dirlog_key->args[0], k2) &&
        (!key || (key->arg(0) && parse_hex(key->args[0], k1))) && k1 == k2)
        report.problem(dirlog_key, "ipc_key_dirlog is the same as ipc_key");

    int sections = 0;
    std::map<std::string, const config_entry *> section_names;
    for (const config_entry *e : lines) {
        if (!same_keyword(e->keyword, "stat_section") || e->argc() < 2) continue;
        // Tested for equality, so that the limit is reported once, on the 11th line, and not again
        // on each line after it.
        if (++sections == 11)
            report.problem(e, "stat_section: an 11th stat_section line: at most 10 are allowed, the server refuses "
                              "every session");
        // Put in upper case so that "Day" and "DAY" count as one name. emplace keeps the earlier
        // entry, so every repeat is reported against the first line.
        std::string name = e->args[0];
        for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto [it, fresh] = section_names.emplace(name, e);
        if (!fresh)
            report.problem(e, "stat_section %s is named on line %d already", e->args[0].c_str(), it->second->line);
    }

    if (const config_entry *e = first_of(lines, "max_users"); e && e->arg(0)) {
        // In this and the following range checks, a value that does not parse is passed over
        // without a finding.
        long n = 0, extra = 0;
        if (parse_whole(e->args[0], n) && n < 1)
            report.problem(e, "max_users %s: the first value must be at least 1", e->arg(0));
        if (e->arg(1) && parse_whole(e->args[1], extra) && extra < 0)
            report.problem(e, "max_users: the extra slots cannot be negative");
    }
    if (const config_entry *e = first_of(lines, "sim_xfers")) {
        for (size_t i = 0; i < e->argc() && i < 2; ++i) {
            long n = 0;
            if (parse_whole(e->args[i], n) && n < -1)
                report.problem(e, "sim_xfers: %s is below -1 (no limit)", e->args[i].c_str());
        }
    }
    if (const config_entry *e = first_of(lines, "mmap_amount"); e && e->arg(0)) {
        long n = 0;
        if (parse_whole(e->args[0], n) && (n < 1 || n > 50))
            report.problem(e, "mmap_amount %s is outside 1 to 50 (the server takes 4)", e->arg(0));
    }
    if (const config_entry *e = first_of(lines, "login_failure_limit"); e && e->argc() >= 3) {
        long failures = 0, window = 0, block = 0;
        // "3 60 0" is reported, because three failures are set but the block lasts no time. With 0
        // failures the other two values are not looked at.
        if (parse_whole(e->args[0], failures) && parse_whole(e->args[1], window) && parse_whole(e->args[2], block) &&
            failures > 0 && (window == 0 || block == 0))
            report.problem(e, "login_failure_limit: %ld failures with a window or block of 0 seconds contradict each other",
                           failures);
    }

    // Ports used for both passive listening and active connections.
    const config_entry *pasv = first_of(lines, "pasv_ports"), *active = first_of(lines, "active_ports");
    if (pasv && active) {
        bool overlap = false;
        for (const std::string &a : pasv->args)
            for (const std::string &b : active->args) {
                long alo, ahi, blo, bhi;
                const char *why;
                // Two ranges overlap when each starts no later than the other ends: 5000-5010 and
                // 5010-5020 share port 5010. However many pairs overlap, there is one finding.
                if (parse_port_range(a, alo, ahi, why) && parse_port_range(b, blo, bhi, why) && alo <= bhi &&
                    blo <= ahi)
                    overlap = true;
            }
        if (overlap)
            report.problem(active, "active_ports overlap the pasv_ports of line %d: passive listeners and active "
                                   "connections would compete for the same ports",
                           pasv->line);
    }

    const config_entry *secure = first_of(lines, "userrejectsecure"), *insecure = first_of(lines, "userrejectinsecure");
    // lets_everybody is false for a null pointer, so a keyword that is not set needs no test of
    // its own.
    if (lets_everybody(secure) && lets_everybody(insecure))
        report.problem(insecure, "userrejectsecure and userrejectinsecure both reject everybody: no login can succeed");
    if (const config_entry *e = first_of(lines, "TLS_FTPS"); e && e->arg(0) && std::atol(e->arg(0)) != 0 && lets_everybody(secure))
        report.problem(secure, "userrejectsecure rejects everybody, but TLS_FTPS makes every connection secure");

    const config_entry *ipv6 = first_of(lines, "ipv6");
    // Anything but the exact text "1" counts as off here, and so does a missing line.
    if (!ipv6 || !ipv6->arg(0) || ipv6->args[0] != "1")
        for (const char *kw : {"pasv_addr6", "active_addr6", "ipv6_rfc_response"})
            if (const config_entry *e = first_of(lines, kw))
                report.warning(e, "%s has no effect without \"ipv6 1\"", kw);

    // Custom SITE commands and their rights.
    std::set<std::string> custom;
    for (const config_entry *e : lines) {
        // Lines with fewer than three arguments are skipped, because the third is read below.
        if (!same_keyword(e->keyword, "site_cmd") || e->argc() < 3) continue;
        std::string name = e->args[0];
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        custom.insert(name);
        // For TEXT and EXEC the third argument is tested as a file inside the root; for other
        // kinds it is left alone.
        bool names_file = strcasecmp(e->arg(1), "TEXT") == 0 || strcasecmp(e->arg(1), "EXEC") == 0;
        if (names_file) {
            std::string target = e->args[2];
            if (target.empty() || target[0] != '/')
                report.problem(e, "site_cmd %s: '%s' is not an absolute path inside the root", e->arg(0), target.c_str());
            else if (!is_file(site.root + target))
                report.problem(e, "site_cmd %s: file %s does not exist inside the root (%s)", e->arg(0), target.c_str(),
                               (site.root + target).c_str());
        }
        // The right for a command is the fixed prefix followed by the command's name. It may stand
        // anywhere in the configuration, before or after the site_cmd line.
        std::string right = std::string(kv_custom_right_prefix) + name;
        if (!first_of(lines, right.c_str()))
            report.warning(e, "site_cmd %s has no \"%s\" line: nobody may run it", e->arg(0), right.c_str());
    }
    // The opposite direction, rights without a command. It needs a loop of its own because custom
    // is complete only after every site_cmd line has been seen.
    for (const config_entry *e : lines) {
        if (kv_keyword_find(e->keyword) != &kv_custom_right) continue;
        // What follows the prefix is the command name, put in lower case to match the names stored
        // in custom.
        std::string name = e->keyword.substr(kv_custom_right_prefix.size());
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!custom.count(name)) report.warning(e, "%s: there is no site_cmd %s", e->keyword.c_str(), name.c_str());
    }
}

// Reads the configuration, every line of every ifip branch kept, with the
// messages of the reader (include loops...) collected in a scratch log
// folder. The lines it reports itself are checked per line instead.
int read_config(const std::string &conf, check_report &report)
{
    char tmpl[] = "/tmp/kvsite-check-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        kvsite_error("cannot make a scratch folder: %s", std::strerror(errno));
        return 0;
    }
    const std::string scratch = tmpl;
    const std::string logs = scratch + "/logs", log = logs + "/error.log";
    ::mkdir(logs.c_str(), 0700);

    std::string saved = g_core.data_path;
    // The reader writes its messages to logs/error.log below data_path. Pointing that at the
    // scratch folder keeps them out of the site's own log and lets them be read back; the old path
    // is restored right after.
    g_core.data_path = scratch;
    free_config();
    // Set for this one read and cleared again, so that lines of both branches of an ifip block
    // reach check_lines.
    g_config.keep_every_line = true;
    errno = 0;
    int ok = parseline(conf);
    // Saved at once, because the reading and removal of the scratch log below can change errno
    // before the message is made.
    int saved_errno = errno;
    g_config.keep_every_line = false;
    g_core.data_path = saved;

    std::string text;
    if (kv::read_file(log, text) == 0) {
        kv::for_each_line(text, [&](std::string_view view) {
            std::string line(view);
            // Drop the "<time> [pid   ] " stamp.
            size_t body = line.find("] ");
            // Keeps what follows the first "] ", so that a stamped line yields its bare message. A
            // line without the stamp is kept whole.
            std::string msg = body == std::string::npos ? line : line.substr(body + 2);
            for (const char *own : {"Error including file", "Missing filename for", "Too many args", "cannot open config file"})
                if (msg.rfind(own, 0) == 0) return;
            report.problem(nullptr, "%s", msg.c_str());
        });
    }
    ::unlink(log.c_str());
    ::rmdir(logs.c_str());
    ::rmdir(scratch.c_str());
    // Looked at after the messages are collected and the scratch folder is removed, so that a
    // failed read leaves nothing behind either.
    if (!ok) {
        report.problem(nullptr, "cannot read the configuration: %s", std::strerror(saved_errno));
        return 0;
    }
    return 1;
}

// What a session needs of the site as a whole.
void check_site(check_report &report, site_paths &site)
{
    // Works on the configuration that read_config has loaded, and fills in site.root, which the
    // path checks of check_lines rely on.
    std::string root = config_string("rootpath", "/korvud").value_or("/korvud");
    // Trailing slashes are cut so that root and path join cleanly: "/srv/site/" plus "/bin" gives
    // "/srv/site/bin". For "/" the root becomes empty.
    site.root = root == "/" ? std::string() : root;
    while (!site.root.empty() && site.root.back() == '/') site.root.pop_back();
    if (!is_dir(root)) report.problem(nullptr, "rootpath %s is not a directory", root.c_str());

    std::optional<std::string> data = config_string("datapath", nullptr);
    if (!data || data->empty()) {
        // Without a datapath there is no folder to look into. A missing subfolder is a warning and
        // does not make the check fail.
        report.problem(nullptr, "no datapath: every connection would be refused");
    } else if (std::string dir = site.root + *data; is_dir(dir)) {
        for (const char *sub : {"users", "groups", "logs", "text", "help", "msgs", "byefiles"})
            if (!is_dir(dir + "/" + sub)) report.warning(nullptr, "the data directory has no %s/ folder", sub);
    }

    std::string strings = site.root + "/bin/kvstrings.bin";
    if (!is_file(strings)) report.problem(nullptr, "no strings file %s", strings.c_str());
    else if (!load_strings(strings)) report.problem(nullptr, "the strings file %s does not load", strings.c_str());

    // Defaults of the keywords that name files (a given one is checked on its line).
    for (const char *key : {"pwd_path", "grp_path"}) {
        // Passing no default makes config_string tell "not set" apart from a value, so the
        // built-in paths are tested only when they would be used.
        if (config_string(key, nullptr)) continue;
        std::string path = std::strcmp(key, "pwd_path") == 0 ? "/etc/passwd" : "/etc/group";
        if (!is_file(site.root + path))
            report.problem(nullptr, "%s %s is missing (%s)", key, path.c_str(), (site.root + path).c_str());
    }
    // The default certificate is looked for on the host, without the root in front. If either
    // keyword is set, the default is not tested.
    if (!config_string("RSA_CERT_FILE", nullptr) && !config_string("DSA_CERT_FILE", nullptr) &&
        ::access("/korvud/ftpd.pem", R_OK) != 0)
        report.problem(nullptr, "certificate /korvud/ftpd.pem cannot be read: every session would be refused");
}

int run_check(int argc, char **argv)
{
    if (argc > 2) return kvsite_usage("check");
    check_report report;
    report.conf = argc == 2 ? argv[1] : kvsite_config_path();

    // The order is fixed: the lines must be loaded first, and check_site must set the root before
    // check_lines tests files against it. If the read fails, both are skipped and the report shows
    // what was found so far.
    if (read_config(report.conf, report)) {
        site_paths site;
        check_site(report, site);
        check_lines(report, site);
    }

    report.print();
    if (report.problems == 0 && report.warnings == 0)
        std::printf("%s: ok\n", report.conf.c_str());
    else
        std::printf("%s: %d problem%s, %d warning%s\n", report.conf.c_str(), report.problems,
                    report.problems == 1 ? "" : "s", report.warnings, report.warnings == 1 ? "" : "s");
    // Warnings alone still give 0, so a script can tell a configuration with real problems from
    // one that merely has remarks.
    return report.problems == 0 ? 0 : 1;
}

} // namespace

KVSITE_COMMAND(check, "check", "[CONF]", "check a configuration line by line and report its problems", run_check);
