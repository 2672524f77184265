// Commands that arrive on the control connection while data is moving
// (ABOR, STAT, NOOP): answered from the transfer and listing loops, which
// poll the control connection between blocks, and from the data-connection
// waits. Nothing jumps: an answered ABOR is reported back to the loop, which
// returns and releases its socket, file and map on the way out.
#pragma once

// Acts on signals recorded meanwhile and, when a transfer or listing runs or
// a data or passive socket is open and a line is waiting on the control
// connection, reads and answers it. Never waits for input that is not there.
// Returns 1 when an ABOR was answered (426, then 226): the caller abandons
// its transfer. 0 otherwise. The end of the control connection ends the
// session.
int urgent_command();
