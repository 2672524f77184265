// The SITE dispatch. Only SITE HELP is built so far; every other sub-command
// is refused as one the server does not offer.
#include "command/site.h"
#include "command/lexer.h"
#include "text/strings.h"

int site_command(const kv_cmd_entry *e, const char *args, long long number)
{
    (void)number;
    if (e->id == SITE_HELP) {
        show_help(kv_sitetab, args);
        return 0;
    }
    return reply_unimplemented(e->name);
}
