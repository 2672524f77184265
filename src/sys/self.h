// The process's own id, asked of the kernel once per process. A child made
// by fork() asks again (the value is dropped in the child at the fork).
#pragma once
#include <sys/types.h>

namespace kv {

pid_t self_pid();

} // namespace kv
