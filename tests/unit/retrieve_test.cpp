// Download engines: the ASCII form and where a resumed ASCII download starts,
// and a mapped file cut short while it is sent.
#include "accounts_fixture.h"
#include "transfer/retrieve.h"
#include <sys/socket.h>
#include <thread>

using namespace acct_test;

namespace {

// A lone line feed gains a carriage return, while an existing pair is left as it is.
TEST(AsciiForm, LineFeedsGetCarriageReturns)
{
    struct { std::vector<std::string> blocks; std::string out; } cases[] = {
        {{"a\nb\r\nc\n"}, "a\r\nb\r\nc\r\n"},
        {{"\n\n"}, "\r\n\r\n"},
        {{"a\r", "\nb"}, "a\r\nb"},          // a pair split across blocks stays a pair
        {{"a\r\r\n"}, "a\r\r\n"},
        {{"no line end"}, "no line end"},
        {{""}, ""},
    };
    for (auto &c : cases) {
        std::string out;
        // The flag carries over whether the previous block ended in a carriage return. Reset per
        // block, it would turn "a\r" and "\nb" into "a\r\r\nb".
        bool last_cr = false;
        for (auto &b : c.blocks) ascii_convert(b, out, last_cr);
        EXPECT_EQ(out, c.out);
    }
}

TEST(AsciiForm, ResumeStartsWhereTheClientsCopyEnds)
{
    // For every offset, what is consumed plus what is still owed must give
    // exactly the rest of the ASCII form.
    for (std::string text : {std::string("a\nb\r\nc\n"), std::string("\n\r\n\n"), std::string("xy")}) {
        std::string form;
        bool cr = false;
        ascii_convert(text, form, cr);
        for (uint64_t off = 0; off <= form.size(); ++off) {
            kv_ascii_skip s;
            ASSERT_TRUE(ascii_skip(s, off, text)) << off;
            // For "a\nb", offset 2 falls between the added carriage return and its line feed, so
            // what is owed starts with a bare line feed. It may come from pending_lf or through
            // last_cr, and the check accepts both.
            std::string rest = s.pending_lf ? "\n" : "";
            bool last = s.last_cr;
            ascii_convert(std::string_view(text).substr(s.consumed), rest, last);
            EXPECT_EQ(rest, form.substr(off)) << "text " << text.size() << " offset " << off;
        }
        kv_ascii_skip s;
        // An offset equal to the length is valid and leaves nothing to send; one more is refused.
        EXPECT_FALSE(ascii_skip(s, form.size() + 1, text));
    }
}

class MappedSend : public AccountSite {};

TEST_F(MappedSend, FileCutShortEndsTheTransferWithAReply)
{
    std::string path = root + "/shrinking.bin";
    spit(path, std::string(1 << 20, 'm'));
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    size_t received = 0;
    // Draining on a second thread keeps the sender from blocking on a full socket. The count is
    // read only after the join, so it needs no lock.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(sv[1], buf, sizeof buf)) > 0) received += static_cast<size_t>(n);
    });
    // With sendfile turned off and mapping enabled, the transfer takes the mapped engine, which
    // the check for 'm' confirms.
    config({entry({"dl_sendfile", "0"})});
    g_retrieve.type = 3;
    g_retrieve.download_path = path;
    g_retrieve.mmap_enabled = true;
    // The file must shrink once the mapping exists. Touching mapped pages beyond the new end
    // raises SIGBUS, which has to become an error reply and not kill the process.
    g_retrieve.after_map = [](int) { ASSERT_EQ(truncate(g_retrieve.download_path.c_str(), 4096), 0); };
    kv_data_stream stream;
    stream.fd = sv[0];
    int r = send_data(fd, stream, 8192, 1 << 20, true);
    // Cancels a timer that may still be pending, so it cannot go off in a later test.
    alarm(0);
    g_retrieve.after_map = nullptr;
    g_core.transfer_state = XFER_NONE;
    ::close(sv[0]);
    // The join must follow the close of the sending end, because the reader stops only at end of
    // file.
    reader.join();
    ::close(sv[1]);
    ::close(fd);
    EXPECT_EQ(g_retrieve.engine, 'm');
    EXPECT_EQ(r, -1);
    EXPECT_LE(received, 8192u);
    EXPECT_EQ(replies(), "426 File shrank while being sent; transfer aborted.\r\n");
}

} // namespace
