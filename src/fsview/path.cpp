// Path resolution inside the root: every client path meets the home and the
// current directory here, and nowhere else.
#include "fsview/path.h"
#include "accounts/accounts.h"
#include "core/session.h"
#include <cerrno>
#include <climits>
#include <unistd.h>

kv_fsview_state g_fsview;

std::string_view strip_trailing_slashes(std::string_view dir)
{
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    return dir;
}

std::string home_directory()
{
    const std::string &h = g_accounts.home_dir;
    return h.empty() ? std::string("/") : h;
}

std::string current_directory()
{
    if (!g_fsview.current_dir.empty()) return g_fsview.current_dir;
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) return buf;
    return home_directory();
}

std::string join_path(std::string_view dir, std::string_view name)
{
    if (dir.empty() || dir == ".") return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

bool path_within(std::string_view path, std::string_view dir)
{
    dir = strip_trailing_slashes(dir);
    if (dir.empty()) return !path.empty() && path[0] == '/';
    if (path.substr(0, dir.size()) != dir) return false;
    return path.size() == dir.size() || path[dir.size()] == '/';
}

bool inside_home(std::string_view path) { return path_within(path, home_directory()); }

std::string client_path(std::string_view path)
{
    std::string home = home_directory();
    std::string_view h = strip_trailing_slashes(home);
    if (h.empty() || !path_within(path, h)) return std::string(path);
    std::string rest(path.substr(h.size()));
    return rest.empty() ? std::string("/") : rest;
}

std::string collapse_dots(std::string text, std::string_view floor)
{
    // A final "." or ".." is treated like one in the middle, so that what
    // reaches the system never climbs past the floor on its own.
    auto ends_with = [&](std::string_view s) {
        return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
    };
    if (ends_with("/.") || ends_with("/..")) text += '/';

    // "." first: "a/./.." is "a/.." and names the directory above a.
    for (size_t at; (at = text.find("/./")) != std::string::npos;) text.erase(at, 2);

    std::string_view fl = strip_trailing_slashes(floor);
    for (size_t at; (at = text.find("/../")) != std::string::npos;) {
        size_t floor_pos = (!fl.empty() && path_within(text, fl)) ? fl.size() : 0;
        if (floor_pos > at) floor_pos = 0;
        size_t end = at;
        while (end > 0 && text[end - 1] == '/') --end; // "a//.." is "a/.."
        size_t slash = end == 0 ? std::string::npos : text.rfind('/', end - 1);
        if (slash == std::string::npos || slash < floor_pos) slash = floor_pos;
        text = text.substr(0, slash) + text.substr(at + 3);
    }
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.empty()) text = "/";
    return text;
}

namespace {

// Splits the first component off work (leading slashes skipped); rest is
// what follows its slash.
void split_component(const std::string &work, std::string &comp, std::string &rest)
{
    size_t start = work.find_first_not_of('/');
    if (start == std::string::npos) {
        comp.clear();
        rest.clear();
        return;
    }
    size_t slash = work.find('/', start);
    if (slash == std::string::npos) {
        comp = work.substr(start);
        rest.clear();
    } else {
        comp = work.substr(start, slash - start);
        rest = work.substr(slash + 1);
    }
}

int too_long()
{
    errno = ENAMETOOLONG;
    return -1;
}

} // namespace

int kv_readlink(const std::string &path, std::string &out)
{
    std::string result = "/";
    std::string work = path;
    if (!work.empty() && work.back() == '/') work.pop_back();
    std::string comp, rest;
    split_component(work, comp, rest);
    while (!comp.empty()) {
        result += comp;
        if (result.size() > KV_PATH_MAX) return too_long();
        char target[KV_PATH_MAX + 2];
        ssize_t n = ::readlink(result.c_str(), target, sizeof target - 1);
        if (n > static_cast<ssize_t>(KV_PATH_MAX)) return too_long();
        if (n <= 0) {
            result += '/';
            work = rest;
        } else {
            std::string t(target, static_cast<size_t>(n));
            ++g_fsview.link_count;
            if (g_fsview.link_count > KV_LINK_LIMIT) {
                out = KV_TOO_MANY_LINKS;
                return 0;
            }
            if (t[0] == '/') {
                // targets are read inside the root: absolute means from the root
                if (kv_readlink(t, result) != 0) return -1;
                if (result == KV_TOO_MANY_LINKS) {
                    out = result;
                    return 0;
                }
                work = rest;
            } else {
                work = rest.empty() ? t : t + "/" + rest;
                if (work.size() > KV_PATH_MAX) return too_long();
                result.erase(result.size() - comp.size());
            }
        }
        if (work.empty()) break;
        for (size_t at; (at = work.find("//")) != std::string::npos;) work.erase(at, 1);
        split_component(work, comp, rest);
    }
    if (result.size() > KV_PATH_MAX) return too_long();
    out = result;
    return 0;
}

int resolve_path(const char *client, std::string &out, bool follow)
{
    g_fsview.link_count = 0;
    std::string_view c(client ? client : "");
    std::string home = home_directory();
    std::string joined;
    if (!c.empty() && c[0] == '/') {
        size_t skip = c.find_first_not_of('/');
        joined = join_path(home, skip == std::string_view::npos ? std::string_view() : c.substr(skip));
    } else {
        joined = join_path(current_directory(), c);
    }
    if (follow) {
        std::string walked;
        if (kv_readlink(joined, walked) != 0) return -1;
        joined = std::move(walked);
    }
    std::string r = collapse_dots(std::move(joined), home);
    if (r.size() > KV_PATH_MAX) return too_long();
    out = std::move(r);
    return 0;
}
