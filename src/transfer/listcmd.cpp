// LIST, NLST and STAT with a path around the lister: argument checks,
// wildcard expansion inside the home, the data connection, answers to the
// control connection while the listing runs, and the closing status line.
#include "transfer/listcmd.h"
#include "transfer/statline.h"
#include "config/settings.h"
#include "core/reply.h"
#include "core/session.h"
#include "fsview/glob.h"
#include "fsview/list.h"
#include "fsview/path.h"
#include "online/online.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "transfer/dataconn.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

namespace {

bool is_pattern_component(const std::string &c) { return c.find_first_of("*?[{") != std::string::npos; }

std::vector<std::string> split_components(const std::string &p)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t slash = p.find('/', start);
        out.push_back(p.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

// Between blocks of a listing: the control connection is answered; before a
// block is written the data connection must take it.
int listing_checkpoint(int fd)
{
    if (answer_control() == 1) return 1;
    if (fd < 0) return 0;
    if (data_wait(fd, POLLOUT, -1) < 0) return 1;
    rearm_idle_alarm();
    return 0;
}

// The option word ("-la") and the path that follows it.
void split_argument(const std::string &arg, std::string &option, std::string &path)
{
    option.clear();
    path = arg;
    if (arg.empty() || arg[0] != '-') return;
    size_t blank = arg.find(' ');
    option = arg.substr(0, blank);
    path = blank == std::string::npos ? std::string() : arg.substr(blank + 1);
}

} // namespace

int finish_listing(kv_list_output &out, kv_data_stream &stream)
{
    int result = 0;
    if (!out.stopped()) list_flush(out);
    if (out.failed && !out.abandoned && answer_control() == 1) out.abandoned = true;
    g_dataconn.byte_count += out.bytes;
    if (out.abandoned) {
        result = 1;
    } else if (out.failed) {
        reply_errno(550, "Data connection");
        result = 1;
    } else {
        online_add_bytes(out.bytes);
        send_statline();
    }
    g_reply.data_fill = 0;
    close_data_connection(stream);
    g_core.transfer_state = XFER_NONE;
    return result;
}

namespace {

struct listing {
    kv_data_stream stream;
    kv_list_output out;
    int form;
    int type;                     // transfer type: 1 ASCII
    bool sent = false;
    bool open_failed = false;     // answered by the data connection already

    listing(int f, int t) : form(f), type(t)
    {
        out.checkpoint = listing_checkpoint;
    }

    // Opens the data connection the first time something is to be sent.
    bool open()
    {
        if (stream.valid()) return true;
        if (open_failed) return false;
        stream = open_data_connection(form == 1 ? "file listing" : "directory listing", -1, "w", DATA_LISTING, type);
        if (!stream.valid()) {
            open_failed = true;
            return false;
        }
        out.fd = stream.fd;
        g_core.transfer_state = XFER_LISTING;
        return true;
    }

    // Ends the listing: status line (or the failure), then the connection.
    int finish() { return finish_listing(out, stream); }

    // Stops early after a reply: the connection (if any) is released.
    int abandon()
    {
        g_reply.data_fill = 0;
        close_data_connection(stream);
        g_core.transfer_state = XFER_NONE;
        return 1;
    }

    // One line: prefix and text as printable_name shows them, then the
    // line end of the transfer type.
    void send_line(std::string_view prefix, std::string_view text = {})
    {
        if (!open()) return;
        sent = true;
        if (prefix.size() + text.size() + 2 > LIST_BLOCK) {
            std::string shown = printable_name(std::string(prefix) + std::string(text));
            list_write(out, shown.data(), shown.size());
            if (type == 1) list_write(out, "\r\n", 2);
            else list_write(out, "\n", 1);
            return;
        }
        char *start = list_space(out, prefix.size() + text.size() + 2);
        if (!start) return;
        char *p = start;
        for (std::string_view part : {prefix, text})
            for (char c : part) *p++ = static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
        if (type == 1) *p++ = '\r';
        *p++ = '\n';
        out.fill += static_cast<size_t>(p - start);
    }
};

// Directory bytes read per batch of an NLST of a directory (some hundreds
// of names).
constexpr size_t NLST_BATCH = 16 * 1024;

// NLST of one name without an option word. Returns false when the command
// has to stop (a reply has been sent or the listing was abandoned).
bool nlst_name(listing &l, const std::string &name, bool from_pattern)
{
    std::string r;
    if (resolve_path(name.c_str(), r, true) != 0) {
        reply_errno(550, name.c_str());
        return false;
    }
    if (!inside_home(r)) {
        std::string home(strip_trailing_slashes(home_directory()));
        r = home.empty() ? std::string("/") : home;
    }
    struct stat st {};
    size_t slash = r.rfind('/');
    std::string parent = slash == 0 ? "/" : r.substr(0, slash), base = r.substr(slash + 1);
    bool visible = r == std::string(strip_trailing_slashes(home_directory())) || list_entry_visible(parent, base.c_str());
    if (!visible) errno = ENOENT;
    if (!visible || ::stat(r.c_str(), &st) != 0) {
        reply_errno(550, name.c_str());
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        l.send_line(name);
        return !l.out.stopped() && !l.open_failed;
    }
    if (!S_ISDIR(st.st_mode)) return true;
    kv::unique_fd d(::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return true;
    const entry_filter filter(r);
    std::string full = r;
    if (full.back() != '/') full += '/';
    const size_t stem = full.size();
    // every line is the name as given (a leading "./" dropped), "/" and the entry
    std::string prefix = join_path(name, "");
    if (prefix.compare(0, 2, "./") == 0) prefix.erase(0, 2);
    // The entries go out in the directory's order as they are read, a batch
    // at a time, so that the client takes the first ones while the rest is
    // read; what could be read is listed.
    kv_dir_reader reader(d.get(), NLST_BATCH);
    kv_dir_names names;
    while (reader.next(names) > 0) {
        for (const kv_dir_names::item &it : names.items) {
            std::string_view n = names.view(it);
            if (n == "." || n == "..") continue;
            full.resize(stem);
            full.append(n.data(), n.size());
            if (full.size() > KV_PATH_MAX) continue;
            if (!filter.visible(n.data(), full)) continue;
            if (from_pattern) {
                // the directory tells the kind of most entries; the others are looked at
                struct stat es {};
                if (it.type != DT_UNKNOWN ? it.type != DT_REG
                                          : ::fstatat(d.get(), n.data(), &es, AT_SYMLINK_NOFOLLOW) != 0 ||
                                                !S_ISREG(es.st_mode))
                    continue;
            }
            l.send_line(prefix, n);
            if (l.open_failed || l.out.stopped()) return false;
        }
        names.items.clear();
        names.text.clear();
        if (l.sent && list_flush(l.out) != 0) return false;
    }
    return true;
}

} // namespace

int expand_client_pattern(const std::string &pattern, std::vector<std::string> &out, std::string &error)
{
    out.clear();
    error.clear();
    std::string p = pattern;
    if (!p.empty() && p[0] == '~') p = p.size() > 1 && p[1] == '/' ? p.substr(1) : "/" + p.substr(1); // the home
    std::vector<std::string> comps = split_components(p);
    size_t first = 0;
    while (first < comps.size() && !is_pattern_component(comps[first])) ++first;
    if (first == comps.size()) {
        out.push_back(p);
        return 0;
    }
    std::string prefix;
    for (size_t i = 0; i < first; ++i) {
        prefix += comps[i];
        prefix += '/';
    }
    std::string rest;
    for (size_t i = first; i < comps.size(); ++i) {
        if (i > first) rest += '/';
        rest += comps[i];
    }
    std::string base;
    if (resolve_path(prefix.empty() ? "." : prefix.c_str(), base, true) != 0) {
        error = "Pathname too long";
        return -1;
    }
    if (!inside_home(base)) return 0;
    std::string full = base == "/" ? "/" + rest : base + "/" + rest;
    std::vector<std::string> found;
    if (glob_expand(full, found, &error) != 0) return -1;
    size_t skip = base == "/" ? 1 : base.size() + 1;
    for (const std::string &m : found) {
        if (m.size() < skip || !path_within(m, base)) continue;
        std::string tail = m.substr(skip);
        std::string dir = base;
        bool keep = !tail.empty();
        for (const std::string &c : split_components(tail)) {
            if (c.empty()) continue;
            if (c == "." || c == ".." || !list_entry_visible(dir, c.c_str())) {
                keep = false;
                break;
            }
            dir = join_path(dir, c);
        }
        if (keep) out.push_back(prefix + tail);
    }
    return 0;
}

int list_command(const char *arg_text, int form, int type)
{
    std::string arg = arg_text ? arg_text : ".";
    if (form == 2) {
        bool raw = g_reply.raw_output;
        g_reply.raw_output = true; // the path is shown as it is
        reply_part(213, "status of %s:", arg.c_str());
        g_reply.raw_output = raw;
        reply_flush();
        kv_list_output out;
        out.fd = g_reply.control_fd;
        g_reply.data_fill = 0;
        print_dir(arg.c_str(), 0, out, false);
        list_flush(out);
        g_reply.data_fill = 0;
        string_reply(213, 256, 0);
        return 0;
    }

    int max_stars = g_settings.lslong_max_stars;
    int stars = static_cast<int>(std::count(arg.begin(), arg.end(), '*'));
    if (max_stars != 0 && stars > max_stars) {
        string_reply(550, 253, 0, stars);
        return 1;
    }

    std::string option, path;
    split_argument(arg, option, path);
    std::vector<std::string> names;
    bool from_pattern = has_glob_chars(path);
    if (from_pattern) {
        std::string error;
        if (expand_client_pattern(path, names, error) != 0) {
            reply_final(550, "%s", error.c_str());
            return 1;
        }
        if (names.empty()) {
            errno = ENOENT;
            reply_errno(550, arg.c_str());
            return 1;
        }
    }

    listing l(form, type);
    if (form == 0 || !option.empty()) {
        if (!l.open()) return 1;
        if (!from_pattern) {
            print_dir(arg.c_str(), form, l.out);
        } else {
            for (const std::string &n : names) {
                std::string one = option.empty() ? n : option + " " + n;
                print_dir(one.c_str(), form, l.out);
                if (l.out.stopped()) break;
            }
        }
        return l.finish();
    }

    if (!from_pattern) names.push_back(path.empty() ? "." : path);
    for (const std::string &n : names)
        if (!nlst_name(l, n, from_pattern)) {
            if (l.open_failed) return 1; // answered when the connection failed
            return l.abandon();
        }
    if (!l.sent) {
        string_reply(550, 254, 0);
        return 1;
    }
    return l.finish();
}
