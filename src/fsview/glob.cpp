// Expansion of wildcard listing arguments, one path component at a time.
#include "fsview/glob.h"
#include "core/session.h"
#include "fsview/path.h"
#include "text/fatal.h"
#include "sys/raii.h"

#include <algorithm>
#include <dirent.h>
#include <new>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

kv_glob_state g_glob;

namespace {

constexpr size_t max_path = 1022;

bool is_meta(char c) { return c == '*' || c == '?' || c == '[' || c == '{'; }

struct expansion {
    std::vector<std::string> out;
    size_t sort_base = 0;   // results before this index are already sorted
    size_t bytes = 0;       // argument space used: length + 1 per result
    size_t max_bytes = 0;
    size_t max_count = 0;
    size_t steps = 0;       // expansion steps, bounded like the result count
    const char *error = nullptr;
};

void fail(expansion &x, const char *text)
{
    if (!x.error) x.error = text;
}

void add_result(expansion &x, const std::string &path)
{
    if (x.out.size() + 1 >= x.max_count || x.bytes + path.size() + 1 > x.max_bytes) {
        fail(x, "Arguments too long");
        return;
    }
    x.bytes += path.size() + 1;
    x.out.push_back(path);
}

// Each brace alternative (and the whole pattern) forms one sorted group.
void close_group(expansion &x)
{
    std::sort(x.out.begin() + static_cast<std::ptrdiff_t>(x.sort_base), x.out.end());
    x.sort_base = x.out.size();
}

// Position of the '}' closing the '{' at open, npos when unclosed.
size_t brace_close(std::string_view s, size_t open)
{
    int depth = 0;
    for (size_t j = open; j < s.size(); ++j) {
        if (s[j] == '{') ++depth;
        else if (s[j] == '}' && --depth == 0) return j;
    }
    return std::string_view::npos;
}

// path: what has been built so far (ends in '/' or is empty); at: where the
// walk of path leads (each directory is walked once, and the names below
// it from there); rest: the pattern still to expand; globbed: path already
// came from a match.
void expand(expansion &x, std::string path, kv_walk_point at, std::string_view rest, bool globbed)
{
    if (x.error) return;
    if (++x.steps >= x.max_count) {
        fail(x, "Arguments too long");
        return;
    }
    size_t m = 0;
    while (m < rest.size() && !is_meta(rest[m])) ++m;
    if (m == rest.size()) {
        path.append(rest);
        if (path.size() > max_path) {
            fail(x, "Pathname too long");
            return;
        }
        // the name itself may be a link (kept as it stands); the directory
        // holding it must lie in the home once its links are followed
        struct stat st;
        if (path.empty() || lstat(path.c_str(), &st) != 0) return;
        size_t slash = rest.rfind('/');
        if (slash != std::string_view::npos) walk_on(at, rest.substr(0, slash + 1));
        else if (at.place.empty()) walk_on(at, ""); // the working directory
        if (!point_inside_home(at)) return;
        std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (!last.empty()) walk_on(at, last, false);
        if (point_inside_home(at)) add_result(x, path);
        return;
    }

    // Copy the literal components before the one holding the metacharacter.
    size_t cs = rest.rfind('/', m);
    cs = cs == std::string_view::npos ? 0 : cs + 1;
    path.append(rest.substr(0, cs));
    if (path.size() > max_path) {
        fail(x, "Pathname too long");
        return;
    }
    if (cs > 0) walk_on(at, rest.substr(0, cs));
    size_t ce = rest.find('/', cs);
    std::string_view comp = rest.substr(cs, ce == std::string_view::npos ? std::string_view::npos : ce - cs);

    // A brace list in this component: each alternative is a pattern of its own.
    for (size_t b = comp.find('{'); b != std::string_view::npos; b = comp.find('{', b + 1)) {
        size_t open = cs + b;
        size_t close = brace_close(rest, open);
        if (close == std::string_view::npos) continue;
        size_t from = open + 1;
        int depth = 0;
        for (size_t j = open + 1; j <= close; ++j) {
            if (rest[j] == '{') {
                ++depth;
                continue;
            }
            if (rest[j] == '}' && depth > 0) {
                --depth;
                continue;
            }
            if (j < close && (rest[j] != ',' || depth > 0)) continue;
            std::string alt(rest.substr(cs, open - cs));
            alt.append(rest.substr(from, j - from));
            alt.append(rest.substr(close + 1));
            expand(x, path, at, alt, globbed);
            if (x.error) return;
            close_group(x);
            from = j + 1;
        }
        return;
    }

    // Only a directory named by the pattern itself is an error; below a
    // match, entries that are not directories simply yield nothing.
    // A directory reached through a link out of the home is not read.
    std::string dir_name = path.empty() ? std::string(".") : path;
    if (at.place.empty()) walk_on(at, "");
    kv::unique_dir dir(point_inside_home(at) ? opendir(dir_name.c_str()) : nullptr);
    if (!dir) {
        if (!globbed) fail(x, "Bad directory components");
        return;
    }
    std::string comp_text(comp);
    // each match with whether its entry is plainly no link
    std::vector<std::pair<std::string, bool>> names;
    while (dirent *e = readdir(dir.get()))
        if (glob_match(e->d_name, comp_text.c_str()))
            names.emplace_back(e->d_name, e->d_type != DT_LNK && e->d_type != DT_UNKNOWN);
    std::sort(names.begin(), names.end());
    std::string_view after = ce == std::string_view::npos ? std::string_view() : rest.substr(ce);
    for (const auto &[n, plain] : names) {
        std::string found = path + n;
        if (found.size() > max_path) {
            fail(x, "Pathname too long");
            return;
        }
        if (after.empty()) {
            add_result(x, found);
        } else {
            kv_walk_point below = at;
            walk_on(below, n, true, plain);
            expand(x, found, std::move(below), after, true);
        }
        if (x.error) return;
    }
}

} // namespace

bool has_glob_chars(const std::string &text)
{
    return (!text.empty() && text[0] == '~') || std::any_of(text.begin(), text.end(), is_meta);
}

int glob_expand(const std::string &pattern, std::vector<std::string> &out, std::string *error)
{
    out.clear();
    g_glob.error.clear();
    if (error) error->clear();
    try {
        if (pattern == "{" || pattern == "{}" || !has_glob_chars(pattern)) {
            out.push_back(pattern);
            return 0;
        }
        long arg_max = g_glob.arg_max > 0 ? g_glob.arg_max : sysconf(_SC_ARG_MAX);
        if (arg_max <= 0) arg_max = 131072;
        expansion x;
        x.max_bytes = static_cast<size_t>(arg_max) > 4 ? static_cast<size_t>(arg_max) - 4 : 0;
        x.max_count = static_cast<size_t>(arg_max / 6 - 1);

        std::string p = pattern;
        if (p[0] == '~') p[0] = '/';
        expand(x, std::string(), kv_walk_point(), p, false);
        if (x.error) {
            g_glob.error = x.error;
            if (error) *error = x.error;
            return -1;
        }
        close_group(x);
        out = std::move(x.out);
        return 0;
    } catch (const std::bad_alloc &) {
        fatal("Out of memory");
    }
}
