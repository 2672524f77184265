// Fuzzes the groupfile reader: any text parses into a record, and the text
// written for a parsed record reads back to the same text.
#include "accounts/accounts.h"
#include "accounts/groupfile.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    kv_group_record first;
    first.name = "fuzzgrp";
    parse_groupfile(first, text);
    std::string once = format_groupfile(first);

    kv_group_record second;
    second.name = "fuzzgrp";
    parse_groupfile(second, once);
    std::string twice = format_groupfile(second);
    if (twice != once) {
        if (std::getenv("KV_FUZZ_SHOW")) std::fprintf(stderr, "first:\n%s\nsecond:\n%s\n", once.c_str(), twice.c_str());
        std::abort();
    }
    return 0;
}
