// The socket-to-file pipe: bytes reach the file at its position in blocks no
// larger than the pipe's room, a non-blocking socket with nothing waiting
// says so, and a file that refuses the splice leaves every byte for take().
#include "sys/splice.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A linear congruential generator with a fixed seed: the same n gives the same bytes on every run,
// and a shorter pattern is a prefix of a longer one. The top byte of the state is taken because
// the low bits of such a generator repeat after short periods.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::string file_text(int fd)
{
    std::string out;
    char buf[65536];
    ssize_t n;
    // pread takes its own offset, so the position that the splices advance is left alone.
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
}

struct temp_file {
    std::string path;
    int fd = -1;
    explicit temp_file(int extra_flags)
    {
        char name[] = "/tmp/kvsplice-XXXXXX";
        int made = mkstemp(name);
        path = name;
        ::close(made);
        // mkstemp has already created the file under a unique name; it is opened again because the
        // tests need flags of their own, such as O_APPEND.
        fd = ::open(name, O_RDWR | extra_flags);
    }
    ~temp_file()
    {
        ::close(fd);
        ::unlink(path.c_str());
    }
};

TEST(SplicePipe, SocketBytesReachTheFileAtItsPosition)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Only the receiving end is non-blocking. The sending end still blocks when the socket is
    // full, so the large write needs its own thread.
    ASSERT_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
    temp_file file(0);
    ASSERT_GE(file.fd, 0);
    ASSERT_EQ(write(file.fd, "kept head", 9), 9);
    // Position 5 is just after "kept ", so the received bytes overwrite "head".
    ASSERT_EQ(lseek(file.fd, 5, SEEK_SET), 5);   // a resume point inside the file

    kv::splice_pipe pipe;
    ASSERT_TRUE(pipe.open(64 * 1024));
    ASSERT_GE(pipe.capacity(), 4096u);
    // nothing sent yet
    EXPECT_EQ(pipe.fill(sv[0], pipe.capacity()), -1);
    EXPECT_EQ(errno, EAGAIN);

    const std::string data = pattern(700 * 1024 + 3);
    std::thread sender([&] {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = write(sv[1], data.data() + off, std::min<size_t>(data.size() - off, 100000));
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(sv[1]);
    });
    size_t moved = 0;
    for (;;) {
        // The request is far above the pipe's size, so the limit on n checked below has to come
        // from fill() itself.
        ssize_t n = pipe.fill(sv[0], 1 << 30);
        if (n < 0 && errno == EAGAIN) {
            // EAGAIN only means that the sender has not caught up; the end of the data is a return
            // of 0, once the sender has closed its end.
            usleep(1000);
            continue;
        }
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0) break;
        EXPECT_LE(static_cast<size_t>(n), pipe.capacity());
        EXPECT_EQ(pipe.held(), static_cast<size_t>(n));
        // The pipe is emptied before the next fill(), which is why held() can be compared with n
        // alone in each round.
        ASSERT_EQ(pipe.drain(file.fd), 0) << std::strerror(errno);
        EXPECT_EQ(pipe.held(), 0u);
        moved += static_cast<size_t>(n);
    }
    sender.join();
    ::close(sv[0]);
    EXPECT_EQ(moved, data.size());
    EXPECT_EQ(file_text(file.fd), "kept " + data);
}

TEST(SplicePipe, AFileRefusingTheSpliceLeavesTheBytesForTake)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    temp_file file(O_APPEND);   // a splice never writes to an appending file
    ASSERT_GE(file.fd, 0);
    const std::string data = pattern(10000);
    ASSERT_EQ(write(sv[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(sv[1]);

    kv::splice_pipe pipe;
    ASSERT_TRUE(pipe.open(64 * 1024));
    ASSERT_EQ(pipe.fill(sv[0], data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(pipe.drain(file.fd), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(pipe.held(), data.size());
    EXPECT_EQ(file_text(file.fd), "");
    std::string taken;
    char buf[3000];
    while (pipe.held() > 0) {
        // The buffer is smaller than what is held, so 10000 bytes need at least four calls and
        // held() has to count down across them.
        ssize_t n = pipe.take(buf, sizeof buf);
        ASSERT_GT(n, 0);
        taken.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(taken, data);
    EXPECT_EQ(pipe.fill(sv[0], 100), 0);   // the end of the data
    ::close(sv[0]);
}

} // namespace
