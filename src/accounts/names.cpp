// The name rule of accounts and groups.
#include "accounts/names.h"
#include <strings.h>

// Judges a name by its bytes alone, without looking at any file; bytes above 0x7f pass, and the
// bare word "default." is refused too.
bool name_rule_ok(std::string_view name)
{
    if (name.empty() || name[0] == '.') return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == ':' || c == '\'' || c == '%') return false;
    if (name.size() >= 5 && strncasecmp(name.data() + name.size() - 5, ".lock", 5) == 0) return false;
    if (name.size() >= 8 && strncasecmp(name.data(), "default.", 8) == 0) return false;
    return true;
}
