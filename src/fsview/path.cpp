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
#include <utility>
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

// What a walk of some names ended with.
enum walk_end { WALK_DONE = 0, WALK_TOO_MANY = 1, WALK_TOO_LONG = -1 };

// Bytes the names of text take as the walk counts them: each name that is
// not empty with one separator.
size_t name_bytes(std::string_view text)
{
    size_t bytes = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t slash = text.find('/', at);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > at) bytes += slash - at + 1;
        at = slash + 1;
    }
    return bytes;
}

// The walk itself: the names of text taken one at a time onto result (an
// absolute path already reached), every link met replaced by its target
// there and then (an absolute target starting again from the root), "."
// dropped, ".." taking off the last name reached. A ".." the client wrote
// stays at floor once the walk stands on it; "" is no floor. With
// follow_last unset the last name is kept even when it is a link (unless a
// "/" follows it); with last_plain set the last name is known not to be a
// link and is not read. links counts the links expanded; peak receives the
// most bytes one expansion needed (names still to walk plus the target), so
// that a longer text built on this one can be judged as a whole.
walk_end walk_names(std::string &result, std::string_view text, std::string_view floor, bool follow_last,
                    bool last_plain, int &links, size_t &peak)
{
    // "name/" goes through name, as the system takes it
    if (!text.empty() && text.back() == '/') {
        follow_last = true;
        last_plain = false;
    }
    // names still to walk: pending from at; those before client_at came out
    // of a link's target (a ".." there is the link's own, never held at the
    // home), the ones from client_at on were written by the caller
    std::string_view pending = text;
    std::string storage; // pending once a link's target has been put before the rest
    size_t at = 0, client_at = 0;
    size_t bytes = name_bytes(pending);
    const std::string_view fl = strip_trailing_slashes(floor);
    char target[KV_PATH_MAX + 2];
    // links already read by this walk: a loop, or a link the walk comes back
    // to, is read once and then counted from here
    std::vector<std::pair<std::string, std::string>> read_links;
    while (true) {
        while (at < pending.size() && pending[at] == '/') ++at;
        if (at >= pending.size()) break;
        size_t end = pending.find('/', at);
        if (end == std::string_view::npos) end = pending.size();
        const std::string_view name(pending.data() + at, end - at);
        const bool from_link = at < client_at;
        at = end;
        bytes -= name.size() + 1;
        const bool last = bytes == 0;
        if (name == ".") continue;
        if (name == "..") {
            if (!from_link && !fl.empty() && result == fl) continue;
            if (result.size() > 1) {
                size_t slash = result.rfind('/');
                result.erase(slash == 0 ? 1 : slash);
            }
            continue;
        }
        const size_t base = result.size();
        if (base > 1) result += '/';
        result.append(name);
        if (result.size() > KV_PATH_MAX) return WALK_TOO_LONG;
        if (last && (!follow_last || last_plain)) break;
        std::string_view t;
        auto known = std::find_if(read_links.begin(), read_links.end(),
                                  [&](const auto &l) { return l.first == result; });
        if (known != read_links.end()) {
            t = known->second;
        } else {
            ssize_t n = ::readlink(result.c_str(), target, sizeof target - 1);
            if (n > static_cast<ssize_t>(KV_PATH_MAX)) return WALK_TOO_LONG;
            if (n <= 0) continue;
            read_links.emplace_back(result, std::string(target, static_cast<size_t>(n)));
            t = read_links.back().second;
        }
        if (++links > KV_LINK_LIMIT) return WALK_TOO_MANY;
        peak = std::max(peak, bytes + t.size());
        if (bytes + t.size() > KV_PATH_MAX) return WALK_TOO_LONG;
        // targets are read inside the root: absolute means from the root
        result.resize(t[0] == '/' ? 1 : base);
        std::string next;
        next.reserve(t.size() + 1 + pending.size() - at);
        next.assign(t);
        next += '/';
        client_at = next.size() + (client_at > at ? client_at - at : 0);
        next.append(pending.substr(at));
        storage.swap(next);
        pending = storage;
        at = 0;
        bytes += name_bytes(t);
    }
    return WALK_DONE;
}

// The walk of an absolute text from the root, on the session's link counter.
int walk(std::string_view text, std::string_view floor, bool follow_last, std::string &out)
{
    std::string result = "/";
    result.reserve(KV_PATH_MAX + 1);
    size_t peak = 0;
    switch (walk_names(result, text, floor, follow_last, false, g_fsview.link_count, peak)) {
    case WALK_TOO_LONG:
        return too_long();
    case WALK_TOO_MANY:
        out = KV_TOO_MANY_LINKS;
        return 0;
    case WALK_DONE:
        break;
    }
    out = std::move(result);
    return 0;
}

} // namespace

void walk_on(kv_walk_point &point, std::string_view names, bool follow_last, bool last_plain)
{
    if (point.place.empty()) {
        // nothing walked yet: a relative text starts in the working directory
        point.place = "/";
        point.place.reserve(KV_PATH_MAX + 1);
        if (names.empty() || names[0] != '/') {
            // the working directory as the system names it holds no links
            char buf[PATH_MAX];
            if (!getcwd(buf, sizeof buf) || buf[0] != '/') {
                point.state = WALK_TOO_LONG;
                return;
            }
            point.place = buf;
            if (point.place.size() > KV_PATH_MAX) {
                point.state = WALK_TOO_LONG;
                return;
            }
        }
    }
    // the names before these were walked as if these followed them
    const size_t bytes = name_bytes(names);
    if (point.peak > 0) point.peak += bytes;
    if (point.peak > KV_PATH_MAX) point.state = WALK_TOO_LONG;
    if (point.state != WALK_DONE) return;
    size_t peak = 0;
    point.state = walk_names(point.place, names, std::string_view(), follow_last, last_plain, point.links, peak);
    point.peak = std::max(point.peak, peak);
}

bool point_inside_home(const kv_walk_point &point)
{
    return point.state == WALK_DONE && !point.place.empty() && point.place != KV_TOO_MANY_LINKS &&
           inside_home(point.place);
}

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
