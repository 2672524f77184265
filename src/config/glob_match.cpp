// File-name pattern matcher shared by the configuration and the listings.
#include "config/glob_match.h"

#include <initializer_list>
#include <string>
#include <vector>
#include <string_view>

namespace {

// Brace lists multiply: "{,}{,}{,}..." would otherwise try 2^n patterns.
// Only a pattern with a list inside a bracket class is expanded (the
// others run as an automaton); one needing more brace-free alternatives
// than this matches nothing.
constexpr int max_alternatives = 256;

inline unsigned low7(char c) { return static_cast<unsigned char>(c) & 0x7f; }

// End of the bracket class starting at p[i] == '[' (index of its ']'), or
// npos when the class is not closed. The first member may be ']'.
size_t class_end(std::string_view p, size_t i)
{
    size_t j = i + 1;
    if (j < p.size()) ++j;
    for (; j < p.size(); ++j)
        if (p[j] == ']') return j;
    return std::string_view::npos;
}

bool class_has(std::string_view set, char c)
{
    unsigned v = low7(c);
    for (size_t k = 0; k < set.size(); ++k) {
        if (k + 2 < set.size() && set[k + 1] == '-') {
            if (low7(set[k]) <= v && v <= low7(set[k + 2])) return true;
            k += 2;
        } else if (low7(set[k]) == v) {
            return true;
        }
    }
    return false;
}

// Matches one character of name at pattern position pi (not '*'); advances
// pi past the pattern item on success.
bool match_one(std::string_view p, size_t &pi, char c)
{
    if (p[pi] == '?') {
        ++pi;
        return true;
    }
    if (p[pi] == '[') {
        size_t e = class_end(p, pi);
        if (e != std::string_view::npos) {
            bool ok = class_has(p.substr(pi + 1, e - pi - 1), c);
            if (ok) pi = e + 1;
            return ok;
        }
    }
    if (low7(p[pi]) != low7(c)) return false;
    ++pi;
    return true;
}

// Pattern without braces: '*' with one back-tracking point is enough, as no
// other item spans more than one character.
bool match_plain(std::string_view n, std::string_view p)
{
    size_t ni = 0, pi = 0;
    size_t star_p = std::string_view::npos, star_n = 0;
    while (ni < n.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star_p = ++pi;
            star_n = ni;
            continue;
        }
        size_t next = pi;
        if (pi < p.size() && match_one(p, next, n[ni])) {
            pi = next;
            ++ni;
            continue;
        }
        if (star_p == std::string_view::npos) return false;
        pi = star_p;
        ni = ++star_n;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

// The first '{' that has its matching '}' (an unclosed one is an ordinary
// char) and that '}': found in one pass, pairing each '}' with the nearest
// open '{' before it, as counting depth from each '{' would (which costs a
// scan to the end for every unclosed '{'). False when there is none.
bool first_brace_pair(const std::string &p, size_t &open, size_t &close)
{
    open = std::string::npos;
    close = 0;
    size_t first_open = p.find('{');
    if (first_open == std::string::npos || p.find('}', first_open) == std::string::npos) return false;
    static std::vector<size_t> opens; // reused: one allocation, not one per alternative
    opens.clear();
    for (size_t j = 0; j < p.size(); ++j) {
        if (p[j] == '{') {
            opens.push_back(j);
        } else if (p[j] == '}' && !opens.empty()) {
            size_t o = opens.back();
            opens.pop_back();
            if (o < open) {
                open = o;
                close = j;
            }
        }
    }
    return open != std::string::npos;
}

// False when the plain characters and '?' that open the pattern made of
// the pieces (up to its first '*', '[' or '{') already disagree with the
// name: no pattern the braces of it make can match then.
bool prefix_may_match(std::string_view n, std::initializer_list<std::string_view> pieces)
{
    size_t i = 0;
    for (std::string_view piece : pieces)
        for (char c : piece) {
            if (c == '*' || c == '[' || c == '{') return true;
            if (i >= n.size()) return false;
            if (c != '?' && low7(c) != low7(n[i])) return false;
            ++i;
        }
    return true;
}

bool match_braces(std::string_view n, const std::string &p, int &budget)
{
    size_t open, close;
    if (!first_brace_pair(p, open, close)) {
        --budget;
        return match_plain(n, p);
    }
    std::vector<size_t> commas;
    int depth = 0;
    for (size_t j = open; j < close; ++j) {
        if (p[j] == '{') ++depth;
        else if (p[j] == '}') --depth;
        else if (p[j] == ',' && depth == 1) commas.push_back(j);
    }
    size_t from = open + 1;
    commas.push_back(close);
    std::vector<std::string_view> tried;
    const std::string_view pv(p);
    for (size_t to : commas) {
        std::string_view choice = pv.substr(from, to - from);
        from = to + 1;
        // the same alternative twice ("{,}") gives the same patterns again
        bool again = false;
        for (std::string_view t : tried) again = again || t == choice;
        if (again) continue;
        tried.push_back(choice);
        if (!prefix_may_match(n, {pv.substr(0, open), choice, pv.substr(close + 1)})) continue;
        std::string alt = p.substr(0, open);
        alt.append(choice);
        alt.append(pv.substr(close + 1));
        if (match_braces(n, alt, budget)) return true;
        if (budget <= 0) return false;
    }
    return false;
}

// The same match without making the alternatives: the pattern read as an
// automaton over its positions, one set of positions per character of the
// name (time name x pattern, whatever the braces). A paired '{' leads to the
// start of each of its alternatives; the ',' ending one and the closing '}'
// lead past the list. Lists pair up as the expansion pairs them (each '}'
// with the nearest open '{' before it; the others are characters), and the
// alternatives a list gives are balanced, so the pairs of the original
// pattern are those of every pattern the expansion makes. Bracket classes
// are only read that way when no list lies within one: 0 or 1, or -1 when
// the pattern must be expanded.
int match_automaton(std::string_view n, std::string_view p)
{
    const size_t len = p.size();
    // for a paired '{': its '}'; for a list's ',' or '}': the '}' of its
    // list. next_alt: from a paired '{' or a list's ',' to the next ',' of
    // the list or its '}'.
    std::vector<size_t> partner(len, std::string_view::npos), next_alt(len, std::string_view::npos);
    struct open_brace {
        size_t at, commas; // commas: where its commas start in the list below
    };
    std::vector<open_brace> opens;
    std::vector<size_t> commas;
    bool braces = false;
    for (size_t j = 0; j < len; ++j) {
        if (p[j] == '{') {
            opens.push_back({j, commas.size()});
        } else if (p[j] == ',' && !opens.empty()) {
            commas.push_back(j);
        } else if (p[j] == '}' && !opens.empty()) {
            open_brace o = opens.back();
            opens.pop_back();
            braces = true;
            partner[o.at] = j;
            partner[j] = j;
            size_t prev = o.at;
            for (size_t k = o.commas; k < commas.size(); ++k) {
                partner[commas[k]] = j;
                next_alt[prev] = commas[k];
                prev = commas[k];
            }
            next_alt[prev] = j;
            commas.resize(o.commas);
        }
    }
    if (braces)
        for (size_t j = 0; j < len; ++j)
            if (p[j] == '[') {
                size_t e = class_end(p, j);
                if (e == std::string_view::npos) continue;
                for (size_t k = j + 1; k < e; ++k)
                    if (partner[k] != std::string_view::npos) return -1;
                j = e;
            }

    std::vector<char> cur(len + 1, 0), next(len + 1, 0);
    std::vector<size_t> todo;
    // adds position q and every position reached from it without a character
    auto reach = [&](std::vector<char> &set, size_t q) {
        todo.push_back(q);
        while (!todo.empty()) {
            size_t at = todo.back();
            todo.pop_back();
            if (set[at]) continue;
            set[at] = 1;
            if (at == len) continue;
            char c = p[at];
            if (c == '{' && partner[at] != std::string_view::npos) {
                for (size_t k = at; k != partner[at]; k = next_alt[k]) todo.push_back(k + 1);
            } else if ((c == ',' || c == '}') && partner[at] != std::string_view::npos) {
                todo.push_back(partner[at] + 1);
            } else if (c == '*') {
                todo.push_back(at + 1);
            }
        }
    };
    reach(cur, 0);
    for (char ch : n) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (size_t q = 0; q < len; ++q) {
            if (!cur[q]) continue;
            char c = p[q];
            if (c == '*') {
                reach(next, q);
                any = true;
                continue;
            }
            if ((c == '{' || c == ',' || c == '}') && partner[q] != std::string_view::npos) continue;
            size_t after = q;
            if (match_one(p, after, ch)) {
                reach(next, after);
                any = true;
            }
        }
        if (!any) return 0;
        cur.swap(next);
    }
    return cur[len] ? 1 : 0;
}

} // namespace

int glob_match(const char *name, const char *pattern)
{
    if (!name || !pattern) return 0;
    if (name[0] == '.' && pattern[0] != '.') return 0;
    int r = match_automaton(name, pattern);
    if (r >= 0) return r;
    int budget = max_alternatives;
    return match_braces(name, pattern, budget) ? 1 : 0;
}
