// SITE WIPE [-r] path: removes a file or link, or a directory (with -r its
// whole tree), with the session's own ids. The walk goes through directory
// descriptors and never follows a link: a link inside the tree is removed
// itself and its target stays.
#include "siteadmin/usercmds.h"
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "accounts/accounts.h"
#include "accounts/permission.h"
#include "core/log.h"
#include "fsview/path.h"
#include "sitedb/dirlog.h"
#include "sys/raii.h"
#include "text/strings.h"

namespace {

// Checks and carries out one wipe command. site_wipe parses the argument, resolves it, applies the
// path rules, then either unlinks a single file or link or opens the directory and hands its
// descriptor to wipe_contents. That function and wipe_subdir call each other down the tree, so a
// directory is emptied before it is removed. A failure inside the walk is reported and the walk
// goes on; the closing rmdir decides the result. Removed regular files and directories are passed
// to the directory log along the way.
struct wipe_walk {
    int code;
};

// The status is taken at listing time, so type and size are still at hand for the directory log
// once the file is gone.
struct entry {
    std::string name;
    struct stat st;
};

// The entries of the directory open as dfd (without "." and "..").
bool list_entries(int dfd, std::vector<entry> &out)
{
    // The directory stream owns and closes the descriptor it is given, so it gets a copy and dfd
    // stays open for the caller.
    int copy = ::dup(dfd);
    if (copy < 0) return false;
    kv::unique_dir d(::fdopendir(copy));
    if (!d) {
        ::close(copy);
        return false;
    }
    ::rewinddir(d.get()); // the copy shares the offset of an earlier listing
    while (dirent *de = ::readdir(d.get())) {
        std::string n = de->d_name;
        if (n == "." || n == "..") continue;
        entry e{n, {}};
        // A link is described as itself, so a link to a directory is not S_ISDIR and gets
        // unlinked, not entered.
        if (::fstatat(dfd, n.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue; // gone meanwhile
        out.push_back(std::move(e));
    }
    return true;
}

void wipe_contents(int dfd, const std::string &path, wipe_walk &w);

// Removes the subdirectory name of dfd with its contents.
void wipe_subdir(int dfd, const std::string &parent, const std::string &name, wipe_walk &w)
{
    const std::string full = join_path(parent, name);
    // If the name was swapped for a link after the listing, O_NOFOLLOW makes the open fail. The
    // removal below is tried even then, and can succeed for an unreadable but empty directory.
    kv::unique_fd sub(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) wipe_contents(sub.get(), full, w);
    sub.reset();
    if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) {
        // Saved first, since building the reply may change errno.
        const int err = errno;
        string_reply(w.code, 476, 1, client_path(full), err);
        return;
    }
    dirlog_edit(full.c_str(), nullptr, DIRLOG_DELETED);
    string_reply(w.code, 477, 1);
}

void wipe_contents(int dfd, const std::string &path, wipe_walk &w)
{
    std::vector<entry> entries;
    if (!list_entries(dfd, entries)) {
        string_reply(w.code, 472, 1, client_path(path));
        return;
    }
    for (const entry &e : entries) {
        if (S_ISDIR(e.st.st_mode)) {
            wipe_subdir(dfd, path, e.name, w);
        } else if (::unlinkat(dfd, e.name.c_str(), 0) != 0) {
            string_reply(w.code, 472, 1, client_path(join_path(path, e.name)));
        } else if (S_ISREG(e.st.st_mode)) {
            dirlog_update(path.c_str(), static_cast<uint64_t>(e.st.st_size), 1);
        }
    }
}

void wipe_event(const std::string &path, bool recursive)
{
    if (!kv_event_logging()) return;
    const kv_user &u = g_accounts.session_user;
    kv_log(LOG_STAMP_TIME, "korvud.log", "WIPE%s: \"%s\" \"%.23s\" \"%s\" \"%s\"", recursive ? "-r" : "", path.c_str(),
           u.name.c_str(), u.groups[0].c_str(), u.tagline.c_str());
}

} // namespace

int site_wipe(int code, const char *args)
{
    std::string_view a = args ? args : "";
    while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.remove_prefix(1);
    bool recursive = false;
    // A bare "-r" ends in the empty-path refusal below, and "-rfoo" is taken as a path.
    if (a.substr(0, 3) == "-r " || a == "-r") {
        recursive = true;
        a.remove_prefix(a.size() < 3 ? a.size() : 3);
        while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.remove_prefix(1);
    }
    const std::string given(a);
    if (given.empty()) {
        string_reply(code, 469, 0);
        return 1;
    }
    // As DELE does: a link named by the client is removed itself.
    std::string path;
    struct stat st {};
    if (resolve_path(given.c_str(), path, false) != 0 || ::lstat(path.c_str(), &st) != 0) {
        string_reply(code, 469, 0);
        return 1;
    }
    // Anything but a link is resolved a second time, and st is refreshed with it, so the checks
    // and the removal below work on the same path.
    if (!S_ISLNK(st.st_mode) && (resolve_path(given.c_str(), path, true) != 0 || ::lstat(path.c_str(), &st) != 0)) {
        string_reply(code, 469, 0);
        return 1;
    }
    if (strip_trailing_slashes(path).empty()) {
        string_reply(code, 468, 0);
        return 1;
    }
    const bool dir = S_ISDIR(st.st_mode);
    if (!inside_home(path) || !private_path_allowed(path) || !check_path_rule("delete", path, dir ? 2 : 1)) {
        string_reply(code, 102, 0);
        return 1;
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        string_reply(code, 470, 0);
        return 1;
    }
    // For "/a" the slash is at 0 and the parent is "/"; for "/a/b" the parent is "/a".
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    {
        // Opened only to test that the parent can be read; the block closes it again before
        // anything is removed.
        kv::unique_dir p(::opendir(parent.c_str()));
        if (!p) {
            string_reply(code, 471, 0);
            return 1;
        }
    }
    if (!dir) {
        if (::unlink(path.c_str()) != 0) {
            string_reply(code, 472, 0, given);
            return 1;
        }
        if (S_ISREG(st.st_mode)) dirlog_update(parent.c_str(), static_cast<uint64_t>(st.st_size), 1);
        wipe_event(path, false);
        string_reply(code, 473, 0, given);
        return 0;
    }
    kv::unique_fd dfd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<entry> top;
    // This first listing serves the subdirectory test below; wipe_contents lists the directory
    // again through the same descriptor.
    if (!dfd || !list_entries(dfd.get(), top)) {
        string_reply(code, 474, 0);
        return 1;
    }
    // Without -r nothing is removed from a directory that holds subdirectories.
    if (!recursive)
        for (const entry &e : top)
            if (S_ISDIR(e.st.st_mode)) {
                string_reply(code, 478, 0);
                return 1;
            }
    wipe_walk w{code};
    wipe_contents(dfd.get(), path, w);
    dfd.reset();
    // Fails while an entry is left inside, so one that the walk could not remove ends the command
    // with 1, although the others are already gone.
    if (::rmdir(path.c_str()) != 0) {
        const int err = errno;
        string_reply(code, 476, 0, given, err);
        return 1;
    }
    dirlog_edit(path.c_str(), nullptr, DIRLOG_DELETED);
    wipe_event(path, recursive);
    string_reply(code, 475, 0);
    return 0;
}
