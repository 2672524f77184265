// Fuzzes the userfile reader: any text parses into a record, and the text
// written for a parsed record reads back to the same text (the writer and
// reader agree, so a rewrite never drifts).
#include "accounts/accounts.h"
#include "accounts/userfile.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    kv_user first;
    clear_user(&first);
    first.name = "fuzz";
    parse_userfile(first, text);
    std::string once = format_userfile(first);

    kv_user second;
    clear_user(&second);
    second.name = "fuzz";
    parse_userfile(second, once);
    std::string twice = format_userfile(second);
    if (twice != once) {
        if (std::getenv("KV_FUZZ_SHOW")) std::fprintf(stderr, "first:\n%s\nsecond:\n%s\n", once.c_str(), twice.c_str());
        std::abort();
    }
    return 0;
}
