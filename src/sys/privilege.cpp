// Effective-uid switching around privileged steps.
#include "sys/privilege.h"
#include <unistd.h>

namespace kv {

namespace {

// Guards alive that raised the ids to 0 (or found them there). A guard made
// inside one of them has nothing to raise and nothing to put back.
int g_raised = 0;

} // namespace

root_guard::root_guard() : saved_uid_(0), saved_gid_(0), ok_(true)
{
    if (g_raised > 0) {
        ++g_raised;
        return;
    }
    saved_uid_ = geteuid();
    saved_gid_ = getegid();
    ok_ = (saved_uid_ == 0) || (seteuid(0) == 0);
    if (ok_ && saved_gid_ != 0) setegid(0);
    if (ok_) ++g_raised;
}

root_guard::~root_guard()
{
    if (!ok_) return;
    --g_raised;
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
