// Permission lists, path rules, stat sections by path and the privpath,
// noretrieve and path-filter restrictions, tested for the session user.
#include "accounts/permission.h"
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "core/reply.h"
#include "core/session.h"
#include "text/strings.h"
#include "text/templates.h"
#include <cctype>
#include <cstring>
#include <regex.h>
#include <strings.h>

namespace {

// Decides what the session user may do by walking configuration lines and testing their tokens
// against that user's name, groups and flags. Path rules and private paths first find the line
// whose pattern or prefix fits, then hand that line to check_permission with its list starting at
// argument 1. Line order matters: in those two the first fitting line decides, while for stat
// sections the last one does. Defaults differ too: a permission or path rule without a match
// refuses, whereas private paths, retrieval and the name filter let the file through.
const kv_user &user() { return g_accounts.session_user; }

// Compares at most n characters, so names that differ only after the 24th count as equal in
// permission lists.
bool same_prefix(const std::string &a, std::string_view b, size_t n)
{
    return std::string_view(a).substr(0, n) == b.substr(0, n);
}

// The first character picks the test: - a user name, = a group or private group, * everybody,
// anything else a flag, of which just that one character is read.
bool token_matches(std::string_view tok)
{
    if (tok.empty()) return false;
    if (tok[0] == '-') return same_prefix(user().name, tok.substr(1), 24);
    if (tok[0] == '=') {
        std::string_view g = tok.substr(1);
        for (int i = 0; i < KV_GROUPS; ++i) {
            // Empty group slots are skipped, or a bare = would match them.
            if (!user().groups[i].empty() && same_prefix(user().groups[i], g, 24)) return true;
            if (!user().private_groups[i].empty() && same_prefix(user().private_groups[i], g, 24)) return true;
        }
        return false;
    }
    if (tok[0] == '*') return true;
    return has_flag(user().flags, flag_number(tok[0]));
}

const config_entry *first_entry(std::string_view keyword)
{
    const config_entry *cur = nullptr;
    return config_next(keyword, cur);
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Accepts exactly the five-character form such as [a-z]. The tests run left to right and stop at a
// terminator, so a short pattern is not read past its end.
bool is_range(const char *p)
{
    return p[0] == '[' && p[1] && p[2] == '-' && p[3] && p[4] == ']';
}

// p must have passed is_range. Without exact, both cases of c are tried, so [A-Z] takes q; a range
// whose ends are reversed takes nothing.
bool in_range(const char *p, char c, bool exact)
{
    unsigned char lo = static_cast<unsigned char>(p[1]), hi = static_cast<unsigned char>(p[3]);
    auto in = [&](char x) { return static_cast<unsigned char>(x) >= lo && static_cast<unsigned char>(x) <= hi; };
    if (in(c)) return true;
    return !exact && (in(lower(c)) || in(upper(c)));
}

bool same_char(char a, char b, bool exact) { return exact ? a == b : lower(a) == lower(b); }

// The search resumes behind the inserted text, so a replacement that contains what is not expanded
// again and the loop ends. what must not be empty.
void replace_all(std::string &s, const std::string &what, const std::string &with)
{
    size_t at = 0;
    while ((at = s.find(what, at)) != std::string::npos) {
        s.replace(at, what.size(), with);
        at += with.size();
    }
}

} // namespace

void refuse_permission(std::string_view keyword)
{
    std::string_view name = keyword;
    // A keyword may carry a leading dash, which is not part of the text file's name.
    if (!name.empty() && name[0] == '-') name.remove_prefix(1);
    std::string path = g_core.data_path + "/misc/ad/" + std::string(name);
    // When the keyword's own text was shown, a blank final line closes the reply; otherwise the
    // standard record 22 is the answer.
    if (show_text(200, path.c_str()) > 0) reply_final(200, " ");
    else string_reply(200, 22, 0);
}

// The first token that matches decides, and a ! before it turns the match into a refusal: with
// "!-bob *" bob is refused and others are allowed, while "* !-bob" lets bob in. A missing entry or
// a list without a match refuses.
bool check_permission(std::string_view keyword, bool quiet, size_t first, const config_entry *entry)
{
    if (!entry) entry = first_entry(keyword);
    bool allowed = false;
    if (entry) {
        for (size_t i = first; i < entry->argc(); ++i) {
            // The cut at 29 characters counts the ! and the type character too.
            std::string_view tok = std::string_view(entry->args[i]).substr(0, 29);
            bool negate = !tok.empty() && tok[0] == '!';
            if (negate) tok.remove_prefix(1);
            if (token_matches(tok)) {
                allowed = !negate;
                break;
            }
        }
    }
    if (!allowed && !quiet) refuse_permission(keyword);
    return allowed;
}

// Works on a plain name instead of the session user, so group and flag tokens are passed over. The
// name is compared in full, and the first token that applies decides.
bool user_listed(std::string_view keyword, const std::string &user_name)
{
    const config_entry *e = first_entry(keyword);
    if (!e) return false;
    for (const std::string &arg : e->args) {
        std::string_view tok = arg;
        bool negate = !tok.empty() && tok[0] == '!';
        if (negate) tok.remove_prefix(1);
        if (tok == "*" || (!tok.empty() && tok[0] == '-' && tok.substr(1) == user_name)) return !negate;
    }
    return false;
}

// Left to right, no backtracking: a star runs up to the first character that
// fits the pattern element after it.
bool wildcard_match(const char *p, const char *t, bool exact)
{
    // An empty or null pattern fits any text, even a null one.
    if (!p || !*p) return true;
    if (!t) return false;
    const char *const start = t;
    while (*t) {
        char c = *p;
        if (c == '\0') return false;
        if (c == '?') {
            ++p;
            ++t;
        } else if (c == '[') {
            if (!is_range(p) || !in_range(p, *t, exact)) return false;
            p += 5;
            ++t;
        } else if (c == '*') {
            // A star at the very start of the text does not take a leading dot, so "*" does not
            // fit ".profile".
            if (t == start && *t == '.') return false;
            // The star takes at least one character here: "a*b" fits "axb" but not "ab".
            ++t;
            ++p;
            if (*p == '\0') return true;
            if (*p == '?' || *p == '*') {
                if (!*t) return false;
                ++t;
                ++p;
            } else if (*p == '[') {
                if (!is_range(p)) return false;
                while (*t && !in_range(p, *t, exact)) ++t;
                if (!*t) return false;
                ++t;
                p += 5;
            } else {
                while (*t && !same_char(*t, *p, exact)) ++t;
                if (!*t) return false;
                ++t;
                ++p;
            }
        } else {
            if (!same_char(c, *t, exact)) return false;
            ++p;
            ++t;
        }
    }
    return *p == '\0' || std::strcmp(p, "*") == 0;
}

// The separator joins alternatives, and one that fits is enough. Case is ignored. An empty
// alternative, such as one after a trailing separator, fits everything.
bool match_any(const char *pattern, const char *text)
{
    std::string pat = pattern ? pattern : "";
    static const std::string sep = "[:and:]";
    size_t start = 0;
    for (;;) {
        size_t at = pat.find(sep, start);
        std::string alt = pat.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (wildcard_match(alt.c_str(), text, false)) return true;
        if (at == std::string::npos) return false;
        start = at + sep.size();
    }
}

// The first line whose pattern fits settles the answer, even when its list refuses; later lines
// are not tried. Reading ends at the first line without both a pattern and a list.
bool check_path_rule(std::string_view keyword, const std::string &path, int kind)
{
    std::string prepared = path;
    if (kind == 2) {
        prepared += '/';
    } else if (kind == 1) {
        size_t slash = prepared.rfind('/');
        // Keeps the slash: "/pub/a.txt" becomes "/pub/", the same form a directory gets above.
        if (slash != std::string::npos) prepared.erase(slash + 1);
    }
    for (const config_entry *e : config_lines(keyword)) {
        if (!e->arg(0) || !e->arg(1)) break;
        std::string pattern = e->arg(0);
        replace_all(pattern, "[:username:]", user().name);
        replace_all(pattern, "[:groupname:]", user().groups[0]);
        if (wildcard_match(pattern.c_str(), prepared.c_str(), true)) return check_permission(keyword, true, 1, e);
    }
    return false;
}

int stat_section_count()
{
    int n = 0;
    for (const config_entry *e : config_lines("stat_section")) {
        if (!e->arg(1)) break;
        ++n;
    }
    return n > 10 ? 10 : n;
}

// A later matching line overrides an earlier one, so general patterns belong before specific ones.
// Without a match the result is section 0 with the name DEFAULT.
int stat_section_of(const std::string &path, std::string *name_out)
{
    std::string p = path + "/";
    int number = 0, i = 0;
    std::string name = "DEFAULT";
    for (const config_entry *e : config_lines("stat_section")) {
        if (!e->arg(1)) break;
        if (match_any(e->arg(1), p.c_str())) {
            number = i;
            name = e->arg(0);
        }
        ++i;
    }
    // Matches numbered 10 or above fall back to the default, in line with the cap in
    // stat_section_count.
    if (number >= 10) {
        number = 0;
        name = "DEFAULT";
    }
    if (name_out) *name_out = name;
    return number;
}

// Gives the number of the last matching section if its third argument is yes in any case, and
// otherwise 0, the shared default.
int credit_section_of(const std::string &path)
{
    std::string p = path + "/";
    int number = 0, i = 0;
    bool own = false;
    for (const config_entry *e : config_lines("stat_section")) {
        if (!e->arg(1) || !e->arg(2)) break;
        if (match_any(e->arg(1), p.c_str())) {
            number = i;
            own = strcasecmp(e->arg(2), "yes") == 0;
        }
        ++i;
    }
    return (own && number < 10) ? number : 0;
}

namespace {

// The prefix covers the path when it ends there or at a directory boundary
// (its own trailing slash counts as one).
bool privpath_covers(const std::string &prefix, const std::string &path)
{
    // A path shorter than the prefix fails here as well. The boundary test below then lets "/home"
    // cover "/home/x" but not "/homes".
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    char next = path.size() > prefix.size() ? path[prefix.size()] : '\0';
    return next == '\0' || next == '/' || (!prefix.empty() && prefix.back() == '/');
}

} // namespace

// The first line covering the path decides through its list; a path that no line covers is open to
// everyone.
bool private_path_allowed(const std::string &path)
{
    for (const config_entry *e : config_lines("privpath")) {
        if (!e->arg(0) || !e->arg(1)) break;
        if (privpath_covers(e->args[0], path)) return check_permission("privpath", true, 1, e);
    }
    return true;
}

// Keeps pointers into the configuration, not copies, so the object must not outlive the entries.
// It stops at the same incomplete line as private_path_allowed, which keeps the two answers alike.
privpath_rules::privpath_rules()
{
    for (const config_entry *e : config_lines("privpath")) {
        if (!e->arg(0) || !e->arg(1)) break;
        lines_.push_back(e);
    }
    verdicts_.assign(lines_.size(), -1);
}

// Fills verdicts_ on demand, so a line's list is tested at most once per object, however many
// paths it covers.
bool privpath_rules::allows(const std::string &path) const
{
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (!privpath_covers(lines_[i]->args[0], path)) continue;
        // the user's standing on a line does not change within a listing
        if (verdicts_[i] < 0) verdicts_[i] = check_permission("privpath", true, 1, lines_[i]) ? 1 : 0;
        return verdicts_[i] == 1;
    }
    return true;
}

// Compares the whole string exactly, so the caller must pass the name in the form the
// configuration uses. Arguments past the 50th of a line are ignored.
bool may_retrieve(const std::string &file_name)
{
    const config_entry *cur = nullptr;
    while (const config_entry *e = config_next("noretrieve", cur))
        for (size_t i = 0; i < e->argc() && i < 50; ++i)
            if (e->args[i] == file_name) return false;
    return true;
}

bool user_in_group(const std::string &name)
{
    // Unused group slots can be empty, and an empty name would match them.
    if (name.empty()) return false;
    for (int i = 0; i < KV_GROUPS; ++i)
        if (user().groups[i] == name || user().private_groups[i] == name) return true;
    return false;
}

// Uses the first line for everyone or for one of the user's groups. Argument 1 is the text shown
// on refusal, argument 2 an expression the name must match, and the rest are expressions it must
// not match.
bool path_filter_allows(const std::string &path)
{
    const config_entry *chosen = nullptr;
    for (const config_entry *e : config_lines("path-filter")) {
        // Short lines are skipped here and do not end the search, unlike in the path rules above.
        if (e->argc() < 3) continue;
        if (e->args[0] == "*" || user_in_group(e->args[0])) {
            chosen = e;
            break;
        }
    }
    if (!chosen) return true;
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    // 0 matches, 1 does not, -1 does not compile (answered).
    auto test = [&](const std::string &expr) -> int {
        regex_t re;
        // No flags but REG_NOSUB: basic syntax, case matters, and an expression without anchors
        // may match anywhere in the name.
        int rc = regcomp(&re, expr.c_str(), REG_NOSUB);
        if (rc != 0) {
            char msg[256];
            regerror(rc, &re, msg, sizeof msg);
            reply_errno(553, msg);
            return -1;
        }
        int r = regexec(&re, name.c_str(), 0, nullptr, 0) == 0 ? 0 : 1;
        regfree(&re);
        return r;
    };
    // Holds the refusal record, 0 meaning accepted. With "^[a-z.]*$" and then "^\.", "a.txt"
    // passes, "A.txt" gets 50 for failing the first, and ".rc" gets 51 for matching the second.
    int record = 0;
    int r = test(chosen->args[2]);
    // The test has already answered with the error, so the upload is refused without a second
    // reply.
    if (r < 0) return false;
    if (r != 0) {
        record = 50;
    } else {
        for (size_t i = 3; i < chosen->argc() && i < 49; ++i) {
            r = test(chosen->args[i]);
            if (r < 0) return false;
            if (r == 0) {
                record = 51;
                break;
            }
        }
    }
    if (record == 0) return true;
    show_text(553, chosen->args[1].c_str());
    string_reply(553, record, 0, name);
    return false;
}
