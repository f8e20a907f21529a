// The string filter encoder: byte-exact encodings in the fast encoder's length forms, and the
// filters it refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fber_io.h"
#include "ldap_search.h"
#include "trace_capture.h"

namespace {

// Prints the half-open range from p up to end, so equal pointers give an empty string. The byte
// goes through unsigned char because a plain char may be signed: 0xa3 would then be negative and
// the shift would index before the digit table. As written, 0xa3 splits into 10 and 3 and prints
// as "a3".
std::string hex(const char *p, const char *end) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (; p < end; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The filter's encoding as hex, or "error" when put_filter refuses it. Strings are taken as
// they are (the element asks for no translation).
std::string encode(const char *filter) {
    BerElement *ber = fber_alloc();
    ber->ber_xlate_opt = 1;
    int rc = put_filter(ber, filter, 0);
    // The bytes from ber_buf up to ber_ptr are what the encoder has written so far. They are
    // copied into the string here because the buffer goes with the element in the next call.
    std::string out = rc == 0 ? hex(ber->ber_buf, ber->ber_ptr) : "error";
    fber_free(ber);
    return out;
}

// The encoding is lower-case hex as hex() prints it, or the word "error" where the filter must be
// refused.
struct FilterCase {
    const char *filter;
    const char *encoding;
};

} // namespace

TEST(FilterEncoder, ExampleFiltersEncodeByteExact) {
    // Constructed elements carry a five-octet length (84 and four bytes) even when short, while
    // short strings use one octet. In "(cn=*a*)" the type takes 4 bytes, the 30 header 6 and the
    // piece 3, which makes the outer length 13, or 0d. Substring pieces are tagged 80 for the
    // first, 81 for a middle one and 82 for the last, and an extensible match writes rule 81, type
    // 82, value 83 and flag 84 in that order. Doubled backslashes here are single ones in the
    // filter.
    const FilterCase cases[] = {
        {"(cn=x y)", "a384000000090402636e0403782079"},
        {"( cn = x )", "a384000000080403636e20040178"},
        {"cn=x", "a384000000070402636e040178"},
        {"(cn=*)", "8702636e"},
        {"(cn= * )", "8702636e"},
        {"(cn=*a*)", "a4840000000d0402636e308400000003810161"},
        {"(cn=a*b*c)", "a484000000130402636e308400000009800161810162820163"},
        {"(cn=a\\2ab)", "a384000000090402636e0403612a62"},
        {"(cn=a\\00b)", "a384000000090402636e0403610062"},
        {"(cn=x\\ )", "a384000000080402636e04027820"},
        {"(cn=\\28\\29\\5C)", "a384000000090402636e040328295c"},
        {"(&(a=1)(b=2))", "a08400000018a38400000006040161040131a38400000006040162040132"},
        {"(&(a=1)(b=2) )", "a08400000018a38400000006040161040131a38400000006040162040132"},
        {"(| (a=1) (b=2))", "a18400000018a38400000006040161040131a38400000006040162040132"},
        {"(!(a=1))", "a2840000000ca38400000006040161040131"},
        {"(&)", "a08400000000"},
        {"(a=1)(b=2)", "a38400000006040161040131a38400000006040162040132"},
        {"(cn>=a)", "a584000000070402636e040161"},
        {"(cn<=a)", "a684000000070402636e040161"},
        {"(cn~=a)", "a884000000070402636e040161"},
        {"(cn:1.2.3:=x)", "a984000000118105312e322e338202636e830178840100"},
        {"(cn:dn:1.2.3:=x)", "a984000000118105312e322e338202636e8301788401ff"},
        {"(:dn:1.2.3:=x)", "a9840000000d8105312e322e338301788401ff"},
        // ":dn" with no rule is the dnAttributes flag, not a rule named "dn".
        {"(cn:dn:=x)", "a9840000000a8202636e8301788401ff"},
        {"(cn::=x)", "a9840000000a8202636e830178840100"},
        {"(cn:caseExactMatch:=F \\28x\\29)",
         "a9840000001e810e6361736545786163744d617463688202636e83054620287829840100"},
        {"(cn:=x)", "error"},
        {"(cn:::=x)", "error"},
        {"(cn=abc\\)", "error"},
        {"(a=1))", "error"},
        {"(&a=1)", "error"},
        {"(&(a=1)b=2)", "error"},
        {"(&(a=1)\t(b=2))", "error"},
        {"", "error"},
        {"   ", "error"},
        {"(cn)", "error"},
        {"(=x)", "error"},
        {"(cn=a\\q)", "error"},
        {"(cn=a\\", "error"},
        {"(cn=a*\\zz)", "error"},
        {"((cn=a)", "error"},
    };
    for (const FilterCase &c : cases) {
        // Streaming the filter names the failing row, since all rows share this one assertion.
        EXPECT_EQ(encode(c.filter), c.encoding) << c.filter;
    }
}

TEST(FilterEncoder, LongValuesTakeTheFiveOctetLength) {
    // BER's one-octet length ends at 127, so a value of 200 bytes needs the longer form on the
    // inner string too.
    std::string filter = "(cn=" + std::string(200, 'v') + ")";
    std::string enc = encode(filter.c_str());
    // The first 32 digits are the 16 bytes before the value. 200 is c8, and the outer content is 4
    // bytes of type, 6 of value header and 200 of value, which is 210 or d2.
    EXPECT_EQ(enc.substr(0, 32), "a384000000d20402636e0484000000c8");
    EXPECT_EQ(enc.size(), 2u * (6 + 4 + 6 + 200));
}

TEST(FilterEncoder, OverlineBeforeTheOperatorBecomesTilde) {
    // E2 80 BE is the overline in UTF-8. The scan edits in place, turning three bytes into one and
    // closing the gap, so the text must be a writable array and not a literal. The second overline
    // belongs to the value and stays.
    char text[] = "cn\xE2\x80\xBE=a\xE2\x80\xBE";
    ldap_scan_for_operator_anomalies(text);
    EXPECT_STREQ(text, "cn~=a\xE2\x80\xBE");
    char plain[] = "(cn=a)";
    ldap_scan_for_operator_anomalies(plain);
    EXPECT_STREQ(plain, "(cn=a)");
}

TEST(FilterEncoder, EscapesAndParenthesesHelpers) {
    // The decoded bytes overwrite the escaped ones: backslash 2A becomes an asterisk and backslash
    // comma a comma, so 8 characters shrink to 5. The result is read by its length, because a
    // decoded value may itself hold a zero byte.
    char text[] = "a\\2Ab\\,c";
    long len = 0;
    ASSERT_EQ(compress_hex(text, &len), 0);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(std::string(text, 5), "a*b,c");
    char bad[] = "a\\";
    EXPECT_EQ(compress_hex(bad, &len), -1);
    // The scan starts after a filter's own opening parenthesis. The one at index 2 is balanced at
    // index 7 and the escaped one at index 5 does not count, which leaves index 8 as the match.
    char parens[] = "a=(x\\)y))rest";
    EXPECT_EQ(find_right_paren(parens), parens + 8);
    char open[] = "a=b";
    EXPECT_EQ(find_right_paren(open), nullptr);
    EXPECT_EQ(xdigit_utf8_to_nibble('c'), 12);
    // A character that is no hex digit gives 0, so the result alone cannot tell it from a real
    // zero digit.
    EXPECT_EQ(xdigit_utf8_to_nibble('G'), 0);
}

// No trace line (filter text, the encoder's steps, the BER dump) shows the value of an assertion
// on a password attribute, whatever the kind of assertion; other values still show.
TEST(FilterEncoder, PasswordValuesNeverReachTheTrace) {
    // The rows vary how the attribute is named (name, OID, upper case with an option) and how the
    // value arrives (split by an asterisk, escaped, nested, without parentheses). Backslash 57 is
    // "W", so the decoded value is the same as in the other rows.
    const char *filters[] = {
        "(userPassword=Zq7Wv9)",
        "(2.5.4.35=Zq7Wv9)",
        "(authPassword=Zq7Wv9)",
        "(USERPASSWORD;binary=Zq7Wv9)",
        "(userPassword=Zq7*Wv9)",
        "(userPassword>=Zq7Wv9)",
        "(userPassword:caseExactMatch:=Zq7Wv9)",
        "(2.5.4.35:dn:=Zq7Wv9)",
        "(userPassword=Zq7\\57v9)",
        "(&(cn=visible)(|(authPassword=Zq7Wv9)(sn=shown)))",
        "userPassword=Zq7Wv9",
    };
    for (const char *f : filters) {
        std::string text;
        {
            korvtest::TraceCapture trace;
            // A refused filter might never reach the later trace steps, so the searches below mean
            // something only if encoding succeeded.
            EXPECT_NE(encode(f), "error") << f;
            text = trace.text();
        }
        // The two halves are searched separately because the substring row splits the value
        // between them.
        EXPECT_EQ(text.find("Zq7"), std::string::npos) << f << "\n" << text;
        EXPECT_EQ(text.find("Wv9"), std::string::npos) << f << "\n" << text;
        EXPECT_EQ(text.find("5A71"), std::string::npos) << f; // "Zq" in a hex dump
        EXPECT_EQ(text.find("5A 71"), std::string::npos) << f;
        // The neighbouring value must appear, which shows that the capture worked and that only
        // the password part was held back.
        if (strstr(f, "visible") != nullptr) {
            EXPECT_NE(text.find("visible"), std::string::npos) << text;
        }
    }
}
