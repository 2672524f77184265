// Small owners of system resources: descriptors, FILE streams, mappings,
// directory handles and shared-memory attachments. Each closes on scope exit.
#pragma once
#include <cstddef>
#include <cstdio>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <utility>

namespace kv {

// Five move-only owners share one pattern: the constructor takes over a raw handle, get() lends
// it, and the destructor releases it. An empty owner holds -1 for a descriptor and null for the
// rest; the release step tests for that, so a default or moved-from object closes nothing. A move
// empties the source, which keeps two owners from releasing the same handle.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    unique_fd &operator=(unique_fd &&o) noexcept { if (this != &o) reset(o.release()); return *this; }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing: the caller must now close the returned descriptor.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) { if (fd_ >= 0) ::close(fd_); fd_ = fd; }
private:
    int fd_ = -1;
};

class unique_file {
public:
    unique_file() = default;
    explicit unique_file(FILE *f) : f_(f) {}
    ~unique_file() { reset(); }
    unique_file(unique_file &&o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    // Self-assignment must be skipped: reset() would close the stream and null f_ before the
    // exchange could read it.
    unique_file &operator=(unique_file &&o) noexcept { if (this != &o) { reset(); f_ = std::exchange(o.f_, nullptr); } return *this; }
    unique_file(const unique_file &) = delete;
    unique_file &operator=(const unique_file &) = delete;
    FILE *get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    // Closes now and reports whether buffered data reached the file.
    int close() { int r = f_ ? std::fclose(f_) : 0; f_ = nullptr; return r; }
    // Drops the result of fclose, so a caller that must know about a failed last flush calls
    // close() first.
    void reset(FILE *f = nullptr) { if (f_) std::fclose(f_); f_ = f; }
private:
    FILE *f_ = nullptr;
};

class unique_dir {
public:
    unique_dir() = default;
    explicit unique_dir(DIR *d) : d_(d) {}
    ~unique_dir() { if (d_) closedir(d_); }
    unique_dir(const unique_dir &) = delete;
    unique_dir &operator=(const unique_dir &) = delete;
    // With assignment deleted, an owner cannot be given another directory later.
    unique_dir(unique_dir &&o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
    DIR *get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }
private:
    DIR *d_ = nullptr;
};

class unique_mmap {
public:
    unique_mmap() = default;
    // mmap reports failure as MAP_FAILED, not null; storing null lets the bool test and reset()
    // check one value.
    unique_mmap(void *p, size_t len) : p_(p == MAP_FAILED ? nullptr : p), len_(len) {}
    ~unique_mmap() { reset(); }
    unique_mmap(const unique_mmap &) = delete;
    unique_mmap &operator=(const unique_mmap &) = delete;
    unique_mmap(unique_mmap &&o) noexcept : p_(std::exchange(o.p_, nullptr)), len_(o.len_) {}
    unique_mmap &operator=(unique_mmap &&o) noexcept { if (this != &o) { reset(); p_ = std::exchange(o.p_, nullptr); len_ = o.len_; } return *this; }
    void *get() const { return p_; }
    size_t size() const { return len_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { if (p_) munmap(p_, len_); p_ = nullptr; len_ = 0; }
private:
    void *p_ = nullptr;
    size_t len_ = 0;
};

class unique_shm {
public:
    unique_shm() = default;
    // shmat signals failure with address -1; storing null keeps shmdt from being called on it.
    explicit unique_shm(void *p) : p_(p == reinterpret_cast<void *>(-1) ? nullptr : p) {}
    ~unique_shm() { reset(); }
    unique_shm(const unique_shm &) = delete;
    unique_shm &operator=(const unique_shm &) = delete;
    unique_shm(unique_shm &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    unique_shm &operator=(unique_shm &&o) noexcept { if (this != &o) { reset(); p_ = std::exchange(o.p_, nullptr); } return *this; }
    void *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Detaches this process only; the segment itself stays until it is removed separately.
    void reset() { if (p_) shmdt(p_); p_ = nullptr; }
private:
    void *p_ = nullptr;
};

} // namespace kv
