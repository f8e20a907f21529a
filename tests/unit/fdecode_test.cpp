// The fast decoder: each letter, strings by reference, vectors, malformed input, and round
// trips of everything the fast encoder writes.
#include "fdecode.h"

#include "fber_io.h"
#include "fencode.h"
#include "lber_int.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ber_test_util.h"

using korvtest::hex;

namespace {

using korvtest::Element;

// An element holding exactly these octets, strings untranslated as for a new handle.
Element decoding(const std::string &octets) {
    // Many callers pass a temporary string that is gone before the first letter is read, so the
    // tests depend on fber_init2 giving the element its own octets.
    struct berval bv = {(uint32_t)octets.size(), (char *)octets.data()};
    Element ber(fber_init2(&bv));
    ber->ber_xlate_opt = 1;
    return ber;
}

// Frees a null-terminated array whose strings were allocated one by one; a null array is accepted.
// Arrays from fber_get_string_vector must not come here, because their strings point into the
// element's buffer and just the array is freed.
void free_strings(char **v) {
    for (char **p = v; p != nullptr && *p != nullptr; p++)
        free(*p);
    free(v);
}

void free_bervals(struct berval **v) {
    for (struct berval **p = v; p != nullptr && *p != nullptr; p++) {
        free((*p)->bv_val);
        free(*p);
    }
    free(v);
}

} // namespace

TEST(FberScanf, LdapResultWithEmptyStrings) {
    Element ber = decoding(hex("30 07 0A 01 00 04 00 04 00"));
    int code = -1;
    char *matched = nullptr, *text = nullptr;
    // The result is the tag of the last element read, here 0x04 of the second string. An empty
    // string has to arrive as an allocated "" and not as null.
    EXPECT_EQ(0x04u, fber_scanf(ber.get(), "{iaa}", &code, &matched, &text));
    EXPECT_EQ(0, code);
    ASSERT_NE(nullptr, matched);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", matched);
    EXPECT_STREQ("", text);
    free(matched);
    free(text);

    Element entry = decoding(hex("30 02 04 00"));
    char *dn = nullptr;
    EXPECT_EQ(0x04u, fber_scanf(entry.get(), "{a", &dn));
    ASSERT_NE(nullptr, dn);
    EXPECT_STREQ("", dn);
    free(dn);
}

// The letter i takes BOOLEAN, INTEGER and ENUMERATED alike and returns the tag it found. Contents
// are sign-extended: 80 gives -128, 00 C8 gives 200, FF 7F FF gives -32769. Empty contents give 0,
// but five content octets are refused even when the value would fit.
TEST(FberScanf, Integers) {
    struct {
        const char *octets;
        uint32_t tag;
        int value;
    } cases[] = {
        {"01 01 FF", 0x01, -1},
        {"02 04 FF FF FF FE", 0x02, -2},
        {"02 05 00 00 00 00 01", LBER_ERROR, 77},
        {"02 00", 0x02, 0},
        {"02 01 80", 0x02, -128},
        {"02 02 00 C8", 0x02, 200},
        {"02 03 FF 7F FF", 0x02, -32769},
        {"0A 01 05", 0x0A, 5},
        {"02 84 00 00 00 01 07", 0x02, 7},
        {"02 80", 0x02, 0},
        {"02 02 01", LBER_ERROR, 77},
        {"02", LBER_ERROR, 77},
        {"1F 01 01", LBER_ERROR, 77},
    };
    for (auto &c : cases) {
        Element ber = decoding(hex(c.octets));
        // 77 is a marker: a failed read must leave the caller's variable untouched, so the error
        // cases expect it back.
        int v = 77;
        EXPECT_EQ(c.tag, fber_scanf(ber.get(), "i", &v)) << c.octets;
        EXPECT_EQ(c.value, v) << c.octets;
    }
    Element b = decoding(hex("01 01 FF"));
    int v = 0;
    EXPECT_EQ(0x01u, fber_scanf(b.get(), "b", &v));
    EXPECT_EQ(-1, v);
}

// For s, size goes in as the capacity including the terminator and comes out as the length without
// it, so "abc" needs 4 and reports 3.
TEST(FberScanf, BufferStrings) {
    Element ber = decoding(hex("04 03 61 62 63 04 03 61 62 63 04 03 61 62 63"));
    char buf[8];
    memset(buf, '#', sizeof buf);
    uint32_t size = 0;
    EXPECT_EQ(LBER_ERROR, fber_scanf(ber.get(), "s", buf, &size));
    EXPECT_EQ('#', buf[0]);
    ber = decoding(hex("04 03 61 62 63"));
    size = 3; // no room for the terminator
    EXPECT_EQ(LBER_ERROR, fber_scanf(ber.get(), "s", buf, &size));
    EXPECT_EQ('#', buf[0]);
    ber = decoding(hex("04 03 61 62 63"));
    size = 4;
    EXPECT_EQ(0x04u, fber_scanf(ber.get(), "s", buf, &size));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(3u, size);
}

TEST(FberScanf, EmptySetOfLeavesArrayNullAndGoesOn) {
    Element ber = decoding(hex("31 00 02 01 05"));
    // The non-null start value shows that the call itself stores null for an empty SET.
    char **v = (char **)1;
    int i = 0;
    EXPECT_EQ(0x02u, fber_scanf(ber.get(), "[v]i", &v, &i));
    EXPECT_EQ(nullptr, v);
    EXPECT_EQ(5, i);
}

TEST(FberScanf, VectorOf1500StringsGrowsAndEndsWithNull) {
    Element enc(fber_alloc());
    std::vector<std::string> vals;
    std::vector<const char *> ptrs;
    for (int i = 0; i < 1500; i++)
        vals.push_back("value" + std::to_string(i));
    // The pointers are taken in a second loop because push_back may move the strings while vals
    // grows, leaving earlier c_str() results dangling.
    for (auto &s : vals)
        ptrs.push_back(s.c_str());
    ptrs.push_back(nullptr);
    ASSERT_EQ(0, fber_printf_w(enc.get(), "{v}", ptrs.data()));
    std::string octets(enc->ber_buf, (size_t)(enc->ber_ptr - enc->ber_buf));
    for (const char *fmt : {"{v}", "v"}) {
        Element ber = decoding(octets);
        char **v = nullptr;
        EXPECT_EQ(0x04u, fber_scanf(ber.get(), fmt, &v)) << fmt;
        ASSERT_NE(nullptr, v);
        size_t n = 0;
        while (v[n] != nullptr) {
            ASSERT_EQ(vals[n], v[n]);
            n++;
        }
        EXPECT_EQ(1500u, n);
        free_strings(v);
    }
}

TEST(FberScanf, SkipStopsAtTheEndAndTheNextLetterFails) {
    // The length claims 16 octets but two follow. Skipping with x goes to the end of the buffer
    // and no further, so i finds nothing to read.
    Element ber = decoding(hex("04 10 61 62"));
    int i = 0;
    EXPECT_EQ(LBER_ERROR, fber_scanf(ber.get(), "xi", &i));
    EXPECT_EQ(ber->ber_end, ber->ber_ptr);
}

TEST(FberScanf, MultiOctetTagFails) {
    // The low five bits of 1F are all set, which in BER means that the tag number continues in
    // further octets.
    Element ber = decoding(hex("1F 81 00 01 00"));
    uint32_t tag = 0, len = 0;
    EXPECT_EQ(LBER_ERROR, fber_scanf(ber.get(), "t", &tag));
    EXPECT_EQ(LBER_ERROR, fber_skip_tag(ber.get(), &len));
}

TEST(FberScanf, UnknownLetterTracesAndFails) {
    // The trace has to exist before the call whose messages it collects. The letter i has already
    // stored its 5 when Z makes the call fail.
    korvtest::BerTrace trace;
    Element ber = decoding(hex("02 01 05"));
    int i = 0;
    EXPECT_EQ(LBER_ERROR, fber_scanf(ber.get(), "iZ", &i));
    EXPECT_EQ(5, i);
    EXPECT_NE(std::string::npos, trace.text().find("unknown fmt Z\n"));
    EXPECT_NE(std::string::npos, trace.text().find("fber_scanf fmt (iZ) ber:\n"));
}

TEST(FberScanf, EmptyFormatGivesZero) {
    Element ber = decoding(hex("02 01 05"));
    EXPECT_EQ(0u, fber_scanf(ber.get(), ""));
}

TEST(FberScanf, MalformedInputFailsInsideTheBuffer) {
    // Each case is decoded with the format beside it; nothing may leak or overrun (the
    // sanitizer builds check), every case must fail.
    struct {
        const char *octets;
        const char *fmt;
    } cases[] = {
        {"04 05 61 62", "a"},
        {"04 05 61 62", "O"},
        {"04 05 61 62", "o"},
        {"04 85 00 00 00 00 01 61", "a"},
        {"04 84 FF FF FF FF 61", "a"},
        {"04", "a"},
        {"03 00", "B"},
        {"03 05 00 01", "B"},
        {"05 01 00", "n"},
        {"30 84 00 00 00 10 04 01 61 04 20 62", "{v}"},
        {"30 06 04 01 61 04 09 62", "V"},
        {"31 84 7F FF FF FF 04 01 61 04 05 62", "[V]"},
        {"04 83 00 00", "a"},
        {"", "i"},
    };
    for (auto &c : cases) {
        Element ber = decoding(hex(c.octets));
        void *p1 = nullptr;
        struct berval bv = {0, nullptr};
        uint32_t rc;
        // The arguments must match the letters: o fills a berval supplied by the caller, B stores
        // a pointer and a bit count, the other formats store one pointer.
        if (strcmp(c.fmt, "o") == 0) {
            rc = fber_scanf(ber.get(), c.fmt, &bv);
            EXPECT_EQ(nullptr, bv.bv_val);
        } else if (strcmp(c.fmt, "B") == 0) {
            int bits = 0;
            rc = fber_scanf(ber.get(), c.fmt, &p1, &bits);
        } else {
            rc = fber_scanf(ber.get(), c.fmt, &p1);
        }
        EXPECT_EQ(LBER_ERROR, rc) << c.octets << " " << c.fmt;
        EXPECT_LE(ber->ber_ptr, ber->ber_end);
        // The letter decides which kind of array is freed, and "[V]" is recognised by its second
        // character. In a one-letter format fmt[1] is the terminating zero.
        if (c.fmt[0] == 'V' || c.fmt[1] == 'V')
            free_bervals((struct berval **)p1);
        else if (c.fmt[0] == '{')
            free_strings((char **)p1);
        else
            EXPECT_EQ(nullptr, p1) << c.octets << " " << c.fmt;
    }
}

// A referral whose last URL is malformed: the members read before it are released with the
// array and nothing is handed out (a partly read array used to be left to callers that all
// ignore it on failure, leaking it with every such response).
TEST(FberScanf, FailedMemberReleasesThePartlyReadVector) {
    const std::string octets = hex("30 0A 04 01 61 04 01 62 04 09 63 64");
    Element ber = decoding(octets);
    // Starting as its own address makes v non-null, so the check below passes only if the failed
    // call stored null.
    char **v = (char **)&v;
    EXPECT_EQ(LBER_ERROR, fber_scanf(ber.get(), "{v}", &v));
    EXPECT_EQ(nullptr, v);
    Element ber2 = decoding(octets);
    struct berval **bv = (struct berval **)&bv;
    EXPECT_EQ(LBER_ERROR, fber_scanf(ber2.get(), "{V}", &bv));
    EXPECT_EQ(nullptr, bv);
}

// A string by reference ends where the next element's tag sits, so its terminator has to wait
// until that tag has been read. Here "ab" lies at offsets 2 and 3, and its zero replaces the 04 at
// offset 4.
TEST(FberDecode, StringsByReferenceAreTerminatedOneStepLate) {
    Element ber = decoding(hex("04 02 61 62 04 02 63 64 04 02 65 66"));
    char *a, *b, *c;
    uint32_t len = 0;
    ASSERT_EQ(0x04u, fber_get_string_alias(ber.get(), &a, &len));
    EXPECT_EQ(2u, len);
    ASSERT_EQ(0x04u, fber_get_string_alias(ber.get(), &b, nullptr));
    ASSERT_EQ(0x04u, fber_get_string_alias(ber.get(), &c, nullptr));
    EXPECT_STREQ("ab", a);
    EXPECT_STREQ("cd", b);
    // Each element takes 4 octets, so the third starts at offset 8 and its contents at 10. No
    // later read terminates it; fber_terminate_string does, at offset 12, for which the buffer
    // needs one octet beyond the input.
    EXPECT_EQ(ber->ber_buf + 10, c);
    fber_terminate_string(ber.get());
    EXPECT_STREQ("ef", c);
    EXPECT_EQ(nullptr, ber->ber_alias_end);
}

TEST(FberDecode, StringVectorPointsIntoTheBuffer) {
    Element ber = decoding(hex("30 09 04 01 61 04 01 62 04 01 63"));
    char **v = nullptr;
    ASSERT_EQ(0, fber_get_string_vector(ber.get(), &v));
    ASSERT_NE(nullptr, v);
    fber_terminate_string(ber.get());
    EXPECT_STREQ("a", v[0]);
    EXPECT_STREQ("b", v[1]);
    EXPECT_STREQ("c", v[2]);
    EXPECT_EQ(nullptr, v[3]);
    EXPECT_GE(v[0], ber->ber_buf);
    EXPECT_LT(v[2], ber->ber_end);
    free(v);

    Element empty = decoding(hex("30 00"));
    v = (char **)1;
    EXPECT_EQ(0, fber_get_string_vector(empty.get(), &v));
    EXPECT_EQ(nullptr, v);
    Element bad = decoding(hex("30 06 04 01 61 04 05 62"));
    EXPECT_EQ(-1, fber_get_string_vector(bad.get(), &v));
    EXPECT_EQ(nullptr, v);
}

TEST(FberDecode, TagAndLengthPrimitives) {
    Element ber = decoding(hex("30 84 00 00 00 03 02 01 05"));
    uint32_t len = 0;
    EXPECT_EQ(0x30u, fber_peek_tag(ber.get(), &len));
    EXPECT_EQ(3u, len);
    EXPECT_EQ(ber->ber_buf, ber->ber_ptr);
    char *end = nullptr;
    // Entering the SEQUENCE stops in front of its first member's tag, so the skip that follows
    // passes over 02 01 05 and reaches the end.
    EXPECT_EQ(0x02u, fber_first_element(ber.get(), &len, &end));
    EXPECT_EQ(ber->ber_end, end);
    EXPECT_EQ(0, fber_skip_element(ber.get()));
    EXPECT_EQ(ber->ber_end, ber->ber_ptr);
    EXPECT_EQ(-1, fber_skip_element(ber.get()));
    uint32_t v;
    Element n = decoding(hex("01 02"));
    // The refused reads of 5 and 3 octets consume nothing, otherwise the read of 2 could not give
    // 0x0102.
    EXPECT_EQ(-1, fber_read_n_ulong(n.get(), 5, &v));
    EXPECT_EQ(-1, fber_read_n_ulong(n.get(), 3, &v));
    EXPECT_EQ(0, fber_read_n_ulong(n.get(), 2, &v));
    EXPECT_EQ(0x0102u, v);
}

namespace {
// A translation puts a new malloc buffer in *data and frees the old one when release is set. This
// one adds no terminator, so the decoder has to end the string by its length.
int to_upper(char **data, uint32_t *len, int release) {
    char *out = (char *)malloc(*len);
    for (uint32_t i = 0; i < *len; i++)
        out[i] = (char)toupper((unsigned char)(*data)[i]);
    if (release)
        free(*data);
    *data = out;
    return 0;
}
int fail90(char **, uint32_t *, int) {
    return 90;
}
const BerXlateOps upper_ops = {nullptr, nullptr, to_upper};
const BerXlateOps failing_ops = {nullptr, nullptr, fail90};
} // namespace

TEST(FberScanfXlate, StringsTranslateOnlyWhenAskedAndVersionThree) {
    ber_set_xlate_ops(&upper_ops);
    std::string octets = hex("04 02 61 62 04 02 63 64 30 04 04 02 65 66");
    Element ber = decoding(octets);
    ber->ber_xlate_opt = 0;
    ber->ber_version = 3;
    char *a = nullptr, buf[8], **v = nullptr;
    uint32_t size = sizeof buf;
    EXPECT_EQ(0x04u, fber_scanf(ber.get(), "as{v}", &a, buf, &size, &v));
    EXPECT_STREQ("AB", a);
    EXPECT_STREQ("CD", buf);
    EXPECT_EQ(2u, size);
    EXPECT_STREQ("EF", v[0]);
    free(a);
    free_strings(v);

    Element v2 = decoding(octets);
    v2->ber_xlate_opt = 0; // no version: strings stay as received
    EXPECT_EQ(0x04u, fber_scanf(v2.get(), "a", &a));
    EXPECT_STREQ("ab", a);
    free(a);

    ber_set_xlate_ops(&failing_ops);
    Element f = decoding(octets);
    f->ber_xlate_opt = 0;
    f->ber_version = 3;
    a = (char *)1;
    EXPECT_EQ(LBER_ERROR, fber_scanf(f.get(), "a", &a));
    EXPECT_EQ(nullptr, a);
    // The translation functions are shared by the whole process and must not stay set for the
    // tests that follow.
    ber_set_xlate_ops(nullptr);
}
