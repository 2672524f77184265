// Effective-uid switching around privileged steps.
#include "sys/privilege.h"
#include <unistd.h>

namespace kv {

root_guard::root_guard() : saved_uid_(geteuid()), saved_gid_(getegid())
{
    ok_ = (saved_uid_ == 0) || (seteuid(0) == 0);
    if (ok_ && saved_gid_ != 0) setegid(0);
}

root_guard::~root_guard()
{
    if (saved_uid_ == 0) return;
    if (saved_gid_ != 0) (void)setegid(saved_gid_);
    (void)seteuid(saved_uid_);
}

int set_effective_ids(uid_t uid, gid_t gid)
{
    if (geteuid() != 0 && seteuid(0) != 0) return -1;
    if (setegid(gid) != 0) return -1;
    if (seteuid(uid) != 0) return -1;
    return 0;
}

bool running_as_root() { return geteuid() == 0; }

} // namespace kv
