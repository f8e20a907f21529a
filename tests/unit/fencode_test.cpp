// The fast encoder: octets written for each letter, nesting, tags, growth and translation.
#include "fencode.h"

#include "fber_io.h"
#include "lber_int.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>

#include "ber_test_util.h"

using korvtest::hex;
using korvtest::to_hex;

namespace {

using korvtest::Element;

// ber_ptr is the write position, so this copies just the octets written so far; the explicit
// length keeps zero octets in the result.
std::string encoded(const BerElement *ber) {
    return std::string(ber->ber_buf, (size_t)(ber->ber_ptr - ber->ber_buf));
}

// Strings pass untranslated, as for a new handle (option 224 at 1).
Element untranslating(int size = LBER_DEFAULT_INLINE) {
    Element ber(fber_alloc_size(size));
    ber->ber_xlate_opt = 1;
    return ber;
}

} // namespace

// An element with contents of its own, such as { or [, gets a 6-octet header with a four-octet
// length. Integers take one octet from 0 to 127 and four otherwise, so 1, 200 and -1 make 3 + 6 +
// 6 = 15, or 0F. Ten bits fill two octets and leave 16 - 10 = 6 unused, the first content octet of
// B.
TEST(FberPrintf, PrimitiveLettersWriteFixedForms) {
    struct {
        const char *what;
        std::function<int(BerElement *)> put;
        const char *octets;
    } cases[] = {
        {"{iii}", [](BerElement *b) { return fber_printf(b, "{iii}", 1, 200, -1); },
         "30 84 00 00 00 0F 02 01 01 02 04 00 00 00 C8 02 04 FF FF FF FF"},
        {"i 127", [](BerElement *b) { return fber_printf(b, "i", 127); }, "02 01 7F"},
        {"i 128", [](BerElement *b) { return fber_printf(b, "i", 128); }, "02 04 00 00 00 80"},
        {"e", [](BerElement *b) { return fber_printf(b, "e", 2); }, "0A 01 02"},
        {"b", [](BerElement *b) { return fber_printf(b, "bb", 5, 0); }, "01 01 FF 01 01 00"},
        {"n", [](BerElement *b) { return fber_printf(b, "n"); }, "05 00"},
        {"B 10 bits", [](BerElement *b) { return fber_printf(b, "B", "\xAB\xC0", 10); },
         "03 03 06 AB C0"},
        {"s", [](BerElement *b) { return fber_printf(b, "s", "cn"); }, "04 02 63 6E"},
        {"s empty", [](BerElement *b) { return fber_printf(b, "s", ""); }, "04 00"},
        {"o", [](BerElement *b) { return fber_printf(b, "o", "a\0b", 3); }, "04 03 61 00 62"},
        {"[]", [](BerElement *b) { return fber_printf(b, "[]"); }, "31 84 00 00 00 00"},
        {"t", [](BerElement *b) { return fber_printf(b, "tsi", 0x80u, "pw", 3); },
         "80 02 70 77 02 01 03"},
        {"v",
         [](BerElement *b) {
             const char *v[] = {"a", "bc", nullptr};
             return fber_printf(b, "{v}", v);
         },
         "30 84 00 00 00 07 04 01 61 04 02 62 63"},
        {"v null", [](BerElement *b) { return fber_printf(b, "v", (char **)nullptr); }, ""},
    };
    for (auto &c : cases) {
        Element ber = untranslating();
        EXPECT_EQ(0, c.put(ber.get())) << c.what;
        EXPECT_EQ(to_hex(hex(c.octets)), to_hex(encoded(ber.get()))) << c.what;
        EXPECT_EQ(ber->ber_ptr - ber->ber_buf, (long)ber->ber_len) << c.what;
    }
}

TEST(FberPrintf, OctetStringLengthForms) {
    for (size_t n : {127, 128, 70000}) {
        Element ber = untranslating(16);
        std::string data(n, 'd');
        ASSERT_EQ(0, fber_printf(ber.get(), "o", data.data(), (int)n));
        // Up to 127 the length is a single octet; above that it is 84 and four octets, high one
        // first. 70000 is written as 00 01 11 70.
        std::string want =
            n <= 127 ? std::string(1, (char)0x04) + (char)n
                     : hex("04 84") + (char)(n >> 24) + (char)(n >> 16) + (char)(n >> 8) + (char)n;
        EXPECT_EQ(want + data, encoded(ber.get())) << n;
    }
}

// The tag from t holds for one letter: V puts 87 on its three values, including the empty one, and
// s is back to 04. ber_tag then reads LBER_DEFAULT again.
TEST(FberPrintf, TagGivenByTServesEveryValueOfVAndOnlyThat) {
    Element ber = untranslating();
    struct berval a = {1, (char *)"x"}, b = {2, (char *)"yz"}, c = {0, (char *)""};
    struct berval *vals[] = {&a, &b, &c, nullptr};
    ASSERT_EQ(0, fber_printf(ber.get(), "tVs", 0x87u, vals, "q"));
    EXPECT_EQ(to_hex(hex("87 01 78 87 02 79 7A 87 00 04 01 71")), to_hex(encoded(ber.get())));
    EXPECT_EQ(LBER_DEFAULT, ber->ber_tag);
}

// The refused 101st { must leave the open elements intact, since 100 closing braces still succeed
// and just the one after them fails. The innermost element is empty, so the outermost length is 99
// * 6 = 594, or 02 52.
TEST(FberPrintf, NestingStopsAtOneHundredOpenElements) {
    Element ber = untranslating(0);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(0, fber_printf(ber.get(), "{")) << i;
    EXPECT_EQ(-1, fber_printf(ber.get(), "{"));
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(0, fber_printf(ber.get(), "}")) << i;
    EXPECT_EQ(-1, fber_printf(ber.get(), "}"));
    // The outermost length covers the 99 nested headers of 6 octets.
    EXPECT_EQ(to_hex(hex("30 84 00 00 02 52")), to_hex(encoded(ber.get()).substr(0, 6)));
}

// The start of an open element has to survive both the move to another buffer and the end of the
// first call, because its length is filled in on closing. The inner length is 3 + 6 + 8 = 17 (11),
// the outer one 3 + 6 + 17 = 26 (1A).
TEST(FberPrintf, RequestBuiltByTwoCallsIsClosedByTheSecond) {
    Element ber = untranslating(8); // moves to a separate buffer while the SEQUENCE is open
    ASSERT_EQ(0, fber_printf(ber.get(), "{it{ists}", 1, 0x60u, 3, "cn=a", 0x80u, "secret"));
    ASSERT_EQ(0, fber_printf(ber.get(), "}"));
    EXPECT_EQ(to_hex(hex("30 84 00 00 00 1A 02 01 01 60 84 00 00 00 11 02 01 03 04 04 63 6E 3D 61"
                         " 80 06 73 65 63 72 65 74")),
              to_hex(encoded(ber.get())));
}

TEST(FberPrintf, UnknownLetterFailsAfterEncodingTheLettersBefore) {
    korvtest::BerTrace trace;
    Element ber = untranslating();
    EXPECT_EQ(-1, fber_printf(ber.get(), "iqi", 1, 2));
    EXPECT_EQ(to_hex(hex("02 01 01")), to_hex(encoded(ber.get())));
    EXPECT_NE(std::string::npos, trace.text().find("unknown fmt q\n"));
}

// An element that was merely zeroed is not accepted as a fast one. The call writes nothing and yet
// returns 0, so a caller learns of the refusal from the trace and not from the result.
TEST(FberPrintf, ClassicElementIsRefused) {
    korvtest::BerTrace trace;
    BerElement classic;
    memset(&classic, 0, sizeof classic);
    classic.ber_tag = LBER_DEFAULT;
    EXPECT_EQ(0, fber_printf(&classic, "i", 5));
    EXPECT_EQ(nullptr, classic.ber_buf);
    char want[64];
    snprintf(want, sizeof want, "BerElement %p is not an FBER!!!\n", (void *)&classic);
    EXPECT_NE(std::string::npos, trace.text().find(want));
}

// From an inline size of 0, the first integer gets exactly its 3 octets and the second doubles
// that to 6. The string brings the total to 6 + 2 + 26 = 34, more than another doubling gives, so
// just a lower bound is checked.
TEST(FberPrintf, EmptyInlineBufferGrowsToWhatIsAskedThenDoubles) {
    Element ber = untranslating(0);
    ASSERT_EQ(0, fber_printf(ber.get(), "i", 5));
    EXPECT_EQ(3, ber->ber_end - ber->ber_buf);
    ASSERT_EQ(0, fber_printf(ber.get(), "i", 6));
    EXPECT_EQ(6, ber->ber_end - ber->ber_buf);
    ASSERT_EQ(0, fber_printf(ber.get(), "s", "abcdefghijklmnopqrstuvwxyz"));
    EXPECT_GE(ber->ber_end - ber->ber_buf, 2 * 6);
    EXPECT_EQ(to_hex(hex("02 01 05 02 01 06 04 1A") + "abcdefghijklmnopqrstuvwxyz"),
              to_hex(encoded(ber.get())));
}

namespace {

// A test translation that doubles every octet, as a code page whose characters all take two
// octets in UTF-8; the ASCII form is a plain copy.
int doubling(char **data, uint32_t *len, int release) {
    // The cast keeps the doubled size from wrapping in 32 bits, and the extra octet is for the
    // terminator, which is placed before *len changes.
    char *out = (char *)malloc(2 * (size_t)*len + 1);
    for (uint32_t i = 0; i < *len; i++)
        out[2 * i] = out[2 * i + 1] = (*data)[i];
    out[2 * *len] = '\0';
    if (release)
        free(*data);
    *data = out;
    *len *= 2;
    return 0;
}
int failing(char **, uint32_t *, int) {
    return 90;
}
// The encoder takes the first entry for version 3 and the second for other versions; the third
// serves decoding. Doubled octets therefore show that the UTF-8 entry ran.
const BerXlateOps test_ops = {doubling, korvtest::copy_text, doubling};
const BerXlateOps failing_ops = {failing, failing, failing};

// Removes the process-wide translation functions at the end of the scope, even when a failed
// ASSERT leaves the test early.
struct XlateGuard {
    explicit XlateGuard(const BerXlateOps *ops) {
        ber_set_xlate_ops(ops);
    }
    ~XlateGuard() {
        ber_set_xlate_ops(nullptr);
    }
};

} // namespace

TEST(FberPrintfXlate, TranslatedStringTakesTheLongLengthFormWithoutOverrun) {
    XlateGuard guard(&test_ops);
    // The plain string needs at most 106 octets and fits, but its translation has 200. Room and
    // length form must therefore come from the translated length, C8, and not from 100.
    Element ber(fber_alloc_size(110)); // room for the untranslated string only
    ber->ber_version = 3;
    std::string local(100, 'L');
    ASSERT_EQ(0, fber_printf(ber.get(), "o", local.data(), 100));
    EXPECT_EQ(hex("04 84 00 00 00 C8") + std::string(200, 'L'), encoded(ber.get()));
    EXPECT_LE(ber->ber_ptr, ber->ber_end);
}

TEST(FberPrintfXlate, WhoTranslates) {
    XlateGuard guard(&test_ops);
    struct {
        int xlate_opt; // -1: left as made for no handle (0)
        int version;   // 0: left as made for no handle
        int mode;
        const char *octets;
    } cases[] = {
        {1, 3, -1, "04 02 61 62"},        // option set: untranslated
        {0, 3, -1, "04 04 61 61 62 62"},  // option 0, version 3: to UTF-8
        {-1, 3, -1, "04 04 61 61 62 62"}, // no option copy: translated
        {0, 2, -1, "04 02 61 62"},        // version 2: the ASCII copy
        {0, 0, -1, "04 02 61 62"},        // no version: the ASCII copy
        {0, 3, 0, "04 02 61 62"},         // mode 0 never translates
        {1, 3, 1, "04 04 61 61 62 62"},   // mode 1 always does
    };
    for (auto &c : cases) {
        Element ber(fber_alloc());
        if (c.xlate_opt >= 0)
            ber->ber_xlate_opt = c.xlate_opt;
        if (c.version > 0)
            ber->ber_version = c.version;
        int rc;
        // Mode -1 stands for a plain fber_printf, where the element's option and version decide.
        // Modes 0 and 1 go in directly and override the option, as the last two cases show.
        if (c.mode == -1) {
            rc = fber_printf(ber.get(), "s", "ab");
        } else {
            // fber_printf_xlate takes a ready argument list.
            auto call = [&](int mode, ...) {
                va_list ap;
                va_start(ap, mode);
                int r = fber_printf_xlate(mode, ber.get(), "s", ap);
                va_end(ap);
                return r;
            };
            rc = call(c.mode, "ab");
        }
        EXPECT_EQ(0, rc);
        EXPECT_EQ(to_hex(hex(c.octets)), to_hex(encoded(ber.get())))
            << c.xlate_opt << " " << c.version << " " << c.mode;
    }
    Element w(fber_alloc());
    EXPECT_EQ(0, fber_printf_w(w.get(), "s", "ab"));
    EXPECT_EQ(to_hex(hex("04 02 61 62")), to_hex(encoded(w.get())));
}

TEST(FberPrintfXlate, FailedOrMissingTranslationFailsTheLetter) {
    // Both entries have to be of the same pointer type for the list, hence the cast on nullptr.
    for (const BerXlateOps *ops : {&failing_ops, (const BerXlateOps *)nullptr}) {
        XlateGuard guard(ops);
        Element ber(fber_alloc());
        EXPECT_EQ(-1, fber_printf(ber.get(), "is", 1, "ab"));
        // The tag octet stays written; an empty string needs no translation.
        EXPECT_EQ(to_hex(hex("02 01 01 04")), to_hex(encoded(ber.get())));
        Element empty(fber_alloc());
        EXPECT_EQ(0, fber_printf(empty.get(), "s", ""));
    }
}

// Runs in a fresh process started by the test below, with the environment it sets: the
// legacy mode is read once per process.
TEST(LegacyChild, DISABLED_EncodesAsTheModeSays) {
    // With functions that fail, the result tells whether translation was tried: -1 if it was, 0 if
    // the string was written as it is.
    ber_set_xlate_ops(&failing_ops);
    BerElement *ber = fber_alloc(); // no option copy: translation is asked for
    int rc = fber_printf(ber, "s", "ab");
    fber_free(ber);
    // KORV_EXPECT_RC must be set, as atoi cannot take null; the DISABLED_ prefix keeps this test
    // out of ordinary runs.
    EXPECT_EQ(atoi(getenv("KORV_EXPECT_RC")), rc);
}

TEST(FberPrintfXlate, LegacyModeFromTheEnvironmentTurnsTranslationOff) {
    struct {
        const char *value; // null: unset
        const char *rc;    // set to anything, even empty: untranslated, so encoded
    } cases[] = {{"", "0"}, {"no", "0"}, {nullptr, "-1"}};
    for (auto &c : cases) {
        if (c.value != nullptr)
            setenv("LDAP_LEGACY_UTF8_XLATE_MODE", c.value, 1);
        else
            unsetenv("LDAP_LEGACY_UTF8_XLATE_MODE");
        setenv("KORV_EXPECT_RC", c.rc, 1);
        // Runs this same test program again, so that the child reads the variable afresh.
        korvtest::CommandResult r = korvtest::run_command(
            {"/proc/self/exe", "--gtest_filter=LegacyChild.DISABLED_EncodesAsTheModeSays",
             "--gtest_also_run_disabled_tests"});
        EXPECT_EQ(0, r.status) << (c.value ? c.value : "unset") << "\n" << r.output;
        // A filter that matches no test also ends with status 0, so the output must show that one
        // test really ran.
        EXPECT_NE(std::string::npos, r.output.find("[  PASSED  ] 1 test"));
    }
    unsetenv("LDAP_LEGACY_UTF8_XLATE_MODE");
    unsetenv("KORV_EXPECT_RC");
}
