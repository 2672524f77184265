// Path resolution inside the root: every client path meets the home and the
// current directory here, and nowhere else. Paths are walked one name at a
// time over what is really on disk, so that ".." and links are taken in the
// order the system takes them when the path is opened.
#include "fsview/path.h"
#include "accounts/accounts.h"
#include "core/session.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <unistd.h>
#include <vector>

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

namespace {

int too_long()
{
    errno = ENAMETOOLONG;
    return -1;
}

// One name still to walk; from_link when it came out of a link's target
// (a ".." there is the link's own, never held at the home).
struct pending_name {
    std::string name;
    bool from_link;
};

// Pushes the components of text so that the first one is taken next.
void push_components(std::vector<pending_name> &stack, std::string_view text, bool from_link, size_t &bytes)
{
    size_t first = stack.size();
    size_t at = 0;
    while (at < text.size()) {
        size_t slash = text.find('/', at);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > at) {
            stack.push_back({std::string(text.substr(at, slash - at)), from_link});
            bytes += slash - at + 1;
        }
        at = slash + 1;
    }
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
}

// The walk itself: text (absolute) taken one name at a time onto the
// directories already reached, every link met replaced by its target there
// and then (an absolute target starting again from the root), "." dropped,
// ".." taking off the last name reached. A ".." the client wrote stays at
// floor once the walk stands on it; "" is no floor. With follow_last unset
// the last name is kept even when it is a link (unless a "/" follows it).
int walk(std::string_view text, std::string_view floor, bool follow_last, std::string &out)
{
    // "name/" goes through name, as the system takes it
    if (!text.empty() && text.back() == '/') follow_last = true;
    std::vector<pending_name> stack;
    size_t bytes = 0;
    push_components(stack, text, false, bytes);
    const std::string_view fl = strip_trailing_slashes(floor);
    std::string result = "/";
    while (!stack.empty()) {
        pending_name c = std::move(stack.back());
        stack.pop_back();
        bytes -= c.name.size() + 1;
        if (c.name == ".") continue;
        if (c.name == "..") {
            if (!c.from_link && !fl.empty() && result == fl) continue;
            if (result.size() > 1) {
                size_t slash = result.rfind('/');
                result.erase(slash == 0 ? 1 : slash);
            }
            continue;
        }
        std::string next = result.size() == 1 ? "/" + c.name : result + "/" + c.name;
        if (next.size() > KV_PATH_MAX) return too_long();
        if (stack.empty() && !follow_last) {
            result = std::move(next);
            break;
        }
        char target[KV_PATH_MAX + 2];
        ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
        if (n > static_cast<ssize_t>(KV_PATH_MAX)) return too_long();
        if (n <= 0) {
            result = std::move(next);
            continue;
        }
        if (++g_fsview.link_count > KV_LINK_LIMIT) {
            out = KV_TOO_MANY_LINKS;
            return 0;
        }
        std::string_view t(target, static_cast<size_t>(n));
        if (bytes + t.size() > KV_PATH_MAX) return too_long();
        // targets are read inside the root: absolute means from the root
        if (t[0] == '/') result = "/";
        push_components(stack, t, true, bytes);
    }
    out = std::move(result);
    return 0;
}

} // namespace

int kv_readlink(const std::string &path, std::string &out, bool follow_last)
{
    std::string text = path;
    if (text.empty() || text[0] != '/') {
        char buf[PATH_MAX];
        if (!getcwd(buf, sizeof buf)) return -1;
        text = join_path(buf, path);
    }
    return walk(text, std::string_view(), follow_last, out);
}

bool reaches_inside_home(const std::string &path, bool follow_last)
{
    int saved = g_fsview.link_count;
    g_fsview.link_count = 0;
    std::string phys;
    bool inside = kv_readlink(path, phys, follow_last) == 0 && phys != KV_TOO_MANY_LINKS && inside_home(phys);
    g_fsview.link_count = saved;
    return inside;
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
    std::string r;
    if (walk(joined, home, follow, r) != 0) return -1;
    out = std::move(r);
    return 0;
}
