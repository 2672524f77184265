// The requests file and its commands. Every change takes an exclusive
// lock on "<file>.lock" for the whole read, change and replace, so two
// sessions never lose each other's request; the new file replaces the old
// one with a single rename and keeps its owner, group and mode.
#include "sitedb/requests.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "accounts/accounts.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "core/log.h"
#include "core/reply.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "text/templates.h"

namespace {

constexpr size_t HEAD_KEPT = 48;   // a first line of more than 49 bytes with its feed is cut
constexpr size_t TEXT_KEPT = 78;   // a second line of more than 79 bytes with its feed is cut

struct requests_config {
    std::string path;
    long maximum = 0;   // 0 or less: no limit
};

bool requests_configured(requests_config &out)
{
    const config_entry *cur = nullptr;
    const config_entry *e = config_next("requests", cur);
    if (!e || !e->arg(0) || !*e->arg(0)) return false;
    out.path = e->arg(0);
    out.maximum = e->arg(1) ? std::atol(e->arg(1)) : 0;
    return true;
}

std::string rtrim(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s;
}

// The lock of one change of the requests file, held until it goes out of
// scope. Taken as root: the file belongs to the site, not to the user.
class requests_lock {
public:
    explicit requests_lock(const std::string &path)
    {
        kv::root_guard root;
        fd_.reset(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd_) return;
        while (flock(fd_.get(), LOCK_EX) != 0)
            if (errno != EINTR) {
                fd_.reset();
                return;
            }
    }
    bool held() const { return fd_.valid(); }

private:
    kv::unique_fd fd_;   // closing it releases the lock
};

// The temporary file of one change, removed unless it was renamed into place.
class request_temp {
public:
    explicit request_temp(const std::string &path)
    {
        char name[4200];
        std::snprintf(name, sizeof name, "%s.%u.temp", path.c_str(), static_cast<unsigned>(getpid()));
        name_ = name;
        kv::root_guard root;
        fd_.reset(::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    }
    ~request_temp()
    {
        if (fd_ || !placed_) {
            fd_.reset();
            kv::root_guard root;
            ::unlink(name_.c_str());
        }
    }
    bool open() const { return fd_.valid(); }
    const std::string &name() const { return name_; }

    // Writes text and renames the file over path with path's owner, group
    // and mode (0644 for a new file). 0 done, 1 failed (the old file stays).
    int replace(const std::string &path, const std::string &text)
    {
        kv::root_guard root;
        struct stat st {};
        bool had = ::stat(path.c_str(), &st) == 0;
        mode_t mode = had ? (st.st_mode & 07777) : 0644;
        if (kv::write_all(fd_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
        if (had) (void)fchown(fd_.get(), st.st_uid, st.st_gid);
        (void)fchmod(fd_.get(), mode);
        if (::close(fd_.release()) != 0) return 1;
        if (::rename(name_.c_str(), path.c_str()) != 0) {
            log_error("Unable to rename %s to %s: error %d", name_.c_str(), path.c_str(), errno);
            return 1;
        }
        placed_ = true;
        return 0;
    }

private:
    std::string name_;
    kv::unique_fd fd_;
    bool placed_ = false;
};

// The requests now in the file: 0 read (a missing file holds none), 1 the
// file exists but cannot be read.
int read_requests(const std::string &path, std::vector<kv_request> &out)
{
    std::string text;
    kv::root_guard root;
    if (kv::read_file(path, text) != 0) {
        if (errno == ENOENT) return 0;
        return 1;
    }
    out = parse_requests(text);
    return 0;
}

const std::string &session_name() { return g_accounts.session_user.name; }

} // namespace

kv_request make_request(std::string_view user, int64_t when, std::string_view text)
{
    char head[64], body[96];
    std::string u(user), t(text);
    std::snprintf(head, sizeof head, "%-24.24s%-24ld", u.c_str(), static_cast<long>(when));
    std::snprintf(body, sizeof body, "%-75.75s", t.c_str());
    kv_request r;
    r.head = std::string(head).substr(0, HEAD_KEPT);
    r.text = body;
    return r;
}

std::vector<kv_request> parse_requests(std::string_view file)
{
    std::vector<std::string> lines;
    kv::for_each_line(file, [&](std::string_view l) { lines.emplace_back(l); });
    std::vector<kv_request> out;
    for (size_t i = 0; i < lines.size(); i += 2) {
        kv_request r;
        r.head = lines[i].substr(0, HEAD_KEPT);
        if (i + 1 < lines.size()) r.text = lines[i + 1].substr(0, TEXT_KEPT);
        out.push_back(std::move(r));
    }
    return out;
}

std::string format_requests(const std::vector<kv_request> &requests)
{
    std::string out;
    for (const kv_request &r : requests) {
        out += r.head.substr(0, HEAD_KEPT);
        out += '\n';
        out += r.text.substr(0, TEXT_KEPT);
        out += '\n';
    }
    return out;
}

std::string request_requester(const kv_request &r) { return rtrim(r.head.substr(0, 24)); }

std::string request_requester_word(const kv_request &r)
{
    size_t start = r.head.find_first_not_of(" \t");
    if (start == std::string::npos) return "";
    size_t end = r.head.find_first_of(" \t", start);
    return r.head.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string request_text(const kv_request &r) { return squeeze_spaces(r.text); }

void requestlog(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    kv_vlog(LOG_STAMP_PID, "request.log", format, ap);
    va_end(ap);
}

int site_request(int code, const char *arg)
{
    std::string text = arg ? arg : "";
    if (text.size() < 3) {
        reply_final(code, "!RRequest not added, the request is too short.!0");
        return 1;
    }
    requests_config cfg;
    if (!requests_configured(cfg)) {
        string_reply(code, 149, 0);
        return 1;
    }
    requests_lock lock(cfg.path);
    request_temp temp(cfg.path);
    if (!lock.held() || !temp.open()) {
        string_reply(code, 158, 0, temp.name());
        log_error("Can't create file %s while adding a request. Permission problem? Disk full?", temp.name().c_str());
        return 1;
    }
    std::vector<kv_request> all;
    if (read_requests(cfg.path, all) != 0) {
        string_reply(code, 158, 0, cfg.path);
        log_error("Can't create file %s while adding a request. Permission problem? Disk full?", cfg.path.c_str());
        return 1;
    }
    // the oldest make room, so that with the new one there are at most the maximum
    if (cfg.maximum > 0 && all.size() >= static_cast<size_t>(cfg.maximum))
        all.erase(all.begin(), all.begin() + static_cast<long>(all.size() - static_cast<size_t>(cfg.maximum) + 1));
    all.push_back(make_request(session_name(), static_cast<int64_t>(time(nullptr)), text));
    if (temp.replace(cfg.path, format_requests(all)) != 0) {
        string_reply(code, 158, 0, cfg.path);
        log_error("Can't create file %s while adding a request. Permission problem? Disk full?", cfg.path.c_str());
        return 1;
    }
    string_reply(code, 159, 0);
    const kv_user &u = g_accounts.session_user;
    if (kv_event_logging())
        kv_log(LOG_STAMP_TIME, "korvud.log", "REQUEST: \"%s\" \"%.23s\" \"%s\" \"%s\"", text.c_str(), u.name.c_str(),
               u.groups[0].c_str(), u.tagline.c_str());
    requestlog("%s requested %s", u.name.c_str(), text.c_str());
    return 0;
}

int list_requests(int code, bool in_text)
{
    requests_config cfg;
    if (!requests_configured(cfg)) {
        if (!in_text) string_reply(code, 149, 1);
        return 0;
    }
    std::vector<kv_request> all;
    if (read_requests(cfg.path, all) != 0) {
        if (!in_text) string_reply(code, 151, 1);
        return 0;
    }
    int n = 0;
    for (const kv_request &r : all) {
        ++n;
        string_reply(code, 152, 1, n, request_requester(r), request_text(r));
    }
    return n;
}

int site_request_list(int code)
{
    show_text_file(code, "request.head");
    list_requests(code);
    show_text_file(code, "request.foot");
    string_reply(code, 7, 0);
    return 0;
}

int site_reqfilled(int code, const char *args, kv_filled_request *filled)
{
    requests_config cfg;
    if (!requests_configured(cfg)) {
        string_reply(code, 149, 0);
        return 1;
    }
    long number = args ? std::atol(args) : 0;
    requests_lock lock(cfg.path);
    request_temp temp(cfg.path);
    if (!lock.held() || !temp.open()) {
        string_reply(code, 153, 0, temp.name());
        return 1;
    }
    std::vector<kv_request> all;
    if (read_requests(cfg.path, all) != 0) {
        string_reply(code, 154, 0, cfg.path);
        return 1;
    }
    if (all.empty() || number < 1 || static_cast<size_t>(number) > all.size()) {
        string_reply(code, 157, 0);
        return 1;
    }
    kv_request taken = all[static_cast<size_t>(number - 1)];
    all.erase(all.begin() + (number - 1));
    if (temp.replace(cfg.path, format_requests(all)) != 0) {
        string_reply(code, 154, 0, cfg.path);
        return 1;
    }
    std::string requester = request_requester_word(taken);
    std::string text = request_text(taken);
    string_reply(code, 155, 1, requester);
    string_reply(code, 156, 0);
    const kv_user &u = g_accounts.session_user;
    if (kv_event_logging())
        kv_log(LOG_STAMP_TIME, "korvud.log", "REQFILLED: \"%s\" \"%.23s\" \"%s\" \"%s\" \"%.23s\"", text.c_str(),
               u.name.c_str(), u.groups[0].c_str(), u.tagline.c_str(), requester.c_str());
    requestlog("%s filled: %s, requested by %s", u.name.c_str(), text.c_str(), requester.c_str());
    if (filled) {
        filled->requester = requester;
        filled->text = text;
    }
    return 0;
}
