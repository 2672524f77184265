// Copy and cross-device move (see copy.h). Every entry is looked at with
// lstat; files are opened with O_NOFOLLOW, so nothing outside the moved tree
// is ever read, written or removed through a link.
#include "fsview/copy.h"
#include "core/log.h"
#include "core/reply.h"
#include "fsview/path.h"
#include "fsview/walk.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t COPY_BLOCK = 64 * 1024;

// Owner and group of st given to path (not following a link), as root.
int give_owner(const char *path, const struct stat &st)
{
    kv::root_guard root;
    return lchown(path, st.st_uid, st.st_gid);
}

// A symbolic link made again at dst with the same target and owner.
int copy_link(const char *src, const char *dst, const struct stat &st)
{
    char target[KV_PATH_MAX + 1];
    ssize_t n = readlink(src, target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
        if (n >= 0) errno = ENAMETOOLONG;
        reply_errno(550, "filecopy, read failed");
        return 0;
    }
    target[n] = '\0';
    if (symlink(target, dst) != 0) {
        reply_errno(550, "filecopy, write failed");
        return 0;
    }
    if (give_owner(dst, st) != 0) reply_part(550, "CHOWN failed!!: %s.", std::strerror(errno));
    return 1;
}

// Removes a moved entry of the source; 0 after the refusal and the error.log
// line.
int remove_source(const std::string &path, bool log)
{
    if (unlink(path.c_str()) == 0) return 1;
    int e = errno;
    reply_final(550, "error with unlink(%s) : %s", path.c_str(), std::strerror(e));
    if (log) log_error("unlink(%s): %s", path.c_str(), std::strerror(e));
    return 0;
}

// One entry that is not a directory: copied (a link as a link), then the
// source removed.
int move_entry(const std::string &src, const std::string &dst, const struct stat &st, bool log)
{
    if (dst.size() > KV_PATH_MAX) {
        errno = ENAMETOOLONG;
        reply_errno(550, "filecopy, write failed");
        return 0;
    }
    int copied;
    if (S_ISLNK(st.st_mode)) {
        copied = copy_link(src.c_str(), dst.c_str(), st);
    } else if (S_ISREG(st.st_mode)) {
        copied = filecopy(src.c_str(), dst.c_str(), st);
    } else {
        // a device, FIFO or socket is not a file a site moves
        reply_final(550, "%s is not a file, a directory or a link", src.c_str());
        return 0;
    }
    return copied && remove_source(src, log);
}

// The target directory of a moved one: made (owner-writable until its
// entries are in), or an existing directory used as it is. 1 when it was
// made, 2 when it existed, 0 after a refusal.
int target_dir(const std::string &dst, const struct stat &src_st)
{
    struct stat st {};
    if (lstat(dst.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 2;
        reply_final(550, "The destination %s already exists but isn't a directory.", dst.c_str());
        return 0;
    }
    if (dst.size() > KV_PATH_MAX) errno = ENAMETOOLONG;
    if (dst.size() > KV_PATH_MAX || mkdir(dst.c_str(), (src_st.st_mode & 07777) | S_IRWXU) != 0) {
        reply_errno(550, "kvrename, failed creating the new dir");
        return 0;
    }
    return 1;
}

// A made directory gets the source's mode and owner once it is filled.
void finish_dir(const std::string &dst, const struct stat &src_st)
{
    if (chmod(dst.c_str(), src_st.st_mode & 07777) != 0)
        reply_part(550, "CHMOD failed!!: %s.", std::strerror(errno));
    if (give_owner(dst.c_str(), src_st) != 0)
        reply_part(550, "CHOWN on dest dir failed!! (%s)", std::strerror(errno));
}

int remove_source_dir(const std::string &path)
{
    int r, e;
    {
        kv::root_guard root;
        r = rmdir(path.c_str());
        e = errno;
    }
    if (r == 0) return 1;
    reply_final(550, "error with unlink(%s) : %s", path.c_str(), std::strerror(e));
    log_error("unlink(%s): %s", path.c_str(), std::strerror(e));
    return 0;
}

int move_tree(const std::string &src, const std::string &dst, const struct stat &src_st)
{
    // Directories made by this move, outermost first, with their sources' lstat.
    struct made {
        std::string dst;
        struct stat st;
        bool fresh;
    };
    std::vector<made> open_dirs;
    int t = target_dir(dst, src_st);
    if (!t) return 0;
    open_dirs.push_back({dst, src_st, t == 1});

    kv_tree_walk walk(src);
    kv_walk_item item;
    int r;
    while ((r = walk.next(item)) == 1) {
        std::string to = join_path(dst, item.relative);
        switch (item.event) {
        case WALK_DIR_ENTER:
            t = target_dir(to, item.st);
            if (!t) return 0;
            open_dirs.push_back({to, item.st, t == 1});
            break;
        case WALK_DIR_LEAVE:
            if (open_dirs.back().fresh) finish_dir(open_dirs.back().dst, open_dirs.back().st);
            open_dirs.pop_back();
            if (!remove_source_dir(item.path)) return 0;
            break;
        case WALK_ENTRY:
            if (!move_entry(item.path, to, item.st, true)) return 0;
            break;
        }
    }
    if (r < 0) {
        const kv_walk_error &e = walk.error();
        const char *call = std::strcmp(e.call, "opendir") == 0 ? "opendir" : "stat";
        reply_final(550, "error with %s(%s) : %s", call, e.path.c_str(), std::strerror(e.err));
        log_error("%s(%s): %s", call, e.path.c_str(), std::strerror(e.err));
        return 0;
    }
    if (open_dirs.back().fresh) finish_dir(dst, src_st);
    return remove_source_dir(src);
}

} // namespace

int filecopy(const char *src, const char *dst, const struct stat &st)
{
    kv::unique_fd in(::open(src, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!in) {
        reply_errno(550, "filecopy, read failed");
        return 0;
    }
    kv::unique_fd out(::open(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (!out) {
        reply_errno(550, "filecopy, write failed");
        return 0;
    }
    // Nothing half-copied stays behind: the source still has it all.
    auto give_up = [&](const char *text) {
        int e = errno;
        out.reset();
        unlink(dst);
        errno = e;
        reply_errno(550, text);
        return 0;
    };
    std::string block(COPY_BLOCK, '\0');
    for (;;) {
        ssize_t n = ::read(in.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return give_up("filecopy, error reading");
        if (n == 0) break;
        if (kv::write_all(out.get(), block.data(), static_cast<size_t>(n)) != n) {
            if (errno == 0) errno = EIO;
            return give_up("filecopy, short write");
        }
    }
    if (::close(out.release()) != 0) return give_up("filecopy, short write");
    if (chmod(dst, st.st_mode & 07777) != 0) reply_part(550, "CHMOD failed!!: %s.", std::strerror(errno));
    if (give_owner(dst, st) != 0) reply_part(550, "CHOWN failed!!: %s.", std::strerror(errno));
    return 1;
}

int kvrename(const char *src, const char *dst)
{
    struct stat st {};
    if (lstat(src, &st) != 0) {
        reply_errno(550, "kvrename, stat failed");
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) return move_entry(src, dst, st, false);
    return move_tree(src, dst, st);
}
