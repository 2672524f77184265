// Effective-uid switching. Raising to root is only done through root_guard,
// which always puts the previous effective ids back when it goes out of scope.
#pragma once
#include <sys/types.h>

namespace kv {

class root_guard {
public:
    root_guard();
    ~root_guard();
    root_guard(const root_guard &) = delete;
    root_guard &operator=(const root_guard &) = delete;
    bool ok() const { return ok_; }
private:
    uid_t saved_uid_;
    gid_t saved_gid_;
    bool ok_;
};

// Drops the effective ids to the account's (used after login and by logout).
int set_effective_ids(uid_t uid, gid_t gid);
// True when the effective uid is 0 (the command reader checks this after login).
bool running_as_root();

} // namespace kv
