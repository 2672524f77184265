// Own process id, kept after the first call.
#include "sys/self.h"
#include <pthread.h>
#include <unistd.h>

namespace kv {

namespace {

pid_t g_pid = 0;
bool g_registered = false;

void forget_in_child() { g_pid = 0; }

} // namespace

pid_t self_pid()
{
    if (g_pid == 0) {
        if (!g_registered) g_registered = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
        // Without the fork handler the cache would outlive a fork: ask each time.
        if (!g_registered) return getpid();
        g_pid = getpid();
    }
    return g_pid;
}

} // namespace kv
