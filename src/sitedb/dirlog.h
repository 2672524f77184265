// The directory log: one record per release directory with its byte count,
// kept in logs/dirlog and cached in shared memory.
#pragma once

// Walks the directory log from its newest record backwards, calling
// visit(path, status, ctx) until it returns true. 0 when visit stopped the
// walk, 1 at the start of the file or on a read error, -1 when the log
// cannot be opened.
int dirlog_backwards(bool (*visit)(const char *path, int status, void *ctx), void *ctx);
