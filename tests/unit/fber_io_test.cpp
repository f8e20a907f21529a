// Fast elements and the non-blocking reader and writer over real socket pairs.
#include "fber_io.h"

#include "ber_io.h"

#include "lber_int.h"

#include <errno.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ber_test_util.h"

using korvtest::contents;
using korvtest::hex;
using korvtest::PlainSockbuf;
using korvtest::SocketPair;

namespace {

using korvtest::Element;

// Messages in every length form the reader meets.
std::vector<std::string> sample_messages() {
    // The lengths are not all minimal: 81 03 spends an extra octet on 3, and 84 00 00 00 CE uses
    // four for 200 + 6 = 206. The reader has to accept these forms as well as the short one.
    std::string big(300, 'v');
    std::string mid(200, 'w');
    return {
        hex("30 05 02 01 01 42 00"), hex("30 81 03 02 01 07"),
        hex("30 82 01 2C") + big,    hex("30 84 00 00 00 CE") + mid + hex("02 01 01 0A 01 00"),
        hex("61 02 0A 00"),
    };
}

} // namespace

TEST(FberElement, FreshElementPointsAtItsInlineBufferAndStack) {
    Element ber(fber_alloc());
    ASSERT_NE(nullptr, ber);
    EXPECT_EQ(fber_inline_buf(ber.get()), ber->ber_buf);
    EXPECT_EQ(ber->ber_buf, ber->ber_ptr);
    EXPECT_EQ(LBER_DEFAULT_INLINE, ber->ber_end - ber->ber_buf);
    // The stack begins where the inline buffer ends, so ber_end also marks the start of the stack
    // in a fresh element.
    EXPECT_EQ((void *)ber->ber_end, ber->ber_sos);
    EXPECT_EQ(0u, fber_stack(ber.get())->fs_count);
    EXPECT_EQ(LBER_DEFAULT, ber->ber_tag);
    EXPECT_EQ(LBER_OPT_FAST, ber->ber_options);
    EXPECT_EQ(0, ber->ber_xlate_opt); // made for no handle: strings translated, version 2
    EXPECT_EQ(0, ber->ber_version);
    EXPECT_EQ(nullptr, ber->ber_rwptr);

    // Zero and negative sizes give a valid element with no room, not a failure.
    for (int size : {0, -5}) {
        Element empty(fber_alloc_size(size));
        ASSERT_NE(nullptr, empty);
        EXPECT_EQ(empty->ber_buf, empty->ber_end);
    }
}

// The element a response is read into is the bare record: its contents come in a block of their
// own, and it has no stack for the encoder to push onto.
TEST(FberElement, ReadingElementHasNoInlineBufferOrStack) {
    Element ber(fber_alloc_reader());
    ASSERT_NE(nullptr, ber);
    EXPECT_EQ(nullptr, ber->ber_buf);
    EXPECT_EQ(nullptr, ber->ber_sos);
    EXPECT_EQ(nullptr, fber_inline_buf(ber.get()));
    EXPECT_EQ(LBER_DEFAULT, ber->ber_tag);
    EXPECT_EQ(LBER_OPT_FAST | LBER_OPT_READER, ber->ber_options);
    ber->ber_xlate_opt = 1;
    // Opening or closing a sequence needs the stack, so both letters are refused. Letters that
    // write a plain value need just a buffer, which the element gets on the first write.
    EXPECT_EQ(-1, fber_printf(ber.get(), "{i}", 5));
    EXPECT_EQ(-1, fber_printf(ber.get(), "}"));
    EXPECT_EQ(nullptr, ber->ber_buf); // nothing written by the refused letters
    ASSERT_EQ(0, fber_printf(ber.get(), "is", 5, "ab"));
    EXPECT_EQ(hex("02 01 05 04 02 61 62"), std::string(ber->ber_buf, ber->ber_ptr));
}

// Read at every cut and released there (LeakSanitizer sees what a release misses), or read whole.
TEST(FberReader, ReadingElementIsReleasedWholeAtEveryPointOfTheRead) {
    for (auto &m : sample_messages()) {
        // Runs from nothing sent to the whole message. The element goes out of scope at the end of
        // each round, in whatever state the read left it.
        for (size_t cut = 0; cut <= m.size(); cut++) {
            SocketPair sp;
            PlainSockbuf sb(sp.rd);
            Element ber(fber_alloc_reader());
            int state = 0;
            if (cut > 0)
                sp.send(m.substr(0, cut));
            uint32_t tag = fber_get_next_nb(&sb, ber.get(), &state);
            if (cut < m.size()) {
                ASSERT_EQ(LBER_WOULDBLOCK, tag) << cut;
            } else {
                ASSERT_EQ((uint32_t)(unsigned char)m[0], tag);
                // Whatever precedes the last ber_len octets of the message is header, so this
                // works for any length form.
                EXPECT_EQ(m.substr(m.size() - ber->ber_len), contents(ber.get()));
            }
        }
    }
}

TEST(FberElement, ExtendDoublesAtLeastTheUsedSize) {
    struct {
        // The new size is the larger of used + need and twice used. 100 + 300 = 400 beats 200, 600
        // + 200 = 800 loses to 1200, and an empty element gets exactly the 6 asked for.
        size_t used, need, size;
    } cases[] = {{100, 300, 400}, {600, 200, 1200}, {0, 6, 6}};
    for (auto c : cases) {
        Element ber(fber_alloc_size(0));
        std::string data(c.used, 'a');
        if (c.used > 0) {
            ASSERT_EQ((int)c.used, fber_write(ber.get(), data.data(), (uint32_t)c.used));
        }
        ASSERT_EQ(0, fber_extend(ber.get(), (uint32_t)c.need));
        EXPECT_EQ(c.size, (size_t)(ber->ber_end - ber->ber_buf)) << c.used << "/" << c.need;
        EXPECT_EQ(data, std::string(ber->ber_buf, c.used));
        // The block may have moved, so the write position has to be carried over as an offset from
        // the new start.
        EXPECT_EQ(ber->ber_buf + c.used, ber->ber_ptr);
    }
}

TEST(FberElement, WriteGrowsUnlessStrictlyRoomLeft) {
    Element ber(fber_alloc_size(8));
    char *inl = ber->ber_buf;
    ASSERT_EQ(7, fber_write(ber.get(), "1234567", 7));
    EXPECT_EQ(inl, ber->ber_buf); // 0 + 7 < 8
    ASSERT_EQ(1, fber_write(ber.get(), "8", 1));
    EXPECT_NE(inl, ber->ber_buf); // 7 + 1 is not below 8: moved out
    EXPECT_EQ("12345678", std::string(ber->ber_buf, 8));
}

TEST(FberElement, FlattenCopiesTheEncodedOctetsWithATerminator) {
    struct berval *bv = nullptr;
    // A null element is not an error: it gives an empty berval with no value, so the berval is the
    // one block to free.
    ASSERT_EQ(0, fber_flatten(nullptr, &bv));
    ASSERT_NE(nullptr, bv);
    EXPECT_EQ(0u, bv->bv_len);
    EXPECT_EQ(nullptr, bv->bv_val);
    free(bv);

    Element ber(fber_alloc());
    fber_write(ber.get(), "abc", 3);
    ASSERT_EQ(0, fber_flatten(ber.get(), &bv));
    EXPECT_EQ(3u, bv->bv_len);
    // Compares four octets so that the terminator is checked too. bv_len does not count it.
    EXPECT_EQ(0, memcmp(bv->bv_val, "abc", 4));
    free(bv->bv_val);
    free(bv);
}

TEST(FberElement, Init2CopiesTheValueForDecoding) {
    EXPECT_EQ(nullptr, fber_init2(nullptr));
    std::string value = hex("30 03 02 01 05");
    struct berval bv = {(uint32_t)value.size(), value.data()};
    Element ber(fber_init2(&bv));
    ASSERT_NE(nullptr, ber);
    // The element has its own copy, so decoding does not depend on the caller's buffer staying
    // alive.
    EXPECT_NE(value.data(), ber->ber_buf);
    EXPECT_EQ(ber->ber_buf, ber->ber_ptr);
    EXPECT_EQ(value, contents(ber.get()));

    std::string large(10000, 'z');
    struct berval lbv = {(uint32_t)large.size(), large.data()};
    Element lber(fber_init2(&lbv));
    ASSERT_NE(nullptr, lber);
    EXPECT_EQ(large, contents(lber.get()));
}

TEST(FberElement, ResetAndRead) {
    Element ber(fber_alloc());
    fber_write(ber.get(), "hello", 5);
    // Set by hand to look like a half-finished write, so that the reset has something to clear.
    ber->ber_rwptr = ber->ber_buf;
    // With 1 the octets just written become the contents to read: the position goes back to the
    // start and the end moves to where writing stopped.
    fber_reset(ber.get(), 1);
    EXPECT_EQ(nullptr, ber->ber_rwptr);
    char out[8] = {0};
    EXPECT_EQ(3u, fber_read(ber.get(), out, 3));
    EXPECT_EQ(2u, fber_read(ber.get(), out + 3, 10)); // only what is left
    EXPECT_STREQ("hello", out);
    EXPECT_EQ(0u, fber_read(ber.get(), out, 1));
    // With 0 the element is not rewound, and the position stands at the end of the contents.
    fber_reset(ber.get(), 0);
    EXPECT_EQ(ber->ber_end, ber->ber_ptr);
}

TEST(FberReader, ReadsConcatenatedMessagesInOneBatch) {
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    std::string all;
    for (auto &m : sample_messages())
        all += m;
    sp.send(all);
    for (auto &m : sample_messages()) {
        // Each message gets a new element and a new state. Octets read beyond one message are
        // therefore kept with the Sockbuf, not with the element.
        Element ber(fber_alloc());
        int state = 0;
        ASSERT_EQ((uint32_t)(unsigned char)m[0], fber_get_next_nb(&sb, ber.get(), &state));
        EXPECT_EQ(0, state);
        size_t hdr = m.size() - ber->ber_len;
        EXPECT_EQ(m.substr(hdr), contents(ber.get()));
        EXPECT_EQ(ber->ber_buf, ber->ber_ptr);
        EXPECT_EQ(0, ber->ber_end[0]); // the extra zero octet
    }
    Element ber(fber_alloc());
    int state = 0;
    // The socket is open but empty, so the result is would-block and not an error.
    EXPECT_EQ(LBER_WOULDBLOCK, fber_get_next_nb(&sb, ber.get(), &state));
}

// One read takes in what the socket holds: once the first message is out, the others come from
// the read-ahead with the socket out of reach, and only an empty read-ahead reads again.
TEST(FberReader, MessagesOfOneWriteComeOutOfOneRead) {
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    std::vector<std::string> msgs = sample_messages();
    std::string all;
    for (auto &m : msgs)
        all += m;
    sp.send(all);
    for (size_t i = 0; i < msgs.size(); i++) {
        Element ber(fber_alloc());
        int state = 0;
        ASSERT_EQ((uint32_t)(unsigned char)msgs[i][0], fber_get_next_nb(&sb, ber.get(), &state))
            << i;
        EXPECT_EQ(msgs[i].substr(msgs[i].size() - ber->ber_len), contents(ber.get()));
        EXPECT_EQ(0, ber->ber_end[0]);
        // From here on a read from the socket would fail, so the remaining messages can come just
        // from octets already taken in.
        sb.sb_sd = -1;
    }
    Element ber(fber_alloc());
    int state = 0;
    EXPECT_EQ(LBER_ERROR, fber_get_next_nb(&sb, ber.get(), &state)); // read(-1)
}

// A stream of messages cut at every octet: what the first read brought in comes out message by
// message, and the message cut short completes with the rest of the stream.
TEST(FberReader, StreamCutAtEveryOffset) {
    std::vector<std::string> msgs = sample_messages();
    std::string all;
    for (auto &m : msgs)
        all += m;
    for (size_t cut = 1; cut < all.size(); cut++) {
        SocketPair sp;
        PlainSockbuf sb(sp.rd);
        sp.send(all.substr(0, cut));
        // Lets the stream block once. A second would-block reaches the tag check below and fails
        // it.
        bool rest_sent = false;
        for (size_t i = 0; i < msgs.size(); i++) {
            Element ber(fber_alloc());
            int state = 0;
            uint32_t tag = fber_get_next_nb(&sb, ber.get(), &state);
            // When the cut falls between two messages, the first one completes and the would-block
            // comes on the next element, before its first octet.
            if (tag == LBER_WOULDBLOCK && !rest_sent) {
                sp.send(all.substr(cut));
                rest_sent = true;
                // The same element and state go in again, because together they hold the progress
                // of the half-read message.
                tag = fber_get_next_nb(&sb, ber.get(), &state);
            }
            ASSERT_EQ((uint32_t)(unsigned char)msgs[i][0], tag) << "cut " << cut << " msg " << i;
            ASSERT_EQ(msgs[i].substr(msgs[i].size() - ber->ber_len), contents(ber.get()))
                << "cut " << cut << " msg " << i;
        }
    }
}

TEST(FberReader, OneOctetAtATime) {
    for (auto &m : sample_messages()) {
        SocketPair sp;
        PlainSockbuf sb(sp.rd);
        Element ber(fber_alloc());
        int state = 0;
        // Starts as would-block so that the check at the top of the loop passes in the first
        // round. Later rounds then prove that the message did not finish before its last octet.
        uint32_t tag = LBER_WOULDBLOCK;
        EXPECT_EQ(LBER_WOULDBLOCK, fber_get_next_nb(&sb, ber.get(), &state));
        for (size_t i = 0; i < m.size(); i++) {
            ASSERT_EQ(LBER_WOULDBLOCK, tag) << "finished early at " << i;
            sp.send(m.substr(i, 1));
            tag = fber_get_next_nb(&sb, ber.get(), &state);
        }
        ASSERT_EQ((uint32_t)(unsigned char)m[0], tag) << korvtest::to_hex(m.substr(0, 8));
        EXPECT_EQ(m.substr(m.size() - ber->ber_len), contents(ber.get()));
    }
}

TEST(FberReader, SplitAtEveryOffset) {
    for (auto &m : sample_messages()) {
        // Both parts have at least one octet: the cut stops one short of the full length.
        for (size_t cut = 1; cut < m.size(); cut++) {
            SocketPair sp;
            PlainSockbuf sb(sp.rd);
            Element ber(fber_alloc());
            int state = 0;
            sp.send(m.substr(0, cut));
            ASSERT_EQ(LBER_WOULDBLOCK, fber_get_next_nb(&sb, ber.get(), &state)) << cut;
            sp.send(m.substr(cut));
            ASSERT_EQ((uint32_t)(unsigned char)m[0], fber_get_next_nb(&sb, ber.get(), &state))
                << "cut at " << cut;
            ASSERT_EQ(m.substr(m.size() - ber->ber_len), contents(ber.get())) << cut;
        }
    }
}

TEST(FberReader, TagAloneIsKeptAndOnlyTheLengthOctetIsReadNext) {
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    Element ber(fber_alloc());
    int state = 0;
    sp.send(hex("30"));
    EXPECT_EQ(LBER_WOULDBLOCK, fber_get_next_nb(&sb, ber.get(), &state));
    // State 0 does not mean that nothing has been read. Here the tag is already stored in the
    // element, and the next call has to go on with the length.
    EXPECT_EQ(0, state);
    EXPECT_EQ(0x30u, ber->ber_tag);
    sp.send(hex("03 02 01 09"));
    EXPECT_EQ(0x30u, fber_get_next_nb(&sb, ber.get(), &state));
    EXPECT_EQ(hex("02 01 09"), contents(ber.get()));
}

TEST(FberReader, LongFormLengthSplitAcrossCalls) {
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    Element ber(fber_alloc());
    int state = 0;
    sp.send(hex("30 84 00 00"));
    EXPECT_EQ(LBER_WOULDBLOCK, fber_get_next_nb(&sb, ber.get(), &state));
    // 84 announces four length octets and two have come. state counts those still missing, while
    // ber_lenbytes counts those received, so it goes on to 3 below.
    EXPECT_EQ(2, state);
    EXPECT_EQ(2, ber->ber_lenbytes);
    sp.send(hex("00"));
    EXPECT_EQ(LBER_WOULDBLOCK, fber_get_next_nb(&sb, ber.get(), &state));
    EXPECT_EQ(3, ber->ber_lenbytes);
    sp.send(hex("05 02 01"));
    EXPECT_EQ(LBER_WOULDBLOCK, fber_get_next_nb(&sb, ber.get(), &state));
    EXPECT_EQ(5u, ber->ber_len);
    // With 05 the length is complete and ber_lenbytes returns to 0. state now counts contents: 5
    // less the two octets 02 01 leaves 3.
    EXPECT_EQ(0, ber->ber_lenbytes);
    EXPECT_EQ(3, state); // content octets still missing
    sp.send(hex("01 0A 00"));
    EXPECT_EQ(0x30u, fber_get_next_nb(&sb, ber.get(), &state));
    EXPECT_EQ(hex("02 01 01 0A 00"), contents(ber.get()));
}

TEST(FberReader, StateTwoWithContentsSetUpMeansTwoOctetsMissing) {
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    Element ber(fber_alloc());
    int state = 0;
    // Four of the six content octets come, so state is 2, the same value a half-read length such
    // as 30 84 00 00 gives. A nonzero ber_lenbytes marks that other case.
    sp.send(hex("30 06 02 01 01 0A"));
    EXPECT_EQ(LBER_WOULDBLOCK, fber_get_next_nb(&sb, ber.get(), &state));
    ASSERT_EQ(2, state);
    ASSERT_NE(nullptr, ber->ber_ptr);
    sp.send(hex("01"));
    EXPECT_EQ(LBER_WOULDBLOCK, fber_get_next_nb(&sb, ber.get(), &state));
    EXPECT_EQ(1, state);
    sp.send(hex("05"));
    EXPECT_EQ(0x30u, fber_get_next_nb(&sb, ber.get(), &state));
    EXPECT_EQ(hex("02 01 01 0A 01 05"), contents(ber.get()));
}

TEST(FberReader, MalformedHeadersFail) {
    struct {
        const char *bytes;
        const char *what;
    } cases[] = {
        {"1F 01 00", "multi-octet tag"},
        {"0B 01 00", "tag 11, the would-block result"},
        {"30 80 02 01 01 00 00", "indefinite length"},
        {"30 85 00 00 00 00 01", "five length octets"},
        {"30 84 7F FF FF FF", "length 0x7FFFFFFF"},
        {"30 84 FF FF FF FF", "length 0xFFFFFFFF"},
        {"30 00", "no content octets"},
    };
    for (auto &c : cases) {
        SocketPair sp;
        PlainSockbuf sb(sp.rd);
        Element ber(fber_alloc());
        int state = 0;
        sp.send(hex(c.bytes));
        EXPECT_EQ(LBER_ERROR, fber_get_next_nb(&sb, ber.get(), &state)) << c.what;
    }
}

// Size of the process's address space in octets.
size_t address_space() {
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f != nullptr) {
        // The first number in statm is the total program size in pages. If it cannot be read, the
        // result is 0.
        if (fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    return (size_t)pages * (size_t)sysconf(_SC_PAGESIZE);
}

// A length claim costs memory only as its octets come: the largest accepted claim with one
// content octet behind it takes a small block, not 2 GB (which a hostile server could make every
// client allocate before sending anything).
TEST(FberReader, LargestAcceptedLengthGrowsTheBlockAsOctetsCome) {
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    Element ber(fber_alloc());
    int state = 0;
    // Counts address space, not resident memory, because a large block that has been allocated but
    // not touched would not show up as resident.
    size_t before = address_space();
    sp.send(hex("30 84 7F FF FF FE 02"));
    EXPECT_EQ(LBER_WOULDBLOCK, fber_get_next_nb(&sb, ber.get(), &state));
    // The claim is 0x7FFFFFFE and one content octet has come, which leaves 0x7FFFFFFD.
    EXPECT_EQ(0x7ffffffd, state);
    EXPECT_LT(address_space(), before + ((size_t)64 << 20));
}

// A message of a few hundred kilobytes arrives in uneven pieces across the block's growth steps
// and comes out whole, with the zero octet behind it.
TEST(FberReader, LongMessageSurvivesTheBlockGrowing) {
    std::string body(300000, 'x');
    // Marks every 4093rd octet with a value that depends on its position, so octets misplaced when
    // the block grows would show in the comparison.
    for (size_t i = 0; i < body.size(); i += 4093)
        body[i] = (char)(i % 251);
    uint32_t n = (uint32_t)body.size();
    // The length is written with its highest octet first: 300000 is 00 04 93 E0.
    std::string msg = hex("30 84") +
                      std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n} + body;
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    Element ber(fber_alloc());
    int state = 0;
    uint32_t tag = LBER_WOULDBLOCK;
    // The pieces grow as 1, 10, 37, 118 and so on up to 60000. The first brings the tag alone, and
    // later ones end at irregular places in the contents.
    for (size_t off = 0, piece = 1; off < msg.size();
         off += piece, piece = std::min<size_t>(piece * 3 + 7, 60000)) {
        sp.send(msg.substr(off, piece));
        tag = fber_get_next_nb(&sb, ber.get(), &state);
        if (off + piece < msg.size()) {
            ASSERT_EQ(LBER_WOULDBLOCK, tag) << off;
        }
    }
    ASSERT_EQ(0x30u, tag);
    EXPECT_EQ(body, contents(ber.get()));
    EXPECT_EQ(0, ber->ber_end[0]);
}

// Contents that end a growth step of the block exactly (64 KiB, 128 KiB) or miss it by one, in
// one piece and in pieces: the zero octet behind the contents is inside the block.
TEST(FberReader, ContentsOfEveryGrowthStepKeepTheirZeroOctet) {
    for (uint32_t n : {65535u, 65536u, 65537u, 131072u}) {
        // The first piece size is larger than any of the messages, so it sends each in one go. The
        // second spreads the contents over many calls.
        for (size_t piece : {(size_t)1 << 20, (size_t)4093}) {
            std::string body(n, 'y');
            // A last octet that differs from the rest shows whether the contents end in the right
            // place.
            body[n - 1] = 'z';
            std::string msg =
                hex("30 84") +
                std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n} + body;
            SocketPair sp;
            int big = 1 << 20;
            // The test writes and reads in one thread, so the largest message, 131072 + 6 octets,
            // has to fit in the socket before anyone reads it.
            setsockopt(sp.wr, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
            PlainSockbuf sb(sp.rd);
            Element ber(fber_alloc());
            int state = 0;
            uint32_t tag = LBER_WOULDBLOCK;
            for (size_t off = 0; off < msg.size() && tag == LBER_WOULDBLOCK; off += piece) {
                sp.send(msg.substr(off, piece));
                tag = fber_get_next_nb(&sb, ber.get(), &state);
            }
            ASSERT_EQ(0x30u, tag) << n << "/" << piece;
            EXPECT_EQ(body, contents(ber.get())) << n << "/" << piece;
            EXPECT_EQ(0, ber->ber_end[0]) << n << "/" << piece;
        }
    }
}

// A claim of nearly 2 GB with a few octets behind it, then the end of the stream: the block
// holding the octets never grew past its 64 KiB start, and the end fails the element.
TEST(FberReader, HugeLengthClaimThenEndOfStreamCostsOnlyTheFirstBlock) {
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    Element ber(fber_alloc());
    int state = 0;
    sp.send(hex("30 84 7F FF 00 00") + std::string(100, 'a'));
    EXPECT_EQ(LBER_WOULDBLOCK, fber_get_next_nb(&sb, ber.get(), &state));
    EXPECT_EQ(0x7fff0000 - 100, state);
    // Passing ber_ptr to malloc_usable_size needs it to be the start of the block, so it must not
    // move along with the octets received. The 64 extra octets allow for the allocator rounding
    // up.
    EXPECT_LE(malloc_usable_size(ber->ber_ptr), (size_t)65536 + 64);
    // With the writing end closed the next read finds the end of the stream, where an open but
    // empty socket would give would-block.
    close(sp.wr);
    sp.wr = -1;
    EXPECT_EQ(LBER_ERROR, fber_get_next_nb(&sb, ber.get(), &state));
}

TEST(FberReader, EndOfStreamFailsAndHalfReadElementIsReleased) {
    std::string m = hex("30 84 00 00 00 06 02 01 01 0A 01 00");
    // Includes cut 0: a stream that ends before the first octet of a message is an error too, not
    // an empty result.
    for (size_t cut = 0; cut < m.size(); cut++) {
        SocketPair sp;
        PlainSockbuf sb(sp.rd);
        Element ber(fber_alloc());
        int state = 0;
        sp.send(m.substr(0, cut));
        close(sp.wr);
        sp.wr = -1;
        uint32_t tag = fber_get_next_nb(&sb, ber.get(), &state);
        EXPECT_EQ(LBER_ERROR, tag) << cut;
    }
}

TEST(FberReader, NullArgumentsAndPendingAddressesFail) {
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    Element ber(fber_alloc());
    int state = 0;
    EXPECT_EQ(LBER_ERROR, fber_get_next_nb(nullptr, ber.get(), &state));
    EXPECT_EQ(LBER_ERROR, fber_get_next_nb(&sb, nullptr, &state));
    EXPECT_EQ(LBER_ERROR, fber_get_next_nb(&sb, ber.get(), nullptr));
    sp.send(hex("30 03 02 01 01"));
    // A complete message is waiting, so it is the nonzero sb_naddr alone that makes the read fail.
    // Flushing and direct reading refuse for the same reason.
    sb.sb_naddr = 1;
    EXPECT_EQ(LBER_ERROR, fber_get_next_nb(&sb, ber.get(), &state));
    EXPECT_EQ(-1, fber_flush_nb(&sb, ber.get()));
    int left = 0;
    EXPECT_EQ(-1, FBerReadDirect_nb(&sb, &left, 0, &left));
}

TEST(FberWriter, FlushWritesEverythingAndResumesAfterWouldBlock) {
    SocketPair sp;
    // One thread both writes and drains, so a full socket has to return would-block. A blocking
    // write would wait for a reader that never runs.
    fcntl(sp.wr, F_SETFL, fcntl(sp.wr, F_GETFL) | O_NONBLOCK);
    int small = 4096;
    setsockopt(sp.wr, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sp.rd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    PlainSockbuf sb(sp.wr);
    Element ber(fber_alloc());
    std::string data;
    // 196625 octets cannot go out in a single write, as one plain write takes at most 65535.
    for (int i = 0; i < 3 * 65536 + 17; i++)
        data += (char)(i * 7);
    ASSERT_EQ((int)data.size(), fber_write(ber.get(), data.data(), (uint32_t)data.size()));
    korvtest::BerTrace trace(0x0010);
    std::string got;
    int rc, blocked = 0;
    // Calling again with the same element continues where the last flush stopped. The limit of
    // 10000 rounds ends a flush that makes no progress, and rc then fails the check below.
    for (int i = 0; i < 10000 && (rc = fber_flush_nb(&sb, ber.get())) == -LBER_WOULDBLOCK; i++) {
        blocked++;
        char buf[65536];
        ssize_t n;
        while ((n = read(sp.rd, buf, sizeof buf)) > 0)
            got.append(buf, (size_t)n);
    }
    EXPECT_EQ(0, rc);
    EXPECT_GT(blocked, 0); // the socket buffers hold far less than 196 KB
    char buf[65536];
    ssize_t n;
    // The flush that returned 0 may have left octets in the socket, so they are collected before
    // the comparison.
    while ((n = read(sp.rd, buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    EXPECT_EQ(data, got);
    EXPECT_NE(std::string::npos, trace.text().find(" (re-flush)"));
    EXPECT_NE(std::string::npos,
              trace.text().find("fber_flush_nb: " + std::to_string(data.size()) + " bytes to sd="));
}

TEST(FberWriter, PlainWritesAreAtMost65535Octets) {
    SocketPair sp;
    PlainSockbuf sb(sp.wr);
    // The send buffer is made large so that the 65535 seen below is the writer's own limit and not
    // a full socket.
    int sz = 1 << 20;
    setsockopt(sp.wr, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    std::string data(100000, 'q');
    EXPECT_EQ(65535, BerWrite_nb(&sb, data.data(), (int)data.size()));
    EXPECT_EQ(0, BerWrite_nb(&sb, data.data(), 0));
    close(sp.rd);
    sp.rd = -1;
    EXPECT_EQ(-1, BerWrite_nb(&sb, data.data(), 10)); // EPIPE, and the process lives on
}

namespace {

// A scripted toolkit: reads hand out `input` in pieces of at most `piece` octets and say
// "would block" between them; writes collect into `output`.
struct FakeToolkit {
    std::string input, output;
    size_t pos = 0, piece = 1;
    bool block_next = true;
    int fail_code = 0;
    int claimed = -1; // when 0 or above, the count of waiting octets the toolkit reports
};
// The callbacks use this without a null check, so a test sets it before installing the table and
// clears it after taking the table out.
FakeToolkit *fake;

int fake_read(void *soc, void *buf, int len, int *nread) {
    EXPECT_EQ((void *)fake, soc);
    if (fake->fail_code)
        return fake->fail_code;
    if (buf == nullptr) {
        *nread = fake->claimed >= 0 ? fake->claimed : (int)(fake->input.size() - fake->pos);
        return 0;
    }
    if ((fake->block_next = !fake->block_next) || fake->pos == fake->input.size())
        return BER_SECURE_WOULDBLOCK;
    size_t n = std::min({(size_t)len, fake->piece, fake->input.size() - fake->pos});
    memcpy(buf, fake->input.data() + fake->pos, n);
    fake->pos += n;
    *nread = (int)n;
    return 0;
}

int fake_write(void *soc, const void *buf, int len, int *nwritten) {
    if (fake->fail_code)
        return fake->fail_code;
    // Takes the whole buffer at once, so partial writes are not exercised through this table.
    fake->output.append((const char *)buf, (size_t)len);
    *nwritten = len;
    return 0;
}

const char *fake_strerror(int rc) {
    return rc == 999 ? "scripted failure" : "other";
}

const BerSecureIo fake_io = {fake_read, fake_write, fake_strerror};

// The scripted toolkit installed for a secure stream record, and uninstalled again.
struct SecureStream {
    FakeToolkit tk;
    PlainSockbuf sb{-1};
    SecureStream() {
        fake = &tk;
        ber_set_secure_io(&fake_io);
        sb.sb_ssl = &tk;
    }
    ~SecureStream() {
        ber_set_secure_io(nullptr);
        fake = nullptr;
    }
    // Reads one element, calling again while the reader would block (at most `bound` times):
    // the tag, and in *blocked how often it blocked.
    uint32_t read_element(BerElement *ber, int bound, int *blocked) {
        int state = 0;
        uint32_t tag;
        *blocked = 0;
        while ((tag = fber_get_next_nb(&sb, ber, &state)) == LBER_WOULDBLOCK && *blocked < bound)
            ++*blocked;
        return tag;
    }
};

} // namespace

TEST(FberSecure, ReadsAndWritesGoThroughTheToolkitTable) {
    SecureStream stream;
    FakeToolkit &tk = stream.tk;
    Sockbuf &sb = stream.sb;
    tk.input = hex("30 84 00 00 00 03 02 01 05");
    Element ber(fber_alloc());
    int calls = 0;
    EXPECT_EQ(0x30u, stream.read_element(ber.get(), 100, &calls));
    EXPECT_GT(calls, 5);
    EXPECT_EQ(hex("02 01 05"), contents(ber.get()));

    fber_reset(ber.get(), 0);
    ber->ber_ptr = ber->ber_end;
    EXPECT_EQ(0, fber_flush_nb(&sb, ber.get()));
    EXPECT_EQ(hex("02 01 05"), tk.output);

    tk.pos = 0;
    EXPECT_EQ(1, fber_select(&sb, nullptr)); // decrypted octets are waiting

    korvtest::BerTrace trace;
    tk.fail_code = 999;
    int wb = 0;
    char c;
    EXPECT_EQ(-1, fber_socket_read_nb(&sb, &c, 1, &wb));
    EXPECT_EQ(-1, BerWrite_nb(&sb, "x", 1));
    tk.fail_code = BER_SECURE_WOULDBLOCK;
    EXPECT_EQ(-LBER_WOULDBLOCK, BerWrite_nb(&sb, "x", 1));
    tk.fail_code = BER_SECURE_IOERROR;
    EXPECT_EQ(-1, fber_socket_read_nb(&sb, &c, 1, &wb));
    std::string t = trace.text();
    EXPECT_NE(std::string::npos,
              t.find("Error - fber_socket_read_nb: vtq_secure_soc_read() rc=999 scripted failure"));
    EXPECT_EQ(std::string::npos, t.find("vtq_secure_soc_read() rc=406"));
}

// A secure socket reads ahead too: one toolkit read brings in both messages, and the second
// comes out of the read-ahead while the toolkit itself fails every read.
TEST(FberSecure, OneToolkitReadServesSeveralMessages) {
    SecureStream stream;
    FakeToolkit &tk = stream.tk;
    Sockbuf &sb = stream.sb;
    tk.input = hex("30 03 02 01 05 30 03 02 01 06");
    tk.piece = 1000;
    Element first(fber_alloc());
    int calls = 0;
    EXPECT_EQ(0x30u, stream.read_element(first.get(), 10, &calls));
    tk.fail_code = 999;
    EXPECT_EQ(1, fber_select(&sb, nullptr));
    Element second(fber_alloc());
    int state = 0;
    EXPECT_EQ(0x30u, fber_get_next_nb(&sb, second.get(), &state));
    EXPECT_EQ(hex("02 01 06"), contents(second.get()));
}

// A count of waiting octets that a read cannot deliver (half a TLS record) is believed until a
// read blocks: then fber_select waits for the socket with its time-out, and asks the toolkit
// again only once the socket has had more.
TEST(FberSecure, CountThatAReadCannotDeliverIsNotBelievedUntilTheSocketHasMore) {
    SocketPair sp;
    SecureStream stream;
    Sockbuf &sb = stream.sb;
    sb.sb_sd = sp.rd;
    FakeToolkit &tk = stream.tk;
    tk.input = hex("30 05 02 01");
    tk.piece = 100;
    tk.claimed = 5;
    struct timeval now = {0, 0};
    EXPECT_EQ(1, fber_select(&sb, &now));
    Element ber(fber_alloc());
    int blocked = 0;
    EXPECT_EQ(LBER_WOULDBLOCK, stream.read_element(ber.get(), 4, &blocked));
    struct timeval wait = {0, 300000};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, fber_select(&sb, &wait));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    sp.send("x");
    EXPECT_EQ(1, fber_select(&sb, &wait));
    char x;
    ASSERT_EQ(1, read(sp.rd, &x, 1));
    EXPECT_EQ(1, fber_select(&sb, &now)); // the count alone, the socket being empty again
    sb.sb_sd = -1;
}

TEST(FberSelect, WaitsForReadableSocket) {
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    // A zero time-out makes this a check of the present state that returns 0 at once instead of
    // waiting.
    struct timeval tv = {0, 0};
    EXPECT_EQ(0, fber_select(&sb, &tv));
    sp.send("x");
    tv = {1, 0};
    EXPECT_EQ(1, fber_select(&sb, &tv));
    EXPECT_EQ(-1, fber_select(nullptr, &tv));
}

// Octets in the read-ahead make the socket readable though the socket itself holds nothing.
TEST(FberSelect, OctetsReadAheadAreReadableWithoutWaiting) {
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    sp.send(hex("30 03 02 01 01 30 03 02 01 02"));
    Element first(fber_alloc());
    int state = 0;
    // This read takes both messages from the socket. The second stays in the read-ahead, where
    // waiting on the descriptor alone would not see it.
    ASSERT_EQ(0x30u, fber_get_next_nb(&sb, first.get(), &state));
    struct timeval tv = {1, 0};
    EXPECT_EQ(1, fber_select(&sb, &tv));
    Element second(fber_alloc());
    ASSERT_EQ(0x30u, fber_get_next_nb(&sb, second.get(), &state));
    EXPECT_EQ(hex("02 01 02"), contents(second.get()));
    // With the second message taken out, both the read-ahead and the socket are empty, so the
    // answer has to go back to 0.
    tv = {0, 0};
    EXPECT_EQ(0, fber_select(&sb, &tv));
}

namespace {

// A stand-in security layer: a record is the 4-octet length and the clear octets XORed with
// 0x5a; a record whose first octet unwraps to 0xff fails its "integrity check". Counts the
// contexts it releases.
int released = 0;

std::string wrap_record(const std::string &clear) {
    std::string out(4, '\0');
    uint32_t n = (uint32_t)clear.size();
    out[0] = (char)(n >> 24);
    out[1] = (char)(n >> 16);
    out[2] = (char)(n >> 8);
    out[3] = (char)n;
    for (char c : clear)
        out += (char)(c ^ 0x5a);
    return out;
}

// The clear stream cut into records of at most `size` octets.
std::string wrap_stream(const std::string &clear, size_t size) {
    std::string out;
    for (size_t at = 0; at < clear.size(); at += size)
        out += wrap_record(clear.substr(at, size));
    return out;
}

struct XorContext {
    std::string out;
};

int xor_wrap(void *ctx, const char *in, unsigned len, const char **out, unsigned *outlen) {
    XorContext *x = static_cast<XorContext *>(ctx);
    x->out = wrap_record(std::string(in, len));
    *out = x->out.data();
    *outlen = (unsigned)x->out.size();
    return 0;
}

int xor_unwrap(void *ctx, const char *in, unsigned len, const char **out, unsigned *outlen) {
    XorContext *x = static_cast<XorContext *>(ctx);
    const unsigned char *h = (const unsigned char *)in;
    if (len < 4 || ((uint32_t)h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]) != len - 4)
        return -1; // the layer hands whole records, length included
    x->out.clear();
    for (unsigned i = 4; i < len; i++)
        x->out += (char)(in[i] ^ 0x5a);
    if (!x->out.empty() && (unsigned char)x->out[0] == 0xff)
        return -1;
    *out = x->out.data();
    *outlen = (unsigned)x->out.size();
    return 0;
}

void xor_release(void *ctx) {
    delete static_cast<XorContext *>(ctx);
    released++;
}

const BerSaslCodec xor_codec = {xor_wrap, xor_unwrap, xor_release};

void install_xor(Sockbuf *sb, uint32_t maxout, uint32_t maxin) {
    ASSERT_EQ(0, ber_sasl_layer_install(sb, &xor_codec, new XorContext, maxout, maxin));
}

std::string all_samples() {
    std::string all;
    for (auto &m : sample_messages())
        all += m;
    return all;
}

} // namespace

// Messages spread over records of 7 octets, the wrapped stream cut at every offset: every
// message comes out whole, whatever the record and read boundaries.
TEST(FberSaslLayer, MessagesAcrossRecordsAndCutsReadBackWhole) {
    const std::string wire = wrap_stream(all_samples(), 7);
    for (size_t cut = 1; cut < wire.size(); cut += 5) {
        SocketPair sp;
        PlainSockbuf sb(sp.rd);
        install_xor(&sb, 100, 64);
        sp.send(wire.substr(0, cut));
        bool rest_sent = false;
        for (auto &m : sample_messages()) {
            Element ber(fber_alloc());
            int state = 0;
            uint32_t tag;
            while ((tag = fber_get_next_nb(&sb, ber.get(), &state)) == LBER_WOULDBLOCK) {
                ASSERT_FALSE(rest_sent) << "cut " << cut;
                sp.send(wire.substr(cut));
                rest_sent = true;
            }
            ASSERT_EQ((uint32_t)(unsigned char)m[0], tag) << "cut " << cut;
            ASSERT_EQ(m.substr(m.size() - ber->ber_len), contents(ber.get())) << "cut " << cut;
        }
    }
}

// Clear octets left from a record make the socket readable without waiting.
TEST(FberSaslLayer, ClearOctetsOfARecordAreReadableWithoutWaiting) {
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    install_xor(&sb, 100, 65536);
    sp.send(wrap_record(hex("30 03 02 01 01 30 03 02 01 02")));
    Element first(fber_alloc());
    int state = 0;
    ASSERT_EQ(0x30u, fber_get_next_nb(&sb, first.get(), &state));
    struct timeval tv = {0, 0};
    EXPECT_EQ(1, fber_select(&sb, &tv));
    Element second(fber_alloc());
    ASSERT_EQ(0x30u, fber_get_next_nb(&sb, second.get(), &state));
    EXPECT_EQ(hex("02 01 02"), contents(second.get()));
    EXPECT_EQ(0, fber_select(&sb, &tv));
}

// Octets the reader took in before the layer began (behind the bind's response) are the first
// of the wrapped stream.
TEST(FberSaslLayer, OctetsReadAheadBeforeTheLayerAreWrapped) {
    SocketPair sp;
    PlainSockbuf sb(sp.rd);
    sp.send(hex("61 03 0A 01 00") + wrap_record(hex("30 03 02 01 07")));
    Element bind(fber_alloc());
    int state = 0;
    ASSERT_EQ(0x61u, fber_get_next_nb(&sb, bind.get(), &state));
    install_xor(&sb, 100, 65536);
    EXPECT_EQ(sb.sb_nb_ptr, sb.sb_nb_end);
    struct timeval tv = {0, 0};
    EXPECT_EQ(1, fber_select(&sb, &tv));
    Element next(fber_alloc());
    ASSERT_EQ(0x30u, fber_get_next_nb(&sb, next.get(), &state));
    EXPECT_EQ(hex("02 01 07"), contents(next.get()));
}

// What the layer refuses: a record longer than agreed (before anything is allocated for it), an
// empty one, one that does not unwrap. The reason stays, and every later read fails.
TEST(FberSaslLayer, RecordsOutsideTheAgreedSizeOrNotUnwrappingFailTheStream) {
    struct Case {
        std::string wire;
        const char *why;
    } cases[] = {
        {hex("00 00 00 41") + std::string(65, 'x'),
         "SASL security layer: the server's record of 65 octets is outside the 1 to 64 agreed"},
        {hex("FF FF FF FF"), "SASL security layer: the server's record of 4294967295 octets is "
                             "outside the 1 to 64 agreed"},
        {hex("00 00 00 00"),
         "SASL security layer: the server's record of 0 octets is outside the 1 to 64 agreed"},
        {wrap_record(hex("FF 03 02 01 01")),
         "SASL security layer: the server's record of 5 octets does not unwrap"},
    };
    for (const Case &c : cases) {
        SocketPair sp;
        PlainSockbuf sb(sp.rd);
        install_xor(&sb, 100, 64);
        sp.send(wrap_record(hex("30 03 02 01 01")) + c.wire + wrap_record(hex("30 03 02 01 02")));
        Element good(fber_alloc());
        int state = 0;
        ASSERT_EQ(0x30u, fber_get_next_nb(&sb, good.get(), &state));
        EXPECT_EQ(nullptr, ber_sasl_layer_failure(&sb));
        for (int i = 0; i < 2; i++) {
            Element bad(fber_alloc());
            state = 0;
            EXPECT_EQ(LBER_ERROR, fber_get_next_nb(&sb, bad.get(), &state)) << c.why;
        }
        ASSERT_NE(nullptr, ber_sasl_layer_failure(&sb));
        EXPECT_STREQ(c.why, ber_sasl_layer_failure(&sb));
    }
}

// Writes go out as records of at most maxout clear octets; a socket that would block leaves
// the record to the next flush, which sends it before anything else, so no octet is lost or
// sent twice.
TEST(FberSaslLayer, WritesAreRecordsOfAtMostMaxoutAndResumeAfterWouldBlock) {
    SocketPair sp;
    fcntl(sp.wr, F_SETFL, fcntl(sp.wr, F_GETFL) | O_NONBLOCK);
    int small = 4096;
    setsockopt(sp.wr, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sp.rd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    PlainSockbuf sb(sp.wr);
    install_xor(&sb, 1000, 65536);
    std::string data;
    for (int i = 0; i < 200000; i++)
        data += (char)(i * 13);
    Element ber(fber_alloc());
    ASSERT_EQ((int)data.size(), fber_write(ber.get(), data.data(), (uint32_t)data.size()));
    std::string wire;
    int rc, blocked = 0;
    for (int i = 0; i < 100000 && (rc = fber_flush_nb(&sb, ber.get())) == -LBER_WOULDBLOCK; i++) {
        blocked++;
        wire += sp.received();
    }
    EXPECT_EQ(0, rc);
    EXPECT_GT(blocked, 0);
    wire += sp.received();
    EXPECT_EQ(wrap_stream(data, 1000), wire);
}

TEST(FberSaslLayer, ReplacingOrFreeingReleasesTheContextOnce) {
    released = 0;
    {
        SocketPair sp;
        PlainSockbuf sb(sp.rd);
        install_xor(&sb, 10, 10);
        install_xor(&sb, 10, 10);
        EXPECT_EQ(1, released);
        ber_sasl_layer_free(&sb);
        EXPECT_EQ(2, released);
        EXPECT_EQ(nullptr, sb.sb_sasl);
        install_xor(&sb, 10, 10);
    }
    EXPECT_EQ(3, released);
    Sockbuf sb = {};
    EXPECT_EQ(-1, ber_sasl_layer_install(&sb, &xor_codec, new XorContext, 0, 10));
    EXPECT_EQ(4, released) << "a failed install releases the context";
}

// The classic stream functions go through the same layer: ber_flush writes records (the last one
// wholly), ber_get_next reads the clear octets of records.
TEST(FberSaslLayer, ClassicFlushAndGetNextGoThroughTheLayer) {
    SocketPair sp;
    PlainSockbuf out(sp.wr), in(sp.rd);
    install_xor(&out, 4, 65536);
    install_xor(&in, 100, 65536);
    BerElement *ber = ber_alloc();
    ber_write(ber, "\x30\x05\x02\x01\x07\x01\x00", 7, 0);
    EXPECT_EQ(0, ber_flush(&out, ber, 1));
    EXPECT_EQ(0, ber_sasl_layer_pending(&out));
    std::string wire = sp.received();
    EXPECT_EQ(wrap_stream(hex("30 05 02 01 07 01 00"), 4), wire);
    sp.send(wire);
    BerElement *got = ber_alloc();
    uint32_t len = 0;
    EXPECT_EQ(0x30u, ber_get_next(&in, &len, got));
    EXPECT_EQ(5u, len);
    ber_free(got, 1);
    free(in.sb_buf);
}
