// The bounded formatter against the platform snprintf, its refusals and its own rules.
#include "nuvsnprintf.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

// Runs a format through both formatters at several buffer sizes and compares results and every
// byte of the buffers, including what lies beyond the stored text.
template <typename... A> void same(const char *format, A... args) {
    // The buffers must hold the longest text that any caller produces. That is the 1e300 case,
    // where %f alone writes 301 digits, a point and six decimals.
    char ours[600], theirs[600];
    // The platform call gives the full, uncut length first, because the sizes tried below depend
    // on it.
    int full = snprintf(theirs, sizeof theirs, format, args...);
    ASSERT_GE(full, 0) << format;
    ASSERT_LT(full, (int)sizeof theirs) << format;
    // Size 0 may store nothing and 1 has room only for the terminator; full cuts exactly one
    // character and full + 1 just fits. For "389" full is 3, so size 3 stores "38" and size 4
    // stores "389", while both return 3.
    for (int size : {(int)sizeof ours, 0, 1, 2, 5, full, full + 1}) {
        // Both buffers get the same fill before each call. A formatter that writes past its
        // terminator or its size then shows up as a difference in memcmp.
        memset(ours, 'Z', sizeof ours);
        memset(theirs, 'Z', sizeof theirs);
        int r_theirs = snprintf(theirs, (size_t)size, format, args...);
        int r_ours = nuv_snprintf(ours, size, format, args...);
        EXPECT_EQ(r_theirs, r_ours) << format << " size " << size;
        EXPECT_EQ(0, memcmp(ours, theirs, sizeof ours))
            << format << " size " << size << ": \"" << std::string(ours, strnlen(ours, 80))
            << "\" against \"" << std::string(theirs, strnlen(theirs, 80)) << "\"";
    }
}

// -1 and the buffer untouched.
template <typename... A> void refused(const char *format, A... args) {
    char buffer[64];
    memset(buffer, 'Q', sizeof buffer);
    EXPECT_EQ(-1, nuv_snprintf(buffer, sizeof buffer, format, args...)) << format;
    // Every byte is checked, the first included, so literal text ahead of a bad directive, such as
    // the "abc " of "abc %y def", must not reach the buffer, nor may a terminator.
    for (char c : buffer)
        ASSERT_EQ('Q', c) << format;
}

TEST(NuvSnprintf, FormatsTheLibraryUses) {
    same("%d", 389);
    same("%d", 65535);
    same("%s%c%s", "/opt/ZUN/ldap/V6.3.1", '/', "etc");
    same("%s%s", "/home/user", "/ldap_user_info");
    same("%s%cetc%c%s", "/opt/ZUN/ldap", '/', '/', "zunldap.conf");
    same("%s.%s", "_ldap._tcp", "example.com");
    same("%s%c%d", "host", ':', 636);
    same(", %s", "cn");
    same("%s=%s", "PATH", "/usr/bin");
}

TEST(NuvSnprintf, IntegerConversionsAndFlags) {
    same("%d|%i|%u|%o|%x|%X", -42, 42, 42u, 42u, 0xbeefu, 0xbeefu);
    same("%d %d %u", INT_MIN, INT_MAX, UINT_MAX);
    // The minus flag overrides zero padding and the plus flag overrides the space: %-05d of 42 is
    // "42" and three spaces, and %+ d is "+42". The sign counts towards the width, so % 05d of -42
    // is "-0042".
    same("[%5d][%-5d][%05d][%-05d][%+d][% d][%+ d][%+5d][% 05d]", 42, 42, 42, 42, 42, 42, 42, 42,
         -42);
    // Precision is a minimum number of digits and turns zero padding off: %05.3d of 7 is two
    // spaces and "007". Zero with precision 0 prints no digits at all.
    same("[%.3d][%.0d][%.0d][%5.3d][%05.3d][%-8.3d][%.10d]", 7, 0, 1, -7, 7, 7, -123);
    // The # flag adds only what is needed. %#.3o of 8 is "010", already led by a zero, and %#x of
    // 0 is "0" without a prefix. %#.0o of 0 still prints "0", while %#.0x of 0 prints nothing.
    same("[%#o][%#o][%#.0o][%#.3o][%#5o][%#x][%#x][%#X][%#5x][%#05x][%#-8X][%#.0x]", 0u, 8u, 0u, 8u,
         8u, 0u, 255u, 255u, 255u, 255u, 255u, 0u);
    same("[% u][%+u][% x][%+o]", 5u, 5u, 5u, 5u);
    // The h modifier keeps the low 16 bits of the promoted int: 70000 - 65536 = 4464, or 1170 in
    // hexadecimal.
    same("[%hd][%hu][%hx][%hd]", 70000, 70000, 70000, -1);
    same("[%ld][%lu][%lx][%lo]", LONG_MIN, ULONG_MAX, ULONG_MAX, 8ul);
    same("[%lld][%llu][%llx][%020lld]", LLONG_MIN, ULLONG_MAX, 0x1234567890abcdefULL, -5LL);
    same("[%qd][%Lu][%qx]", -9LL, 9ULL, 255ULL);
    // The "C" locale has no thousands separator, so the grouping flag leaves the digits as they
    // are.
    same("[%'d][%'u]", 1234567, 1234567u);
}

TEST(NuvSnprintf, CharactersStringsAndPercent) {
    same("[%c][%5c][%-5c][%05c]", 'a', 'b', 'c', 'd');
    // The string is cut to the precision first and then padded to the width: %10.3s of "hello" is
    // seven spaces and "hel".
    same("[%s][%10s][%-10s][%.3s][%10.3s][%-10.3s][%.0s][%05s]", "hello", "hello", "hello", "hello",
         "hello", "hello", "hello", "ab");
    same("[%.10s][%.5s]", "abc", "abcde");
    same("100%% [%%] %s%%", "x");
    same("");
    same("no directives at all");
    // a NUL character is stored and counted like any other
    same("a%cb", '\0');
}

TEST(NuvSnprintf, StarWidthsAndPrecisions) {
    // A negative star width means left-justify in its absolute value, so -6 with 42 gives "42" and
    // four spaces. A negative star precision counts as none given. The last directive takes width
    // 8, precision 3 and value 5 in that order and prints five spaces and "005".
    same("[%*d][%-*d][%*d][%.*d][%.*d][%*.*d]", 6, 42, 6, 42, -6, 42, 4, 7, -1, 7, 8, 3, 5);
    same("[%*s][%.*s][%.*s][%*c]", -8, "left", 2, "abcdef", -3, "whole", 3, 'z');
    same("[%.*f][%*.*e]", 2, 3.14159, 12, 3, 2.5e-10);
}

TEST(NuvSnprintf, NumberedArguments) {
    same("%2$s %1$s", "world", "hello");
    same("%1$d %1$d %1$x", 255);
    // Width, precision and value each name their own argument: width 8, precision 3 and value 42
    // give five spaces and "042".
    same("%3$*1$.*2$d|", 8, 3, 42);
    same("%2$*1$s|%3$-*1$s|", 6, "ab", "cd");
    same("%2$d %3$s %1$c", 'x', 7, "three");
    same("%1$s %2$.*3$s %4$d", "a", "abcdef", 2, 9);
}

TEST(NuvSnprintf, FloatingPointGoesToThePlatform) {
    // 2.005 has no exact binary form and lies slightly below the decimal value, so %.2f gives
    // 2.00. Comparing with the platform avoids spelling out such roundings here.
    same("[%f][%.2f][%10.3e][%-10.2E][%g][%G][%+.1f][% f][%#g][%08.2f]", 3.14159, 2.005, 12345.678,
         0.000123, 0.0001, 1e20, 2.25, 1.0, 1.0, -3.5);
    // With a floating conversion both L and q take a long double. Reading a plain double instead
    // would also put the arguments after it out of step.
    same("[%Lf][%Le][%.3Lg][%qf]", 1.5L, 12345.6789L, 1e-5L, 2.5L);
    same("[%'f][%e][%f]", 1234567.891, -0.0, 1e300);
    same("[%50.20f][%-40e|]", 1.0 / 3, 2.0 / 3);
    // Common 64-bit calling conventions pass floating and integer arguments in separate registers,
    // so a mixed list shows whether each one is fetched by its own type.
    same("%f %d %s %e", 1.5, 2, "three", 4.5);
}

TEST(NuvSnprintf, WideCharactersAndStrings) {
    same("[%lc][%C][%ls][%S][%.2ls][%6ls][%-6ls]", (wint_t)L'A', (wint_t)L'B', L"wide", L"str",
         L"abc", L"ab", L"cd");
    same("[%ls][%.0ls]", L"", L"xyz");
}

TEST(NuvSnprintf, ManyDirectivesAndArguments) {
    // Twenty-five arguments are more than the registers of common calling conventions hold, so the
    // later ones are read from the stack.
    same("%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4,
         5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25);
    // A va_list can only be read forwards, so the types of arguments 1 to 12 must be known before
    // the first directive, which wants the twelfth, can print.
    same("%12$d %11$s %10$d %9$d %8$d %7$d %6$d %5$d %4$d %3$d %2$d %1$s", "one", 2, 3, 4, 5, 6, 7,
         8, 9, 10, "eleven", 12);
    same("%s %ld %f %c %lld %s %u %e %x %s %d %g", "a", 2L, 3.0, 'd', 5LL, "f", 7u, 8.0, 9u, "j",
         11, 12.0);
}

TEST(NuvSnprintf, CasesOfItsOwn) {
    char buffer[20];
    EXPECT_EQ(3, nuv_snprintf(buffer, 20, "%d", 389));
    EXPECT_STREQ("389", buffer);

    char small[10];
    memset(small, 'Z', sizeof small);
    // The return value is the uncut length, 7 + 1 + 7 = 15. Nine characters and the terminator
    // fill the ten bytes.
    EXPECT_EQ(15, nuv_snprintf(small, sizeof small, "%s%c%s", "abcdefg", '/', "hijklmn"));
    EXPECT_STREQ("abcdefg/h", small);

    // Size 0 stores nothing, a null buffer only counts.
    memset(small, 'Z', sizeof small);
    EXPECT_EQ(5, nuv_snprintf(small, 0, "%s", "hello"));
    EXPECT_EQ('Z', small[0]);
    EXPECT_EQ(5, nuv_snprintf(nullptr, 0, "%s", "hello"));
    // A negative size acts like 0: the length is still counted and nothing is stored.
    EXPECT_EQ(5, nuv_snprintf(small, -3, "%s", "hello"));
    EXPECT_EQ('Z', small[0]);

    // A null string is an empty field.
    EXPECT_EQ(7, nuv_snprintf(buffer, 20, "[%s][%3s]", (char *)nullptr, (char *)nullptr));
    EXPECT_STREQ("[][   ]", buffer);
    EXPECT_EQ(2, nuv_snprintf(buffer, 20, "[%ls]", (wchar_t *)nullptr));

    // Pointers: lower-case hexadecimal with a leading 0x, zero-padded to the width.
    void *p = (void *)(uintptr_t)0x1234;
    EXPECT_EQ(6, nuv_snprintf(buffer, 20, "%p", p));
    EXPECT_STREQ("0x1234", buffer);
    // The padding zeros go between the 0x and the digits: 2 + 8 characters make the width of 10.
    nuv_snprintf(buffer, 20, "%10p", p);
    EXPECT_STREQ("0x00001234", buffer);
    nuv_snprintf(buffer, 20, "%-10p|", p);
    EXPECT_STREQ("0x1234    |", buffer);
    // A null pointer has no 0x prefix. glibc prints "(nil)" here, so this case cannot go through
    // same().
    nuv_snprintf(buffer, 20, "%p", (void *)nullptr);
    EXPECT_STREQ("0", buffer);
}

TEST(NuvSnprintf, RefusedDirectives) {
    refused("%y", 1);
    refused("abc %y def", 1);
    refused("%n", (int *)nullptr);
    refused("%hf", 1.0);
    // The platform accepts %lf, but this formatter takes no h or l with a floating conversion.
    refused("%lf", 1.0);
    refused("%lle", 1.0);
    refused("%he", 1.0);
    refused("%lG", 1.0);
    refused("%hhd", 1);
    refused("%a", 1.0);
    refused("%F", 1.0);
    refused("%I64d", 1LL);
    refused("%**d", 1, 2, 3);
    refused("%*3d", 1, 2);
    refused("%.*3d", 1, 2);
    refused("%.**d", 1, 2, 3);
    // Argument numbers start at 1, so 0 is refused both as a star's number and as a value's.
    refused("%*0$d", 1);
    refused("%0$d", 1);
    refused("%5%");
    refused("%");
    refused("trailing %");
    refused("%-");
    refused("%5.3");
    refused("%l");
    // numbering: every argument up to the highest must be referred to, as one kind
    refused("%2$d", 1, 2);
    // Argument 2 has no directive to give its type, so there is no telling how far to step over it
    // to reach argument 3.
    refused("%1$d %3$d", 1, 2, 3);
    refused("%3$d %d", 1, 2, 3, 4);
    refused("%1$d %1$s", 1);
    refused("%1$s %1$f", "x");
    refused("%99999$d", 1);
    // numbers that overflow
    refused("%2147483648d", 1);
    refused("%.2147483648d", 1);
    refused("%2147483648$d", 1);
    // The positive counterpart of INT_MIN does not fit in an int, so it cannot become a
    // left-justified width.
    refused("%*d", INT_MIN, 1);
    // Each field is valid alone, but the total, 2147483647 + 1, does not fit the int return value.
    refused("%2147483647d%d", 1, 2);
}

TEST(NuvSnprintf, HugeWidthsAreCountedNotStored) {
    char buffer[8];
    // INT_MAX is the largest length that can be returned, so this width is accepted. Only seven of
    // its leading spaces fit.
    EXPECT_EQ(INT_MAX, nuv_snprintf(buffer, sizeof buffer, "%2147483647d", 5));
    EXPECT_STREQ("       ", buffer);
    EXPECT_EQ(1000001, nuv_snprintf(buffer, sizeof buffer, "%.1000000d|", 5));
    EXPECT_STREQ("0000000", buffer);
}

// Precision on a multibyte string stops before a character it would cut; in a UTF-8 locale.
class Utf8Locale : public ::testing::Test {
  protected:
    void SetUp() override {
        // The name is copied because a later setlocale call may overwrite the string it returns.
        saved = setlocale(LC_CTYPE, nullptr);
        if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
            GTEST_SKIP() << "no C.UTF-8 locale";
    }
    // This also runs when SetUp skips. The test of unconvertible characters needs the "C" locale
    // back.
    void TearDown() override {
        setlocale(LC_CTYPE, saved.c_str());
    }
    std::string saved;
};

TEST_F(Utf8Locale, PrecisionNeverCutsACharacter) {
    const char *text = "a\xc3\xa9\xe2\x82\xac"; // a, e acute (2 bytes), euro sign (3 bytes)
    // The characters end after bytes 1, 3 and 6. A precision of 2 falls inside the e acute and
    // keeps only "a"; 5 falls inside the euro sign and keeps three bytes.
    struct Case {
        int prec;
        const char *expected;
    } cases[] = {{0, ""},          {1, "a"},         {2, "a"},  {3, "a\xc3\xa9"},
                 {4, "a\xc3\xa9"}, {5, "a\xc3\xa9"}, {6, text}, {7, text}};
    for (const Case &c : cases) {
        char buffer[32];
        int n = nuv_snprintf(buffer, sizeof buffer, "%.*s", c.prec, text);
        EXPECT_STREQ(c.expected, buffer) << c.prec;
        // The count returned is of the bytes kept, not the precision asked for: 3 for a precision
        // of 5.
        EXPECT_EQ((int)strlen(c.expected), n);
    }
    // A byte that is no character of the locale counts as one.
    char buffer[16];
    EXPECT_EQ(3, nuv_snprintf(buffer, sizeof buffer, "%.3s", "\x80\xbf\x80\x80"));
    // For wide strings the precision limits the bytes produced, not the wide characters. With 3
    // only the two-byte e acute fits, and with 2 the three-byte euro sign is left out altogether.
    same("[%ls][%.3ls][%.2ls][%lc][%5ls]", L"\u00e9\u20ac", L"\u00e9\u20ac", L"\u20ac",
         (wint_t)0x20ac, L"\u00e9");
}

TEST(NuvSnprintf, UnconvertibleWideCharacterIsRefused) {
    // The "C" locale has no character for U+00E9.
    ASSERT_STREQ("C", setlocale(LC_CTYPE, nullptr));
    // The "ok" that converts cleanly must not be stored either, since a refusal leaves the whole
    // buffer as it was.
    refused("%ls", L"ok\u00e9");
    refused("ab %lc", (wint_t)0xe9);
    refused("%S", L"\u00e9");
    // A precision that stops before it never converts it.
    char buffer[8];
    EXPECT_EQ(2, nuv_snprintf(buffer, sizeof buffer, "%.2ls", L"ok\u00e9"));
}

} // namespace
