// Ending a stale session of one's own account at login ("USER !name").
#pragma once

// Terminates the other session of account_name that was idle longest and
// frees its slot; tells the client how it went with continuation lines of
// code. The login goes on either way.
void killghost(int code, const char *account_name);
