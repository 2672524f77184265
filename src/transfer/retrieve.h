// Downloads: RETR with the site's checks, the resume offset, and the three
// ways of sending a file (kernel copy, memory map, read and write), with the
// online slot kept current and control commands answered while data flows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/time.h>
#include "transfer/dataconn.h"

struct kv_retrieve_state {
    std::string download_path;    // resolved path of the file being sent
    uint64_t resume_offset = 0;   // REST of this RETR
    int type = 3;                 // transfer type of this RETR (1 ASCII)
    bool free_file = false;
    // ASCII resume: carriage-return state after the skipped part, and a line
    // feed still owed when the offset fell inside a converted line end.
    bool ascii_last_cr = false;
    bool ascii_pending_lf = false;
    bool mmap_enabled = true;     // off for the rest of the session after a failed map
    bool running = false;         // data connection open for a download (logout accounting)
    timeval start{};
    // Set when the engine that sent the last file is known (tests, notes):
    // 's' kernel copy, 'm' memory map, 'r' read loop, 'a' ASCII.
    char engine = 0;
    // Called right after the file was mapped (tests: shrink it there).
    void (*after_map)(int fd) = nullptr;
};
extern kv_retrieve_state g_retrieve;

// RETR: the simultaneous-download limits, then retrieve. 0 success, 1 failed
// (the client has had its reply).
int retr_command(const char *path, uint64_t restart_point, int type);
int retrieve(const char *client_path);

// Sends the file from its current position; the memory map only when
// map_allowed. 0, or -1 after a failure reply or an answered ABOR.
int send_data(int file_fd, const kv_data_stream &stream, size_t chunk, int64_t size, bool map_allowed);

// Logout during a download: the transfer log line and the charge of what
// was sent so far.
void account_partial_download();

// ASCII form of a file: a carriage return before every line feed that does
// not follow one. last_cr carries the state across blocks.
void ascii_convert(std::string_view in, std::string &out, bool &last_cr);

// Where a resumed ASCII download starts: input bytes are consumed until
// offset bytes of the ASCII form are accounted for. The state tells how many
// input bytes were used, the carriage-return state for the conversion that
// follows, and whether the offset fell between an added carriage return and
// its line feed (the line feed is then the first byte to send).
struct kv_ascii_skip {
    uint64_t produced = 0;        // bytes of the ASCII form passed over
    uint64_t consumed = 0;        // input bytes used
    bool last_cr = false;
    bool pending_lf = false;
};
// Feeds input until the offset is reached; true when it has been.
bool ascii_skip(kv_ascii_skip &s, uint64_t offset, std::string_view in);
