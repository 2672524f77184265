// The lstat walk over a directory tree (see walk.h).
#include "fsview/walk.h"
#include "fsview/path.h"
#include "sys/raii.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>

kv_tree_walk::kv_tree_walk(std::string root) : root_(std::move(root)) {}

// Records the failure and ends the walk: with done_ set, later calls of next() return 0 and
// error() keeps the cause. It gives back -1 so that callers can return its result directly.
int kv_tree_walk::fail(const char *call, const std::string &path, int err)
{
    error_.call = call;
    error_.path = path;
    error_.err = err;
    done_ = true;
    stack_.clear();
    return -1;
}

// Reads and sorts the whole directory before pushing its level, so the handle is closed again on
// return and a deep tree keeps no descriptors open. On failure no level is pushed.
int kv_tree_walk::open_level(const std::string &path, const std::string &relative, const struct stat &st)
{
    level l;
    l.path = path;
    l.relative = relative;
    l.st = st;
    kv::unique_dir d(opendir(path.c_str()));
    if (!d) return fail("opendir", path, errno);
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (dirent *e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) l.names.emplace_back(e->d_name);
        errno = 0;
    }
    if (errno != 0) return fail("opendir", path, errno);
    std::sort(l.names.begin(), l.names.end());
    stack_.push_back(std::move(l));
    return 0;
}

// Only sets a flag; the following next() acts on it by moving the top level's index past its last
// name, which leads straight to WALK_DIR_LEAVE.
void kv_tree_walk::skip_children() { skip_ = true; }

int kv_tree_walk::next(kv_walk_item &item)
{
    if (done_) return 0;
    if (!started_) {
        started_ = true;
        struct stat st {};
        if (lstat(root_.c_str(), &st) != 0) return fail("lstat", root_, errno);
        if (!S_ISDIR(st.st_mode)) return fail("opendir", root_, ENOTDIR);
        if (open_level(root_, "", st) != 0) return -1;
    }
    if (skip_) {
        // The directory just entered is the top of the stack: its names go.
        skip_ = false;
        // The root level is left alone, since no WALK_DIR_ENTER was reported for it.
        if (stack_.size() > 1) stack_.back().at = stack_.back().names.size();
    }
    while (!stack_.empty()) {
        level &top = stack_.back();
        if (top.at == top.names.size()) {
            if (stack_.size() == 1) {
                stack_.clear();
                done_ = true;
                return 0;
            }
            item.event = WALK_DIR_LEAVE;
            item.path = top.path;
            item.relative = top.relative;
            item.st = top.st;
            // The level being left is still on the stack, so one is taken off to match the depth
            // given on entry: for root/a, 1 on entering and 2 - 1 = 1 on leaving.
            item.depth = static_cast<int>(stack_.size()) - 1;
            stack_.pop_back();
            return 1;
        }
        const std::string &name = top.names[top.at++];
        std::string path = join_path(top.path, name);
        std::string relative = top.relative.empty() ? name : top.relative + "/" + name;
        if (path.size() > KV_PATH_MAX) return fail("lstat", path, ENAMETOOLONG);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            // gone since the directory was read: nothing to visit
            if (errno == ENOENT) continue;
            return fail("lstat", path, errno);
        }
        item.path = path;
        item.relative = relative;
        item.st = st;
        item.depth = static_cast<int>(stack_.size());
        if (S_ISDIR(st.st_mode)) {
            item.event = WALK_DIR_ENTER;
            // The push in here may move the levels in memory, so top must not be used after this
            // call; path and relative are copies of their own.
            if (open_level(path, relative, st) != 0) return -1;
        } else {
            item.event = WALK_ENTRY;
        }
        return 1;
    }
    done_ = true;
    return 0;
}
