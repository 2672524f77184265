// Status line of transfers and listings with a small cookie expander for
// the values it shows.
#include "transfer/statline.h"
#include "text/cookie_line.h"
#include "transfer/cwd.h"
#include "accounts/accounts.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "accounts/permission.h"
#include "core/reply.h"
#include "core/session.h"
#include "online/online.h"
#include "text/format.h"
#include "text/strings.h"
#include "transfer/accounting.h"
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

namespace {

struct cookie_value {
    enum { NONE, TEXT, INT, REAL, SIZE } kind = NONE;
    std::string text;
    long long number = 0;         // INT, and SIZE in KiB
    double real = 0;
};

cookie_value text_value(std::string s)
{
    cookie_value v;
    v.kind = cookie_value::TEXT;
    v.text = std::move(s);
    return v;
}
cookie_value int_value(long long n)
{
    cookie_value v;
    v.kind = cookie_value::INT;
    v.number = n;
    return v;
}
cookie_value real_value(double d)
{
    cookie_value v;
    v.kind = cookie_value::REAL;
    v.real = d;
    return v;
}
// Sizes go to the format as KiB (integer formats) or MiB (real formats).
cookie_value size_value(long long kib)
{
    cookie_value v;
    v.kind = cookie_value::SIZE;
    v.number = kib;
    return v;
}

cookie_value lookup(const std::string &name, const kv_statline_values &v)
{
    const kv_user *u = v.user;
    int s = v.stat_section >= 0 && v.stat_section < KV_SECTIONS ? v.stat_section : 0;
    int c = v.credit_section >= 0 && v.credit_section < KV_SECTIONS ? v.credit_section : 0;
    if (name == "A") return real_value(v.speed);
    if (name == "F") return real_value(v.free_mb);
    if (name == "b") return text_value(v.section_name);
    if (!u) return {};
    const kv_section &sec = u->sections[s];
    if (name == "Iu") return text_value(u->name);
    if (name == "It") return text_value(u->tagline);
    if (name == "IZ") return text_value(u->flags);
    if (name == "Ic") return size_value(u->sections[c].credits);
    if (name == "IG") return size_value(static_cast<long long>(sec.stats[STAT_ALLUP].kib));
    if (name == "IJ") return size_value(static_cast<long long>(sec.stats[STAT_ALLDN].kib));
    if (name == "If") return int_value(sec.stats[STAT_ALLUP].files);
    if (name == "Ii") return int_value(sec.stats[STAT_ALLDN].files);
    if (name == "Ir") {
        int r = section_ratio(*u, s);
        return text_value(r == 0 ? std::string("Unlimited") : "1:" + std::to_string(r));
    }
    return {};
}

std::string format_cookie(const std::string &fmt, const cookie_value &v)
{
    std::string kinds = kv_format_kinds(fmt);
    char want = kinds.empty() ? 's' : kinds[0];
    switch (v.kind) {
    case cookie_value::TEXT: return kv_format(fmt, {kv_fmt_arg(v.text)}, 254);
    case cookie_value::INT:
        return want == 'f' ? kv_format(fmt, {kv_fmt_arg(static_cast<double>(v.number))}, 254)
                           : kv_format(fmt, {kv_fmt_arg(v.number)}, 254);
    case cookie_value::REAL:
        return want == 'd' ? kv_format(fmt, {kv_fmt_arg(static_cast<long long>(v.real))}, 254)
                           : kv_format(fmt, {kv_fmt_arg(v.real)}, 254);
    case cookie_value::SIZE:
        return want == 'f' ? kv_format(fmt, {kv_fmt_arg(static_cast<double>(v.number) / 1024.0)}, 254)
                           : kv_format(fmt, {kv_fmt_arg(v.number)}, 254);
    default: return "%?";
    }
}

bool two_letter(char c) { return std::string_view("ICGKLNWZgof").find(c) != std::string_view::npos; }

} // namespace

const char *builtin_statline(int ratio)
{
    return ratio == 0
               ? "!e[!G>>!g%[%.1f]IGMB!e][!G<<!g%[%.1f]IJMB!e][!GU!gnlimited!e][!GSpeed:!g%[%.2f]AK/s!e][!GFree:!g%[%.0f]FMB!e]!0"
               : "!e[!G>>!g%[%.1f]IGMB!e][!G<<!g%[%.1f]IJMB!e][!GCredits:!g%[%.1f]IcMB!e][!GSpeed:!g%[%.2f]AK/s!e][!GFree:!g%[%.0f]FMB!e]!0";
}

std::string expand_statline(const std::string &line, const kv_statline_values &v)
{
    return expand_cookie_line(
        line, [](char first, char second) { return two_letter(first) || (first == 'B' && second == 'o'); },
        [&](const std::string &name, const std::string &format, std::string &out) {
            cookie_value value = lookup(name, v);
            if (value.kind == cookie_value::NONE) return false;
            out += format_cookie(format, value);
            return true;
        });
}

void send_statline()
{
    const std::string &name = g_accounts.session_name;
    struct stat st {};
    if (!name.empty() && stat((g_core.data_path + "/msgs/" + name).c_str(), &st) == 0) {
        load_userfile(name);
        string_reply(226, 12, 1);
    }
    if (!g_reply.statline_permitted) {
        if (!check_permission("-stat", true, 0)) {
            online_reset_counters(); // the transfer is over for the other sessions' counts too
            string_reply(226, 526, 0);
            return;
        }
        g_reply.statline_permitted = true;
    }
    struct statvfs sv {};
    if (statvfs(".", &sv) == 0)
        g_cwd.free_megabytes = static_cast<float>(static_cast<double>(sv.f_bavail) * sv.f_frsize / 1024000.0);

    kv_statline_values v;
    v.user = &g_accounts.session_user;
    v.stat_section = g_cwd.stat_section;
    v.credit_section = g_cwd.credit_section;
    v.section_name = g_accounts.section_name;
    v.free_mb = g_cwd.free_megabytes;
    const online_slot *slot = online_own_slot();
    v.speed = slot ? transfer_speed(*slot) : 0;

    std::vector<std::string> lines;
    const template_line *cur = nullptr;
    while (const template_line *t = template_next("statline.txt", cur)) lines.push_back(t->text);
    // A site without the file gets the built-in line, not the placeholder
    // of an unreadable template.
    if (lines.size() == 1 && lines[0] == "Can't read statline.txt") lines.clear();
    if (lines.empty()) lines.push_back(builtin_statline(section_ratio(g_accounts.session_user, v.stat_section)));
    std::vector<std::string> texts;
    for (const std::string &line : lines) texts.push_back(expand_statline(line, v));
    // The slot shows the transfer as over before the client hears it is: a
    // client that starts its next download at once on another connection
    // must not find this one still counted as running.
    online_reset_counters();
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i + 1 < texts.size()) reply_part(226, "%s!0", texts[i].c_str());
        else reply_final(226, "%s!0", texts[i].c_str());
    }
    g_accounting.just_ended = false;
}
