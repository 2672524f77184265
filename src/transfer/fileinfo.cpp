// SIZE and MDTM. The path is resolved and confined like a download's: a file
// outside the home (reached through "..", a link, or both) or in a private
// path is refused before it is examined.
#include "transfer/fileinfo.h"
#include "accounts/permission.h"
#include "core/reply.h"
#include "fsview/path.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "transfer/dataconn.h"
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Resolves arg into path; false after the refusal reply (a path that does
// not resolve: the system's reason, or "not a plain file" with plain_reply).
// A resolution that met too many links names nothing and fails later as a
// missing file.
bool confined_path(const std::string &arg, std::string &path, bool plain_reply)
{
    if (resolve_path(arg.c_str(), path, true) != 0) {
        if (plain_reply) string_reply(550, 165, 0, arg);
        else reply_errno(550, arg.c_str());
        return false;
    }
    if (path != KV_TOO_MANY_LINKS && (!inside_home(path) || !private_path_allowed(path))) {
        string_reply(553, 512, 0, arg);
        return false;
    }
    return true;
}

} // namespace

int size_command(const std::string &arg, int type)
{
    std::string path;
    if (!confined_path(arg, path, true)) return 1;
    if (type != 1 && type != 3 && type != 4) {
        reply_final(504, "SIZE not implemented for Type %c.", "AEIL"[(type - 1) & 3]);
        return 1;
    }
    if (type == 1) {
        // the resolved name is no link: one appearing now is not followed
        kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        if (!fd) {
            reply_errno(550, arg.c_str());
            return 1;
        }
        struct stat st {};
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            string_reply(550, 165, 0, arg);
            return 1;
        }
        // The size an ASCII download sends: a line feed gains a carriage
        // return only where it has none before it.
        long total = 0;
        char buf[65536], prev = 0;
        ssize_t n;
        while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; ++i) {
                total += (buf[i] == '\n' && prev != '\r') ? 2 : 1;
                prev = buf[i];
            }
        reply_final(213, "%ld", total);
        return 0;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        string_reply(550, 165, 0, arg);
        return 1;
    }
    reply_final(213, "%lu", static_cast<unsigned long>(st.st_size));
    return 0;
}

int mdtm_command(const std::string &arg)
{
    std::string path;
    if (!confined_path(arg, path, false)) return 1;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        reply_errno(550, arg.c_str());
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        string_reply(550, 165, 0, arg);
        return 1;
    }
    struct tm t {};
    time_t m = st.st_mtime;
    gmtime_r(&m, &t);
    int yoc = t.tm_year % 100;
    reply_final(213, "%02d%02d%02d%02d%02d%02d%02d", yoc < 71 ? 20 : 19, yoc, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
    return 0;
}
