// File helpers shared by every store.
#include "sys/files.h"
#include "sys/raii.h"
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

ssize_t write_all(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int atomic_write_file(const std::string &path, std::string_view data, mode_t mode, uid_t uid, gid_t gid)
{
    // The pid keeps two processes rewriting the same path off each other's temporary. Staying in
    // the target's directory keeps both names on one file system, which rename needs. The
    // ".tmp.<pid>" ending also lets dead_pid_files find leftovers when given path + ".tmp" as
    // base.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    // A leftover of an earlier process with this id goes first; the new file
    // is made exclusively, so a planted link or file is never written through.
    ::unlink(tmp.c_str());
    unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return -1;
    bool ok = write_all(fd.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // The mode given to open was cut by the umask; fchmod sets it in full before the file appears
    // under its final name.
    if (ok && fchmod(fd.get(), mode) != 0) ok = false;
    if (ok && (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)))
        (void)fchown(fd.get(), uid, gid);
    // Closed by hand because close can still report a write error, which must stop the rename.
    // release() gives up ownership first, so unique_fd does not close the descriptor a second
    // time.
    if (::close(fd.release()) != 0) ok = false;
    // Replaces the old file in one step: a reader opening path gets the whole old contents or the
    // whole new ones.
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int open_append(const char *path, mode_t mode)
{
    // The umask would narrow (or, set to 0 after login, widen) the mode of a
    // file made by O_CREAT alone, so the file is made exclusively and its
    // mode set on the new descriptor. An existing file keeps its mode.
    for (int tries = 0; tries < 3; ++tries) {
        int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        // Success and every failure but a missing file end here; only ENOENT goes on to creation.
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
        if (fd >= 0) {
            if (::fchmod(fd, mode & 07777) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) return -1; // else another process made it meanwhile
    }
    // Reached when the file vanished before each open and reappeared before each create, three
    // times over; errno is still EEXIST.
    return -1;
}

int append_record(const std::string &path, std::string_view data, mode_t mode)
{
    unique_fd fd(open_append(path.c_str(), mode));
    if (!fd) return -1;
    return write_all(fd.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size()) ? 0 : -1;
}

int read_file(const std::string &path, std::string &out)
{
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    // Cleared only after the open succeeded, so an unopenable file leaves out as it was. A read
    // error later leaves the part read so far in it.
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

} // namespace kv

int kv::pread_exact(int fd, void *buf, size_t size, off_t pos)
{
    ssize_t n;
    do n = ::pread(fd, buf, size, pos);
    while (n < 0 && errno == EINTR);
    // A short read is not continued: anything less than size counts as failure. pread sets no
    // errno for it, hence the EIO below.
    if (n == static_cast<ssize_t>(size)) return 0;
    if (n >= 0) errno = EIO;
    return -1;
}

std::vector<std::string> kv::dead_pid_files(const std::string &base)
{
    std::vector<std::string> out;
    size_t slash = base.rfind('/');
    std::string dir = slash == std::string::npos ? "." : base.substr(0, slash);
    // For base "/a/b/log" dir is "/a/b" and prefix "log."; the entry "log.123" then leaves "123"
    // as its digits.
    std::string prefix = (slash == std::string::npos ? base : base.substr(slash + 1)) + ".";
    kv::unique_dir d(::opendir(dir.c_str()));
    if (!d) return out;
    while (const struct dirent *e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
        std::string digits = n.substr(prefix.size());
        // Nine digits at most keep the value, up to 999999999, within a 32-bit pid_t. A name such
        // as "log.12a" is no pid file and is passed over.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::atol(digits.c_str()));
        // Pid 0 must be skipped before kill, where it would mean the caller's own process group.
        // errno is looked at only once kill has failed; EPERM means the process is alive, so its
        // file stays.
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        out.push_back(dir + "/" + n);
    }
    return out;
}

void kv::remove_dead_pid_files(const std::string &base)
{
    for (const std::string &path : dead_pid_files(base)) ::unlink(path.c_str());
}

int kv::pwrite_exact(int fd, const void *buf, size_t size, off_t pos)
{
    size_t done = 0;
    const char *p = static_cast<const char *>(buf);
    while (done < size) {
        // Buffer and file offset advance together: if 60 of 100 bytes at pos 512 go out, the next
        // call writes 40 bytes at 572.
        ssize_t n = ::pwrite(fd, p + done, size - done, pos + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}
