// The classic encoder: minimal forms, DER lengths, nesting with Seqorset records, growth.
#include "encode.h"

#include "ber_io.h"
#include "bprint.h"
#include "fber_io.h"
#include "lber_int.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ber_test_util.h"

using korvtest::hex;
using korvtest::to_hex;

namespace {

// Takes the octets from ber_buf up to ber_ptr, the write position, not up to ber_end, which marks
// the block's capacity. The explicit length keeps zero octets in the result.
std::string encoded(const BerElement *ber) {
    return std::string(ber->ber_buf, (size_t)(ber->ber_ptr - ber->ber_buf));
}

BerElement *untranslating(int options) {
    BerElement *ber = ber_alloc_t(options);
    ber->ber_xlate_opt = 1;
    return ber;
}

void release(BerElement *ber) {
    ber_free(ber, 1);
}

} // namespace

TEST(BerPrintf, IntegersInDerAndPlainSequences) {
    BerElement *der = untranslating(LBER_OPT_DER);
    // The contents are 3 + 4 + 3 = 10 octets (0A) and the header takes 2. 200 needs four octets in
    // all because C8 alone has its sign bit set and would read as -56.
    EXPECT_EQ(12, ber_printf(der, "{iii}", 1, 200, -1));
    EXPECT_EQ(to_hex(hex("30 0A 02 01 01 02 02 00 C8 02 01 FF")), to_hex(encoded(der)));
    release(der);
    BerElement *plain = untranslating(0);
    // Without LBER_OPT_DER the sequence length has a fixed width, 84 and four octets, so the same
    // 10 content octets give 1 + 5 + 10 = 16.
    EXPECT_EQ(16, ber_printf(plain, "{iii}", 1, 200, -1));
    EXPECT_EQ(to_hex(hex("30 84 00 00 00 0A 02 01 01 02 02 00 C8 02 01 FF")),
              to_hex(encoded(plain)));
    release(plain);
}

TEST(BerPrintf, MinimalIntegers) {
    // The values sit on both sides of the sign boundaries: 127 fits one octet and 128 does not,
    // -128 fits one and -129 needs FF 7F.
    struct {
        int value;
        const char *octets;
    } cases[] = {{0, "02 01 00"},
                 {127, "02 01 7F"},
                 {128, "02 02 00 80"},
                 {-128, "02 01 80"},
                 {-129, "02 02 FF 7F"},
                 {65536, "02 03 01 00 00"},
                 {0x7fffffff, "02 04 7F FF FF FF"},
                 {(int)0x80000000, "02 04 80 00 00 00"}};
    for (auto &c : cases) {
        BerElement *ber = ber_alloc();
        EXPECT_EQ((int)hex(c.octets).size(), ber_put_int(ber, c.value, LBER_DEFAULT));
        EXPECT_EQ(to_hex(hex(c.octets)), to_hex(encoded(ber))) << c.value;
        ber_free(ber, 1);
    }
}

TEST(BerPrintf, LengthAndTagSizes) {
    // Up to 0x7f the length is its own single octet. Above that one octet gives the count and the
    // value follows, so 0x100 is 82 01 00, three octets.
    struct {
        uint32_t len;
        int lenlen;
    } lens[] = {{0, 1},      {0x7f, 1},    {0x80, 2},     {0xff, 2},     {0x100, 3},
                {0xffff, 3}, {0x10000, 4}, {0xffffff, 4}, {0x1000000, 5}};
    for (auto &c : lens)
        EXPECT_EQ(c.lenlen, ber_calc_lenlen(c.len)) << c.len;
    EXPECT_EQ(1, ber_calc_taglen(0x30));
    // A tag is held as its octets packed into one integer, so its size is the number of octets
    // used: 0x1F05 stands for 1F 05.
    EXPECT_EQ(2, ber_calc_taglen(0x1F05));
    EXPECT_EQ(4, ber_calc_taglen(0x7F818203));
    BerElement *ber = ber_alloc();
    // Three tag octets, one length octet and two of contents make 6.
    EXPECT_EQ(6, ber_put_ostring_w(ber, "ab", 2, 0xBF8102));
    EXPECT_EQ(to_hex(hex("BF 81 02 02 61 62")), to_hex(encoded(ber)));
    ber_free(ber, 1);
}

TEST(BerPrintf, NestedDerSequenceMovesItsContentsDown) {
    BerElement *ber = untranslating(LBER_OPT_DER);
    // 296 is 0x128, too large for one length octet, so the string and both sequences around it
    // need a four-octet header. The contents must still follow each header without a gap.
    std::string value(296, 'c');
    ASSERT_GT(ber_printf(ber, "{{o}}", value.data(), (int)value.size()), 0);
    // Inner: 04 82 01 28 + 296 = 300 octets; its SEQUENCE: 30 82 01 2C; outer: 30 82 01 30.
    std::string want = hex("30 82 01 30 30 82 01 2C 04 82 01 28") + value;
    EXPECT_EQ(to_hex(want), to_hex(encoded(ber)));
    release(ber);
}

TEST(BerPrintf, EveryPrimitiveLetter) {
    BerElement *ber = untranslating(LBER_OPT_DER);
    const char *v[] = {"a", nullptr};
    // `n` takes no argument, `B` takes the bits and their count, and `t` sets the tag 81 that the
    // following `o` uses instead of 04. Two bits leave six unused, hence 06 before C0. The
    // contents add up to 3 + 2 + 4 + 3 + 4 + 5 = 21 octets, 15 in hex.
    EXPECT_GT(ber_printf(ber, "{bnBeto[v]}", 1, "\xC0", 2, 5, 0x81u, "xy", 2, v), 0);
    EXPECT_EQ(to_hex(hex("30 15 01 01 FF 05 00 03 02 06 C0 0A 01 05 81 02 78 79 31 03 04 01 61")),
              to_hex(encoded(ber)));
    release(ber);
}

TEST(BerPrintf, UnknownLetterAndFastElements) {
    korvtest::BerTrace trace;
    BerElement *ber = untranslating(0);
    // The valid `i` before the unknown letter does not save the call: the result is -1 as a whole.
    EXPECT_EQ(-1, ber_printf(ber, "iq", 1));
    EXPECT_NE(std::string::npos, trace.text().find("unknown fmt q\n"));
    release(ber);

    BerElement *fast = fber_alloc();
    // For a fast element success is 0, not the octet count. The count of 1 + 5 + 3 = 9 is found in
    // ber_len.
    EXPECT_EQ(0, ber_printf_w(fast, "{i}", 3));
    EXPECT_EQ(to_hex(hex("30 84 00 00 00 03 02 01 03")), to_hex(encoded(fast)));
    EXPECT_EQ(9u, fast->ber_len);
    fber_free(fast);
}

TEST(BerElementClassic, GrowthInBlocksOf1024) {
    BerElement *ber = ber_alloc();
    EXPECT_EQ(nullptr, ber->ber_buf);
    EXPECT_EQ(1, ber_write(ber, "x", 1, 0));
    EXPECT_EQ(1024, ber->ber_end - ber->ber_buf);
    std::string big(3000, 'y');
    // The expected 4096 equals the old 1024 plus 3000 rounded up to 3072, although 3001 octets
    // would fit in 3072.
    EXPECT_EQ(3000, ber_write(ber, big.data(), 3000, 0));
    EXPECT_EQ(4096, ber->ber_end - ber->ber_buf);
    EXPECT_EQ("x" + big, encoded(ber));
    ber_free(ber, 1);
}

TEST(BerElementClassic, OpenElementsFollowTheBufferWhenItMoves) {
    BerElement *ber = untranslating(LBER_OPT_DER);
    // 5000 octets do not fit the first 1024-octet block, so the buffer grows while the sequence
    // and the set are open. Their headers must land in the new block.
    std::string v(5000, 'm');
    ASSERT_EQ(0, ber_start_seq(ber, LBER_DEFAULT));
    ASSERT_EQ(0, ber_start_set(ber, LBER_DEFAULT));
    ASSERT_GT(ber_put_ostring_w(ber, v.data(), (uint32_t)v.size(), LBER_DEFAULT), 0);
    // The inner set closes before the sequence. Its 5004 octets (138C) are then part of the 5008
    // (1390) that the sequence counts.
    ASSERT_GT(ber_put_set(ber), 0);
    ASSERT_GT(ber_put_seq(ber), 0);
    EXPECT_EQ(to_hex(hex("30 82 13 90 31 82 13 8C 04 82 13 88")),
              to_hex(encoded(ber).substr(0, 12)));
    EXPECT_EQ(v, encoded(ber).substr(12));
    EXPECT_EQ(-1, ber_put_seq(ber)); // nothing open
    release(ber);
}

TEST(BerElementClassic, FailedEncodingReleasesOpenElements) {
    BerElement *ber = untranslating(0);
    EXPECT_EQ(-1, ber_printf(ber, "{{{?"));
    release(ber); // the sanitizer build checks that the three records are released
}

TEST(BerElementClassic, DupSharesTheBuffer) {
    BerElement *ber = ber_alloc();
    ber_write(ber, "abc", 3, 0);
    BerElement *dup = ber_dup(ber);
    ASSERT_NE(nullptr, dup);
    EXPECT_EQ(ber->ber_buf, dup->ber_buf);
    EXPECT_EQ(ber->ber_ptr, dup->ber_ptr);
    // The 0 leaves the shared buffer alone. It has to, because ber is still flattened from that
    // buffer below.
    ber_free(dup, 0);
    BerElement local;
    ber_init(&local, LBER_OPT_DER);
    EXPECT_EQ(LBER_DEFAULT, local.ber_tag);
    EXPECT_EQ(LBER_OPT_DER, local.ber_options);
    EXPECT_EQ(nullptr, local.ber_buf);
    struct berval *bv = nullptr;
    ASSERT_EQ(0, ber_flatten(ber, &bv));
    EXPECT_EQ(3u, bv->bv_len);
    EXPECT_STREQ("abc", bv->bv_val);
    // The caller owns the value and the berval as two separate blocks.
    free(bv->bv_val);
    free(bv);
    ber_free(ber, 1);
}

TEST(BerElementClassic, SosDumpWalksOutward) {
    korvtest::BerTrace trace(LBER_BER_MASK);
    BerElement *ber = ber_alloc();
    ber_start_seq(ber, LBER_DEFAULT);
    ber_put_int(ber, 5, LBER_DEFAULT);
    ber_start_set(ber, LBER_DEFAULT);
    // ber_sos points at the innermost open record. The set has no contents yet (clen=0), and the
    // sequence around it holds the integer 02 01 05 (clen=3).
    ber_sos_dump((Seqorset *)ber->ber_sos);
    std::string t = trace.text();
    EXPECT_NE(std::string::npos, t.find("*** sos dump ***\n"));
    EXPECT_NE(std::string::npos, t.find("ber_sos_dump: clen=0 first="));
    EXPECT_NE(std::string::npos, t.find("ber_sos_dump: clen=3 first="));
    EXPECT_NE(std::string::npos, t.find("*** end dump ***\n"));
    ber_free(ber, 1);
}
