// Locale and code-page selection: the character-set table, the name mapping, what the setters
// keep and drop, and the environment they consult.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "korvldap/korvldap.h"
#include "ldap_charset.h"
#include "trace_capture.h"

namespace {

std::string codepage() {
    char *cp = ldap_get_iconv_local_codepage();
    std::string out = cp != nullptr ? cp : "<none>";
    free(cp);
    return out;
}

// The flags are globals that keep their values between tests. Clearing them first is what lets
// all_flags_set show that the next call set them.
void clear_flags() {
    flag_LocalToUtf8 = flag_Utf8ToLocal = flag_LocalToUnicode = flag_UnicodeToLocal = 0;
}

bool all_flags_set() {
    return flag_LocalToUtf8 && flag_Utf8ToLocal && flag_LocalToUnicode && flag_UnicodeToLocal;
}

// Only the two environment variables are reset for each test. The chosen code page and locale
// belong to the process and carry over, so a test that depends on a starting code page has to set
// it itself.
class Charset : public testing::Test {
  protected:
    void SetUp() override {
        setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 1);
        unsetenv("LDAP_CODEPAGE");
    }
};

TEST_F(Charset, TableRowsSelectTheirCodePages) {
    // The order of the rows matters, because a refused name must leave the previous code page
    // alone: the three names with result 89 still show the 949 set by KSC. Names match exactly, in
    // case and hyphens: ZUN-1252 is accepted and ZUN1252 is not, although ZUN437 is.
    struct Case {
        const char *charset;
        int rc;
        const char *stored; // the code page afterwards, in the converters' form
    } cases[] = {
        {"ISO-8859-1", 0, "88591"}, {"GB18030", 0, "GB18030"},    {"ZUN-1252", 0, "1252"},
        {"Big5", 0, "zh_TW-big5"},  {"ISO-8859-15", 0, "885915"}, {"KSC", 0, "949"},
        {"iso-8859-1", 89, "949"},  {"ZUN1252", 89, "949"},       {"", 89, "949"},
        {"Shift-JIS", 0, "SJIS"},   {"ZUN437", 0, "437"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(korv_ldap_set_iconv_local_charset(const_cast<char *>(c.charset)), c.rc)
            << c.charset;
        EXPECT_EQ(codepage(), c.stored) << c.charset;
    }
    EXPECT_TRUE(ldap_is_locale_set()); // set from the environment on first use
}

TEST_F(Charset, NullNameGives89WithoutATraceLine) {
    korvtest::TraceCapture trace;
    EXPECT_EQ(korv_ldap_set_iconv_local_charset(nullptr), 89);
    // The null check comes before the trace line is written. The valid name that follows proves
    // that the capture would have seen one.
    EXPECT_EQ(trace.text().find("ldap_set_iconv_local_charset"), std::string::npos);
    EXPECT_EQ(korv_ldap_set_iconv_local_charset(const_cast<char *>("EUC-JP")), 0);
    EXPECT_TRUE(trace.has_line("ldap_set_iconv_local_charset : charset = EUC-JP\n"));
}

TEST_F(Charset, CodePageNamesAreMappedForTheConverters) {
    // This mapping differs from the charset table: ISO8859-15 just loses its "ISO" and keeps the
    // hyphen, giving 8859-15 and not 885915. Case counts, so BIG5 is translated while big5 passes
    // through unchanged.
    struct Case {
        const char *name, *stored;
    } cases[] = {{"ISO8859-15", "8859-15"},
                 {"BIG5", "zh_TW-big5"},
                 {"big5", "big5"},
                 {"cns11643", "zh_TW-euc"},
                 {"1252", "1252"}};
    for (const Case &c : cases) {
        EXPECT_EQ(ldap_set_iconv_local_codepage(c.name), 0) << c.name;
        EXPECT_EQ(codepage(), c.stored) << c.name;
    }
}

TEST_F(Charset, EmptyNameIsRefusedOnlyWhileACodePageIsSet) {
    ASSERT_EQ(ldap_set_iconv_local_codepage("1252"), 0);
    clear_flags();
    EXPECT_EQ(ldap_set_iconv_local_codepage(""), 89);
    EXPECT_EQ(codepage(), "1252");
    EXPECT_TRUE(all_flags_set()); // set on failure too
    // Without a code page the empty name stands for ISO8859-1.
    ASSERT_EQ(ldap_set_locale("C"), 0); // drops the code page and derives one again...
    setenv("LDAP_CODEPAGE", "", 1);     // ...from an empty LDAP_CODEPAGE
    ASSERT_EQ(ldap_set_locale("C"), 0);
    // The default ISO8859-1 goes through the usual mapping, which strips "ISO".
    EXPECT_EQ(codepage(), "8859-1");
}

TEST_F(Charset, NullNameKeepsTheCodePageAndSetsTheResetFlags) {
    ASSERT_EQ(ldap_set_iconv_local_codepage("EUCKR"), 0);
    clear_flags();
    // A code page different from the current one is offered in the environment, so deriving it
    // again on null would show up as 1251 instead of EUCKR.
    setenv("LDAP_CODEPAGE", "1251", 1);
    EXPECT_EQ(ldap_set_iconv_local_codepage(nullptr), 0);
    EXPECT_EQ(codepage(), "EUCKR");
    EXPECT_TRUE(all_flags_set());
}

TEST_F(Charset, SetLocaleKeepsTheCodePageOnlyForTheEmptyName) {
    ASSERT_EQ(ldap_set_iconv_local_codepage("GBK"), 0);
    setenv("LDAP_CODEPAGE", "ISO8859-7", 1);
    EXPECT_EQ(ldap_set_locale(""), 0);
    EXPECT_EQ(codepage(), "GBK");
    EXPECT_EQ(ldap_set_locale("C"), 0);
    EXPECT_EQ(codepage(), "8859-7"); // derived again, from LDAP_CODEPAGE
    unsetenv("LDAP_CODEPAGE");
    EXPECT_EQ(ldap_set_locale("C"), 0);
    char *sys = ldap_nl_langinfo(); // the C locale's code set, normalised and aliased
    ASSERT_NE(sys, nullptr);
    // The name of the C locale's code set depends on the platform, so the expected value is worked
    // out with the library's own two steps instead of being written as a constant.
    char *mapped = ldap_get_iconv_compliant_codepage(sys);
    EXPECT_EQ(codepage(), mapped);
    EXPECT_EQ(ldap_set_locale("no_SUCH.locale"), 82);
    EXPECT_EQ(codepage(), mapped); // a refused locale changes nothing
    free(mapped);
    free(sys);
}

// Set, LOCPATH stops the C library from reading its locale archive: the library never touches
// it, unset or set, so archive locales keep working for the host and for the library.
TEST_F(Charset, LocalePathIsLeftAsTheHostHasIt) {
    for (const char *host : {static_cast<const char *>(nullptr), "/opt/locales"}) {
        if (host != nullptr)
            setenv("LOCPATH", host, 1);
        else
            unsetenv("LOCPATH");
        ASSERT_EQ(ldap_set_iconv_local_codepage("1250"), 0);
        ASSERT_EQ(ldap_set_locale(""), 0);
        EXPECT_EQ(korv_ldap_set_iconv_local_charset(const_cast<char *>("ISO-8859-2")), 0);
        const char *now = getenv("LOCPATH");
        EXPECT_EQ(now != nullptr ? std::string(now) : "(unset)",
                  host != nullptr ? host : "(unset)");
    }
    unsetenv("LOCPATH");
}

// A missing table directory is reported where the code page is chosen, naming the directory.
TEST_F(Charset, MissingTablesFailWhereTheCodePageIsChosen) {
    setenv("UCXDIR", "/nonexistent/korv-tables", 1);
    korvtest::TraceCapture trace;
    ASSERT_EQ(ldap_set_iconv_local_codepage("1250"), 0);
    EXPECT_EQ(korv_ldap_set_iconv_local_charset(const_cast<char *>("ISO-8859-2")), 82);
    EXPECT_EQ(codepage(), "1250"); // kept
    ASSERT_EQ(ldap_set_iconv_local_codepage("ISO88592"), 0);
    EXPECT_TRUE(trace.has_line("ldap_set_iconv_local_charset: no code-set table for 88592 in "
                               "/nonexistent/korv-tables\n"))
        << trace.text();
    ldap *ld = korv_ldap_init(const_cast<char *>("localhost"), 389);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(korv_ldap_set_option(ld, 224, nullptr), 82);
    EXPECT_TRUE(trace.has_line("ldap_set_option(224): no code-set table for 88592 in "
                               "/nonexistent/korv-tables\n"))
        << trace.text();
    EXPECT_EQ(ldap_is_xlate_mode_set(ld), 0); // translation stays off
    // With the tables found, both succeed; UTF-8 needs no table at all.
    setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 1);
    EXPECT_EQ(korv_ldap_set_iconv_local_charset(const_cast<char *>("ISO-8859-2")), 0);
    EXPECT_EQ(korv_ldap_set_option(ld, 224, nullptr), 0);
    setenv("UCXDIR", "/nonexistent/korv-tables", 1);
    ASSERT_EQ(ldap_set_iconv_local_codepage("UTF-8"), 0);
    EXPECT_EQ(korv_ldap_set_option(ld, 224, nullptr), 0);
    korv_ldap_unbind(ld);
}

} // namespace
