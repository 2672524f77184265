// The transfer log: one line per transfer in logs/xferlog of the data
// directory, in the layout outside statistics tools read.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Everything one xferlog line carries.
struct kv_xferlog_entry {
    time_t when = 0;             // site clock
    long seconds = 0;            // whole seconds of the transfer, not clamped
    std::string host;
    uint64_t bytes = 0;
    std::string file;            // already through xferlog_name
    char type = 'b';             // 'a' ASCII, 'b' anything else
    char direction = 'o';        // 'o' download, 'i' upload
    std::string user;
    std::string group;           // primary group, empty: "ftp"
    bool ident_known = false;
    std::string ident;
    bool hidden = false;         // identity hiding: host and ident "disabled"
};

// The line as written, line feed included.
std::string xferlog_line(const kv_xferlog_entry &e);

// path with every blank and control character replaced by replacement
// ('?' for downloads, '_' for uploads).
std::string xferlog_name(std::string_view path, char replacement);

// Appends the line of a transfer of the session user (identity, type and
// group from the session) to logs/xferlog, creating it with mode 0644.
// A line that cannot be written is reported in error.log.
void xferlog_write(long seconds, uint64_t bytes, const char *file, char direction, int type);
