// Seams of the download layer: RETR with the parameters the grammar keeps,
// the status line, and the accounting of a download cut off by logout.
#include "command/downloads.h"
#include "command/hooks.h"
#include "command/lexer.h"
#include "core/reply.h"
#include "core/session.h"
#include "transfer/retrieve.h"
#include "transfer/statline.h"

void wire_downloads()
{
    g_command_hooks.retrieve = [](const char *path) {
        return retr_command(path, g_command.restart_point, g_command.type);
    };
    g_statline_hook = korvud_statline;
    // Logout step for a transfer that was running; the upload check of an
    // interrupted upload belongs beside the download case.
    g_logout_hooks.partial_transfer = [] {
        if (g_core.transfer_state == XFER_DOWNLOAD) account_partial_download();
    };
}
