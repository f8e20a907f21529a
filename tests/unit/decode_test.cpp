// The classic decoder, the berval functions, and round trips: what either encoder writes,
// both decoders read back, letter by letter.
#include "decode.h"

#include "ber_io.h"
#include "encode.h"
#include "fber_io.h"
#include "fdecode.h"
#include "fencode.h"
#include "lber_int.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ber_test_util.h"

using korvtest::hex;

namespace {

// A classic element holding exactly these octets.
BerElement *classic(const std::string &octets) {
    // The berval only borrows the string's storage. Callers pass temporary strings that end with
    // the call and read the element afterwards, so the element must not depend on these octets.
    struct berval bv = {(uint32_t)octets.size(), (char *)octets.data()};
    return ber_init2(&bv);
}

} // namespace

TEST(BerDecode, TagsOfUpToFourOctets) {
    // Five low bits set in the first octet announce more tag octets, and each one with its high
    // bit set is followed by another. The octets are packed in order, so 7F 81 82 03 becomes
    // 0x7F818203, which fills the 32 bits.
    struct {
        const char *octets;
        uint32_t tag;
    } cases[] = {
        {"30 00", 0x30},
        {"1F 05 00", 0x1F05},
        {"BF 81 02 00", 0xBF8102},
        {"7F 81 82 03 00", 0x7F818203},
        {"7F 81 82 83 04 00", LBER_ERROR}, // a fifth octet
        {"1F 81", LBER_ERROR},             // cut inside the tag
    };
    for (auto &c : cases) {
        BerElement *ber = classic(hex(c.octets));
        // The starting value 7 shows that a zero length is really stored.
        uint32_t len = 7;
        EXPECT_EQ(c.tag, ber_skip_tag(ber, &len)) << c.octets;
        if (c.tag != LBER_ERROR) {
            EXPECT_EQ(0u, len);
        }
        ber_free(ber, 1);
    }
}

TEST(BerDecode, LengthsMustFitTheData) {
    // The length is checked against the octets that remain: 3 with two left fails, and so does
    // FFFFFFFF. A long form with two length octets is fine, one with five is refused even though
    // its value is only 1.
    struct {
        const char *octets;
        uint32_t tag;
        uint32_t len;
    } cases[] = {
        {"04 02 61 62", 0x04, 2},
        {"04 03 61 62", LBER_ERROR, 0},
        {"04 82 00 02 61 62", 0x04, 2},
        {"04 85 00 00 00 00 01", LBER_ERROR, 0},
        {"04 80 00 00", 0x04, 0}, // the indefinite form reads as 0
        {"04 84 FF FF FF FF 00", LBER_ERROR, 0},
    };
    for (auto &c : cases) {
        BerElement *ber = classic(hex(c.octets));
        uint32_t len = 0;
        EXPECT_EQ(c.tag, ber_peek_tag(ber, &len)) << c.octets;
        EXPECT_EQ(c.len, len) << c.octets;
        // Peeking leaves the position at the start, after a failure as well.
        EXPECT_EQ(ber->ber_buf, ber->ber_ptr);
        ber_free(ber, 1);
    }
}

TEST(BerDecode, Integers) {
    // Any tag is accepted and returned. The value is sign-extended from its first octet, so FF is
    // -1 and 200 needs the leading 00. No content octets give 0, and five are too many for an int.
    struct {
        const char *octets;
        uint32_t tag;
        int value;
    } cases[] = {
        {"02 04 FF FF FF FE", 0x02, -2},
        {"02 05 00 00 00 00 01", LBER_ERROR, 77},
        {"02 00", 0x02, 0},
        {"01 01 FF", 0x01, -1},
        {"02 02 00 C8", 0x02, 200},
        {"0A 01 03", 0x0A, 3},
    };
    for (auto &c : cases) {
        BerElement *ber = classic(hex(c.octets));
        // 77 must survive when the integer is refused, so a failed read does not touch the
        // caller's variable.
        int v = 77;
        EXPECT_EQ(c.tag, ber_scanf(ber, "i", &v)) << c.octets;
        EXPECT_EQ(c.value, v) << c.octets;
        ber_free(ber, 1);
    }
    BerElement *ber = classic(hex("01 01 FF"));
    int b = 0;
    EXPECT_EQ(0x01u, ber_get_boolean(ber, &b));
    // True is stored as FF and read with its sign, so callers should test for non-zero rather than
    // for 1.
    EXPECT_EQ(-1, b);
    ber_free(ber, 1);
}

TEST(BerDecode, ElementWalkWorksOnFastElements) {
    // The outer sequence holds 12 octets, two members of 6 each; the element 80 00 lies behind it.
    std::string octets = hex("30 0C 30 04 04 02 61 62 30 04 04 02 63 64 80 00");
    struct berval bv = {(uint32_t)octets.size(), (char *)octets.data()};
    BerElement *ber = fber_init2(&bv);
    uint32_t len;
    char *end;
    std::string names;
    // The first call enters the sequence and stores its end, and the later calls stop there.
    // LBER_ERROR is thus the normal end of the walk, although octets remain in the element.
    for (uint32_t tag = ber_first_element(ber, &len, &end); tag != LBER_ERROR;
         tag = ber_next_element(ber, &len, end)) {
        char *a = nullptr;
        // The loop body must consume the whole member, because the next call continues from the
        // current position.
        ASSERT_EQ(0x04u, fber_scanf(ber, "{a}", &a));
        names += a;
        free(a);
    }
    EXPECT_EQ("abcd", names);
    EXPECT_EQ(0x80u, ber_peek_tag(ber, &len));
    fber_free(ber);

    BerElement *empty = classic(hex("30 00"));
    // An empty sequence ends the walk at once, so the loop above would not run at all.
    EXPECT_EQ(LBER_ERROR, ber_first_element(empty, &len, &end));
    ber_free(empty, 1);
}

TEST(BerDecode, ScanfTracesNameTheirFunction) {
    korvtest::BerTrace trace(LBER_BER_MASK);
    BerElement *ber = classic(hex("02 01 01 02 01 02"));
    int a, b;
    EXPECT_EQ(0x02u, ber_scanf(ber, "i", &a));
    EXPECT_EQ(0x02u, ber_scanf_w(ber, "i", &b));
    EXPECT_EQ(LBER_ERROR, ber_scanf(ber, "?"));
    std::string t = trace.text();
    EXPECT_NE(std::string::npos, t.find("ber_scanf fmt (i) ber:\n"));
    // The first integer took three octets, so the second call starts at offset 3 of 6.
    EXPECT_NE(std::string::npos, t.find("ber_scanf_w fmt (i) offset=3 length=6\n"));
    EXPECT_NE(std::string::npos, t.find("ber_dump: buf="));
    EXPECT_NE(std::string::npos, t.find("unknown fmt ?\n"));
    ber_free(ber, 1);
}

TEST(BerDecode, MalformedInputFailsWithoutLeaks) {
    // A member whose header does not fit ends a classic vector walk like the end of data:
    // the members before it are the result.
    struct {
        const char *octets;
        char letter;
        uint32_t rc;
    } cases[] = {{"04 05 61 62", 'a', LBER_ERROR},
                 {"04 05 61 62", 'O', LBER_ERROR},
                 {"30 06 04 01 61 04 09 62", 'v', 0x04},
                 {"31 05 04 01 61 04 05", 'V', 0x04},
                 {"03 00", 'B', LBER_ERROR},
                 {"1F 81 82 83 84 00", 'a', LBER_ERROR}};
    for (auto &c : cases) {
        BerElement *ber = classic(hex(c.octets));
        char fmt[2] = {c.letter, 0};
        // Starts as a non-null value, so finding null afterwards proves that the decoder cleared
        // it on failure.
        void *out = (void *)1;
        int nbits;
        // 'B' stores through two pointers and the other letters through one, so the arguments have
        // to fit the letter.
        uint32_t rc =
            c.letter == 'B' ? ber_scanf(ber, fmt, &out, &nbits) : ber_scanf(ber, fmt, &out);
        // The second member claims nine octets with one left. The caller still gets "a" and a
        // closing null, and must free both the string and the array.
        if (c.letter == 'v') {
            ASSERT_NE(nullptr, out);
            EXPECT_STREQ("a", ((char **)out)[0]);
            EXPECT_EQ(nullptr, ((char **)out)[1]);
            free(((char **)out)[0]);
            free(out);
        } else if (c.letter == 'V') {
            ASSERT_NE(nullptr, out);
            EXPECT_EQ(nullptr, ((struct berval **)out)[1]);
            ber_bvecfree((struct berval **)out);
        } else {
            EXPECT_EQ(nullptr, out) << c.octets;
        }
        EXPECT_EQ(c.rc, rc) << c.octets << " " << c.letter;
        ber_free(ber, 1);
    }
}

TEST(Berval, DupAndFree) {
    struct berval src = {3, (char *)"a\0b"};
    struct berval *dup = ber_bvdup(&src);
    ASSERT_NE(nullptr, dup);
    EXPECT_EQ(3u, dup->bv_len);
    // The embedded zero is copied because the length decides, and the fourth octet is a terminator
    // that bv_len does not count.
    EXPECT_EQ(0, memcmp(dup->bv_val, "a\0b\0", 4));
    struct berval **vec = (struct berval **)malloc(3 * sizeof(*vec));
    vec[0] = dup;
    vec[1] = ber_bvdup(&src);
    vec[2] = nullptr;
    // Frees the members up to the null entry and then the array, so the array has to come from
    // malloc and end in null.
    ber_bvecfree(vec);
    ber_bvfree(nullptr);
    ber_bvecfree(nullptr);
    struct berval *bare = ber_alloc_berval();
    ASSERT_NE(nullptr, bare);
    bare->bv_val = nullptr;
    ber_bvfree(bare);
}

namespace {

// One encoding of every letter, made by one of the encoders.
std::string encode_all(int family) {
    const char *strs[] = {"one", "", "three", nullptr};
    struct berval v1 = {3, (char *)"a\0b"}, v2 = {0, (char *)""};
    struct berval *vals[] = {&v1, &v2, nullptr};
    // More than 127 octets force the long form of the length.
    std::string big(300, 'B');
    const char *fmt = "{biein}{oso}[{v}][V]Bt{s}";
    // Family 0 is the fast encoder; 1 and 2 are the classic one allocated with options 0 and 1.
    BerElement *ber = family == 0 ? fber_alloc_size(0) : ber_alloc_t(family == 2 ? 1 : 0);
    // The arguments follow the letters: 'n' takes none, 'B' takes a bit count and 't' sets the tag
    // of the sequence after it.
    int rc = ber_printf_w(ber, fmt, 1, -123456, 7, 0, "x\0y", 3, "plain", big.data(),
                          (int)big.size(), strs, vals, "\xF0\x0F", 12, 0xA3u, "tagged");
    EXPECT_GE(rc, 0) << family;
    // The encoded octets lie between the start of the buffer and the write position; they are
    // copied before the element is freed.
    std::string out(ber->ber_buf, (size_t)(ber->ber_ptr - ber->ber_buf));
    fber_free(ber);
    return out;
}

} // namespace

TEST(BerRoundTrip, EveryLetterThroughEveryEncoderAndDecoder) {
    typedef uint32_t (*Scanf)(BerElement *, const char *, ...);
    struct {
        const char *name;
        Scanf scan;
    } decoders[] = {
        {"fber_scanf", fber_scanf}, {"ber_scanf", ber_scanf}, {"ber_scanf_w", ber_scanf_w}};
    for (int family = 0; family < 3; family++) {
        std::string octets = encode_all(family);
        for (auto &d : decoders) {
            SCOPED_TRACE(std::string(d.name) + " on encoding " + std::to_string(family));
            struct berval src = {(uint32_t)octets.size(), octets.data()};
            BerElement *ber = fber_init2(&src);
            ber->ber_xlate_opt = 1;
            // i0 starts at 5 so that the decoded 0 must really have been stored.
            int b = 0, i = 0, e = 0, i0 = 5, nbits = 0;
            struct berval o1 = {0, nullptr}, *o3 = nullptr;
            char sbuf[16];
            // Passed in as the size of the buffer and returned as the text length without its
            // terminator.
            uint32_t ssize = sizeof sbuf, tag = 0, len = 0;
            char **sv = nullptr, *bits = nullptr, *tagged = nullptr;
            struct berval **bv = nullptr;
            EXPECT_EQ(0x04u,
                      d.scan(ber, "{biein}{osO}[{v}][V]BtlTa}", &b, &i, &e, &i0, &o1, sbuf, &ssize,
                             &o3, &sv, &bv, &bits, &nbits, &tag, &len, &tag, &tagged));
            EXPECT_EQ(-1, b);
            EXPECT_EQ(-123456, i);
            EXPECT_EQ(7, e);
            EXPECT_EQ(0, i0);
            EXPECT_EQ(std::string("x\0y", 3), std::string(o1.bv_val, o1.bv_len));
            EXPECT_STREQ("plain", sbuf);
            EXPECT_EQ(5u, ssize);
            ASSERT_NE(nullptr, o3);
            EXPECT_EQ(std::string(300, 'B'), std::string(o3->bv_val, o3->bv_len));
            ASSERT_NE(nullptr, sv);
            EXPECT_STREQ("one", sv[0]);
            EXPECT_STREQ("", sv[1]);
            EXPECT_STREQ("three", sv[2]);
            EXPECT_EQ(nullptr, sv[3]);
            ASSERT_NE(nullptr, bv);
            EXPECT_EQ(std::string("a\0b", 3), std::string(bv[0]->bv_val, bv[0]->bv_len));
            EXPECT_EQ(0u, bv[1]->bv_len);
            EXPECT_EQ(nullptr, bv[2]);
            EXPECT_EQ(12, nbits);
            EXPECT_EQ(std::string("\xF0\x0F"), std::string(bits, 2));
            EXPECT_EQ(0xA3u, tag);
            // The A3 element contains 04 06 and the six letters of "tagged", which makes 8 octets.
            EXPECT_EQ(8u, len);
            EXPECT_STREQ("tagged", tagged);
            // All input must be used up, so no letter may have read too little.
            EXPECT_EQ(ber->ber_end, ber->ber_ptr);
            // Only the value was allocated for 'o', as o1 itself is a local. 'O' allocates the
            // structure too, hence ber_bvfree for o3.
            free(o1.bv_val);
            ber_bvfree(o3);
            for (char **p = sv; *p != nullptr; p++)
                free(*p);
            free(sv);
            ber_bvecfree(bv);
            free(bits);
            free(tagged);
            fber_free(ber);
        }
    }
}
