// Statistics reports: the user and group top lists (by upload or download
// of a period, or by nukes) and the site-wide TRAFFIC summary, shown
// through the head, body and foot templates of the text directory.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "accounts/accounts.h"

// The top lists, each with its counter and template stem.
enum kv_top_kind {
    TOP_ALUP, TOP_ALDN, TOP_WKUP, TOP_WKDN, TOP_MONTHUP, TOP_MONTHDN, TOP_DAYUP, TOP_DAYDN,
    TOP_GPAL, TOP_GPAD, TOP_GPWK, TOP_GPWD, TOP_GPMU, TOP_GPMD, TOP_NUKETOP
};

// The argument words of a report.
struct kv_report_args {
    int count = 10;          // rows asked for
    std::string group;       // group filter ("=name"), empty when none
    int section = -1;        // -1: the current directory's
};
// Words in any order: "=group", the first number (the count; 0 or less
// gives 10), a section by name (without regard to case) or, as a single
// character, by number (10 and above give 0).
kv_report_args parse_report_args(std::string_view args);

// One row of a user top list.
struct kv_user_row {
    std::string name, tagline, group;
    uint32_t files = 0;
    uint64_t kib = 0, seconds = 0;
    uint32_t nukes = 0;
    uint64_t nuked_mib = 0;
};
// One row of a group top list.
struct kv_group_row {
    std::string name, description;
    int members = 0;
    uint64_t files = 0, kib = 0;
};

// Rows sorted by descending key with equal keys in their first order.
void sort_user_rows(std::vector<kv_user_row> &rows, bool by_nukes);
void sort_group_rows(std::vector<kv_group_row> &rows);
// KiB per second; 0 without seconds.
double row_speed(uint64_t kib, uint64_t seconds);
// Percent of total; 0 when the total is 0.
double row_share(uint64_t kib, uint64_t total);

// SITE ALUP ... NUKETOP with the argument text (nullptr when none): head,
// rows and foot as continuation lines of code, then record 7. Without a
// section word the current directory's section is taken. In a text file
// (in_text) the list ends with its foot and an unreadable users directory
// sends nothing.
int site_top(int code, int kind, const char *args, int current_section, bool in_text = false);
// SITE TRAFFIC: the site totals of every counter, then record 7.
int site_traffic(int code);

// The eight TRAFFIC lines for sums of files, MiB and seconds per counter in
// the order total, month, week, day (uploads before downloads). The sums of
// MiB and seconds are the ones already started at 1.
std::vector<std::string> traffic_lines(const uint64_t files[STAT_KINDS], const double mib[STAT_KINDS],
                                       const double seconds[STAT_KINDS]);
