// kvsite stats: totals of the site from its userfiles and groupfiles (the
// counters as the userfiles hold them), for people or as JSON.
#include "json.h"
#include "kvsite.h"
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/names.h"
#include "accounts/userfile.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/raii.h"
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

namespace {

// Upload and download counters of one period.
struct period {
    kv_stat up, down;
};

// One index serves p, period_names, up_kind and down_kind alike, so a change of the order has to
// be made in all four.
struct totals {
    period p[4]; // all time, month, week, day
};

constexpr const char *period_names[4] = {"alltime", "month", "week", "day"};
// Maps the period index to the position of its counter in a section's stats array: index 2 is
// "week" and reads STAT_WKUP here and STAT_WKDN below.
constexpr int up_kind[4] = {STAT_ALLUP, STAT_MONTHUP, STAT_WKUP, STAT_DAYUP};
constexpr int down_kind[4] = {STAT_ALLDN, STAT_MONTHDN, STAT_WKDN, STAT_DAYDN};

void add(kv_stat &to, const kv_stat &from)
{
    to.files += from.files;
    to.kib += from.kib;
    to.seconds += from.seconds;
}

// Every section of the account counts; statistics are kept per section.
void add_user(totals &t, const kv_user &u)
{
    for (const kv_section &s : u.sections)
        for (int i = 0; i < 4; ++i) {
            add(t.p[i].up, s.stats[up_kind[i]]);
            add(t.p[i].down, s.stats[down_kind[i]]);
        }
}

// A section with ratio -1 uses the credits of section 0: its own field is
// not counted.
int64_t credits_of(const kv_user &u)
{
    // Section 0 counts whatever its own ratio is. With credits of 1000 in section 0, 500 in a
    // section with ratio -1 and 200 in one with ratio 3, the result is 1200.
    int64_t c = u.sections[0].credits;
    for (int i = 1; i < KV_SECTIONS; ++i)
        if (u.sections[i].ratio != -1) c += u.sections[i].credits;
    return c;
}

// A row comes into being from either side: from a groupfile, which sets has_file, or from an
// account that names the group. A row can therefore have a file and no members, or members and no
// file.
struct group_row {
    bool has_file = false;
    unsigned members = 0;
    totals t;
};

// Names of the regular files of dir that pass the name rule.
int list_names(const std::string &dir, std::vector<std::string> &out)
{
    // When the directory can't be opened the caller gets -1 with errno still set by opendir, and
    // run_stats prints it.
    kv::unique_dir d(::opendir(dir.c_str()));
    if (!d) return -1;
    while (struct dirent *e = ::readdir(d.get())) {
        std::string n = e->d_name;
        // Names longer than 23 characters or against the name rule are left out before is_file is
        // asked, so stray files in the directory are not taken for accounts or groups.
        if (n.size() > 23 || !name_rule_ok(n)) continue;
        if (is_file(dir + "/" + n)) out.push_back(n);
    }
    return 0;
}

std::string stat_json(const kv_stat &s)
{
    char buf[128];
    // The longest result, with a 10-digit file count and two 20-digit numbers, is 83 characters,
    // so the buffer never cuts the JSON short.
    std::snprintf(buf, sizeof buf, "{\"files\": %" PRIu32 ", \"kib\": %" PRIu64 ", \"seconds\": %" PRIu64 "}", s.files,
                  s.kib, s.seconds);
    return buf;
}

// The period names go into the JSON unescaped, which holds as long as they are plain literals
// without quotes or backslashes.
std::string totals_json(const totals &t)
{
    std::string out = "{";
    for (int i = 0; i < 4; ++i) {
        out += std::string(i ? ", " : "") + "\"" + period_names[i] + "\": {\"up\": " + stat_json(t.p[i].up) +
               ", \"down\": " + stat_json(t.p[i].down) + "}";
    }
    return out + "}";
}

// Works in three steps: collect the names of userfiles and groupfiles, load the accounts one by
// one into site and group sums, then print those sums as JSON or as tables. Both forms use the
// same numbers.
int run_stats(int argc, char **argv)
{
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) json = true;
        else return kvsite_usage("stats");
    }
    kvsite_site site;
    // Has to come before the userfiles are loaded: it points the library's paths at this site as
    // seen from the host.
    if (!kvsite_open_site(kvsite_config_path(), site)) return 1;
    g_reply.control_fd = 2; // the library's messages, if any, go to stderr

    std::vector<std::string> users, group_files;
    if (list_names(site.data_dir + "/users", users) != 0) {
        kvsite_error("cannot read %s/users: %s", site.data_dir.c_str(), std::strerror(errno));
        return 1;
    }
    // The result is not checked, unlike that for users: without a groups directory the list stays
    // empty and the groups come from the accounts alone.
    list_names(site.data_dir + "/groups", group_files);

    std::map<std::string, group_row> groups;
    // Enters each group that has a file up front, so one without members still appears, with a
    // count of 0.
    for (const std::string &g : group_files) groups[g].has_file = true;
    totals all;
    unsigned accounts = 0, deleted = 0, unreadable = 0;
    int64_t credits = 0;
    for (const std::string &n : users) {
        // An account that can't be loaded is counted and passed over, so one bad userfile does not
        // stop the report.
        if (load_userfile(n) != 0) {
            ++unreadable;
            continue;
        }
        // A reference to the library's single work record, which the next load reuses: whatever is
        // needed from an account must be added up within this pass of the loop.
        const kv_user &u = g_accounts.work;
        // Deleted accounts keep their files until purged; they are not counted.
        if (has_flag(u.flags, FLAG_DELETED)) {
            ++deleted;
            continue;
        }
        ++accounts;
        // The site gets an account's counters once, but each of its groups gets them in full. An
        // account with 10 uploaded files in two groups adds 10 to the site and 10 to each group,
        // so the group rows can add up to more than the site total.
        add_user(all, u);
        credits += credits_of(u);
        // Guards against a group named twice in one account, which would otherwise raise members
        // by 2 and double the counters. Empty entries are skipped as well.
        std::vector<std::string> seen;
        for (const std::string &g : u.groups) {
            if (g.empty() || std::find(seen.begin(), seen.end(), g) != seen.end()) continue;
            seen.push_back(g);
            group_row &row = groups[g];
            ++row.members;
            add_user(row.t, u);
        }
    }

    if (json) {
        std::printf("{\"site\": %s, \"accounts\": %u, \"deleted\": %u, \"unreadable\": %u, \"groups\": %zu, "
                    "\"credits_kib\": %" PRId64 ", \"totals\": %s, \"by_group\": [",
                    kvsite_json_string(site.root_path).c_str(), accounts, deleted, unreadable, groups.size(), credits,
                    totals_json(all).c_str());
        bool first = true;
        // The map iterates in name order, so the output does not depend on the order in which
        // readdir returned the files.
        for (const auto &[name, row] : groups) {
            // Every row starts with its own line break, and the comma that ends the previous row
            // is printed first; this way the last row has no trailing comma.
            std::printf("%s\n  {\"name\": %s, \"groupfile\": %s, \"members\": %u, \"totals\": %s}", first ? "" : ",",
                        kvsite_json_string(name).c_str(), row.has_file ? "true" : "false", row.members,
                        totals_json(row.t).c_str());
            first = false;
        }
        // The line break before the bracket is left out when there are no groups, which gives a
        // plain [].
        std::printf("%s]}\n", groups.empty() ? "" : "\n");
        return 0;
    }

    // The unreadable part appears only when it is not zero, as in "3 accounts (1 deleted not
    // counted, 2 unreadable)".
    std::printf("site %s: %u account%s (%u deleted not counted%s), %zu group%s, %" PRId64 " KiB of credits\n",
                site.root_path.c_str(), accounts, accounts == 1 ? "" : "s", deleted,
                unreadable ? (", " + std::to_string(unreadable) + " unreadable").c_str() : "", groups.size(),
                groups.size() == 1 ? "" : "s", credits);
    std::printf("\n%-8s %10s %14s %10s   %10s %14s %10s\n", "", "UP FILES", "UP KiB", "UP SECS", "DN FILES", "DN KiB",
                "DN SECS");
    for (int i = 0; i < 4; ++i) {
        const period &p = all.p[i];
        std::printf("%-8s %10" PRIu32 " %14" PRIu64 " %10" PRIu64 "   %10" PRIu32 " %14" PRIu64 " %10" PRIu64 "\n",
                    period_names[i], p.up.files, p.up.kib, p.up.seconds, p.down.files, p.down.kib, p.down.seconds);
    }
    if (!groups.empty()) {
        std::printf("\n%-15s %7s %10s %14s %10s %14s\n", "GROUP", "MEMBERS", "UP FILES", "UP KiB", "DN FILES", "DN KiB");
        for (const auto &[name, row] : groups) {
            // Index 0 is the all-time period; the other periods of a group appear only in the JSON
            // output.
            const period &p = row.t.p[0];
            std::printf("%-15s %7u %10" PRIu32 " %14" PRIu64 " %10" PRIu32 " %14" PRIu64 "%s\n", name.c_str(),
                        row.members, p.up.files, p.up.kib, p.down.files, p.down.kib,
                        row.has_file ? "" : "  (no groupfile)");
        }
    }
    return 0;
}

} // namespace

KVSITE_COMMAND(stats, "stats", "[--json]",
               "site totals from the userfiles and groupfiles: accounts, groups, transfers, credits", run_stats);
