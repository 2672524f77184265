// Uploads: STOR and APPE with their limits and checks, the receiving loop
// (ASCII and binary, write-back buffer, CRC), and the upload check that
// decides whether a received file stays: on success, after ABOR and at the
// end of the session.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <vector>
#include "transfer/dataconn.h"

struct kv_store_state {
    std::string upload_path;      // resolved path of the file being received
    std::string upload_dir;       // its directory
    uint64_t resume_offset = 0;   // REST of this STOR/APPE
    int type = 3;                 // transfer type (1 ASCII)
    bool new_file = false;        // created by this upload (not overwritten or resumed)
    bool dupe_added = false;      // the name went into the dupe database
    bool testing = false;         // testfile is running
    bool receiving = false;       // the data connection is open for the upload
    bool checked = false;         // testfile has run for this upload
    uint32_t crc = 0;             // running CRC-32 (zlib form) when computed
    bool crc_on = false;
    int fd = -1;                  // the file being received
    std::vector<char> pending;    // write-back buffer of ul_buffered_force
    bool write_failed = false;    // a write to the file failed (it holds less than was received)
    uint64_t bare_lf = 0;         // ASCII: line feeds that came without CR
    bool ascii_cr_sent = false;   // ASCII resume: the client's copy ends in the CR of a line end
    timeval start{};
};
extern kv_store_state g_store;

// STOR (append false) and APPE (append true) with the REST offset and the
// transfer type: the simultaneous-upload limits, then store. 0 stored, 1
// failed (the client has had its reply).
int store_command(const char *path, bool append, uint64_t restart_point, int type);
int store(const char *client_path, bool append);

// Receives the data into the file. 0 at the end of the data, -1 after a
// failure reply, -2 after an answered ABOR (the upload check has run).
int receive_data(const kv_data_stream &stream, int file_fd, int buffer_mb);

// The upload check of the received file: runs post_check and keeps or
// removes the file; ok 1 after a good transfer (the script's output and the
// notes go out as 226 continuation lines), 0 after a failed or aborted one.
void testfile(int ok);

// The upload check of an upload cut short by ABOR (between its 426 and 226).
void upload_aborted();
// Logout: checks and accounts an upload that was still running.
void account_partial_upload();

// Writes what the write-back buffer still holds. 0, or -1 (errno set).
int flush_upload_buffer();

// What follows every received block: counters, the control connection, the
// speed limits. 1 when an ABOR was answered.
int upload_after_block(uint64_t n);

// Free space of the file system holding path, in units of 1,024,000 bytes,
// computed in single precision (0 when it cannot be measured). Uploads and
// MKD compare it with free_space.
float free_megabytes(const char *path);

// ASCII upload conversion: CR LF becomes LF, a CR before anything else stays,
// every LF without a CR in front is counted. A CR at the end of a block is
// held in cr_held until the next byte (or finish) shows what follows.
struct kv_ascii_in {
    bool cr_held = false;
    uint64_t bare_lf = 0;
};
void ascii_receive(std::string_view in, std::string &out, kv_ascii_in &state);
// End of the data: a held CR is stored as it is.
void ascii_receive_finish(std::string &out, kv_ascii_in &state);

// Whether calc_crc asks for a CRC of this upload: the first calc_crc line's
// patterns, those beginning with "/" against the path, others against the
// name.
bool crc_wanted(const std::string &path);
