// Fuzzes the strings-file readers: the binary image (as the server loads it)
// and the text source of kvstrings, with the round trip between them.
#include "text/strings.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<kv_strings_raw> recs, again;
    std::string error;

    // A binary image that parses must come back unchanged through the text form.
    if (strings_binary_parse(input, recs, error) == 0) {
        std::string text = strings_source_text(recs);
        if (strings_source_parse(text, again, error) != 0) __builtin_trap();
        if (strings_binary(again) != input) __builtin_trap();
    }

    // A text source that parses gives records that pass the loader's checks.
    if (strings_source_parse(input, recs, error) == 0) {
        std::string image = strings_binary(recs);
        if (strings_binary_parse(image, again, error) != 0) __builtin_trap();
        if (strings_source_text(again) != strings_source_text(recs)) __builtin_trap();
    }
    return 0;
}
