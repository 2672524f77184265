// File and directory commands. Not built yet: each is refused as a command
// the server does not offer, and the name rules change nothing.
#include "transfer/fileops.h"
#include "text/strings.h"

int makedir(const char *) { return reply_unimplemented("MKD"); }
int delete_file(const char *) { return reply_unimplemented("DELE"); }
int removedir(const char *) { return reply_unimplemented("RMD"); }
int rename_from(const char *) { return reply_unimplemented("RNFR"); }
int renamecmd(const char *, const char *) { return reply_unimplemented("RNTO"); }
void apply_name_rule(const char *, std::string &) {}
