// The SITE dispatch: one table row per built sub-command with its permission
// list, the help file shown when no argument is given, and the action that
// does the work. Sub-commands without a row are refused as ones the server
// does not offer.
#include "command/site.h"
#include "accounts/permission.h"
#include "command/lexer.h"
#include "sitedb/dirlog.h"
#include "sitedb/dupe.h"
#include "text/strings.h"
#include "text/templates.h"

namespace {

constexpr int SITE_CODE = 200;

// Each action gets the reply code and the argument (nullptr when none) and
// returns the command's result: 0 success, 1 failed.
int act_help(int, const char *args)
{
    show_help(kv_sitetab, args);
    return 0;
}

int act_new(int code, const char *args) { return site_new(code, args); }

int act_search(int code, const char *args) { return site_search(code, args); }

int act_dupe(int code, const char *args)
{
    sitedupe(code, args);
    string_reply(code, 7, 0);
    return 0;
}

int act_fdupe(int code, const char *args)
{
    site_fdupe(code, args);
    string_reply(code, 7, 0);
    return 0;
}

int act_undupe(int code, const char *args)
{
    site_undupe(code, args);
    return 0;
}

int act_predupe(int code, const char *args)
{
    site_predupe(code, args);
    return 0;
}

int act_xdupe(int code, const char *args)
{
    site_xdupe(code, args);
    return 0;
}

struct site_action {
    int id;
    const char *right;      // permission list keyword; nullptr: none tested
    const char *help;       // help file without an argument; nullptr: the action runs
    int (*run)(int code, const char *args);
};

constexpr site_action site_actions[] = {
    {SITE_HELP, nullptr, nullptr, act_help},
    {SITE_NEW, "-dirs", nullptr, act_new},
    {SITE_SEARCH, "-dirs", "site.search", act_search},
    {SITE_DUPE, "-dirs", "site.dupe", act_dupe},
    {SITE_FDUPE, "-dirs", "site.fdupe", act_fdupe},
    {SITE_UNDUPE, "-undupe", "site.undupe", act_undupe},
    {SITE_PREDUPE, "-predupe", "site.predupe", act_predupe},
    {SITE_XDUPE, nullptr, nullptr, act_xdupe},
};

const site_action *find_action(int id)
{
    for (const site_action &a : site_actions)
        if (a.id == id) return &a;
    return nullptr;
}

} // namespace

int site_command(const kv_cmd_entry *e, const char *args, long long number)
{
    (void)number;
    const site_action *a = find_action(e->id);
    if (!a) return reply_unimplemented(e->name);
    if (a->right && !check_permission(a->right, false, 0)) return 1;
    if (!args && a->help) {
        show_help_file(SITE_CODE, a->help);
        string_reply(SITE_CODE, 7, 0);
        return 0;
    }
    return a->run(SITE_CODE, args);
}
