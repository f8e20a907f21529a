// Every generated table against glibc iconv, character by character: what iconv maps both ways
// converts the same way to and from UTF-8 and UCS-2, what it cannot map becomes the
// substitute and is counted. Bytes and values the converters handle without their table
// (ASCII in the ASCII-based code sets, the invariant characters of EBCDIC) follow those rules.
#include <gtest/gtest.h>

#include "codeset.h"
#include "conv2.h"
#include "ucx_int.h"

#include "../../tools/ucxgen/ucxgen_list.h"

#include <iconv.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::string;

std::string utf8_of(unsigned u) {
    char buf[4];
    unsigned char *o = (unsigned char *)buf;
    ucx_put_utf8(u, &o, (unsigned char *)buf + 4);
    return std::string(buf, (char *)o);
}

// iconv's bytes for u (empty when it has none) and its value for s (-1: none, -2: several
// characters or one beyond UCS-2).
Bytes iconv_encode(iconv_t cd, unsigned u) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = (char *)&u, out[32], *o = out;
    size_t inleft = 4, oleft = sizeof out;
    if (iconv(cd, &in, &inleft, &o, &oleft) == (size_t)-1)
        return {};
    iconv(cd, nullptr, nullptr, &o, &oleft);
    return Bytes(out, o);
}

long iconv_decode(iconv_t cd, const Bytes &s) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = (char *)s.data();
    unsigned out[8];
    char *o = (char *)out;
    size_t inleft = s.size(), oleft = sizeof out;
    if (iconv(cd, &in, &inleft, &o, &oleft) == (size_t)-1)
        return -1;
    iconv(cd, nullptr, nullptr, &o, &oleft); // code sets that hold back a base letter
    size_t n = (sizeof out - oleft) / 4;
    return n == 1 && out[0] < 0xFFFF ? (long)out[0] : -2;
}

bool iconv_incomplete(iconv_t cd, const Bytes &s) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = (char *)s.data();
    char out[64], *o = out;
    size_t inleft = s.size(), oleft = sizeof out;
    return iconv(cd, &in, &inleft, &o, &oleft) == (size_t)-1 && errno == EINVAL;
}

struct Ours {
    UcxCodeSet *cs;
    Bytes from_utf8(unsigned u) {
        std::string in = utf8_of(u);
        char out[32];
        int n = ucx_from_utf8(cs, in.data(), (int)in.size(), out, sizeof out);
        return Bytes(out, n);
    }
    Bytes from_ucs2(unsigned u) {
        unsigned short in = (unsigned short)u;
        char out[32];
        int n = ucx_from_ucs2(cs, &in, 1, out, sizeof out);
        return Bytes(out, n);
    }
    std::string to_utf8(const Bytes &s) {
        char out[64];
        int n = ucx_to_utf8(cs, s.data(), (int)s.size(), out, sizeof out);
        return std::string(out, n);
    }
    std::vector<unsigned short> to_ucs2(const Bytes &s) {
        unsigned short out[16];
        int n = ucx_to_ucs2(cs, s.data(), (int)s.size(), out, 16);
        return std::vector<unsigned short>(out, out + n);
    }
};

bool ebcdic(int type) {
    return type == 4 || type == 8;
}

class UcxRoundTrip : public testing::TestWithParam<ucxgen_table> {
  protected:
    void SetUp() override {
        setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 1);
        const ucxgen_table &tb = GetParam();
        enc = iconv_open(tb.iconv_name, "UTF-32LE");
        dec = iconv_open("UTF-32LE", tb.iconv_name);
        ASSERT_NE(enc, (iconv_t)-1);
        ASSERT_NE(dec, (iconv_t)-1);
        ours.cs = ucx_cs_new(tb.file);
        ASSERT_NE(ours.cs, nullptr) << tb.file;
    }
    void TearDown() override {
        ucx_cs_free(ours.cs);
        if (enc != (iconv_t)-1)
            iconv_close(enc);
        if (dec != (iconv_t)-1)
            iconv_close(dec);
    }

    // The value our converters give for s: it must be the same through UTF-8 and UCS-2, and
    // a substitute must be counted once in each.
    void expect_decodes(const Bytes &s, long want) {
        unsigned short before = ours.cs->uc_count;
        std::string u8 = ours.to_utf8(s);
        std::vector<unsigned short> u2 = ours.to_ucs2(s);
        unsigned subs = (unsigned short)(ours.cs->uc_count - before);
        if (want < 0) {
            ASSERT_EQ(u8, "?") << hex(s);
            ASSERT_EQ(u2, std::vector<unsigned short>{'?'}) << hex(s);
            ASSERT_EQ(subs, 2u) << hex(s);
        } else {
            ASSERT_EQ(u8, utf8_of((unsigned)want)) << hex(s);
            ASSERT_EQ(u2, std::vector<unsigned short>{(unsigned short)want}) << hex(s);
            ASSERT_EQ(subs, 0u) << hex(s);
        }
        decoded++;
    }

    // An unreadable pair ending in an ASCII byte: the lead byte is one counted
    // substitute and the ASCII byte stays a character of its own (a ')' is never swallowed).
    void expect_ascii_kept(const Bytes &s) {
        unsigned short before = ours.cs->uc_count;
        unsigned char last = (unsigned char)s.back();
        ASSERT_EQ(ours.to_utf8(s), "?" + Bytes(1, (char)last)) << hex(s);
        ASSERT_EQ(ours.to_ucs2(s), (std::vector<unsigned short>{'?', last})) << hex(s);
        ASSERT_EQ((unsigned short)(ours.cs->uc_count - before), 2u) << hex(s);
        decoded++;
    }

    static std::string hex(const Bytes &s) {
        std::string h;
        char b[4];
        for (unsigned char c : s) {
            snprintf(b, sizeof b, "%02X", c);
            h += b;
        }
        return h;
    }

    iconv_t enc = (iconv_t)-1, dec = (iconv_t)-1;
    Ours ours{};
    unsigned decoded = 0;
};

TEST_P(UcxRoundTrip, EveryValueAndSequenceConvertsAsIconvDoes) {
    const ucxgen_table &tb = GetParam();
    const Bytes sub = ebcdic(tb.type) ? "\x6F" : "?";
    unsigned both_ways = 0, unmapped = 0;
    // every UCS-2 value into the code set, and what iconv maps both ways back again
    for (unsigned u = ebcdic(tb.type) ? 0 : 0x80; u < 0xFFFF; u++) {
        if (u >= 0xD800 && u <= 0xDFFF)
            continue;
        bool invariant = ebcdic(tb.type) && u < 0x100 && invar_ucs_to_eb[u];
        if (tb.type == 4 && (u == 0x0E || u == 0x0F))
            continue; // the shift controls: see the EBCDIC tests of ucx_conv_test
        Bytes want = invariant ? Bytes(1, (char)def_ucs_to_eb[u]) : iconv_encode(enc, u);
        if ((tb.type == 1 || tb.type == 8) && want.size() > 1)
            want.clear(); // a base letter and a combining mark: no single byte holds it
        unsigned short before = ours.cs->uc_count;
        Bytes got8 = ours.from_utf8(u), got2 = ours.from_ucs2(u);
        unsigned subs = (unsigned short)(ours.cs->uc_count - before);
        if (want.empty()) {
            ASSERT_EQ(got8, sub) << "U+" << std::hex << u;
            ASSERT_EQ(got2, sub) << "U+" << std::hex << u;
            ASSERT_EQ(subs, 2u) << "U+" << std::hex << u;
            unmapped++;
            continue;
        }
        ASSERT_EQ(got8, want) << "U+" << std::hex << u;
        ASSERT_EQ(got2, want) << "U+" << std::hex << u;
        ASSERT_EQ(subs, 0u) << "U+" << std::hex << u;
        unsigned char b0 = (unsigned char)want[0];
        bool table_free = want.size() == 1 && (ebcdic(tb.type) ? invar_eb_to_ucs[b0] : b0 < 0x80);
        if (!table_free && iconv_decode(dec, want) == (long)u) {
            expect_decodes(want, u);
            both_ways++;
        }
    }
    EXPECT_GT(both_ways, 60u);
    // every byte sequence iconv cannot read becomes one counted substitute; those it reads
    // one way only give its value
    auto check = [&](const Bytes &s) {
        long v = iconv_decode(dec, s);
        if (v == -1 && s.size() == 2 && (unsigned char)s.back() < 0x80) {
            expect_ascii_kept(s);
            return;
        }
        expect_decodes(s, v == -2 ? -1 : v); // a character beyond UCS-2 has no table entry
    };
    if (tb.type == 1 || tb.type == 8) {
        for (unsigned b = tb.type == 1 ? 0x80 : 0; b < 256; b++)
            if (tb.type == 1 || !invar_eb_to_ucs[b])
                check(Bytes(1, (char)b));
    } else if (tb.type == 2 || tb.type == 3) {
        for (unsigned b = 0x80; b < 256; b++) {
            Bytes lead(1, (char)b);
            if (!iconv_incomplete(dec, lead)) {
                check(lead);
                continue;
            }
            size_t n = 2;
            while (n < 4 && (iconv_incomplete(dec, lead + Bytes(n - 1, '\xA1')) ||
                             iconv_incomplete(dec, lead + Bytes(n - 1, '\xB0'))))
                n++;
            if (n == 2) {
                bool any = false;
                for (unsigned c = 0; c < 256; c++)
                    any |= iconv_decode(dec, lead + (char)c) != -1;
                if (!any) // a lead byte without characters is an invalid byte
                    expect_decodes(lead, -1);
                for (unsigned c = 0; any && c < 256; c++)
                    check(lead + (char)c);
                continue;
            }
            for (unsigned p = 0xA1; p <= (n == 4 ? 0xB0u : 0xA1u); p++)
                for (unsigned c1 = 0xA1; c1 < 0xFF; c1++)
                    for (unsigned c2 = 0xA1; c2 < 0xFF; c2++) {
                        Bytes s = lead;
                        if (n == 4)
                            s += (char)p;
                        s += (char)c1;
                        s += (char)c2;
                        check(s);
                    }
        }
    } else if (tb.type == 4) {
        for (unsigned l = 0x40; l < 0xFF; l++)
            for (unsigned c = 0x40; c < 0xFF; c++) {
                Bytes s = {'\x0E', (char)l, (char)c, '\x0F'};
                long v = iconv_decode(dec, s);
                expect_decodes(s, v == -2 ? -1 : v);
            }
    } else {
        for (unsigned b1 = 0x81; b1 < 0xFF; b1++)
            for (unsigned b2 = 0x40; b2 < 0xFF; b2++)
                check(Bytes{(char)b1, (char)b2});
        for (unsigned l = 0; l < 39420; l++)
            check(Bytes{(char)(0x81 + l / 12600), (char)(0x30 + l / 1260 % 10),
                        (char)(0x81 + l / 10 % 126), (char)(0x30 + l % 10)});
    }
    EXPECT_GT(decoded, both_ways) << "no sequences checked beyond the round trips";
    RecordProperty("both_ways", (int)both_ways);
    RecordProperty("unmapped", (int)unmapped);
}

std::string table_name(const testing::TestParamInfo<ucxgen_table> &info) {
    return std::string("T") + info.param.file;
}

INSTANTIATE_TEST_SUITE_P(Tables, UcxRoundTrip, testing::ValuesIn(ucxgen_tables), table_name);

} // namespace
