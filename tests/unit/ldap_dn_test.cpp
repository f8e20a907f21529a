// The DN parser, its codes, the normal form and the explode and user-friendly-name functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap_dn.h"
#include "ldap_values.h"

namespace {

// Runs the DN parser over a table of inputs and compares its code, normal form and upper-case
// form, then checks the functions that split a DN or shorten it for display. A row gives the
// input, the expected code and, for code 0 only, the normal form. Parsed DNs are released with
// free_ldapDN_esc; the string arrays of the explode functions go through to_vector, which copies
// and frees them.
struct ParseCase {
    const char *dn;
    int code;
    const char *normal; // normal form when code is 0
};

// Takes ownership of the array. A null array and an empty one both give an empty vector, so the
// refusals are tested on the raw pointer instead.
std::vector<std::string> to_vector(char **array) {
    std::vector<std::string> out;
    for (char **p = array; p != nullptr && *p != nullptr; p++)
        out.emplace_back(*p);
    ldap_value_free(array);
    return out;
}

// The value of the single AVA of a one-RDN DN.
std::string only_value(const char *dn) {
    int code = 0;
    ldapDN *parsed = parseDN_esc(dn, LDAP_DN_MODE_ASIS, &code);
    EXPECT_EQ(code, 0) << dn;
    std::string v;
    if (parsed != nullptr && parsed->dn_elems != nullptr)
        v = parsed->dn_elems->rdn_elems->rdn->value;
    // The value was copied into a string first, since it is part of the parsed DN that goes away
    // here.
    free_ldapDN_esc(parsed);
    return v;
}

} // namespace

TEST(DnParser, CodesAndNormalFormsOfTheExampleList) {
    const ParseCase cases[] = {
        {"cn=alpha, o=beta", 0, "cn=alpha,o=beta"},
        {"CN = x", 0, "CN=x"},
        {"cn$=x", 0, "cn=x"},
        {"cn x=y", 1, nullptr},
        {"2.5.4.3=x", 0, "2.5.4.3=x"},
        {"OID.2.5.4.3=x", 0, "2.5.4.3=x"},
        {"oid.2.5.4.3=x", 0, "2.5.4.3=x"},
        {"2.5.=x", 7, nullptr},
        {"cn=#0403616263", 0, "cn=abc"},
        {"cn=#0403616263 ,o=y", 0, "cn=abc,o=y"},
        {"cn=#0303616263", 1, nullptr},
        {"cn=#0481036162", 0, "cn=ab"},
        {"cn=#04856162636465", 1, nullptr},
        {"cn=#04zz", 4, nullptr},
        {"cn=#046", 3, nullptr},
        {"cn=a\\2Cb", 0, "cn=a\\,b"},
        {"cn=\\ x", 0, "cn=\\ x"},
        {"cn=x\\ ", 0, "cn=x\\ "},
        {"cn=a\\ b", 1, nullptr},
        {"cn=\"a,b\"", 0, "cn=a\\,b"},
        {"cn=\"a,b\"  , o=c", 0, "cn=a\\,b,o=c"},
        {"cn=\"a\"x", 9, nullptr},
        {"cn=a<b", 6, nullptr},
        {"cn=<b", 6, nullptr},
        {"cn=", -1, nullptr},
        {"cn=\\ ", 0, "cn=\\ "},
        {"cn=a\\q", 2, nullptr},
        {"cn=a\\4", 3, nullptr},
        {"cn=a\\", 2, nullptr},
        {"cn=a  ,o=b", 0, "cn=a,o=b"},
        {"cn=#ab#", 4, nullptr},
        {"cn=a#b", 0, "cn=a#b"},
        {"cn=\\#ab", 0, "cn=\\#ab"},
        {"zun-KerberosName=x,o=y", 0, "zun-kn=x,o=y"},
        {"cn=a+sn=b;o=c", 0, "cn=a+sn=b,o=c"},
        {"=x", 1, nullptr},
        {"cn", 1, nullptr},
        {"cn=caf\xc3\xa9", 0, "cn=caf\xc3\xa9"},
    };
    // Spaces around separators go, a semicolon becomes a comma, an OID. prefix is dropped and
    // quoted text turns into escapes, so "a,b" in quotes becomes a\,b. A hash stays escaped only
    // at the start of a value. Hex values are decoded: #0403616263 is tag 04, length 3, then abc.
    for (const ParseCase &c : cases) {
        // A starting code that no row expects, so a parser that leaves it untouched fails the
        // comparison.
        int code = 1234;
        ldapDN *dn = parseDN_esc(c.dn, LDAP_DN_MODE_ASIS, &code);
        // Even a refused DN gives an object, which has to be freed; the code alone tells whether
        // it is usable.
        ASSERT_NE(dn, nullptr) << c.dn;
        EXPECT_EQ(code, c.code) << c.dn;
        if (c.code == 0) {
            EXPECT_STREQ(dn->dn_string, c.normal) << c.dn;
            std::string upper(c.normal);
            for (char &ch : upper)
                ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(dn->dn_upper, upper) << c.dn;
        }
        free_ldapDN_esc(dn);
    }
}

TEST(DnParser, ValuesAreUnescapedAndDecoded) {
    // The value holds the plain comma, whereas the normal form of the same input keeps it escaped.
    EXPECT_EQ(only_value("cn=a\\2Cb"), "a,b");
    EXPECT_EQ(only_value("cn=\\ x"), " x");
    EXPECT_EQ(only_value("cn=x\\ "), "x ");
    EXPECT_EQ(only_value("cn=\"a, \\\"b\\\"\""), "a, \"b\"");
    EXPECT_EQ(only_value("cn=#0403616263"), "abc");
    // Bare spaces at either end are trimmed; escaped ones, as in the two cases above, belong to
    // the value.
    EXPECT_EQ(only_value("cn=  lead and trail  "), "lead and trail");
    EXPECT_EQ(only_value("cn=\\#1"), "#1");
}

TEST(DnParser, EmptyDnGivesNoRdnsAndLeavesTheCode) {
    int code = 77;
    ldapDN *dn = parseDN_esc("", LDAP_DN_MODE_ASIS, &code);
    ASSERT_NE(dn, nullptr);
    // Nothing is parsed, so the caller's 77 survives. A caller that tests the code must set it to
    // 0 beforehand.
    EXPECT_EQ(code, 77);
    EXPECT_EQ(dn->dn_count, 0);
    EXPECT_STREQ(dn->dn_string, "");
    free_ldapDN_esc(dn);
    dn = parseDN_esc(nullptr, LDAP_DN_MODE_ASIS, &code);
    ASSERT_NE(dn, nullptr);
    EXPECT_EQ(dn->dn_elems, nullptr);
    free_ldapDN_esc(dn);
}

TEST(DnParser, SortedModeOrdersAvasByTypeThenValue) {
    int code = 0;
    ldapDN *dn = parseDN_esc("sn=b+CN=z+cn=a+sn=A", LDAP_DN_MODE_SORTED, &code);
    ASSERT_EQ(code, 0);
    // Types compare without regard to case, so cn and CN sort together and before sn; values then
    // decide, a before z and A before b. The spelling of the input is kept.
    EXPECT_STREQ(dn->dn_string, "cn=a+CN=z+sn=A+sn=b");
    EXPECT_EQ(dn->dn_elems->rdn_count, 4);
    free_ldapDN_esc(dn);
    dn = parseDN_esc("sn=b+CN=z+cn=a", LDAP_DN_MODE_ASIS, &code);
    EXPECT_STREQ(dn->dn_string, "sn=b+CN=z+cn=a");
    free_ldapDN_esc(dn);
}

TEST(DnExplode, DnRdnDnsAndUserFriendlyNames) {
    using V = std::vector<std::string>;
    EXPECT_EQ(to_vector(ldap_explode_dn("cn=alpha, o=beta", 0)), (V{"cn=alpha", "o=beta"}));
    // With 1 the types are dropped, and the values of a multi-valued RDN stay joined by a plus.
    EXPECT_EQ(to_vector(ldap_explode_dn("cn=a+sn=b,o=c", 1)), (V{"a+b", "c"}));
    EXPECT_EQ(to_vector(ldap_explode_dn("cn=a\\2Cb,o=c", 0)), (V{"cn=a\\,b", "o=c"}));
    // A name without an equals sign is split at its dots.
    EXPECT_EQ(to_vector(ldap_explode_dn("p.q.r", 0)), (V{"p", "q", "r"}));
    EXPECT_EQ(ldap_explode_dn("cn=a<b", 0), nullptr);
    EXPECT_EQ(ldap_explode_dn("", 0), nullptr);
    EXPECT_EQ(ldap_explode_dn(nullptr, 0), nullptr);

    // Only the first RDN is split, and its values come back unescaped: a,b here against a\,b from
    // ldap_explode_dn.
    EXPECT_EQ(to_vector(ldap_explode_rdn("cn=a\\2Cb+sn=c,o=d", 0)), (V{"cn=a,b", "sn=c"}));
    EXPECT_EQ(to_vector(ldap_explode_rdn("cn=a+sn=c", 1)), (V{"a", "c"}));
    EXPECT_EQ(ldap_explode_rdn("cn x=y", 0), nullptr);

    EXPECT_EQ(to_vector(ldap_explode_dns("p.q.r")), (V{"p", "q", "r"}));
    // The at sign separates like a dot, and the empty part between two dots is skipped.
    EXPECT_EQ(to_vector(ldap_explode_dns("user@a..b")), (V{"user", "a", "b"}));
    std::string many;
    for (int i = 0; i < 40; i++)
        many += "x" + std::to_string(i) + ".";
    // The trailing dot adds no part: x0 to x39 are 40.
    EXPECT_EQ(to_vector(ldap_explode_dns(many.c_str())).size(), 40u);

    char *ufn = ldap_dn2ufn("cn=alpha,o=beta");
    EXPECT_STREQ(ufn, "alpha,beta");
    free(ufn);
    ufn = ldap_dn2ufn("cn=a+sn=b\\+c, o=d");
    // The plus inside the value stays escaped, so it can be told from the one that joins the two
    // values.
    EXPECT_STREQ(ufn, "a+b\\+c,d");
    free(ufn);
    ufn = ldap_dn2ufn("b.c");
    EXPECT_STREQ(ufn, "b.c");
    free(ufn);
    EXPECT_EQ(ldap_dn2ufn("cn="), nullptr);
}

TEST(DnHelpers, DnsStyleNamesAndHexDigits) {
    EXPECT_EQ(ldap_is_dns_dn("a.b"), 1);
    EXPECT_EQ(ldap_is_dns_dn("cn=a"), 0);
    EXPECT_EQ(ldap_is_dns_dn("a,b"), 0);
    EXPECT_EQ(ldap_is_dns_dn(""), 0);
    EXPECT_EQ(hexval('f'), 15);
    // Letters go on past f (Z is 10 + 25), so a result above 15 means the character was no hex
    // digit.
    EXPECT_EQ(hexval('Z'), 35);
    EXPECT_EQ(hexval('7'), 7);
    // The second argument counts octets, not digits: 2 reads four digits.
    EXPECT_EQ(convert_hex("0102", 2), 0x0102ul);
}
