// The converters' edge cases: output running out inside a character, input ending inside
// one, shift handling of EBCDIC double-byte code sets, GB18030's four-byte forms, the
// surrogate rules, the UTF-8 checks and the "OS" code set; and the whole-buffer calls.
#include <gtest/gtest.h>

#include "codeset.h"
#include "conv.h"
#include "conv2.h"
#include "init.h"

#include <stdlib.h>

#include <string>
#include <vector>

namespace {

using U16 = std::vector<unsigned short>;

struct Step {
    int result;
    std::string out;
    size_t inleft; // bytes (units) left unconsumed
};

class UcxConv : public testing::Test {
  protected:
    void SetUp() override {
        setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 1);
    }
    void TearDown() override {
        for (UcxCodeSet *cs : opened)
            ucx_cs_free(cs);
    }
    UcxCodeSet *cs(const char *name) {
        UcxCodeSet *c = ucx_cs_new(name);
        EXPECT_NE(c, nullptr) << name;
        opened.push_back(c);
        return c;
    }
    static Step to_utf8(UcxCodeSet *c, const std::string &in, size_t room) {
        std::string buf(room, '\0');
        const char *p = in.data();
        char *o = &buf[0];
        size_t left = in.size(), oleft = room;
        int r = ucx_to_utf8_r(c, &p, &left, &o, &oleft);
        EXPECT_EQ((size_t)(p - in.data()), in.size() - left);
        EXPECT_EQ((size_t)(o - buf.data()), room - oleft);
        return {r, buf.substr(0, room - oleft), left};
    }
    static Step from_utf8(UcxCodeSet *c, const std::string &in, size_t room) {
        std::string buf(room, '\0');
        const char *p = in.data();
        char *o = &buf[0];
        size_t left = in.size(), oleft = room;
        int r = ucx_from_utf8_r(c, &p, &left, &o, &oleft);
        return {r, buf.substr(0, room - oleft), left};
    }
    static std::pair<int, U16> to_ucs2(UcxCodeSet *c, const std::string &in, size_t *left) {
        unsigned short buf[16];
        const char *p = in.data();
        unsigned short *o = buf;
        size_t oleft = 16;
        *left = in.size();
        int r = ucx_to_ucs2_r(c, &p, left, &o, &oleft);
        return {r, U16(buf, o)};
    }
    static Step from_ucs2(UcxCodeSet *c, const U16 &in, size_t room) {
        std::string buf(room, '\0');
        const unsigned short *p = in.data();
        char *o = &buf[0];
        size_t left = in.size(), oleft = room;
        int r = ucx_from_ucs2_r(c, &p, &left, &o, &oleft);
        return {r, buf.substr(0, room - oleft), left};
    }
    std::vector<UcxCodeSet *> opened;
};

TEST_F(UcxConv, OutputRunningOutInsideACharacterGives1WithTheInputAtIt) {
    // 0x80 is U+20AC in code page 1252, three bytes of UTF-8
    Step s = to_utf8(cs("1252"), "A\x80", 3);
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.out, "A");
    EXPECT_EQ(s.inleft, 1u);
    // a double-byte character with room for one byte
    s = from_utf8(cs("SJIS"), "a\xE3\x81\x82", 2);
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.out, "a");
    EXPECT_EQ(s.inleft, 3u);
    // a GB18030 four-byte form with room for three
    s = from_utf8(cs("GB18030"), "\xC2\x80", 3);
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.inleft, 2u);
    // UCS-2 output of a surrogate pair needs both units
    unsigned short one[1];
    const char *p = "\x90\x30\x81\x30";
    unsigned short *o = one;
    size_t left = 4, oleft = 1;
    EXPECT_EQ(ucx_to_ucs2_r(cs("GB18030"), &p, &left, &o, &oleft), 1);
    EXPECT_EQ(left, 4u);
    EXPECT_EQ(oleft, 1u);
}

TEST_F(UcxConv, InputEndingInsideACharacterGives2AndLeavesIt) {
    struct Case {
        const char *table;
        std::string in;
        size_t left;
    } cases[] = {
        {"SJIS", "a\x82", 1},           {"EUCJP", "\x8F\xB0", 2}, {"EUCTW", "\x8E\xA2\xA1", 3},
        {"GB18030", "\x81\x30", 2},     {"GB18030", "\x81", 1},   {"BIG5", "\xA4", 1},
        {"1252", "\xE2\x82", 2},        {"UTF8", "x\xE2\x82", 2}, {"939", "\x0E\x45", 1},
        {"GB18030", "\xF0\x90\x80", 3}, // from UTF-8
    };
    for (const Case &c : cases) {
        UcxCodeSet *h = cs(c.table);
        bool utf8_in = c.in[0] == '\xE2' || c.in[0] == '\xF0' || c.in[0] == 'x';
        Step s = utf8_in ? from_utf8(h, c.in, 16) : to_utf8(h, c.in, 16);
        EXPECT_EQ(s.result, 2) << c.table;
        EXPECT_EQ(s.inleft, c.left) << c.table;
    }
}

TEST_F(UcxConv, Gb18030FourByteFormsAndKeys) {
    UcxCodeSet *gb = cs("GB18030");
    struct Case {
        std::string gb;
        std::string utf8;
    } cases[] = {
        {"\x81\x40", "\xE4\xB8\x82"},             // key 1: U+4E02
        {"\x81\x30\x81\x30", "\xC2\x80"},         // key 24067: U+0080
        {"\x84\x31\xA4\x38", "\xEF\xBF\xBE"},     // U+FFFE
        {"\x90\x30\x81\x30", "\xF0\x90\x80\x80"}, // key 213067: U+10000
        {"\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"}, // key 1261642: U+10FFFF
    };
    for (const Case &c : cases) {
        EXPECT_EQ(to_utf8(gb, c.gb, 8).out, c.utf8);
        EXPECT_EQ(from_utf8(gb, c.utf8, 8).out, c.gb);
    }
    // U+FFFF is written as GB18030's last BMP form, but the value 0xFFFF reads as '?'
    EXPECT_EQ(from_utf8(gb, "\xEF\xBF\xBF", 8).out, "\x84\x31\xA4\x39");
    EXPECT_EQ(to_utf8(gb, "\x84\x31\xA4\x39", 8).out, "?");
    // U+10000 in UCS-2 is a surrogate pair, which converts back to the same four bytes
    size_t left;
    auto r = to_ucs2(gb, "\x90\x30\x81\x30", &left);
    EXPECT_EQ(r.second, (U16{0xD800, 0xDC00}));
    EXPECT_EQ(from_ucs2(gb, {0xD800, 0xDC00}, 8).out, "\x90\x30\x81\x30");
    // keys without a character, a negative key, lone 0x80 and 0xFF, values above U+10FFFF
    unsigned short before = gb->uc_count;
    EXPECT_EQ(to_utf8(gb, "\x80", 8).out, "?");
    EXPECT_EQ(to_utf8(gb, "\xFF", 8).out, "?");
    EXPECT_EQ(to_utf8(gb, "\x81\x20", 8).out, "? "); // no trail byte: the space stays
    EXPECT_EQ(to_utf8(gb, "\xE3\x32\x9A\x36", 8).out, "?");
    EXPECT_EQ(to_utf8(gb, "\x84\x31\xA5\x30", 8).out, "?"); // beyond the BMP's keys
    EXPECT_EQ(from_utf8(gb, "\xF4\x90\x80\x80", 8).out, "?");
    EXPECT_EQ(from_ucs2(gb, {0xDC00, 'a'}, 8).out, "?a");
    EXPECT_EQ((unsigned short)(gb->uc_count - before), 7u);
}

TEST_F(UcxConv, EbcdicDoubleByteShiftsAroundDoubleByteRuns) {
    UcxCodeSet *eb = cs("939");
    // "A", U+3000 (0x4040), "B"
    char out[16];
    int n = ucx_from_utf8(eb,
                          "A\xE3\x80\x80"
                          "B",
                          5, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "\xC1\x0E\x40\x40\x0F\xC2");
    // ending inside a run: the flush step closes it, ucx_from_utf8_new does not
    n = ucx_from_utf8(eb, "A\xE3\x80\x80", 4, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "\xC1\x0E\x40\x40\x0F");
    int inlen = 4, room = sizeof out;
    n = ucx_from_utf8_new(eb, "A\xE3\x80\x80", &inlen, out, &room);
    EXPECT_EQ(std::string(out, n), "\xC1\x0E\x40\x40");
    EXPECT_EQ(inlen, 4);
    EXPECT_EQ(eb->uc_from_state, 1);
    // the step flush: no room keeps the state, room writes the shift-in
    char *o = out;
    size_t oleft = 0;
    EXPECT_EQ(ucx_from_utf8_r(eb, nullptr, nullptr, &o, &oleft), 1);
    EXPECT_EQ(eb->uc_from_state, 1);
    oleft = 1;
    EXPECT_EQ(ucx_from_utf8_r(eb, nullptr, nullptr, &o, &oleft), 0);
    EXPECT_EQ(out[0], '\x0F');
    EXPECT_EQ(eb->uc_from_state, 0);
    // a switch into double-byte mode needs room for three bytes, and changes nothing without
    Step s = from_utf8(eb, "\xE3\x80\x80", 2);
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.inleft, 3u);
    EXPECT_EQ(eb->uc_from_state, 0);
    // unmapped in double-byte mode: 0x6F after a shift-in, counted
    unsigned short before = eb->uc_count;
    n = ucx_from_ucs2(eb, U16{0x3000, 0x0E01}.data(), 2, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "\x0E\x40\x40\x0F\x6F");
    EXPECT_EQ((unsigned short)(eb->uc_count - before), 1u);
}

TEST_F(UcxConv, EbcdicDoubleByteInputKeepsItsModeAcrossSteps) {
    UcxCodeSet *eb = cs("939");
    EXPECT_EQ(to_utf8(eb, "\xC1\x0E", 16).out, "A");
    EXPECT_EQ(eb->uc_to_state, 1);
    // still in double-byte mode: a pair, then a byte below 0x40 read by the built-in table
    EXPECT_EQ(to_utf8(eb, "\x40\x40\x15\x0F\xC2", 16).out, "\xE3\x80\x80\nB");
    EXPECT_EQ(eb->uc_to_state, 0);
    to_utf8(eb, "\x0E", 16);
    const char *none = nullptr;
    char buf[4], *o = buf;
    size_t zero = 0, room = sizeof buf;
    EXPECT_EQ(ucx_to_utf8_r(eb, &none, &zero, &o, &room), 0);
    EXPECT_EQ(eb->uc_to_state, 0);
    // the whole-buffer call starts and ends in single-byte mode
    eb->uc_to_state = 1;
    char out[8];
    EXPECT_EQ(std::string(out, ucx_to_utf8(eb, "\xC1", 1, out, sizeof out)), "A");
    EXPECT_EQ(eb->uc_to_state, 0);
}

TEST_F(UcxConv, EbcdicNewLinesAndInvariants) {
    for (const char *name : {"1047", "037", "939"}) {
        UcxCodeSet *eb = cs(name);
        char out[8];
        EXPECT_EQ(std::string(out, ucx_from_utf8(eb, "\n", 1, out, sizeof out)), "\x15") << name;
        EXPECT_EQ(std::string(out, ucx_to_utf8(eb, "\x15\x25", 2, out, sizeof out)), "\n\n")
            << name;
        EXPECT_EQ(std::string(out, ucx_from_utf8(eb, "Az09", 4, out, sizeof out)),
                  "\xC1\xA9\xF0\xF9")
            << name;
    }
    // unmapped becomes EBCDIC '?', counted
    UcxCodeSet *eb = cs("037");
    char out[8];
    unsigned short before = eb->uc_count;
    EXPECT_EQ(std::string(out, ucx_from_utf8(eb, "\xE4\xB8\x80", 3, out, sizeof out)), "\x6F");
    EXPECT_EQ((unsigned short)(eb->uc_count - before), 1u);
}

TEST_F(UcxConv, Utf8CodeSetToUcs2StopsAtOverlongAndMalformedInput) {
    UcxCodeSet *u = cs("UTF-8");
    size_t left;
    auto r = to_ucs2(u, "a\xC0\x80z", &left);
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, U16{'a'});
    EXPECT_EQ(left, 3u);
    r = to_ucs2(u, "\xE2\x82", &left);
    EXPECT_EQ(r.first, 2);
    EXPECT_EQ(left, 2u);
    r = to_ucs2(u, "\xE2\x41", &left); // cut and already malformed
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(left, 2u);
    r = to_ucs2(u, "\xC3\xA9\xF0\x9F\x98\x80", &left);
    EXPECT_EQ(r.second, (U16{0xE9, 0xD83D, 0xDE00}));
    r = to_ucs2(u, "\xF4\x90\x80\x80", &left); // beyond U+10FFFF
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(left, 4u);
    EXPECT_TRUE(r.second.empty());
}

TEST(UcxValidateUtf8, OverlongAndMalformedLeads) {
    struct Case {
        const char *seq;
        int want;
    } cases[] = {
        {"\xC2\x80", 0},         {"\xDF\xBF", 0},         {"\xE0\xA0\x80", 0},
        {"\xF0\x90\x80\x80", 0}, {"\xF7\xBF\xBF\xBF", 0}, {"\xC0\x80", 1},
        {"\xC1\xBF", 1},         {"\xE0\x9F\xBF", 1},     {"\xF0\x8F\xBF\xBF", 1},
        {"\x80\x80", 2},         {"\xF8\x80\x80\x80", 2}, {"\xFF\x80", 2},
        {"\xC2\x41", 2},         {"\xE2\x82\x41", 2},     {"\xF0\x90\x80\xC0", 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(validate_utf8((const unsigned char *)c.seq), c.want) << c.seq;
}

TEST_F(UcxConv, SurrogateRulesOfUcs2Input) {
    UcxCodeSet *u = cs("UTF8");
    unsigned short before = u->uc_count;
    EXPECT_EQ(from_ucs2(u, {0xD800, 0x0041}, 16).out, "?");
    EXPECT_EQ(from_ucs2(u, {0xDC00}, 16).out, "?");
    EXPECT_EQ(from_ucs2(u, {0xD83D, 0xDE00}, 16).out, "\xF0\x9F\x98\x80");
    EXPECT_EQ((unsigned short)(u->uc_count - before), 2u);
    Step s = from_ucs2(u, {'a', 0xD800}, 16);
    EXPECT_EQ(s.result, 2);
    EXPECT_EQ(s.out, "a");
    EXPECT_EQ(s.inleft, 1u);
    // the table-driven families look surrogate units up like any other value
    before = cs("SJIS")->uc_count;
    EXPECT_EQ(from_ucs2(opened.back(), {0xD800, 0xDC00}, 16).out, "??");
    EXPECT_EQ((unsigned short)(opened.back()->uc_count - before), 2u);
}

// Well-formed input is written again in shortest form; overlong forms are refused byte by
// byte, so none of them can stand for a NUL or a parenthesis.
TEST_F(UcxConv, Utf8ToUtf8RefusesOverlongFormsAndStrayBytes) {
    UcxCodeSet *u = cs("UTF8");
    unsigned short before = u->uc_count;
    EXPECT_EQ(to_utf8(u, std::string("\xC0\x80", 2), 8).out, "??");
    EXPECT_EQ(to_utf8(u, "\xC0\xA9", 8).out, "??");
    EXPECT_EQ(to_utf8(u, "\xE2\x82\xAC", 8).out, "\xE2\x82\xAC");
    EXPECT_EQ(to_utf8(u, "\x80", 8).out, "?");
    EXPECT_EQ(from_utf8(u,
                        "\xE0\x81\x81"
                        "b",
                        8)
                  .out,
              "???b");
    EXPECT_EQ(from_utf8(u, "\xF8\xF5\x80\x80\x80", 8).out, "??");
    EXPECT_EQ((unsigned short)(u->uc_count - before), 10u);
}

// Malformed input never takes the byte after it along: the broken character is one counted
// substitute and the next character (a quote, a parenthesis, the terminating NUL) survives,
// so a string cannot change shape on its way to or from a filter.
TEST_F(UcxConv, MalformedInputNeverSwallowsTheNextCharacter) {
    struct Case {
        const char *table;
        int to_utf8; // 1: code set to UTF-8, 0: UTF-8 to code set
        std::string in, out;
    };
    const Case cases[] = {
        {"ISO88591", 0, "\xC3\x27" "abc", "?'abc"}, // long input: the fast path
        {"ISO88591", 0, "\xC3\x27", "?'"},       // short input: the general path
        {"ISO88591", 0, "\xE2\x82)", "?)"},      // three-byte form cut short
        {"ISO88591", 0, "\xC0\xA9", "??"},       // overlong ')'
        {"ISO88591", 0, "\xE0\x80\xA9", "???"},  // overlong ')'
        {"1252", 0, std::string("\xC3\0", 2), std::string("?\0", 2)},
        {"SJIS", 0, "\xE5\xB1)", "?)"}, // UTF-8 into a double-byte set
        {"GB18030", 0, "\xE5\xBC)", "?)"},
        {"EUCJP", 0, "\xE5\xB1\x29", "?)"},
        {"SJIS", 1, "\x8E)", "?)"}, // lead byte before ')'
        {"SJIS", 1, std::string("\x8E\0", 2), std::string("?\0", 2)},
        {"BIG5", 1, "\xA4)", "?)"},
        {"EUCKR", 1, "\xB0)", "?)"},
        {"949", 1, "\x81 ", "? "},
        {"EUCJP", 1, "\xA4)", "?)"},
        {"EUCJP", 1, "\x8F\xB0)", "?)"}, // three-byte form cut by ')'
        {"GB18030", 1, "\x81)", "?)"},
        {"GB18030", 1, "\x82 ", "? "}, // not a key: the space stays
        {"GB18030", 1, "\x81\x7F", "?\x7F"},
        {"GB18030", 1, "\x81\x30)\x30", "?0)0"}, // broken four-byte forms
        {"GB18030", 1, "\x81\x30\x81)", "?0?)"},
        {"GB18030", 1, "\x81\x3A\x81\x40", "?:\xE4\xB8\x82"}, // 0x3A is no four-byte mark
    };
    for (const Case &c : cases) {
        UcxCodeSet *h = cs(c.table);
        unsigned short before = h->uc_count;
        Step s = c.to_utf8 ? to_utf8(h, c.in, 16) : from_utf8(h, c.in, 16);
        EXPECT_EQ(s.out, c.out) << c.table << " " << c.in;
        EXPECT_EQ(s.result, 0) << c.table << " " << c.in;
        size_t subs = 0;
        for (char ch : c.out)
            subs += ch == '?';
        EXPECT_EQ((unsigned short)(h->uc_count - before), subs) << c.table << " " << c.in;
    }
}

TEST_F(UcxConv, TableFamiliesReadMalformedUtf8AsSubstitutes) {
    UcxCodeSet *l1 = cs("ISO88591");
    unsigned short before = l1->uc_count;
    EXPECT_EQ(from_utf8(l1,
                        "\x80"
                        "a",
                        8)
                  .out,
              "?a");                                   // a stray continuation byte
    EXPECT_EQ(from_utf8(l1, "\xC3\x29", 8).out, "?)"); // no continuation: ')' stays
    EXPECT_EQ(from_utf8(l1,
                        "\xF0\x9F\x98\x80"
                        "b",
                        8)
                  .out,
              "?b"); // beyond the table
    EXPECT_EQ(from_utf8(l1,
                        "\xFB"
                        "c",
                        8)
                  .out,
              "?c");
    EXPECT_EQ((unsigned short)(l1->uc_count - before), 4u);
}

TEST_F(UcxConv, OsCodeSetPassesBytesThrough) {
    UcxCodeSet *os = os_cs;
    unsigned short before = os->uc_count;
    EXPECT_EQ(from_ucs2(os, {0x41, 0xE9, 0x100}, 8).out, "A\xE9?");
    EXPECT_EQ((unsigned short)(os->uc_count - before), 1u);
    size_t left;
    EXPECT_EQ(to_ucs2(os, "\xE9", &left).second, U16{0xE9});
    Step s = to_utf8(os, "\xE9\xFF\x80", 2);
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.out, "\xE9\xFF");
    EXPECT_EQ(s.inleft, 1u);
    EXPECT_EQ(from_utf8(os, "\xC0\x80", 8).out, "\xC0\x80");
}

TEST_F(UcxConv, WholeBufferCallsTerminateAndCount) {
    UcxCodeSet *l1 = cs("ISO88591");
    char out[16] = "untouched";
    EXPECT_EQ(ucx_to_utf8(l1, "abc", 3, out, 0), 0);
    EXPECT_STREQ(out, "untouched");
    // NUL-terminated input: the terminator is written and counted
    EXPECT_EQ(ucx_to_utf8(l1, "\xE9t\xE9", -1, out, sizeof out), 6);
    EXPECT_STREQ(out, "\xC3\xA9t\xC3\xA9");
    // the terminator's unit is kept even when the text does not fit
    EXPECT_EQ(ucx_to_utf8(l1, "\xE9\xE9", -1, out, 4), 3);
    EXPECT_STREQ(out, "\xC3\xA9");
    EXPECT_EQ(ucx_from_utf8(l1, "\xC3\xA9t", -1, out, sizeof out), 3);
    EXPECT_STREQ(out, "\xE9t");
    unsigned short w[8];
    EXPECT_EQ(ucx_to_ucs2(l1, "\xE9z", -1, w, 8), 3);
    EXPECT_EQ(U16(w, w + 3), (U16{0xE9, 'z', 0}));
    const unsigned short wide[] = {0xE9, 0x20AC, 'q', 0};
    EXPECT_EQ(ucx_from_ucs2(l1, wide, -1, out, sizeof out), 4);
    EXPECT_STREQ(out, "\xE9?q");
    // from_utf8_new reports what it consumed and never reads a terminator
    int inlen = 5, room = 2;
    EXPECT_EQ(ucx_from_utf8_new(l1, "a\xC3\xA9zz", &inlen, out, &room), 2);
    EXPECT_EQ(inlen, 3);
    inlen = -1;
    EXPECT_EQ(ucx_from_utf8_new(l1, "abc", &inlen, out, &room), 0);
    EXPECT_EQ(inlen, 0);
}

TEST_F(UcxConv, AllocatingConversions) {
    UcxCodeSet *sj = cs("SJIS");
    int len = -1;
    char *u = ucx_tou_alloc(sj, "\x82\xA0\x82\xA2", 4, &len);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(std::string(u, len), "\xE3\x81\x82\xE3\x81\x84");
    char *back = ucx_fromu_alloc(sj, u, len, &len);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back, len), "\x82\xA0\x82\xA2");
    ucx_free(u);
    ucx_free(back);
    len = 7;
    EXPECT_EQ(ucx_tou_alloc(sj, "x", -1, &len), nullptr);
    EXPECT_EQ(len, 0);
    len = 7;
    EXPECT_EQ(ucx_fromu_alloc(sj, "x", 0x7FFFFFFF, &len), nullptr);
    EXPECT_EQ(len, 0);
}

TEST_F(UcxConv, MultiByteSequencesOfEveryLength) {
    // EUC-JP: one, two (kana and kanji) and three bytes; EUC-TW: four
    struct Case {
        const char *table;
        std::string bytes, utf8;
    } cases[] = {
        {"EUCJP", "\x8E\xB1", "\xEF\xBD\xB1"},     {"EUCJP", "\xB0\xA1", "\xE4\xBA\x9C"},
        {"EUCJP", "\x8F\xB0\xA1", "\xE4\xB8\x82"}, {"EUCTW", "\x8E\xA2\xA1\xA1", "\xE4\xB9\x82"},
        {"EUCTW", "\xC4\xA1", "\xE4\xB8\x80"},
    };
    for (const Case &c : cases) {
        UcxCodeSet *h = cs(c.table);
        EXPECT_EQ(to_utf8(h, c.bytes, 8).out, c.utf8) << c.table;
        EXPECT_EQ(from_utf8(h, c.utf8, 8).out, c.bytes) << c.table;
        // all of a sequence's bytes are needed, and room for all of them
        Step s = from_utf8(h, c.utf8, c.bytes.size() - 1);
        EXPECT_EQ(s.result, 1);
        EXPECT_EQ(s.inleft, c.utf8.size());
    }
    // bytes of a sequence outside the node's range: one counted substitute for the sequence
    UcxCodeSet *tw = cs("EUCTW");
    unsigned short before = tw->uc_count;
    EXPECT_EQ(to_utf8(tw, "\x8E\xA2\xA1\xFFx", 8).out, "?x");
    EXPECT_EQ((unsigned short)(tw->uc_count - before), 1u);
    // an ASCII byte ends a sequence early: the bytes before it are the substitute
    EXPECT_EQ(to_utf8(tw, "\x8E\xA2\x21\xA1x", 8).out, "?!?x");
    EXPECT_EQ((unsigned short)(tw->uc_count - before), 3u);
}

TEST_F(UcxConv, LongSingleByteInputsConvertAsCharacterByCharacter) {
    // long runs take the converters' bulk paths, which must agree with the one at a time
    for (const char *name : {"1252", "ISO88596", "864", "TIS620"}) {
        UcxCodeSet *h = cs(name);
        std::string bytes, want8;
        unsigned short want_subs = 0;
        for (int round = 0; round < 4; round++)
            for (unsigned b = 0; b < 256; b++) {
                bytes += (char)b;
                unsigned short before = h->uc_count;
                want8 += to_utf8(h, std::string(1, (char)b), 4).out;
                want_subs = (unsigned short)(want_subs + (h->uc_count - before));
            }
        unsigned short before = h->uc_count;
        Step all = to_utf8(h, bytes, want8.size());
        EXPECT_EQ(all.result, 0) << name;
        EXPECT_EQ(all.out, want8) << name;
        EXPECT_EQ((unsigned short)(h->uc_count - before), want_subs) << name;
        // running out of room stops before the character that does not fit
        size_t last = to_utf8(h, std::string(1, bytes.back()), 4).out.size();
        Step cut = to_utf8(h, bytes, want8.size() - 1);
        EXPECT_EQ(cut.result, 1) << name;
        EXPECT_EQ(cut.inleft, 1u) << name;
        EXPECT_EQ(cut.out, want8.substr(0, want8.size() - last)) << name;
        // and back: the UTF-8 text of every byte, converted at once and one at a time
        std::string back;
        for (size_t i = 0, n; i < want8.size(); i += n) {
            unsigned char c = (unsigned char)want8[i];
            n = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
            back += from_utf8(h, want8.substr(i, n), 4).out;
        }
        Step from = from_utf8(h, want8, back.size());
        EXPECT_EQ(from.result, 0) << name;
        EXPECT_EQ(from.out, back) << name;
    }
}

} // namespace
