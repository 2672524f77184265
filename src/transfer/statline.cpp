// Status line of transfers and listings: its template expanded with the
// session's cookie values.
#include "transfer/statline.h"
#include "text/templates.h"
#include "transfer/text_values.h"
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

const char *builtin_statline(int ratio)
{
    return ratio == 0
               ? "!e[!G>>!g%[%.1f]IGMB!e][!G<<!g%[%.1f]IJMB!e][!GU!gnlimited!e][!GSpeed:!g%[%.2f]AK/s!e][!GFree:!g%[%.0f]FMB!e]!0"
               : "!e[!G>>!g%[%.1f]IGMB!e][!G<<!g%[%.1f]IJMB!e][!GCredits:!g%[%.1f]IcMB!e][!GSpeed:!g%[%.2f]AK/s!e][!GFree:!g%[%.0f]FMB!e]!0";
}

std::string expand_statline(const std::string &line, const kv_statline_values &v)
{
    if (v.user) text_user_values(*v.user, v.stat_section, v.credit_section);
    g_text.set_real("A", v.speed);
    g_text.set_real("F", v.free_mb);
    g_text.set_text("b", v.section_name);
    return expand_cookies(226, line);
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

    text_session_values();
    std::vector<std::string> lines = template_lines("statline.txt");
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
