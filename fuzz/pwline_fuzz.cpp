// Fuzzes the password and group line readers. A line that parses is
// written back by the line writer; when every field may be written, that
// line parses again to the same entry (a home directory that still ends in
// a slash after the read is the one exception).
#include "accounts/accounts.h"
#include "accounts/pwfile.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
bool same(const kvpw::pw_entry &a, const kvpw::pw_entry &b)
{
    return a.pw_name == b.pw_name && a.pw_passwd == b.pw_passwd && a.pw_uid == b.pw_uid && a.pw_gid == b.pw_gid &&
           a.pw_gecos == b.pw_gecos && a.pw_dir == b.pw_dir && a.pw_shell == b.pw_shell;
}
bool same(const kvpw::gr_entry &a, const kvpw::gr_entry &b)
{
    return a.gr_name == b.gr_name && a.gr_passwd == b.gr_passwd && a.gr_gid == b.gr_gid &&
           a.gr_members == b.gr_members;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    if (auto pw = kvpw::parse_pw_line(line)) {
        std::string out = kvpw::format_pw_line(*pw);
        bool writable = kvpw::field_writable(pw->pw_name) && kvpw::field_writable(pw->pw_passwd) &&
                        kvpw::field_writable(pw->pw_gecos) && kvpw::field_writable(pw->pw_dir) &&
                        kvpw::field_writable(pw->pw_shell);
        // one trailing slash of the home directory is dropped per read by
        // design, so "dir//" only settles after two reads
        if (pw->pw_dir.size() > 1 && pw->pw_dir.back() == '/') writable = false;
        if (writable) {
            auto again = kvpw::parse_pw_line(out);
            if (!again || !same(*pw, *again)) std::abort();
        }
    }
    if (auto gr = kvpw::parse_gr_line(line)) {
        std::string out = kvpw::format_gr_line(*gr);
        (void)kvpw::continue_gr_line(out);
        if (kvpw::field_writable(gr->gr_name) && kvpw::field_writable(gr->gr_passwd)) {
            auto again = kvpw::parse_gr_line(out);
            if (!again || !same(*gr, *again)) std::abort();
        }
    }
    return 0;
}
