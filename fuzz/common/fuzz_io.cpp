// Memory channel and scratch directory of the fuzz targets.
#include "fuzz_io.h"
#include "core/reply.h"
#include "sys/channel.h"
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvfuzz {
namespace {
const uint8_t *g_data;
size_t g_size, g_pos;

ssize_t mem_read(int, void *buf, size_t len)
{
    if (g_pos >= g_size) return 0;
    size_t n = len < g_size - g_pos ? len : g_size - g_pos;
    std::memcpy(buf, g_data + g_pos, n);
    g_pos += n;
    return static_cast<ssize_t>(n);
}
ssize_t null_write(int, const void *, size_t len) { return static_cast<ssize_t>(len); }
// Counted as protected: the command reader then takes its bytes one at a
// time through the seam, as it does through TLS, instead of trying to peek
// at a socket (two failing system calls per byte on a non-socket).
bool yes(int) { return true; }
// Pending bytes: the reader then never waits on the descriptor.
size_t pending(int) { return g_pos < g_size ? g_size - g_pos : 0; }

std::string g_dir;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}
void remove_dir() { if (!g_dir.empty()) nftw(g_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
} // namespace

void use_memory_channel(const uint8_t *data, size_t size)
{
    kv::set_channel_ops({mem_read, null_write, yes, pending});
    g_data = data;
    g_size = size;
    g_pos = 0;
    // a descriptor that always polls readable: at the end of the input the
    // reader's wait returns at once
    static int quiet = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    g_reply.control_fd = quiet;
}

size_t memory_channel_used() { return g_pos; }

const std::string &scratch_dir()
{
    if (g_dir.empty()) {
        struct stat st {};
        std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/kvfuzzXXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        g_dir = tmpl;
        std::atexit(remove_dir);
    }
    return g_dir;
}

void put_file(const std::string &relative, std::string_view bytes)
{
    std::string path = scratch_dir() + "/" + relative;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

void split(std::string_view in, char sep, std::string_view &before, std::string_view &after)
{
    size_t at = in.find(sep);
    if (at == std::string_view::npos) {
        before = in;
        after = {};
        return;
    }
    before = in.substr(0, at);
    after = in.substr(at + 1);
}

} // namespace kvfuzz
