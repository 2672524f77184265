// MLST (facts of one path on the control connection) and MLSD (facts of a
// directory's entries over the data connection).
#pragma once

// Returns 0 on success, 1 when the command failed (the client has had its reply).
int mlst_command(const char *arg);
int mlsd_command(const char *arg, int type);
