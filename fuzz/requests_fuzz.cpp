// Fuzzes the readers of text others write: the requests file (edited by
// outside tools) and the argument words of SITE LASTON and the top lists.
// Rewriting what was read must be stable and keep every line in its width.
#include "sitedb/stats.h"
#include "sitedb/laston.h"
#include "sitedb/requests.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<kv_request> r = parse_requests(text);
    std::string once = format_requests(r);
    if (format_requests(parse_requests(once)) != once) std::abort();
    for (const kv_request &q : r) {
        if (q.head.size() > 48 || q.text.size() > 78) std::abort();
        (void)request_requester(q);
        (void)request_requester_word(q);
        (void)request_text(q);
    }
    (void)parse_laston_args(text);
    kv_report_args a = parse_report_args(text);
    if (a.count < 1 || a.section >= 10) std::abort();
    return 0;
}
