// Statistics reports over every userfile: user and group top lists and the
// TRAFFIC summary. Rows are ranked with a stable sort, so equal totals keep
// the order of the users directory (and of the group list).
#include "sitedb/stats.h"
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>
#include "accounts/flags.h"
#include "accounts/groupfile.h"
#include "accounts/permission.h"
#include "accounts/pwfile.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "text/templates.h"

namespace {

// One row drives a whole report: kind is the lookup key, stem builds the names of the head, body
// and foot texts, and groups selects group_top over user_top.
struct top_report {
    int kind;
    const char *stem;
    int counter;     // statistics triple; -1 for the nuke counters
    bool groups;
};

// A new report needs only a row here. Rows with groups true need a real counter, since group_top
// indexes the statistics with it unchecked; the one row with -1 goes to user_top, which tests for
// it.
constexpr top_report reports[] = {
    {TOP_ALUP, "alup", STAT_ALLUP, false},       {TOP_ALDN, "aldn", STAT_ALLDN, false},
    {TOP_WKUP, "wkup", STAT_WKUP, false},        {TOP_WKDN, "wkdn", STAT_WKDN, false},
    {TOP_MONTHUP, "monthup", STAT_MONTHUP, false}, {TOP_MONTHDN, "monthdn", STAT_MONTHDN, false},
    {TOP_DAYUP, "dayup", STAT_DAYUP, false},     {TOP_DAYDN, "daydn", STAT_DAYDN, false},
    {TOP_GPAL, "gpal", STAT_ALLUP, true},        {TOP_GPAD, "gpad", STAT_ALLDN, true},
    {TOP_GPWK, "gpwk", STAT_WKUP, true},         {TOP_GPWD, "gpwd", STAT_WKDN, true},
    {TOP_GPMU, "gpmu", STAT_MONTHUP, true},      {TOP_GPMD, "gpmd", STAT_MONTHDN, true},
    {TOP_NUKETOP, "nuketop", -1, false},
};

const top_report *find_report(int kind)
{
    // An unknown kind gives nullptr, which site_top turns into a return of 1 without any reply.
    for (const top_report &r : reports)
        if (r.kind == kind) return &r;
    return nullptr;
}

bool all_digits(std::string_view w)
{
    // Without this test an empty word would pass as a number, as the loop would find nothing to
    // reject.
    if (w.empty()) return false;
    for (char c : w)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Name of stat section number, "DEFAULT" when no line names it.
std::string section_name(int number)
{
    int i = 0;
    for (const config_entry *e : config_lines("stat_section")) {
        // A line without a second argument ends the numbering. parse_report_args stops at the same
        // point, so a number found there leads back to the same name here.
        if (!e->arg(1)) break;
        if (i == number) return e->arg(0);
        ++i;
    }
    return "DEFAULT";
}

// The DEFAULT section adds nothing to the names of head and foot texts; another section puts its
// own name in front, so each can have its own.
std::string section_prefix(const std::string &name) { return strcasecmp(name.c_str(), "DEFAULT") == 0 ? "" : name; }

std::string users_dir() { return g_core.data_path + "/users"; }

bool ends_with_lock(const std::string &name)
{
    // The length test comes first, since the pointer would otherwise start before the beginning of
    // a name shorter than five characters.
    return name.size() >= 5 && strcasecmp(name.c_str() + name.size() - 5, ".lock") == 0;
}

// Names of the users directory in its own order. Outside tools park
// accounts with owner or group 99; the templates "default.*" are no
// accounts. skip_99 false keeps the parked ones (the TRAFFIC totals).
bool account_files(std::vector<std::string> &out, bool skip_99)
{
    const std::string dir = users_dir();
    // Held for the whole scan, as the lstat calls below need the same access as opening the
    // directory.
    kv::root_guard root;
    kv::unique_dir d(opendir(dir.c_str()));
    if (!d) return false;
    while (const struct dirent *e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name.compare(0, 8, "default.") == 0 || ends_with_lock(name)) continue;
        struct stat st {};
        // lstat does not follow symbolic links, so a link to a userfile is skipped along with
        // directories and other special entries. An entry removed since readdir returned it is
        // skipped too.
        if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (skip_99 && (st.st_uid == 99 || st.st_gid == 99)) continue;
        out.push_back(std::move(name));
    }
    return true;
}

// The row count after the first max_ustats / max_gstats line that admits
// the session user.
int row_limit(const char *keyword, int count)
{
    // A configured limit can lower the requested count but not raise it: with a limit of 25, a
    // request for 50 gives 25 and a request for 10 stays 10. A limit of 0 shows no rows. A
    // negative one changes nothing, yet still ends the search, because the first line that admits
    // the user decides.
    for (const config_entry *e : config_lines(keyword)) {
        if (!e->arg(0)) continue;
        if (!check_permission(keyword, true, 1, e)) continue;
        long n = std::atol(e->arg(0));
        if (n >= 0 && n < count) count = static_cast<int>(n);
        break;
    }
    return count;
}

std::string grouped(uint64_t v)
{
    char buf[40];
    format_grouped(buf, sizeof buf, v);
    return buf;
}

std::string printed(const char *format, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// The group filter is kept for users with -grpstats and for the group's
// own administrators.
bool group_filter_allowed(const std::string &group)
{
    // An empty name means no filter was asked for. Where the answer is false, user_top lists all
    // users instead of refusing the report.
    if (group.empty()) return false;
    if (check_permission("-grpstats", true, 0)) return true;
    const kv_user &me = g_accounts.session_user;
    return has_flag(me.flags, FLAG_GADMIN) && isgadmin(&me, group);
}

struct group_entry {
    std::string name, description;
};

// The groups of the group file in its order, with their descriptions.
std::vector<group_entry> group_list()
{
    std::vector<group_entry> out;
    // The group file may already be open for a caller. It is then walked as it stands and left
    // open; only an opening made here is closed again.
    bool was_open = g_accounts.grf.open;
    if (!was_open && kvpw::gr_open(0) != 1) return out;
    // Names and descriptions are copied out because the nodes are not used after the close. The
    // password field serves as the description until a groupfile supplies a better one.
    for (const auto &node : g_accounts.grf.nodes) out.push_back({node.entry.gr_name, node.entry.gr_passwd});
    if (!was_open) kvpw::gr_close();
    // the group cookies keep showing the group they showed before
    const kv_group_record kept = g_accounts.group;
    // Each load goes through the shared g_accounts.group, which is why it is saved above and put
    // back below. A groupfile that fails to load or has an empty description leaves the text from
    // the group file in place.
    for (group_entry &g : out)
        if (load_groupfile(g.name) == 0 && !g_accounts.group.description.empty())
            g.description = g_accounts.group.description;
    g_accounts.group = kept;
    return out;
}

int users_unreadable(int code)
{
    string_reply(code, 299, 0, users_dir());
    return 1;
}

// Works in two passes: every userfile is loaded in turn into g_accounts.work and reduced to a row,
// then the sorted rows are fed to the body template through the listing slots. Loading replaces
// the work user, so a caller must not rely on its earlier contents.
int user_top(int code, const top_report &rep, const kv_report_args &a, int section, const std::string &prefix,
             bool in_text)
{
    std::vector<std::string> names;
    if (!account_files(names, true)) return in_text ? 1 : users_unreadable(code);
    bool filter = group_filter_allowed(a.group);
    std::vector<kv_user_row> rows;
    uint64_t total = 0;
    for (const std::string &n : names) {
        // A userfile that cannot be loaded is left out of the ranking, and the report goes on.
        if (load_userfile(n) != 0) continue;
        if (filter && !is_member(a.group)) continue;
        const kv_user &u = g_accounts.work;
        const kv_section &s = u.sections[section];
        kv_user_row r;
        r.name = u.name;
        r.tagline = u.tagline;
        r.group = u.groups[0].substr(0, 15);
        // The nuke report has counter -1, which must not be used as an index; its rows keep the
        // default transfer figures and are ranked by nukes.
        if (rep.counter >= 0) {
            const kv_stat &st = s.stats[rep.counter];
            r.files = st.files;
            r.kib = st.kib;
            r.seconds = st.seconds;
        }
        r.nukes = s.times_nuked;
        r.nuked_mib = s.nuked_mib;
        // Summed after the group filter but before the row limit. Shares therefore relate to all
        // users who passed the filter, and the percentages shown can add up to less than 100.
        total += r.kib;
        rows.push_back(std::move(r));
    }
    const bool nukes = rep.counter < 0;
    sort_user_rows(rows, nukes);
    int limit = row_limit("max_ustats", a.count);
    show_text_file(code, prefix + rep.stem + ".head");
    // Only head and foot carry the section prefix; the body template is shared by all sections.
    const std::string body = std::string(rep.stem) + ".body";
    for (size_t i = 0; i < rows.size() && static_cast<int>(i) < limit; ++i) {
        const kv_user_row &r = rows[i];
        // The rows are in descending order, so the first zero means that only zeros follow.
        if (nukes ? r.nukes == 0 : r.kib == 0) break;
        g_listing.counter = static_cast<uint32_t>(i + 1);
        g_listing.set_slot(2, r.tagline);
        g_listing.set_slot(3, r.name);
        g_listing.set_slot(4, r.group);
        if (nukes) {
            g_listing.set_slot(5, grouped(r.nukes));
            g_listing.set_slot(6, grouped(r.nuked_mib));
        } else {
            g_listing.set_slot(0, grouped(r.files));
            // Whole MiB, rounded down: 2047 KiB shows as 1. A user with less than 1024 KiB is
            // still listed, with 0, because the test above looks at KiB.
            g_listing.set_slot(5, grouped(r.kib / 1024));
            g_listing.set_slot(6, printed("%.0f", row_speed(r.kib, r.seconds)));
            g_listing.set_slot(7, printed("%2.1f%%", row_share(r.kib, total)));
        }
        show_template_body(code, body);
    }
    show_text_file(code, prefix + rep.stem + ".foot");
    // Inside a site text the surrounding command sends the final reply, so none is sent here.
    if (!in_text) string_reply(code, 7, 0);
    return 0;
}

// Tallies users into one row per group, then ranks and prints like user_top. The group filter in a
// plays no part.
int group_top(int code, const top_report &rep, const kv_report_args &a, int section, const std::string &prefix,
              bool in_text)
{
    std::vector<std::string> names;
    if (!account_files(names, true)) return in_text ? 1 : users_unreadable(code);
    std::vector<kv_group_row> rows;
    for (group_entry &g : group_list()) rows.push_back({g.name, g.description, 0, 0, 0});
    // Must be the last row while users are counted, because the lookup below starts from
    // rows.back() as its fallback.
    rows.push_back({"NoGroup", "", 0, 0, 0});
    for (const std::string &n : names) {
        if (load_userfile(n) != 0) continue;
        const kv_user &u = g_accounts.work;
        // users without a group, or with one the group file does not list, count under NoGroup
        kv_group_row *row = &rows.back();
        // Only the first group of a user is looked at, with an exact, case-sensitive comparison,
        // so a user in several groups is counted once. The pointer into rows stays valid because
        // nothing is added during the count.
        for (kv_group_row &r : rows)
            if (!u.groups[0].empty() && r.name == u.groups[0]) {
                row = &r;
                break;
            }
        const kv_stat &st = u.sections[section].stats[rep.counter];
        row->members += 1;
        row->files += st.files;
        row->kib += st.kib;
    }
    // Sorting has to wait until the count is finished, as it moves NoGroup away from the end.
    sort_group_rows(rows);
    int limit = row_limit("max_gstats", a.count);
    show_text_file(code, prefix + rep.stem + ".head");
    const std::string body = std::string(rep.stem) + ".body";
    for (size_t i = 0; i < rows.size() && static_cast<int>(i) < limit; ++i) {
        const kv_group_row &r = rows[i];
        // Groups without traffic end the list here, even when they have members.
        if (r.kib == 0) break;
        g_listing.counter = static_cast<uint32_t>(i + 1);
        g_listing.set_slot(0, grouped(r.files));
        g_listing.set_slot(2, r.description);
        g_listing.set_slot(3, std::to_string(r.members));
        g_listing.set_slot(4, r.name);
        g_listing.set_slot(5, grouped(r.kib / 1024));
        show_template_body(code, body);
    }
    show_text_file(code, prefix + rep.stem + ".foot");
    if (!in_text) string_reply(code, 7, 0);
    return 0;
}

} // namespace

// Words may come in any order. "5 =STAFF 2" gives count 5, group STAFF and section 2: the first
// number is the count, and a later one falls through to the section branch.
kv_report_args parse_report_args(std::string_view args)
{
    kv_report_args a;
    bool have_count = false;
    size_t pos = 0;
    while (pos < args.size()) {
        size_t start = args.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        size_t end = args.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = args.size();
        std::string w(args.substr(start, end - start));
        pos = end;
        if (w[0] == '=') {
            // A later group word replaces an earlier one, and a lone "=" leaves the group empty,
            // which means no filter.
            a.group = w.substr(1);
        } else if (!have_count && all_digits(w)) {
            // more digits than any site has accounts: as many rows as there are
            long n = w.size() > 6 ? 1000000 : std::atol(w.c_str());
            // A count of 0 becomes 10. Words of more than six digits were already replaced by
            // 1000000, so the cast to int cannot overflow.
            a.count = n > 0 ? static_cast<int>(n) : 10;
            have_count = true;
        } else {
            int i = 0, found = -1;
            for (const config_entry *e : config_lines("stat_section")) {
                if (!e->arg(1)) break;
                // The first matching line wins when a name occurs twice, while i keeps counting
                // lines to stay in step with section_name.
                if (strcasecmp(e->arg(0), w.c_str()) == 0 && found < 0) found = i;
                ++i;
            }
            // A single character that names no section is read as a digit: "3" gives 3, while "#"
            // gives 35 - 48 = -13 and ends up as section 0 below. A longer unknown word leaves the
            // section untouched.
            if (found < 0 && w.size() == 1) found = w[0] - '0';
            if (found >= 0 || w.size() == 1) a.section = found < 0 || found >= KV_SECTIONS ? 0 : found;
        }
    }
    return a;
}

void sort_user_rows(std::vector<kv_user_row> &rows, bool by_nukes)
{
    // The strict comparison makes equal rows compare false both ways, as the sort requires, and so
    // leaves them in their incoming order.
    std::stable_sort(rows.begin(), rows.end(), [by_nukes](const kv_user_row &x, const kv_user_row &y) {
        return by_nukes ? x.nukes > y.nukes : x.kib > y.kib;
    });
}

void sort_group_rows(std::vector<kv_group_row> &rows)
{
    std::stable_sort(rows.begin(), rows.end(), [](const kv_group_row &x, const kv_group_row &y) { return x.kib > y.kib; });
}

double row_speed(uint64_t kib, uint64_t seconds)
{
    // KiB per second; 0 when no time was recorded, which avoids a division by zero.
    return seconds ? static_cast<double>(kib) / static_cast<double>(seconds) : 0.0;
}

double row_share(uint64_t kib, uint64_t total)
{
    // 512 of 2048 KiB gives 25.0; an empty total gives 0.
    return total ? static_cast<double>(kib) * 100.0 / static_cast<double>(total) : 0.0;
}

int site_top(int code, int kind, const char *args, int current_section, bool in_text)
{
    const top_report *rep = find_report(kind);
    if (!rep) return 1;
    kv_report_args a = parse_report_args(args ? args : "");
    int section = a.section;
    std::string name;
    // A negative section means the arguments chose none, so the caller's section is used, with the
    // name the session already holds instead of a lookup by number.
    if (section < 0) {
        section = current_section;
        name = g_accounts.section_name;
    } else {
        name = section_name(section);
    }
    // The reports index the sections array with this number unchecked, so a value out of range
    // from the caller falls back to 0.
    if (section < 0 || section >= KV_SECTIONS) section = 0;
    std::string prefix = section_prefix(name);
    return rep->groups ? group_top(code, *rep, a, section, prefix, in_text)
                       : user_top(code, *rep, a, section, prefix, in_text);
}

std::vector<std::string> traffic_lines(const uint64_t files[STAT_KINDS], const double mib[STAT_KINDS],
                                       const double seconds[STAT_KINDS])
{
    // Sets the printing order apart from the numeric order of the counters. The labels are padded
    // to 15 characters to keep the columns aligned.
    static const struct {
        int counter;
        const char *label;
    } order[] = {
        {STAT_ALLUP, "Total Uploads  "}, {STAT_ALLDN, "Total Downloads"}, {STAT_MONTHUP, "Month Uploads  "},
        {STAT_MONTHDN, "Month Downloads"}, {STAT_WKUP, "Week Uploads   "}, {STAT_WKDN, "Week Downloads "},
        {STAT_DAYUP, "Day Uploads    "}, {STAT_DAYDN, "Day Downloads  "},
    };
    std::vector<std::string> out;
    for (const auto &o : order) {
        // A missing time counts as one second. The rate is MiB times 1024 over seconds, so 10 MiB
        // in 4 seconds prints 2560 K/s.
        double secs = seconds[o.counter] > 0 ? seconds[o.counter] : 1;
        char line[256];
        std::snprintf(line, sizeof line, "!E| !D%s !F| !H%6llu !F|!H%8.f !F|!H%5.f K/s  !E|", o.label,
                      static_cast<unsigned long long>(files[o.counter]), mib[o.counter],
                      mib[o.counter] * 1024.0 / secs);
        out.push_back(line);
    }
    return out;
}

int site_traffic(int code)
{
    std::vector<std::string> names;
    if (!account_files(names, false)) return users_unreadable(code);
    uint64_t files[STAT_KINDS] = {};
    double mib[STAT_KINDS], seconds[STAT_KINDS];
    for (int k = 0; k < STAT_KINDS; ++k) mib[k] = seconds[k] = 1;   // no division by zero
    for (const std::string &n : names) {
        if (load_userfile(n) != 0) continue;
        const kv_user &u = g_accounts.work;
        for (const kv_section &s : u.sections)
            for (int k = 0; k < STAT_KINDS; ++k) {
                files[k] += s.stats[k].files;
                // Each section is rounded down to whole MiB before it is added: two sections of
                // 1500 KiB contribute 1 + 1 = 2, not the 2.9 of their sum.
                mib[k] += static_cast<double>(s.stats[k].kib / 1024);
                seconds[k] += static_cast<double>(s.stats[k].seconds);
            }
    }
    show_text_file(code, "traffic.head");
    // The line goes through "%s" so that its text is not taken as a format.
    for (const std::string &l : traffic_lines(files, mib, seconds)) reply_part(code, "%s", l.c_str());
    show_text_file(code, "traffic.foot");
    string_reply(code, 7, 0);
    return 0;
}
