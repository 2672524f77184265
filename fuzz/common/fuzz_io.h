// Helpers shared by the fuzz targets: a control connection that reads from
// the current input and swallows every reply, and a scratch data directory
// made once per process in memory-backed storage and removed at exit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvfuzz {

// Routes the channel seam to the input: reads return data, writes vanish.
void use_memory_channel(const uint8_t *data, size_t size);
// Bytes of the input read so far.
size_t memory_channel_used();

// A directory made on first use (under /dev/shm when there is one, else
// /tmp), removed with everything in it when the process ends.
const std::string &scratch_dir();
// Writes a whole file below scratch_dir() (one open, write, close).
void put_file(const std::string &relative, std::string_view bytes);

// Splits the input at the first occurrence of sep: the part before and
// after (after empty when absent).
void split(std::string_view in, char sep, std::string_view &before, std::string_view &after);

} // namespace kvfuzz
