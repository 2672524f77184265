// The shared count of failed logins per client address.
#include "command/throttle.h"
#include "config/config.h"
#include "core/log.h"
#include "core/session.h"
#include "sys/files.h"
#include "sys/raii.h"
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <vector>

namespace {

// Counts failed logins per address in a file shared by the sessions and refuses an address for a
// while once it reaches the limit. The file is read anew at each call, and no state stays in
// memory. Changes go through update, which holds a lock while it loads the entries, runs the
// caller's change and stores the result. The plain checks read without that lock. Times are whole
// seconds since the epoch, and a failure limit of 0 or less turns all three public functions off.
struct failure_entry {
    std::string address;
    long long first = 0;   // start of the counting window
    long count = 0;
    long long blocked_until = 0;
};

struct limits {
    long failures = 5;
    long window = 60;
    long block = 300;
};

// Entries beyond this many (the oldest first) are dropped.
constexpr size_t MAX_ENTRIES = 4096;

limits read_limits()
{
    // Only the first matching setting is used, and a missing argument keeps its default. Text that
    // is not a number reads as 0, which for the first argument turns counting off.
    limits l;
    const config_entry *cur = nullptr;
    if (const config_entry *e = config_next("login_failure_limit", cur)) {
        if (e->arg(0)) l.failures = std::atol(e->arg(0));
        if (e->arg(1)) l.window = std::atol(e->arg(1));
        if (e->arg(2)) l.block = std::atol(e->arg(2));
    }
    // A window of 0 would restart the count at each failure, and a block of 0 would be over the
    // moment it began.
    if (l.window < 1) l.window = 1;
    if (l.block < 1) l.block = 1;
    return l;
}

std::string file_path() { return g_core.data_path + "/logs/login_failures"; }

std::vector<failure_entry> load(const std::string &path)
{
    std::vector<failure_entry> out;
    std::string text;
    if (kv::read_file(path, text) != 0) return out;
    kv::for_each_line(text, [&](std::string_view view) {
        std::string line(view);
        char addr[64];
        failure_entry e;
        // A line without all four fields is dropped. The 63 characters read here match the longest
        // address that login_failure_record accepts.
        if (std::sscanf(line.c_str(), "%63s %lld %ld %lld", addr, &e.first, &e.count, &e.blocked_until) == 4) {
            e.address = addr;
            out.push_back(e);
        }
    });
    return out;
}

int store(const std::string &path, const std::vector<failure_entry> &entries)
{
    std::string text;
    // Entries with the latest failures stand at the end, so skipping from the front drops the
    // stalest ones: 4100 entries lose their first 4.
    size_t skip = entries.size() > MAX_ENTRIES ? entries.size() - MAX_ENTRIES : 0;
    for (size_t i = skip; i < entries.size(); ++i) {
        const failure_entry &e = entries[i];
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s %lld %ld %lld\n", e.address.c_str(), e.first, e.count, e.blocked_until);
        text += buf;
    }
    return kv::atomic_write_file(path, text, 0600);
}

// Runs change over the entries under the file's lock and writes them back.
template <typename F> void update(F change)
{
    std::string path = file_path();
    // The lock sits on a file of its own, because a lock on the data file would not carry over to
    // a replacement. It is held until lock goes out of scope, after the store; otherwise two
    // sessions could load the same count and one increment would be lost.
    kv::unique_fd lock(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock || flock(lock.get(), LOCK_EX) != 0) {
        log_error("Can't lock %s.lock, failed logins are not counted", path.c_str());
        return;
    }
    std::vector<failure_entry> entries = load(path);
    if (change(entries) && store(path, entries) != 0)
        log_error("Can't rewrite %s, failed logins are not counted", path.c_str());
}

long long now() { return static_cast<long long>(std::time(nullptr)); }

} // namespace

bool login_address_blocked(const std::string &address)
{
    if (read_limits().failures <= 0) return false;
    long long t = now();
    for (const failure_entry &e : load(file_path()))
        if (e.address == address && e.blocked_until > t) return true;
    return false;
}

void login_failure_record(const std::string &address)
{
    limits l = read_limits();
    // An empty or longer address would not survive the trip through the blank-separated line that
    // load parses.
    if (l.failures <= 0 || address.empty() || address.size() > 63) return;
    long long t = now();
    update([&](std::vector<failure_entry> &entries) {
        // Entries whose window and block are both over are forgotten.
        std::vector<failure_entry> kept;
        failure_entry mine{address, t, 0, 0};
        for (const failure_entry &e : entries) {
            if (e.address == address) {
                mine = e;
                continue;
            }
            if (e.blocked_until > t || e.first + l.window > t) kept.push_back(e);
        }
        // With a window of 60, a count begun at 1000 still grows at 1059 and starts afresh at
        // 1060.
        if (mine.first + l.window <= t) {
            mine.first = t;
            mine.count = 0;
        }
        ++mine.count;
        // With limits 5 60 300, failures at 1000, 1010, 1020, 1030 and 1040 set blocked_until to
        // 1340. Failures during a block are counted but do not lengthen it.
        if (mine.count >= l.failures && mine.blocked_until <= t) {
            mine.blocked_until = t + l.block;
            log_error("%ld failed logins from %s within %ld seconds: its logins are refused for %ld seconds",
                      mine.count, address.c_str(), l.window, l.block);
            mine.first = t;
            mine.count = 0;
        }
        kept.push_back(mine);
        entries.swap(kept);
        return true;
    });
}

void login_failure_clear(const std::string &address)
{
    if (read_limits().failures <= 0) return;
    bool present = false;
    // This look without the lock spares the usual good login both the lock and a rewrite.
    for (const failure_entry &e : load(file_path()))
        if (e.address == address) present = true;
    if (!present) return;
    update([&](std::vector<failure_entry> &entries) {
        size_t before = entries.size();
        // A block still running survives a right password; false from the lambda tells update to
        // leave the file alone.
        std::erase_if(entries, [&](const failure_entry &e) { return e.address == address && e.blocked_until <= now(); });
        return entries.size() != before;
    });
}
