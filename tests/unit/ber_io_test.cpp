// The classic blocking reader and writer over real socket pairs, and the classic twins of
// the non-blocking functions.
#include "ber_io.h"

#include "encode.h"
#include "fber_io.h"
#include "lber_int.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include "ber_test_util.h"

using korvtest::contents;
using korvtest::hex;
using korvtest::PlainSockbuf;

namespace {

// A socket pair whose reading end blocks, as the classic reader expects.
struct BlockingPair : korvtest::SocketPair {
    BlockingPair() {
        fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) & ~O_NONBLOCK);
    }
};

} // namespace

// Puts four messages on the wire at once, so that a refill may pick up octets of the next message,
// and expects each call to return exactly one.
TEST(BerGetNext, ReadsMessagesThroughTheReadAheadBuffer) {
    BlockingPair sp;
    PlainSockbuf sb(sp.rd);
    std::string big(5000, 'b');
    // The headers cover a one-octet length, a three-octet tag, a two-octet length (0x1388 = 5000)
    // and a four-octet length that holds just 2.
    std::string msgs[] = {hex("30 03 02 01 01"), hex("7F 81 02 02 05 06"), hex("30 82 13 88") + big,
                          hex("64 84 00 00 00 02 04 00")};
    std::string all;
    for (auto &m : msgs)
        all += m;
    sp.send(all);
    // The octets of a long tag are packed into one number, first octet highest: 7F 81 02 gives
    // 0x7F8102.
    uint32_t tags[] = {0x30, 0x7F8102, 0x30, 0x64};
    for (int i = 0; i < 4; i++) {
        BerElement *ber = ber_alloc();
        uint32_t len = 0;
        ASSERT_EQ(tags[i], ber_get_next(&sb, &len, ber)) << i;
        EXPECT_EQ(len, ber->ber_len);
        // The element holds the content without its header, which is the last len octets of the
        // message: for the first, 3 of 5, or 02 01 01.
        EXPECT_EQ(msgs[i].substr(msgs[i].size() - len), contents(ber)) << i;
        // A null ber_rwptr marks a finished message; the next test sees it set after a partial
        // one.
        EXPECT_EQ(nullptr, ber->ber_rwptr);
        ber_free(ber, 1);
    }
    free(sb.sb_buf);
}

TEST(BerGetNext, MessageCutByTheStreamEndKeepsItsProgressAndFails) {
    BlockingPair sp;
    PlainSockbuf sb(sp.rd);
    std::thread writer([&] {
        // The header announces six octets and only three follow. The close is what ends the
        // blocking read, which would otherwise wait for the rest.
        sp.send(hex("30 06 02 01 01"));
        close(sp.wr);
    });
    BerElement *ber = ber_alloc();
    uint32_t len = 0;
    EXPECT_EQ(LBER_ERROR, ber_get_next(&sb, &len, ber));
    writer.join();
    // Set after the join, so the two threads never touch sp.wr at the same time; -1 marks it as
    // already closed.
    sp.wr = -1;
    EXPECT_EQ(ber->ber_buf + 3, ber->ber_rwptr); // three of six content octets arrived
    ber_free(ber, 1);
    free(sb.sb_buf);
}

TEST(BerGetNext, MalformedHeadersFail) {
    // In order: a length of five octets, more than 32 bits can hold; a tag of five octets, since
    // 81, 82 and 83 each announce another one; and a message with empty content.
    const char *cases[] = {"30 85 00 00 00 00 01 00", "7F 81 82 83 04 00", "30 00"};
    for (const char *c : cases) {
        BlockingPair sp;
        PlainSockbuf sb(sp.rd);
        sp.send(hex(c));
        // With the writing end closed, a reader that wants more octets meets the end of the stream
        // instead of blocking.
        close(sp.wr);
        sp.wr = -1;
        BerElement *ber = ber_alloc();
        uint32_t len = 0;
        EXPECT_EQ(LBER_ERROR, ber_get_next(&sb, &len, ber)) << c;
        ber_free(ber, 1);
        free(sb.sb_buf);
    }
}

TEST(BerGetNext, IncomingLimitIsEnforcedWhenAsked) {
    BlockingPair sp;
    PlainSockbuf sb(sp.rd);
    sb.sb_options = 4 | 8; // limit, and exact-size refills
    sb.sb_max_incoming = 4;
    // The first message has 3 content octets and passes the limit of 4. The second has 5 and
    // fails, yet its length is still reported through len.
    sp.send(hex("30 03 02 01 01 30 05 02 03 01 00 00"));
    BerElement *ber = ber_alloc();
    uint32_t len;
    EXPECT_EQ(0x30u, ber_get_next(&sb, &len, ber));
    ber_free(ber, 1);
    ber = ber_alloc();
    EXPECT_EQ(LBER_ERROR, ber_get_next(&sb, &len, ber));
    EXPECT_EQ(5u, len);
    ber_free(ber, 1);
    free(sb.sb_buf);
}

TEST(BerStream, ExactAndBufferedReads) {
    BlockingPair sp;
    PlainSockbuf sb(sp.rd);
    sp.send("abcdefgh");
    char buf[8];
    // BerReadDirect returns the octets still missing, so 0 means complete, whereas BerRead below
    // returns the number it delivered.
    EXPECT_EQ(0, BerReadDirect(&sb, buf, 3));
    EXPECT_EQ(0, memcmp(buf, "abc", 3));
    EXPECT_EQ(-1, BerReadDirect(&sb, buf, 0));
    // Returns the next octet itself and leaves e to h in the read-ahead buffer.
    EXPECT_EQ('d', ber_filbuf(&sb, 1));
    EXPECT_EQ(4, BerRead(&sb, buf, 4)); // e f g h from the read-ahead buffer
    EXPECT_EQ(0, memcmp(buf, "efgh", 4));
    sb.sb_naddr = 1;
    EXPECT_EQ(-1, ber_socket_read(&sb, buf, 1));
    free(sb.sb_buf);
}

TEST(BerFlush, WritesAllAndReleasesWhenAsked) {
    korvtest::SocketPair sp;
    PlainSockbuf sb(sp.wr);
    BerElement *ber = der_alloc();
    ASSERT_GT(ber_printf_w(ber, "{is}", 7, "hello"), 0);
    EXPECT_EQ(0, ber_flush(&sb, ber, 1)); // released: the sanitizer build checks it
    // The sequence length 0A is 3 octets for the integer plus 7 for the string with its header.
    EXPECT_EQ(hex("30 0A 02 01 07 04 05") + "hello", sp.received());

    BerElement *nb = ber_alloc();
    ber_write(nb, "xyz", 3, 0);
    // Unlike ber_flush with 1 as its last argument, this leaves the element to the caller, who
    // frees it below.
    EXPECT_EQ(0, ber_flush_nb(&sb, nb));
    EXPECT_EQ("xyz", sp.received());
    ber_free(nb, 1);
}

TEST(BerFlush, TimesOutAfterAHundredEmptyWrites) {
    // A toolkit that never takes an octet: each write "would block" with nothing written.
    static const BerSecureIo stuck = {
        [](void *, void *, int, int *) { return BER_SECURE_WOULDBLOCK; },
        [](void *, const void *, int, int *n) {
            *n = 0;
            return BER_SECURE_WOULDBLOCK;
        },
        [](int) { return "would block"; }};
    // The callbacks are installed globally, so they must be taken out again before the test ends.
    ber_set_secure_io(&stuck);
    korvtest::BerTrace trace(0xFFFF);
    PlainSockbuf sb(-1);
    int soc;
    // Any non-null pointer will do, as the callbacks above never look at the handle.
    sb.sb_ssl = &soc;
    BerElement *ber = ber_alloc();
    ber_write(ber, "abc", 3, 0);
    EXPECT_EQ(-1, ber_flush(&sb, ber, 0));
    // Nothing was taken, so the write position still stands at the start of the buffer.
    EXPECT_EQ(ber->ber_buf, ber->ber_rwptr);
    std::string t = trace.text();
    EXPECT_NE(std::string::npos, t.find("Warning: write to sd=-1 retried 1 times...\n"));
    EXPECT_NE(std::string::npos, t.find("Warning: write to sd=-1 retried 91 times...\n"));
    EXPECT_NE(std::string::npos, t.find("ERROR: write to sd=-1 TIMED OUT!\n"));
    int wb = 0;
    char c;
    EXPECT_EQ(0, ber_socket_read_nb(&sb, &c, 1, &wb));
    EXPECT_EQ(LBER_WOULDBLOCK, wb);
    int left = 0;
    // Returns the would-block code and reports the one octet still missing through the last
    // argument.
    EXPECT_EQ(LBER_WOULDBLOCK, BerReadDirect_nb(&sb, &c, 1, &left));
    EXPECT_EQ(1, left);
    ber_set_secure_io(nullptr);
    ber_free(ber, 1);
}

TEST(BerElementClassic, Init2CopiesForDecoding) {
    EXPECT_EQ(nullptr, ber_init2(nullptr));
    struct berval bv = {3, (char *)"abc"};
    BerElement *ber = ber_init2(&bv);
    ASSERT_NE(nullptr, ber);
    EXPECT_EQ("abc", contents(ber));
    EXPECT_EQ(ber->ber_buf, ber->ber_ptr);
    char out[4] = {0};
    // Asking for 5 octets of 3 delivers what there is. The zeroed array supplies the terminator
    // for the comparison.
    EXPECT_EQ(3u, ber_read(ber, out, 5));
    EXPECT_STREQ("abc", out);
    ber_free(ber, 1);
    fber_free(nullptr);
    ber_free(nullptr, 1);
}
