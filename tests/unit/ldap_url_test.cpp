// LDAP URL parsing: every part of the URL, the defaults, escapes and the refused forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap_url.h"

namespace {

// One row pairs a URL with the descriptor that ldap_url_parse must build from it, defaults already
// filled in. An absent part and an empty one are different results here: attrs {} expects a null
// array, while {""} expects an array holding one empty name.
struct UrlCase {
    const char *url;
    const char *scheme;
    const char *host; // null: no host
    int port;
    const char *dn;                 // null: no DN
    std::vector<std::string> attrs; // empty: no attribute array
    int scope;
    const char *filter;
};

// Building a std::string from a null pointer is undefined, so null is mapped to a printable text
// before two values are compared.
std::string str(const char *s) {
    return s != nullptr ? s : "(null)";
}

} // namespace

TEST(LdapUrl, ParsesEveryPartAndFillsDefaults) {
    const UrlCase cases[] = {
        {"ldap://h", "ldap", "h", 389, nullptr, {}, 0, "(objectClass=*)"},
        {"LDAPS://h:1636/o=x?\?sub?(cn=a)", "LDAPS", "h", 1636, "o=x", {}, 2, "(cn=a)"},
        {"ldaps://h/", "ldaps", "h", 636, nullptr, {}, 0, "(objectClass=*)"},
        {"<URL:ldap://h/o=x>", "ldap", "h", 389, "o=x", {}, 0, "(objectClass=*)"},
        {"<ldap://h/o=x>", "ldap", "h", 389, "o=x", {}, 0, "(objectClass=*)"},
        {"url:LDAP://h/o=x", "LDAP", "h", 389, "o=x", {}, 0, "(objectClass=*)"},
        {"ldap://[::1]:389/", "ldap", "::1", 389, nullptr, {}, 0, "(objectClass=*)"},
        {"ldap://[::1]/", "ldap", "::1", 389, nullptr, {}, 0, "(objectClass=*)"},
        {"ldaps://[fe80::1]/", "ldaps", "fe80::1", 636, nullptr, {}, 0, "(objectClass=*)"},
        {"ldap://h:/", "ldap", "h", 0, nullptr, {}, 0, "(objectClass=*)"},
        {"ldap://h/o=x?cn,,sn", "ldap", "h", 389, "o=x", {"cn", "", "sn"}, 0, "(objectClass=*)"},
        {"ldap://h/o=x?c%6E", "ldap", "h", 389, "o=x", {"cn"}, 0, "(objectClass=*)"},
        {"ldap://h/o=x?\?\?(a=b?c)", "ldap", "h", 389, "o=x", {}, 0, "(a=b?c)"},
        {"ldap://h/o=x?\?ONE", "ldap", "h", 389, "o=x", {}, 1, "(objectClass=*)"},
        {"ldap://h/o=x?\?Base", "ldap", "h", 389, "o=x", {}, 0, "(objectClass=*)"},
        {"ldap://h/o%3Dx", "ldap", "h", 389, "o=x", {}, 0, "(objectClass=*)"},
        {"ldap://h/o=x%4", "ldap", "h", 389, "o=x", {}, 0, "(objectClass=*)"},
        {"ldap://h/o=x?%", "ldap", "h", 389, "o=x", {""}, 0, "(objectClass=*)"},
        {"ldap://h/o=x?\?\?(cn=%2a)", "ldap", "h", 389, "o=x", {}, 0, "(cn=*)"},
        {"ldap://my%2Dhost:10389", "ldap", "my-host", 10389, nullptr, {}, 0, "(objectClass=*)"},
        {"ldap:///o=x", "ldap", nullptr, 389, "o=x", {}, 0, "(objectClass=*)"},
        {"ldap://", "ldap", nullptr, 389, nullptr, {}, 0, "(objectClass=*)"},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        LDAPURLDesc *d = reinterpret_cast<LDAPURLDesc *>(0x1);
        ASSERT_EQ(ldap_url_parse(c.url, &d), 0);
        ASSERT_NE(d, nullptr);
        // The scheme comes back in the letter case it was written in, so "LDAPS" is not folded to
        // lower case, yet it still selects port 636 when none is given.
        EXPECT_EQ(str(d->lud_scheme), c.scheme);
        EXPECT_EQ(str(d->lud_host), str(c.host));
        EXPECT_EQ(d->lud_port, c.port);
        EXPECT_EQ(str(d->lud_dn), str(c.dn));
        std::vector<std::string> attrs;
        for (char **a = d->lud_attrs; a != nullptr && *a != nullptr; a++)
            attrs.push_back(*a);
        EXPECT_EQ(attrs, c.attrs);
        // With no attributes the array itself must be null, which the loop above cannot tell from
        // an array that holds only the terminator.
        EXPECT_EQ(d->lud_attrs == nullptr, c.attrs.empty());
        EXPECT_EQ(d->lud_scope, c.scope);
        EXPECT_EQ(str(d->lud_filter), c.filter);
        EXPECT_EQ(d->lud_string, nullptr);
        ldap_free_urldesc(d);
    }
}

TEST(LdapUrl, InternalParseLeavesTheMarkersOfUnwrittenParts) {
    LDAPURLDesc *d = nullptr;
    ASSERT_EQ(ldap_url_parse_internal("ldap://h", &d), 0);
    EXPECT_EQ(d->lud_port, -1);
    EXPECT_EQ(d->lud_scope, -1);
    EXPECT_EQ(d->lud_filter, nullptr);
    ldap_free_urldesc(d);
    ASSERT_EQ(ldap_url_parse_internal("ldaps://h/o=x?\?sub", &d), 0);
    EXPECT_EQ(d->lud_port, -2);
    EXPECT_EQ(d->lud_scope, 2);
    ldap_free_urldesc(d);
}

// A refused URL gives its code with the out pointer null; the leak checker of the sanitizer
// build verifies that nothing stays allocated.
TEST(LdapUrl, RefusedUrlsGiveTheirCodeAndNoRecord) {
    // The code tells which part was refused: 96 for the prefix or scheme, 21 for a port that is
    // not all digits, 98 for an unknown scope word. "onelevel" and "subtree" show that longer
    // spellings are not accepted. The last row fails only after host, DN and attributes have been
    // passed, so it exercises the release of a partly built record.
    const struct {
        const char *url;
        int code;
    } cases[] = {
        {"xyz://h/", 96},
        {"ldap:/h", 96},
        {"", 96},
        {"<URL:ldapx://h>", 96},
        {"ldap://h:12x/", 21},
        {"ldap://[::1]:9z/", 21},
        {"ldap://h:-1/", 21},
        {"ldap://h/o=x?\?onelevel", 98},
        {"ldap://h/o=x?cn,sn?subtree?(cn=a)", 98},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        // The pointer starts as a non-null dummy, so the null check below passes only if the
        // parser itself cleared it on failure.
        LDAPURLDesc *d = reinterpret_cast<LDAPURLDesc *>(0x1);
        EXPECT_EQ(ldap_url_parse(c.url, &d), c.code);
        EXPECT_EQ(d, nullptr);
        d = reinterpret_cast<LDAPURLDesc *>(0x1);
        EXPECT_EQ(ldap_url_parse_internal(c.url, &d), c.code);
        EXPECT_EQ(d, nullptr);
    }
    // A null URL counts as a bad URL (96) and still clears the out pointer; a null out pointer is
    // a parameter error (89).
    LDAPURLDesc *d = reinterpret_cast<LDAPURLDesc *>(0x1);
    EXPECT_EQ(ldap_url_parse(nullptr, &d), 96);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(ldap_url_parse("ldap://h", nullptr), 89);
    ldap_free_urldesc(nullptr);
}

TEST(LdapUrl, RecognisesTheSchemesOnly) {
    const struct {
        const char *url;
        int is_url;
    } cases[] = {
        {"ldap://h", 1},     {"LDAPS://h", 1}, {"<ldap://h>", 1}, {"URL:ldap://h", 1},
        {"<url:Ldap://", 1}, {"xyz://h/", 0},  {"ldap:", 0},      {"http://h", 0},
        {"URL:", 0},         {"<", 0},         {" ldap://h", 0},  {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ldap_is_ldap_url(c.url), c.is_url) << (c.url != nullptr ? c.url : "(null)");
}

// The pointer is moved past the bracket, "URL:" and the scheme, but the closing ">" stays in the
// text, as "h/x>" shows, and is left to the caller. The second call proves that enclosed is reset
// to 0 and that the descriptor and the secure flag may be null.
TEST(LdapUrl, SkipUrlPrefixReportsEnclosureAndSecurity) {
    const char *p = "<URL:LDAPS://h/x>";
    int enclosed = -1, secure = -1;
    LDAPURLDesc desc{};
    ASSERT_EQ(skip_url_prefix(&p, &desc, &enclosed, &secure, 1), 1);
    EXPECT_STREQ(p, "h/x>");
    EXPECT_EQ(enclosed, 1);
    EXPECT_EQ(secure, 1);
    EXPECT_STREQ(desc.lud_scheme, "LDAPS");
    // The stored scheme is a heap copy that the caller must free.
    free(desc.lud_scheme);
    p = "ldap://h";
    ASSERT_EQ(skip_url_prefix(&p, nullptr, &enclosed, nullptr, 0), 1);
    EXPECT_EQ(enclosed, 0);
    EXPECT_STREQ(p, "h");
}

TEST(LdapUrl, UnescapingAndDigitChecks) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"a%20b", "a b"}, {"%41%62", "Ab"},   {"%4", ""}, {"x%", "x"},
        {"%2a%2A", "**"}, {"plain", "plain"}, {"", ""},
    };
    for (const auto &c : cases) {
        // Unescaping works in place, so each literal is first copied into a writable buffer. The
        // result is never longer than the input, because three characters shrink to one.
        std::string buf = c.in;
        hex_unescape(&buf[0]);
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    }
    EXPECT_EQ(unhex('0'), 0);
    EXPECT_EQ(unhex('9'), 9);
    EXPECT_EQ(unhex('A'), 10);
    EXPECT_EQ(unhex('F'), 15);
    EXPECT_EQ(unhex('a'), 10);
    EXPECT_EQ(unhex('f'), 15);
    // A letter outside the hex range is not reported: 'g' gives 103 - 87 = 16, one more than a hex
    // digit can hold.
    EXPECT_EQ(unhex('g'), 'g' - 87);
    EXPECT_EQ(check_int("0123"), 1);
    EXPECT_EQ(check_int(""), 1);
    EXPECT_EQ(check_int("12a"), 0);
    EXPECT_EQ(check_int("-1"), 0);
    EXPECT_EQ(check_int(nullptr), 0);
}
