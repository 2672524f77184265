// Reply line forms and !-colour codes, captured through a socket pair.
#include "core/reply.h"
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Resets the global reply state and points it at one end of a socket pair, so a test reads back
// exactly the bytes a client would get.
struct capture {
    int sv[2];
    capture()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        g_reply = kv_reply_state{};
        g_reply.control_fd = sv[0];
    }
    ~capture() { close(sv[0]); close(sv[1]); }
    std::string take()
    {
        std::string out;
        char buf[4096];
        // Shutting down the writing side gives the reader an end of file, without which the loop
        // would block. Nothing can be sent afterwards, so take comes last and works once per
        // capture.
        shutdown(sv[0], SHUT_WR);
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};
const std::string ESC(1, '\x1b');
} // namespace

TEST(Reply, LineForms)
{
    capture c;
    // A continuation has a blank after its dash, and the final line has only the blank after the
    // code.
    reply_part(200, "x");
    reply_final(226, "done %d", 5);
    EXPECT_EQ(c.take(), "200- x\r\n226 done 5\r\n");
}

TEST(Reply, ColourModeWrapsContinuationLines)
{
    capture c;
    g_reply.colour_mode = true;
    reply_part(200, "!Bred!0");
    reply_final(200, "!Bred!0");
    // "!B" becomes bright red and "!0" a reset. The extra white and closing sequences belong to
    // the continuation line alone; the final line carries just this body.
    std::string body = ESC + "[1;31mred" + ESC + "[0m";
    EXPECT_EQ(c.take(), "200- " + ESC + "[1;37m" + body + ESC + "[0m" + ESC + "[0;37m\r\n200 " + body + "\r\n");
}

TEST(Reply, ColourCodeTable)
{
    struct row { const char *in; bool colour; std::string out; };
    // With colour off, codes vanish. "!!" gives one "!" in both modes, while unknown codes and a
    // lone "!" at the end stay as typed. Digits 1 to 8 select backgrounds 40 to 47.
    const row rows[] = {
        {"!Bword!0", false, "word"},
        {"a!!b", false, "a!b"},
        {"a!!b", true, "a!b"},
        {"!q", true, "!q"},
        {"end!", true, "end!"},
        {"!1", true, ESC + "[40m"},
        {"!8", true, ESC + "[47m"},
        {"!a!h", true, ESC + "[30m" + ESC + "[37m"},
        {"!k!s", true, ESC + "[5;30m" + ESC + "[5;37m"},
        {"!K!S", true, ESC + "[5;1;30m" + ESC + "[5;1;37m"},
        {"!Z", true, ESC + "[1m"},
        {"!i!T!9!.", true, "!i!T!9!."},
    };
    for (const row &r : rows) {
        char out[1024];
        expand_colour_text(r.in, r.colour, out, sizeof out);
        EXPECT_EQ(std::string(out), r.out) << r.in;
    }
}

TEST(Reply, RawOutputAndDisabledContinuations)
{
    capture c;
    g_reply.colour_mode = true;
    g_reply.raw_output = true;
    // The path contains "!A", which must reach the client unexpanded even though colour mode is
    // on.
    reply_final(257, "\"/!A\"");
    g_reply.raw_output = false;
    g_reply.colour_mode = false;
    g_reply.continuation_enabled = false;
    // Disabling continuations silences reply_part only; reply_part_always and the final line still
    // go out.
    reply_part(211, "hidden");
    reply_part_always(211, "shown");
    reply_final(211, "END");
    EXPECT_EQ(c.take(), "257 \"/!A\"\r\n211- shown\r\n211 END\r\n");
}

TEST(Reply, LongTextIsCutAndColourSequencesDropWhole)
{
    capture c;
    std::string big(2000, 'y');
    reply_final(200, "%s", big.c_str());
    std::string got = c.take();
    // The text is cut to 1022 characters, not counting the code, its blank or the line end.
    EXPECT_EQ(got, "200 " + std::string(1022, 'y') + "\r\n");
    char out[16];
    // Ten letters plus the seven-byte sequence would need 17 bytes, more than the buffer holds.
    expand_colour_text("abcdefghij!B", true, out, sizeof out); // no room for ESC[1;31m plus two
    EXPECT_EQ(std::string(out), "abcdefghij");
}

TEST(Reply, BufferedWriterFlushesFullBuffers)
{
    capture c;
    char buf[8];
    size_t fill = 0;
    // Two full buffers of 8 bytes are sent and 2 bytes stay behind. The return value counts all 18
    // accepted bytes, sent or not.
    EXPECT_EQ(buffered_write(buf, sizeof buf, &fill, c.sv[0], "0123456789abcdefgh", 18), 18);
    EXPECT_EQ(fill, 2u);
    EXPECT_EQ(buffered_write(buf, sizeof buf, &fill, c.sv[0], "", 0), 0);
    // The caller has to deal with the rest in the buffer, so the test joins it to what arrived.
    std::string tail(buf, fill);
    EXPECT_EQ(c.take() + tail, "0123456789abcdefgh");
}
