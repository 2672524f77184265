// Fuzzes the checked formatter with operator-written formats and arguments
// of every kind: it must never read past its arguments or its output limit.
#include "text/format.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Leading bytes choose the arguments: count, then one kind byte and
    // eight value bytes each; the rest is the format.
    size_t pos = 0;
    size_t nargs = size > 0 ? data[pos++] % 9 : 0;
    kv_fmt_arg args[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::string texts[8];
    for (size_t n = 0; n < nargs; ++n) {
        uint8_t kind = pos < size ? data[pos++] : 0;
        uint64_t v = 0;
        for (int b = 0; b < 8 && pos < size; ++b) v = (v << 8) | data[pos++];
        switch (kind % 4) {
        case 0: args[n] = kv_fmt_arg(static_cast<long long>(v)); break;
        case 1: args[n] = kv_fmt_arg(static_cast<unsigned long long>(v)); break;
        case 2: {
            double d;
            std::memcpy(&d, &v, sizeof d);
            args[n] = kv_fmt_arg(d);
            break;
        }
        default:
            texts[n].assign(reinterpret_cast<const char *>(data), pos < size ? pos : size);
            args[n] = kv_fmt_arg(texts[n]);
            break;
        }
    }
    std::string_view format(reinterpret_cast<const char *>(data) + pos, size - pos);
    size_t max_len = size > 0 ? (data[0] & 0x80 ? 1023 : data[0] % 64) : 1023;
    std::string out = kv_format_span(format, args, nargs, max_len);
    if (out.size() > max_len) __builtin_trap();
    std::string kinds = kv_format_kinds(format);
    if (kinds.find_first_not_of("dfs") != std::string::npos) __builtin_trap();
    return 0;
}
