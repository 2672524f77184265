// MLST and MLSD: the path checks, the control reply of MLST and the data
// connection of MLSD, answering the control connection while it runs.
#include "transfer/mlsdcmd.h"
#include "transfer/listcmd.h"
#include "core/reply.h"
#include "core/session.h"
#include "fsview/list.h"
#include "fsview/mlsd.h"
#include "fsview/path.h"
#include "online/online.h"
#include "transfer/dataconn.h"
#include "transfer/statline.h"
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

int mlsd_checkpoint(int fd)
{
    if (answer_control() == 1) return 1;
    if (fd < 0) return 0;
    if (data_wait(fd, POLLOUT, -1) < 0) return 1;
    rearm_idle_alarm();
    return 0;
}

// The reply for a path that cannot be listed: 550 with the reason.
int refuse(const char *arg, int err)
{
    errno = err ? err : ENOENT;
    bool raw = g_reply.raw_output;
    g_reply.raw_output = true; // the client's path is shown as it is
    reply_errno(550, arg && *arg ? arg : ".");
    g_reply.raw_output = raw;
    return 1;
}

} // namespace

int mlst_command(const char *arg)
{
    std::string path;
    if (mlst_resolve(arg, false, path) != 0) return refuse(arg, errno);
    kv_mlst_names names;
    std::string facts;
    if (mlst_facts(path, names, facts) != 0) return refuse(arg, errno);
    // The fact line begins with a single blank, not with the code, so the
    // reply is written as it stands.
    std::string text = "250-Listing " + printable_name(arg && *arg ? arg : client_path(path)) + "\r\n " + facts + " " +
                       printable_name(client_path(path)) + "\r\n";
    buffered_write(g_reply.buf, sizeof g_reply.buf, &g_reply.fill, g_reply.control_fd, text.data(), text.size());
    reply_final(250, "End");
    return 0;
}

int mlsd_command(const char *arg, int type)
{
    std::string dir;
    if (mlst_resolve(arg, true, dir) != 0) return refuse(arg, errno);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return refuse(arg, errno);
    if (!S_ISDIR(st.st_mode)) {
        bool raw = g_reply.raw_output;
        g_reply.raw_output = true;
        reply_final(501, "%s: Not a directory.", arg && *arg ? arg : ".");
        g_reply.raw_output = raw;
        return 1;
    }
    std::vector<std::string> entries;
    if (mlsd_entries(dir, entries) != 0) return refuse(arg, errno);

    kv_data_stream stream = open_data_connection("directory listing", -1, "w", DATA_LISTING, type);
    if (!stream.valid()) return 1;
    g_core.transfer_state = XFER_LISTING;
    kv_list_output out;
    out.fd = stream.fd;
    out.checkpoint = mlsd_checkpoint;
    g_reply.data_fill = 0;
    kv_mlst_names names;
    std::string facts, line;
    unsigned count = 0;
    for (const std::string &name : entries) {
        if (out.stopped()) break;
        if (++count % 256 == 0 && mlsd_checkpoint(-1) != 0) {
            out.abandoned = true;
            break;
        }
        if (mlst_facts(join_path(dir, name), names, facts) != 0) continue; // gone meanwhile
        line = facts + " " + printable_name(name) + "\r\n";
        list_write(out, line.data(), line.size());
    }
    return finish_listing(out, stream);
}
