// The 16-bit string functions against the behaviour of their standard wide-string namesakes.
#include <gtest/gtest.h>

#include "wcs.h"

#include <string>

namespace {

using W = std::u16string;

// The pointer aims at the string's own storage, so writes through it change s. The string must
// already be long enough, and resizing it can leave the pointer dangling.
unsigned short *w(W &s) {
    return (unsigned short *)&s[0];
}
const unsigned short *c(const char16_t *s) {
    return (const unsigned short *)s;
}

TEST(UcxWcs, LengthsAndCopies) {
    EXPECT_EQ(ucx_wcslen(c(u"")), 0u);
    EXPECT_EQ(ucx_wcslen(c(u"h\u00E9llo")), 5u);
    EXPECT_EQ(ucx_wcsnlen(c(u"hello"), 3), 3u);
    EXPECT_EQ(ucx_wcsnlen(c(u"hi"), 9), 2u);
    W d(8, u'x');
    // The buffer starts full of x, so comparing all eight units shows both where the zero landed
    // (index 2) and that nothing after it was touched. The explicit length keeps W from stopping
    // at that zero.
    EXPECT_EQ(ucx_wcscpy(w(d), c(u"ab")), w(d));
    EXPECT_EQ(d, W(u"ab\0xxxxx", 8));
    d.assign(6, u'x');
    ucx_wcsncpy(w(d), c(u"ab"), 5);
    EXPECT_EQ(d, W(u"ab\0\0\0x", 6)); // the rest of the n units filled with zeros
    d.assign(4, u'x');
    ucx_wcsncpy(w(d), c(u"abcdef"), 3);
    EXPECT_EQ(d, W(u"abcx")); // no terminator when the source is as long as n
    d.assign(u"ab\0xxxxx", 8);
    EXPECT_EQ(ucx_wcscat(w(d), c(u"cd")), w(d));
    EXPECT_EQ(d, W(u"abcd\0xxx", 8));
    d.assign(u"ab\0xxxxx", 8);
    ucx_wcsncat(w(d), c(u"cdef"), 2);
    EXPECT_EQ(d, W(u"abcd\0xxx", 8)); // always terminated
}

TEST(UcxWcs, ComparisonsAndSearches) {
    EXPECT_EQ(ucx_wcsncmp(c(u"abc"), c(u"abd"), 2), 0);
    EXPECT_LT(ucx_wcsncmp(c(u"abc"), c(u"abd"), 3), 0);
    // As a signed 16-bit value 0xFFFF would be -1 and sort below 'a'.
    EXPECT_GT(ucx_wcsncmp(c(u"\uFFFF"), c(u"a"), 1), 0); // unsigned units
    EXPECT_EQ(ucx_wcsncmp(c(u"a"), c(u"b"), 0), 0);
    // The shared terminator must end the comparison, since n = 9 reaches past both three-unit
    // arrays.
    EXPECT_EQ(ucx_wcsncmp(c(u"ab"), c(u"ab"), 9), 0);
    const unsigned short *s = c(u"abcabc");
    EXPECT_EQ(ucx_wcschr(s, 'b'), s + 1);
    EXPECT_EQ(ucx_wcsrchr(s, 'b'), s + 4);
    EXPECT_EQ(ucx_wcschr(s, 0), s + 6);
    EXPECT_EQ(ucx_wcsrchr(s, 0), s + 6);
    EXPECT_EQ(ucx_wcschr(s, 'z'), nullptr);
    EXPECT_EQ(ucx_wcsrchr(s, 'z'), nullptr);
    EXPECT_EQ(ucx_wcsspn(s, c(u"ba")), 2u);
    EXPECT_EQ(ucx_wcscspn(s, c(u"c")), 2u);
    EXPECT_EQ(ucx_wcscspn(s, c(u"")), 6u);
    EXPECT_EQ(ucx_wcspbrk(s, c(u"xc")), s + 2);
    EXPECT_EQ(ucx_wcspbrk(s, c(u"xy")), nullptr);
    EXPECT_EQ(ucx_wcswcs(s, c(u"ca")), s + 2);
    EXPECT_EQ(ucx_wcswcs(s, c(u"")), s);
    // The match starting at index 2 agrees on "cab" and fails only on the fourth unit, 'c' against
    // '_'.
    EXPECT_EQ(ucx_wcswcs(s, c(u"cab_")), nullptr);
}

TEST(UcxWcs, TokeniserKeepsItsPlaceInTheCallersPointer) {
    W text(u",,one, two,,");
    unsigned short *save = nullptr;
    const unsigned short *delims = c(u", ");
    // Tokenising writes into text, which is why it is a string of its own and not a literal. The
    // two leading commas are skipped, not returned as empty tokens.
    unsigned short *t = ucx_wcstok(w(text), delims, &save);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(W((char16_t *)t), u"one");
    t = ucx_wcstok(nullptr, delims, &save);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(W((char16_t *)t), u"two");
    EXPECT_EQ(ucx_wcstok(nullptr, delims, &save), nullptr);
    EXPECT_EQ(*save, 0);
    // The pointer rests on the terminator at index 12, so a further call finds nothing again.
    EXPECT_EQ(save, w(text) + text.size());
    EXPECT_EQ(ucx_wcstok(nullptr, delims, &save), nullptr);
}

} // namespace
