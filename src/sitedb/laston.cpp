// The last-online log: one record appended at each logout that the
// lastonline mode asks for, and the listing that reads it from the end.
#include "sitedb/laston.h"
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "accounts/accounts.h"
#include "accounts/permission.h"
#include "config/config.h"
#include "core/session.h"
#include "sitedb/oneliners.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "text/templates.h"

// Appends a fixed-size record for a finished session and lists those records newest first. At
// logout, add_lastonline combines the transfer totals with the flags in g_laston, lets
// laston_records decide by mode, and appends what make_laston packs. For a listing, site_laston
// turns its arguments into a filter, and list_laston walks the file backwards, filling g_listing
// for each match before the body template is shown. Both paths depend on laston_config, so without
// a configured mode nothing is written or listed. The g_laston flags count only if they are set
// before add_lastonline runs.
kv_laston_state g_laston;

namespace {

// The lastonline line, or null when it is missing or has no mode.
const config_entry *laston_config()
{
    const config_entry *cur = nullptr;
    // Looked up once, so only this first result counts. Its arg(0) is the mode and arg(1), when
    // present, the default listing length.
    const config_entry *e = config_next("lastonline", cur);
    return e && e->arg(0) ? e : nullptr;
}

bool all_digits(std::string_view w)
{
    if (w.empty()) return false;
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    for (char c : w)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string clock_text(int32_t t)
{
    time_t tt = t;
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

} // namespace

std::string laston_path() { return g_core.data_path + "/logs/laston.log"; }

// Each letter has a fixed place, so an upload plus a nuke gives "U----N". The letters are all
// different, which lets list_laston filter with a plain search.
std::string activity_letters(const laston_activity &a)
{
    std::string s = "------";
    if (a.uploaded) s[0] = 'U';
    if (a.downloaded) s[1] = 'D';
    if (a.lost) s[2] = 'L';
    if (a.timed_out) s[3] = 'T';
    if (a.added_user) s[4] = 'A';
    if (a.nuked) s[5] = 'N';
    return s;
}

// A lost connection or a timeout is not activity in itself: a timed-out session without transfers,
// added users or nukes is dropped in modes 1 and 2.
bool laston_records(long mode, const laston_activity &a)
{
    if (mode == 1) return !a.timed_out || a.active();
    if (mode == 2) return a.active();
    return true;
}

laston_record make_laston(std::string_view user, std::string_view group, std::string_view tagline, int64_t login,
                          int64_t logout, uint64_t up, uint64_t down, const laston_activity &a)
{
    laston_record r;
    fill_field(r.user, user, true);
    fill_field(r.group, group, true);
    fill_field(r.tagline, tagline, true);
    r.login = static_cast<int32_t>(login);
    r.logout = static_cast<int32_t>(logout);
    // Keeps the low 32 bits: 5368709120 bytes (5 GiB) are stored as 1073741824.
    r.bytes_up = static_cast<uint32_t>(up);
    r.bytes_down = static_cast<uint32_t>(down);
    // The six letters take up the whole field, so unlike the names above it is filled without a
    // terminator.
    fill_field(r.activity, activity_letters(a), false);
    // r starts uninitialised, so these bytes must be set here or stray memory would reach the log.
    r.reserved[0] = r.reserved[1] = 0;
    return r;
}

void add_lastonline(int status, const laston_totals &totals)
{
    const config_entry *e = laston_config();
    if (!e) return;
    if (check_permission("hideuser", true, 0)) return;
    laston_activity a;
    // Either total is enough, so an uploaded file of zero bytes still counts.
    a.uploaded = totals.files_up > 0 || totals.bytes_up > 0;
    a.downloaded = totals.files_down > 0 || totals.bytes_down > 0;
    a.lost = g_core.connection_lost || status == -1;
    a.timed_out = g_core.session_time_exceeded || status == 10;
    a.added_user = g_laston.added_user;
    a.nuked = g_laston.nuked;
    // A mode that is not a number becomes 0 through atol, which records every session that gets
    // this far.
    if (!laston_records(std::atol(e->arg(0)), a)) return;
    const kv_user &u = g_accounts.session_user;
    laston_record r = make_laston(u.name, u.groups[0], u.tagline, g_core.session_start, site_now(), totals.bytes_up,
                                  totals.bytes_down, a);
    // Held until the function returns, so the append runs under it. A failed append is ignored and
    // does not disturb the logout.
    kv::root_guard root;
    (void)kv::append_record(laston_path(), std::string_view(reinterpret_cast<const char *>(&r), sizeof r));
}

// Words may come in any order: "5 -bob =staff U" gives count 5, user bob, group staff and type U.
// A repeated user or group replaces the former one, while the first count and first type stay.
laston_filter parse_laston_args(std::string_view args)
{
    laston_filter f;
    bool have_count = false, have_type = false;
    size_t pos = 0;
    while (pos < args.size()) {
        size_t start = args.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        size_t end = args.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = args.size();
        std::string_view w = args.substr(start, end - start);
        pos = end;
        if (!have_count && all_digits(w)) {
            // More than six digits become 1000000 without conversion, so atol cannot overflow. The
            // copy supplies the terminator that a string_view lacks.
            f.count = w.size() > 6 ? 1000000 : std::atol(std::string(w).c_str());
            have_count = true;
        } else if (w[0] == '-') {
            f.user = std::string(w.substr(1));
        } else if (w[0] == '=') {
            f.group = std::string(w.substr(1));
        } else if (!have_type) {
            // Only the first character is kept and its case matters. A second number also lands
            // here, so in "5 7" the 7 becomes a type that matches no record.
            f.type = w[0];
            have_type = true;
        }
    }
    return f;
}

int list_laston(int code, const laston_filter &filter, bool in_text)
{
    const config_entry *e = laston_config();
    if (!e) {
        if (!in_text) string_reply(code, 570, 1);
        return 0;
    }
    long count = filter.count;
    // The order is the caller's count, then the configured one, then 10, which also replaces a
    // configured value below 1.
    if (count < 1) count = e->arg(1) ? std::atol(e->arg(1)) : 10;
    if (count < 1) count = 10;
    kv::unique_fd fd;
    {
        // Privilege is needed only for the open; the descriptor stays readable afterwards.
        kv::root_guard root;
        fd.reset(::open(laston_path().c_str(), O_RDONLY | O_CLOEXEC));
    }
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        if (!in_text) string_reply(code, 570, 1);
        return 0;
    }
    long shown = 0;
    // The division ignores an incomplete record at the end: 300 bytes give 2 records, read at
    // offsets 136 and 0. Skipped records do not raise shown, so a filter searches further back
    // until count matches are found.
    for (off_t i = st.st_size / static_cast<off_t>(sizeof(laston_record)); i > 0 && shown < count; --i) {
        laston_record r;
        if (pread(fd.get(), &r, sizeof r, (i - 1) * static_cast<off_t>(sizeof r)) != static_cast<ssize_t>(sizeof r))
            break;
        std::string letters = field_text(r.activity);
        if (!filter.user.empty() && field_text(r.user) != filter.user) continue;
        if (!filter.group.empty() && field_text(r.group) != filter.group) continue;
        if (filter.type && letters.find(filter.type) == std::string::npos) continue;
        g_listing.counter = static_cast<uint32_t>(++shown);
        g_listing.set_slot(0, field_text(r.user));
        g_listing.set_slot(1, field_text(r.group));
        g_listing.set_slot(2, field_text(r.tagline));
        g_listing.set_slot(3, clock_text(r.login));
        g_listing.set_slot(4, clock_text(r.logout));
        g_listing.set_slot(5, std::to_string(r.bytes_up));
        g_listing.set_slot(6, std::to_string(r.bytes_down));
        g_listing.set_slot(7, letters);
        show_template_body(code, "laston.body");
    }
    return static_cast<int>(shown);
}

int site_laston(int code, const char *args)
{
    // Checked before the header so that a disabled feature gets a single final reply. If only the
    // log is unreadable, list_laston sends 570 as a continuation and record 7 still ends the
    // command.
    if (!laston_config()) {
        string_reply(code, 570, 0);
        return 0;
    }
    show_text_file(code, "laston.head");
    list_laston(code, parse_laston_args(args ? args : ""));
    show_text_file(code, "laston.foot");
    string_reply(code, 7, 0);
    return 0;
}
