// String translation: the BER layer's calls, pieces of 2000 bytes, converters reopened after a
// code-page change, the Unicode route, converters that stop, and many threads translating
// while another changes the code page.
#include <gtest/gtest.h>

#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ldap_charset.h"
#include "ldap_uconvert.h"
#include "ldap_xlate.h"
#include "trace_capture.h"

namespace {

std::string glibc(const std::string &in, const char *to, const char *from) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, (iconv_t)-1);
    std::string out(4 * in.size() + 4, '\0');
    char *i = const_cast<char *>(in.data()), *o = &out[0];
    size_t il = in.size(), ol = out.size();
    EXPECT_NE(iconv(cd, &i, &il, &o, &ol), (size_t)-1) << to << " " << from;
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

// Translates s through the BER layer's call; rc in *rc.
std::string to_utf8(const std::string &s, int *rc = nullptr) {
    char *buf = strdup(s.c_str());
    uint32_t len = (uint32_t)s.size();
    int r = xlate_local_to_utf8(&buf, &len, 1);
    if (rc != nullptr)
        *rc = r;
    std::string out = r == 0 ? std::string(buf, len) : "<failed>";
    free(buf);
    return out;
}

std::string to_local(const std::string &s, int *rc = nullptr) {
    char *buf = (char *)malloc(s.size() + 1);
    memcpy(buf, s.c_str(), s.size() + 1);
    uint32_t len = (uint32_t)s.size() + 1; // the decoder's length counts the zero octet
    int r = xlate_utf8_to_local(&buf, &len, 1);
    if (rc != nullptr)
        *rc = r;
    std::string out = r == 0 && len > 0 ? std::string(buf, len - 1) : "<failed>";
    free(buf);
    return out;
}

std::string to_local_in(const char *charset, const std::string &s) {
    EXPECT_EQ(ldap_set_iconv_local_charset(charset), 0);
    return to_local(s);
}

class Xlate : public testing::Test {
  protected:
    void SetUp() override {
        setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 1);
        unsetenv("LDAP_USE_UNICODE");
        unsetenv("LDAP_BACKSLASH");
    }
};

TEST_F(Xlate, BothDirectionsMatchGlibcAndLackingCharactersBecomeSubstitutes) {
    struct Case {
        const char *charset, *iconv, *text;
    } cases[] = {{"ISO-8859-1", "ISO-8859-1", "Zürich"},
                 {"ISO-8859-7", "ISO-8859-7", "Ελλάδα"},
                 {"EUC-JP", "EUC-JP", "東京都"},
                 {"GB18030", "GB18030", "Zürich, Ελλάδα, 東京, 서울 😀"}};
    for (const Case &c : cases) {
        ASSERT_EQ(ldap_set_iconv_local_charset(c.charset), 0);
        std::string local = glibc(c.text, c.iconv, "UTF-8");
        EXPECT_EQ(to_local(c.text), local) << c.charset;
        EXPECT_EQ(to_utf8(local), c.text) << c.charset;
    }
    ASSERT_EQ(ldap_set_iconv_local_charset("ISO-8859-1"), 0);
    EXPECT_EQ(to_local("5 € ก"), "5 ? ?");
}

// ASCII text is handed back as it is only where the code page's ASCII bytes are ASCII.
TEST_F(Xlate, EbcdicCodePagesTranslateAsciiAndCloseDoubleByteRuns) {
    ASSERT_EQ(ldap_set_iconv_local_codepage("1047"), 0);
    EXPECT_EQ(to_local("abc"), "\x81\x82\x83");
    EXPECT_EQ(to_utf8("\x81\x82\x83"), "abc");
    ASSERT_EQ(ldap_set_iconv_local_charset("ISO-8859-1"), 0);
    EXPECT_EQ(to_local("abc"), "abc");
    // a string ending in a double-byte character closes its run with the shift-in
    ASSERT_EQ(ldap_set_iconv_local_codepage("939"), 0);
    std::string dbcs = to_local("A中");
    ASSERT_EQ(dbcs.size(), 5u);
    EXPECT_EQ(dbcs.substr(0, 2), "\xC1\x0E");
    EXPECT_EQ(dbcs.back(), '\x0F');
    EXPECT_EQ(to_utf8(dbcs), "A中");
}

TEST_F(Xlate, LocalUtf8OpensNoConverterAndPassesBytesUnchanged) {
    ASSERT_EQ(ldap_set_iconv_local_codepage("UTF-8"), 0);
    korvtest::TraceCapture trace;
    const std::string odd = "a\xC3\x27\xFF";
    EXPECT_EQ(to_utf8(odd), odd);
    EXPECT_EQ(to_local(odd), odd);
    EXPECT_EQ(trace.text().find("ldap_iconv_open"), std::string::npos);
}

TEST_F(Xlate, LongTranslationsGoInPiecesAndEqualOnePiece) {
    ASSERT_EQ(ldap_set_iconv_local_charset("Shift-JIS"), 0);
    // 1999 ASCII bytes put a two-byte character across the piece boundary
    std::string local = std::string(1999, 'a') + glibc("山田太郎", "SJIS", "UTF-8");
    for (int i = 0; i < 300; i++)
        local += glibc("カタカナ ｶﾀｶﾅ x", "SJIS", "UTF-8");
    std::string utf8 = to_utf8(local);
    EXPECT_EQ(utf8, glibc(local, "UTF-8", "SJIS"));
    EXPECT_EQ(to_local(utf8), local);
    // the same through GB18030, with four-byte characters across the boundary
    ASSERT_EQ(ldap_set_iconv_local_charset("GB18030"), 0);
    std::string gb = std::string(1998, 'b');
    for (int i = 0; i < 600; i++)
        gb += glibc("😀中", "GB18030", "UTF-8");
    EXPECT_EQ(to_utf8(gb), glibc(gb, "UTF-8", "GB18030"));
}

TEST_F(Xlate, FreeOldFlagReleasesTheCallersBufferOnSuccessOnly) {
    ASSERT_EQ(ldap_set_iconv_local_charset("ISO-8859-1"), 0);
    char keep[] = "caf\xE9";
    char *buf = keep;
    uint32_t len = 4;
    ASSERT_EQ(xlate_local_to_utf8(&buf, &len, 0), 0);
    EXPECT_EQ(std::string(buf, len), "café");
    EXPECT_STREQ(keep, "caf\xE9"); // untouched, and not freed (it is on the stack)
    free(buf);
    // a failure keeps the caller's buffer and length, with the flag set
    ASSERT_EQ(ldap_set_iconv_local_charset("Shift-JIS"), 0);
    char *cut = strdup("ab\x8E");
    char *before = cut;
    len = 3;
    EXPECT_EQ(xlate_local_to_utf8(&cut, &len, 1), 161); // ends inside a character
    EXPECT_EQ(cut, before);
    EXPECT_EQ(len, 3u);
    free(cut);
}

TEST_F(Xlate, ConvertersReopenAfterACodePageChange) {
    korvtest::TraceCapture trace;
    ASSERT_EQ(ldap_set_iconv_local_charset("ZUN-1252"), 0);
    EXPECT_EQ(to_utf8("\x80"), "€");
    EXPECT_EQ(to_local("€"), "\x80");
    ASSERT_EQ(ldap_set_iconv_local_charset("ISO-8859-7"), 0);
    EXPECT_EQ(to_utf8("\xE1"), "α");
    EXPECT_EQ(to_local("α"), "\xE1");
    EXPECT_NE(trace.text().find("ldap_iconv_open(UTF-8, 1252) successful"), std::string::npos);
    EXPECT_NE(trace.text().find("ldap_iconv_open(88597, UTF-8) successful"), std::string::npos);
}

TEST_F(Xlate, UnknownCodePageFailsTheSetUpWith82) {
    ASSERT_EQ(ldap_set_iconv_local_codepage("NO-SUCH-SET"), 0);
    int rc = 0;
    EXPECT_EQ(to_utf8("abc", &rc), "<failed>");
    EXPECT_EQ(rc, 82);
}

// The Unicode route's conversions, and the route end to end.
TEST_F(Xlate, UnicodeRouteUnitsAndUtf8) {
    unsigned char *out = nullptr;
    size_t len = 0;
    const unsigned char units[] = {0x00, 0x41, 0x20, 0xAC};
    ASSERT_EQ(convert_UniCodetoUTF8(units, 4, 2, &out, &len), 0);
    EXPECT_EQ(std::string((char *)out, len), "\x41\xE2\x82\xAC");
    convert_free(out);
    EXPECT_EQ(convert_UniCodetoUTF8(units, 3, 2, &out, &len), 83);
    int size = 0;
    EXPECT_EQ(convert_UTF8toUniCode((const unsigned char *)"\x80z", 2, &out, &len, &size), 84);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(convert_UTF8toUniCode((const unsigned char *)"\xC3\x29", 2, &out, &len, &size), 84);
    ASSERT_EQ(
        convert_UTF8toUniCode((const unsigned char *)"A\xF0\x9F\x98\x80", 5, &out, &len, &size), 0);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(std::string((char *)out, len), std::string("\x00\x00\x41\x01\xF6\x00", 6));
    convert_free(out);

    setenv("LDAP_USE_UNICODE", "yes", 1);
    ASSERT_EQ(ldap_set_iconv_local_charset("GB18030"), 0); // read again with the code page
    std::string gb = glibc("中文 😀 x", "GB18030", "UTF-8");
    EXPECT_EQ(to_utf8(gb), "中文 😀 x");
    EXPECT_EQ(to_local("中文 😀 x"), gb);
    int rc = 0;
    to_local("\x80", &rc);
    EXPECT_EQ(rc, 84);
}

// The UTF-8 code set into UCS-2 stops at malformed input with result 0: the translation ends
// with an error instead of feeding the converter the same bytes again.
TEST_F(Xlate, ConverterThatStopsConsumingEndsTheTranslation) {
    ASSERT_EQ(ldap_set_iconv_local_codepage("UTF8"), 0);
    char out[64];
    size_t inlen = 4, space = sizeof out;
    EXPECT_EQ(ldap_xlate_local_to_unicode("ab\xC0\x80", &inlen, out, &space), 162);
    EXPECT_EQ(inlen, 2u);
    inlen = 2;
    space = sizeof out;
    ASSERT_EQ(ldap_xlate_local_to_unicode("ab", &inlen, out, &space), 0);
    EXPECT_EQ(std::string(out, sizeof out - space), std::string("\0a\0b", 4));
    EXPECT_EQ(ldap_xlate_local_to_unicode(nullptr, &inlen, out, &space), 89);
}

TEST_F(Xlate, BackslashModifierOnlyForYesInCapitalsOrSmall) {
    for (const char *v : {"Yes", "YES"}) {
        setenv("LDAP_BACKSLASH", v, 1);
        korvtest::TraceCapture trace;
        ASSERT_EQ(ldap_set_iconv_local_charset("Shift-JIS"), 0);
        EXPECT_EQ(to_utf8("a\\b"), "a\\b");
        bool suffixed = trace.text().find("UTF-8@path=yes") != std::string::npos;
        EXPECT_EQ(suffixed, strcmp(v, "YES") == 0) << v;
    }
}

TEST_F(Xlate, VersionTwoCopiesAndTheWrapperTranslatesText) {
    char *buf = (char *)"as is";
    uint32_t len = 5;
    ASSERT_EQ(xlate_local_to_ascii(&buf, &len, 1), 0);
    EXPECT_STREQ(buf, "as is");
    EXPECT_EQ(len, 5u);
    free(buf);
    ASSERT_EQ(ldap_set_iconv_local_charset("ISO-8859-1"), 0);
    char *out = nullptr;
    ASSERT_EQ(ldap_xlate_local_to_utf8_wrp("\xE9t\xE9", &out), 0);
    EXPECT_STREQ(out, "été");
    free(out);
    EXPECT_EQ(ldap_xlate_local_to_utf8_wrp(nullptr, &out), 1);
}

// Eight threads translate while another switches the code page back and forth: every result is
// the whole string in one code page or the other, never a mixture.
TEST_F(Xlate, ThreadsTranslatingWhileTheCodePageChanges) {
    const std::string utf8 = std::string(3000, 'x') + "αβγ ÄÖÜ " + std::string(100, 'y');
    const std::string greek = to_local_in("ISO-8859-7", utf8);
    const std::string latin = to_local_in("ISO-8859-1", utf8);
    ASSERT_NE(greek, latin);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; i++) {
                std::string got = to_local(utf8);
                if (got != greek && got != latin)
                    torn++;
                done++;
            }
        });
    std::thread changer([&] {
        for (int i = 0; !stop; i++)
            ldap_set_iconv_local_charset(i % 2 ? "ISO-8859-7" : "ISO-8859-1");
    });
    for (std::thread &t : threads)
        t.join();
    stop = true;
    changer.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(done.load(), 2400);
}

} // namespace
