// Binary uploads whose bytes nothing looks at on the way (no TLS, CRC,
// write-back buffer or speed limit): the kernel moves them from the data
// socket into the file.
#pragma once

// receive_spliced could not start, or the file takes no splice: the caller
// receives the rest with its own reads. Nothing is lost: every byte taken
// from the socket is in the file and counted.
constexpr int RECV_SPLICE_UNAVAILABLE = 1;

// Receives the data of a plain data connection into file_fd at its position,
// with the read loop's counters, control answers, time-out and replies. 0 at
// the end of the data, -1 after the failure reply, -2 after an answered ABOR
// (the upload check has run), or RECV_SPLICE_UNAVAILABLE.
int receive_spliced(int sock, int file_fd);
