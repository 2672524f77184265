// The end of a session that cannot go on (no memory and the like).
#pragma once

// Replies 451 with the text (record 552) and 221 (record 553), writes
// "called fatal() with TEXT" to error.log and ends the session.
[[noreturn]] void fatal(const char *text);
