// Uploads. Not built yet: STOR and APPE are refused as commands the server
// does not offer, so no upload is ever running to check or account.
#include "transfer/store.h"
#include "text/strings.h"

int store_command(const char *, bool append) { return reply_unimplemented(append ? "APPE" : "STOR"); }
void upload_aborted() {}
void account_partial_upload() {}
