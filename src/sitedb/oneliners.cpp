// One-liners: appended without a lock, one write per record; listed from
// the newest count records on.
#include "sitedb/oneliners.h"
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "accounts/accounts.h"
#include "config/config.h"
#include "core/log.h"
#include "core/session.h"
#include "sys/files.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "text/templates.h"

namespace {

// The count of the oneliners line; 0 when the feature is off.
long oneliner_count()
{
    const config_entry *cur = nullptr;
    const config_entry *e = config_next("oneliners", cur);
    // A missing line and a line without an argument both count as off. atol gives 0 for text that
    // starts with no number, and negatives are folded to 0 too, so callers need only compare the
    // result with 0.
    if (!e || !e->arg(0)) return 0;
    long n = std::atol(e->arg(0));
    return n > 0 ? n : 0;
}

std::string two_digits(const char *format, int v)
{
    // 16 bytes hold the longest int, 11 characters with its sign, and the terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

} // namespace

std::string oneliners_path() { return g_core.data_path + "/logs/oneliners.log"; }

oneliner_record make_oneliner(std::string_view user, std::string_view group, std::string_view tagline,
                              int32_t when, std::string_view message, bool *cut)
{
    // The record starts uninitialised, but fill_field clears each text field before copying and
    // the members leave no padding (24 + 24 + 64 + 4 + 100 = 216), so no stray stack bytes reach
    // the file.
    oneliner_record r;
    fill_field(r.user, user, true);
    fill_field(r.group, group, true);
    fill_field(r.tagline, tagline, true);
    r.time = when;
    fill_field(r.message, message, false);
    // A message of 100 characters fits whole and gives false; one of 101 loses its last character
    // and gives true.
    if (cut) *cut = message.size() > ONELINER_MESSAGE_MAX;
    return r;
}

int add_oneliner(int code, const char *text)
{
    const config_entry *cur = nullptr;
    const config_entry *e = config_next("oneliners", cur);
    if (!e || !e->arg(0)) {
        string_reply(code, 573, 0);
        return 1;
    }
    const kv_user &u = g_accounts.session_user;
    bool cut = false;
    oneliner_record r = make_oneliner(u.name, u.groups[0], u.tagline, static_cast<int32_t>(time(nullptr)),
                                      text ? text : "", &cut);
    {
        // The guard lives in its own block, so it covers the append and has ended before the reply
        // is sent.
        kv::root_guard root;
        (void)kv::append_record(oneliners_path(), std::string_view(reinterpret_cast<const char *>(&r), sizeof r));
    }
    string_reply(code, cut ? 576 : 577, 0);
    return 0;
}

int list_oneliners(int code, bool in_text)
{
    long count = oneliner_count();
    if (count == 0) {
        if (!in_text) string_reply(code, 573, 1);
        return 0;
    }
    std::vector<oneliner_record> records;
    {
        // This block copies the wanted records into memory, so the descriptor is closed and the
        // guard is gone before any template is rendered.
        kv::root_guard root;
        kv::unique_fd fd(::open(oneliners_path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return 0;
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) return 0;
        // The division drops an incomplete record at the end of the file from the total.
        size_t total = static_cast<size_t>(st.st_size) / sizeof(oneliner_record);
        // With 25 records and a count of 10, first is 15 and reading starts at byte 3240.
        // Comparing before subtracting keeps the unsigned difference from wrapping when the file
        // holds fewer records than the count.
        size_t first = total > static_cast<size_t>(count) ? total - static_cast<size_t>(count) : 0;
        if (lseek(fd.get(), static_cast<off_t>(first * sizeof(oneliner_record)), SEEK_SET) < 0) return 0;
        oneliner_record r;
        while (::read(fd.get(), &r, sizeof r) == static_cast<ssize_t>(sizeof r)) records.push_back(r);
    }
    uint32_t n = 0;
    for (const oneliner_record &r : records) {
        // Numbering starts at 1 with the oldest record shown, not with its position in the file.
        g_listing.counter = ++n;
        time_t t = r.time;
        struct tm tm {};
        localtime_r(&t, &tm);
        g_listing.set_slot(0, field_text(r.user));
        g_listing.set_slot(1, field_text(r.group));
        g_listing.set_slot(2, field_text(r.tagline));
        // tm_mon counts from 0 and tm_year from 1900, hence the additions in the next slots; the
        // day needs none.
        g_listing.set_slot(3, two_digits("%02d", tm.tm_mday));
        g_listing.set_slot(4, two_digits("%02d", tm.tm_mon + 1));
        g_listing.set_slot(5, two_digits("%04d", tm.tm_year + 1900));
        g_listing.set_slot(6, field_text(r.message));
        show_template_body(code, "onel.body");
    }
    return static_cast<int>(n);
}

int site_onel_list(int code)
{
    // Checked here as well as in list_oneliners, because this path must end with a final 573 and
    // send neither head nor foot.
    if (oneliner_count() == 0) {
        string_reply(code, 573, 0);
        return 0;
    }
    show_text_file(code, "onel.head");
    list_oneliners(code);
    show_text_file(code, "onel.foot");
    string_reply(code, 7, 0);
    return 0;
}
