// Control records and lists, their encoding in requests and decoding from responses, and the
// value encoders and parsers of the individual controls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ber_test_util.h"
#include "decode.h"
#include "fber_io.h"
#include "fencode.h"
#include "ldap_charset.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_options.h"
#include "ldap_unbind.h"

namespace {

// Drives the control code from both ends: lists built with ldap_add_control are encoded by
// put_ctrls_into_ber or handed to the response parsers, and octets written as hex text are decoded
// back into lists. Values are compared as lower-case hex, so a wrong tag or length is visible in
// the failure text. Tests of functions that need a handle use the ControlsTest fixture, which
// opens one per test; the list and encoding tests run without it. Lists and controls handed out by
// the library belong to the test, which releases them.
std::string hex(const char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Digits are paired strictly by position, so "a016" gives the two octets a0 and 16. A space inside
// the text would shift every later pair, and an odd last digit is dropped. Empty text gives an
// empty string.
std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Reads bv_len octets rather than stopping at a zero, because encoded values contain zero octets.
// The control must not be null.
std::string value_hex(const LDAPControl *c) {
    return hex(c->ctl_value.bv_val, c->ctl_value.bv_len);
}

// Strings of the element are taken as they are.
BerElement *untranslated(BerElement *ber) {
    ber->ber_xlate_opt = 1;
    return ber;
}

BerElement *untranslated_element() {
    return untranslated(fber_alloc());
}

// Decodes the controls of a response whose control list is given as hex.
int decode_controls(const std::string &hexbytes, LDAPControl ***out) {
    // The berval only points into this string, so the string has to stay alive until the element
    // is freed.
    std::string bytes = unhex(hexbytes);
    struct berval bv = {static_cast<uint32_t>(bytes.size()), bytes.data()};
    BerElement *ber = untranslated(fber_init2(&bv));
    // Callers read the list after both the element and its octets are gone, so the decoded
    // controls must own their strings and values.
    int rc = get_ctrls_from_ber(ber, out);
    fber_free(ber);
    return rc;
}

// One handle per test, so an option or error code set on it by one test is not seen by the next.
class ControlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The build tree's code-set tables, named before the first ldap_init: replacing the
        // value the library handed to putenv would orphan its string.
        setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 0);
        ld = ldap_init(const_cast<char *>("127.0.0.1"), 389);
        // A fatal failure here keeps the test body from running, which is why the tests use ld
        // without checking it.
        ASSERT_NE(ld, nullptr);
        // The option's value travels in the pointer itself; there is no integer variable behind
        // it.
        ldap_set_option(ld, LDAP_OPT_UTF8_XLATE, reinterpret_cast<void *>(1));
    }
    void TearDown() override {
        ldap_unbind(ld);
    }
    LDAP *ld = nullptr;
};

} // namespace

TEST(ControlEncoding, OneControlInARequestUsesTheFastLengthForms) {
    LDAPControl **list = nullptr;
    ASSERT_EQ(ldap_add_control("1.2.3", 0, nullptr, 0, &list), 0);
    BerElement *ber = untranslated_element();
    ASSERT_EQ(put_ctrls_into_ber(ber, list), 0);
    // Tag 84 style lengths use four octets. The inner length 0a is 10: 7 for the OID element (2 +
    // 5) and 3 for the boolean. The outer 10 is 16: the 6 octets of the inner header plus those
    // 10. The criticality is written even when it is false, while an absent value writes nothing.
    EXPECT_EQ(hex(ber->ber_buf, ber->ber_ptr - ber->ber_buf),
              "a0840000001030840000000a0405312e322e33010100");
    fber_free(ber);
    ber = untranslated_element();
    // A null list succeeds and leaves the write position at the start of the buffer: no empty a0
    // element is sent.
    ASSERT_EQ(put_ctrls_into_ber(ber, nullptr), 0);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
    fber_free(ber);
    ldap_controls_free(list);
}

TEST(ControlEncoding, ResponseControlsDecodeAndMalformedOnesGive84) {
    LDAPControl **list = nullptr;
    // Two controls: critical with a value, and one with only its OID.
    std::string good = "a016300d0403312e320101ff040361626330050403312e33";
    // The outer length 16 is 22 octets: 15 for the first control (2 + 13) and 7 for the second (2
    // + 5).
    ASSERT_EQ(decode_controls(good, &list), 0);
    ASSERT_EQ(count_controls(list), 2);
    EXPECT_STREQ(list[0]->ctl_oid, "1.2");
    EXPECT_NE(list[0]->ctl_iscritical, 0);
    EXPECT_EQ(std::string(list[0]->ctl_value.bv_val, list[0]->ctl_value.bv_len), "abc");
    EXPECT_STREQ(list[1]->ctl_oid, "1.3");
    // An omitted criticality reads as false, and an omitted value as a null bv_val, which sets it
    // apart from a value that was sent.
    EXPECT_EQ(list[1]->ctl_iscritical, 0);
    EXPECT_EQ(list[1]->ctl_value.bv_val, nullptr);
    ldap_controls_free(list);
    // The value before the criticality, two values, two criticalities, a foreign element, and
    // a list cut short.
    for (const char *bad : {"a00d300b0403312e320401610101ff", "a00d300b0403312e32040161040162",
                            "a00d300b0403312e320101ff010100", "a00a30080403312e32020100",
                            "a016300d0403312e320101ff0403616263300504"}) {
        // A marker that is neither null nor a real list: the check below passes only if the
        // decoder itself stores null on failure. It must never reach ldap_controls_free.
        list = reinterpret_cast<LDAPControl **>(1);
        // In the last string the list declares 22 octets and only 18 follow. Its first control is
        // complete, yet the caller gets no partial list.
        EXPECT_EQ(decode_controls(bad, &list), 84) << bad;
        EXPECT_EQ(list, nullptr) << bad;
    }
    // No control list at all.
    EXPECT_EQ(decode_controls("0400", &list), 0);
    EXPECT_EQ(list, nullptr);
}

TEST(ControlLists, CopyInsertRemoveAndMerge) {
    LDAPControl **a = nullptr;
    ASSERT_EQ(ldap_add_control("1.1", 3, "xyz", 1, &a), 0);
    ASSERT_EQ(ldap_add_control("1.2", 0, nullptr, 0, &a), 0);
    // A length of 2 with no data is refused, and the list keeps its two controls, as the count of
    // the copy below confirms.
    EXPECT_EQ(ldap_add_control("1.3", 2, nullptr, 0, &a), 89);
    EXPECT_EQ(any_are_critical(a), 1);
    LDAPControl **copy = nullptr;
    ASSERT_EQ(ldap_copy_controls(&copy, a), 0);
    ASSERT_EQ(count_controls(copy), 2);
    // The copy has records of its own, so removing from it leaves the source list as it was.
    EXPECT_NE(copy[0], a[0]);
    EXPECT_EQ(std::string(copy[0]->ctl_value.bv_val, 3), "xyz");
    // The control is named by its pointer in this same list. The remaining one moves down to index
    // 0.
    ASSERT_EQ(ldap_remove_control(copy[0], &copy, 1), 0);
    ASSERT_EQ(count_controls(copy), 1);
    EXPECT_STREQ(copy[0]->ctl_oid, "1.2");
    // The source's controls end up in front and equal OIDs are not folded: 1.2 merged with 1.1,
    // 1.2 gives 1.1, 1.2, 1.2. The source pointer becomes null because its records now belong to
    // the destination, so only the destination is freed.
    ASSERT_EQ(ldap_merge_control_lists(&copy, &a), 0);
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(count_controls(copy), 3);
    EXPECT_STREQ(copy[0]->ctl_oid, "1.1");
    EXPECT_STREQ(copy[2]->ctl_oid, "1.2");
    ldap_controls_free(copy);
    LDAPControl **none = nullptr;
    EXPECT_EQ(ldap_copy_controls(&none, nullptr), 0);
    EXPECT_EQ(none, nullptr);
    // A null source is an empty list, but a null destination is an error even when there is
    // nothing to copy.
    EXPECT_EQ(ldap_copy_controls(nullptr, nullptr), 89);
}

TEST(ControlLists, ReferralCopyDropsPagedResultsAndKeepsTheOrder) {
    LDAPControl **list = nullptr;
    ASSERT_EQ(ldap_add_control("1.1", 0, nullptr, 0, &list), 0);
    // The value is the two octets 30 00. Its length is passed explicitly because the second octet
    // is a zero.
    ASSERT_EQ(ldap_add_control(LDAP_CONTROL_PAGEDRESULTS, 2, "\x30\x00", 0, &list), 0);
    ASSERT_EQ(ldap_add_control("1.3", 1, "v", 1, &list), 0);
    BerElement *src = untranslated_element();
    ASSERT_EQ(put_ctrls_into_ber(src, list), 0);
    // Covers only what has been written, from the buffer's start to the write position. The octets
    // belong to src, so src is kept until in is finished with.
    struct berval bv = {static_cast<uint32_t>(src->ber_ptr - src->ber_buf), src->ber_buf};
    BerElement *in = untranslated(fber_init2(&bv));
    BerElement *dst = untranslated_element();
    ASSERT_EQ(ber_copy_controls(dst, in), 0);
    // Encoding a list that never had the paged-results control gives the reference. Comparing
    // whole buffers also checks the outer length, which must be that of the two remaining controls
    // and not the one read from the input.
    LDAPControl **expected = nullptr;
    ASSERT_EQ(ldap_add_control("1.1", 0, nullptr, 0, &expected), 0);
    ASSERT_EQ(ldap_add_control("1.3", 1, "v", 1, &expected), 0);
    BerElement *want = untranslated_element();
    ASSERT_EQ(put_ctrls_into_ber(want, expected), 0);
    EXPECT_EQ(hex(dst->ber_buf, dst->ber_ptr - dst->ber_buf),
              hex(want->ber_buf, want->ber_ptr - want->ber_buf));
    for (BerElement *b : {src, in, dst, want})
        fber_free(b);
    ldap_controls_free(list);
    ldap_controls_free(expected);
}

TEST_F(ControlsTest, PagedResultsValuesAreByteExact) {
    LDAPControl *c = nullptr;
    ASSERT_EQ(ldap_create_page_control(ld, 200, nullptr, 'T', &c), 0);
    EXPECT_STREQ(c->ctl_oid, "1.2.840.113556.1.4.319");
    EXPECT_EQ(c->ctl_iscritical, 1);
    // 200 is c8, whose top bit would make a one-octet integer negative, so it is written as 00c8
    // with length 2. A null cookie becomes the empty string 0400. The sequence length is 4 + 2 =
    // 6.
    EXPECT_EQ(value_hex(c), "3006020200c80400");
    ldap_control_free(c);
    std::string cookie(300, 'k');
    struct berval bv = {300, cookie.data()};
    ASSERT_EQ(ldap_create_page_control(ld, 100, &bv, 'F', &c), 0);
    EXPECT_EQ(c->ctl_iscritical, 0);
    ASSERT_EQ(c->ctl_value.bv_len, 11u + 300u);
    // The sequence holds 3 octets of size, 4 of cookie header and 300 of cookie: 307, or 0133.
    // With its own 4-octet header, 11 octets come before the cookie. Lengths here take the
    // shortest form, unlike the four-octet ones of the sort control.
    EXPECT_EQ(hex(c->ctl_value.bv_val, 11), "308201330201640482012c");
    EXPECT_EQ(std::string(c->ctl_value.bv_val + 11, 300), cookie);
    ldap_control_free(c);
    EXPECT_EQ(ldap_create_page_control(nullptr, 1, nullptr, 'T', &c), 89);
}

TEST_F(ControlsTest, PagedResultsResponsesParse) {
    // One row per response value: its hex text, the expected code, and the size and cookie, which
    // count only when the code is 0.
    struct Case {
        const char *value_hex;
        int rc;
        int size;
        const char *cookie;
    } cases[] = {
        {"3003020105", 0, 5, nullptr},
        {"300702010504026162", 0, 5, "ab"},
        {"30080202012c04026162", 0, 300, "ab"},
        {"30050201", 84, 0, nullptr},
        {"3003020105ff", 0, 5, nullptr},
        {"30050201050500", 84, 0, nullptr},
        {"300702010504056162", 84, 0, nullptr},
        {"3000", 84, 0, nullptr},
        {"", 84, 0, nullptr},
    };
    // A missing cookie is accepted and gives null, and an octet after the sequence is ignored. A
    // foreign element in the cookie's place, a cookie claiming 5 octets with 2 present, an empty
    // sequence and an empty value are decoding errors.
    for (const Case &k : cases) {
        std::string v = unhex(k.value_hex);
        LDAPControl **list = nullptr;
        ASSERT_EQ(ldap_add_control(LDAP_CONTROL_PAGEDRESULTS, static_cast<uint32_t>(v.size()),
                                   v.data(), 0, &list),
                  0);
        // No row expects -1, so a parser that reports success without storing the size is caught.
        int size = -1;
        struct berval *cookie = nullptr;
        EXPECT_EQ(ldap_parse_page_control(ld, list, &size, &cookie), k.rc) << k.value_hex;
        if (k.rc == 0) {
            EXPECT_EQ(size, k.size) << k.value_hex;
            if (k.cookie == nullptr) {
                EXPECT_EQ(cookie, nullptr) << k.value_hex;
            } else {
                ASSERT_NE(cookie, nullptr);
                EXPECT_EQ(std::string(cookie->bv_val, cookie->bv_len), k.cookie);
            }
        } else {
            EXPECT_EQ(cookie, nullptr);
        }
        ber_bvfree(cookie);
        ldap_controls_free(list);
    }
    LDAPControl **other = nullptr;
    ASSERT_EQ(ldap_add_control("1.2.3", 0, nullptr, 0, &other), 0);
    int size = 0;
    struct berval *cookie = nullptr;
    // A list without the control gives 93, which lets a caller tell it from a control that is
    // there but malformed (84).
    EXPECT_EQ(ldap_parse_page_control(ld, other, &size, &cookie), 93);
    ldap_controls_free(other);
}

TEST_F(ControlsTest, SortKeysAndTheSortRequest) {
    LDAPsortkey **keys = nullptr;
    // Spaces separate the keys, a leading minus asks for reverse order and a colon introduces the
    // matching rule. The array ends with a null pointer.
    ASSERT_EQ(ldap_create_sort_keylist(&keys, "-cn:2.5.13.3 sn"), 0);
    ASSERT_NE(keys[0], nullptr);
    ASSERT_NE(keys[1], nullptr);
    EXPECT_EQ(keys[2], nullptr);
    EXPECT_STREQ(keys[0]->sk_attrtype, "cn");
    EXPECT_STREQ(keys[0]->sk_matchrule, "2.5.13.3");
    EXPECT_EQ(keys[0]->sk_reverse, 1);
    EXPECT_STREQ(keys[1]->sk_attrtype, "sn");
    EXPECT_EQ(keys[1]->sk_matchrule, nullptr);
    EXPECT_EQ(keys[1]->sk_reverse, 0);
    LDAPControl *c = nullptr;
    ASSERT_EQ(ldap_create_sort_control(ld, keys, 'T', &c), 0);
    EXPECT_STREQ(c->ctl_oid, "1.2.840.113556.1.4.473");
    // The first key takes 4 octets for cn, 10 for the rule (tag 80) and 3 for the reverse flag
    // (tag 81): 17, or 11 in hex. The second takes 4, since an absent rule and a false flag are
    // left out. With two 6-octet headers the total is 33, or 21.
    EXPECT_EQ(value_hex(c), "3084000000213084000000110402636e8008322e352e31332e338101ff"
                            "3084000000040402736e");
    ldap_control_free(c);
    ldap_free_sort_keylist(keys);
    // The marker proves that text holding no key stores null in the output and does not merely
    // return the error.
    LDAPsortkey **none = reinterpret_cast<LDAPsortkey **>(1);
    EXPECT_EQ(ldap_create_sort_keylist(&none, "   "), 89);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ldap_create_sort_keylist(&none, nullptr), 89);
}

TEST_F(ControlsTest, SortResponsesParse) {
    // The result code may be an enumeration (0a) or an integer (02): 35 in hex is 53. An octet
    // string in its place is refused, and so is an attribute name tagged 80 instead of 04.
    struct Case {
        const char *value_hex;
        int rc;
        unsigned long result;
        const char *attr;
    } cases[] = {
        {"30030a0100", 0, 0, nullptr},           {"30070a011004026e6d", 0, 16, "nm"},
        {"3003020135", 0, 53, nullptr},          {"30030401 00", 84, 0, nullptr},
        {"30070a01108002 6e6d", 84, 0, nullptr},
    };
    for (const Case &k : cases) {
        // Some rows hold a space for reading. It is removed first because unhex pairs digits by
        // position.
        std::string clean;
        for (const char *p = k.value_hex; *p != '\0'; p++)
            if (*p != ' ')
                clean += *p;
        std::string v = unhex(clean);
        LDAPControl **list = nullptr;
        ASSERT_EQ(ldap_add_control(LDAP_CONTROL_SORTRESPONSE, static_cast<uint32_t>(v.size()),
                                   v.data(), 0, &list),
                  0);
        // 99 is in no row, so a result left unset on success shows up.
        unsigned long result = 99;
        char *attr = nullptr;
        EXPECT_EQ(ldap_parse_sort_control(ld, list, &result, &attr), k.rc) << k.value_hex;
        if (k.rc == 0) {
            EXPECT_EQ(result, k.result);
            if (k.attr != nullptr)
                EXPECT_STREQ(attr, k.attr);
            else
                EXPECT_EQ(attr, nullptr);
        }
        free(attr);
        ldap_controls_free(list);
    }
}

TEST_F(ControlsTest, ParameterChecksOfTheCreators) {
    LDAPControl *c = nullptr;
    // The third argument must be 0 or 1 as a flag would suggest, but 0 and 2 are both refused here
    // and 1 is accepted.
    EXPECT_EQ(ldap_create_persistentsearch_control(ld, 3, 0, 1, 'T', &c), 89);
    EXPECT_EQ(ldap_create_persistentsearch_control(ld, 15, 2, 1, 'T', &c), 89);
    ASSERT_EQ(ldap_create_persistentsearch_control(ld, 15, 1, 1, 'T', &c), 0);
    // The three arguments 15, 1 and 1 are written as integers (tag 02), the flags included, 3
    // octets apiece: 9 in all.
    EXPECT_EQ(value_hex(c), "30840000000902010f020101020101");
    ldap_control_free(c);

    LDAPVLVInfo info = {};
    info.vlv_before_count = 1;
    info.vlv_after_count = 2;
    // Refused while there is neither an attribute value nor any non-zero position; setting
    // vlv_attrvalue below is enough to make the same call succeed.
    EXPECT_EQ(ldap_create_vlv_control(ld, &info, &c), 89);
    EXPECT_EQ(ldap_create_vlv_control(nullptr, &info, &c), 89);
    struct berval av = {1, const_cast<char *>("m")};
    info.vlv_attrvalue = &av;
    info.vlv_offset = 0;
    ASSERT_EQ(ldap_create_vlv_control(ld, &info, &c), 0);
    EXPECT_EQ(c->ctl_iscritical, 1);
    // The counts 1 and 2 come first, then the attribute value under tag 81. The offset is not
    // written when a value selects the target.
    EXPECT_EQ(value_hex(c), "30840000000902010102010281016d");
    ldap_control_free(c);

    // This control may only be critical: the same call with 0 instead of 1 is refused.
    EXPECT_EQ(ldap_create_proxyauth_control(ld, "dn:cn=x", 0, &c), 89);
    ASSERT_EQ(ldap_create_proxyauth_control(ld, "dn:cn=x", 1, &c), 0);
    // By default the value is the bare identity string with no BER element around it.
    EXPECT_EQ(std::string(c->ctl_value.bv_val, c->ctl_value.bv_len), "dn:cn=x");
    ldap_control_free(c);

    char *prefixed = nullptr;
    ASSERT_EQ(ldap_proxy_dn_prefix(&prefixed, "cn=x"), 0);
    EXPECT_STREQ(prefixed, "dn:cn=x");
    free(prefixed);
    // The prefix is recognised in either case and then kept as typed, so it is never doubled.
    ASSERT_EQ(ldap_proxy_dn_prefix(&prefixed, "DN:cn=x"), 0);
    EXPECT_STREQ(prefixed, "DN:cn=x");
    free(prefixed);
    EXPECT_EQ(ldap_proxy_dn_prefix(nullptr, "cn=x"), 89);

    // The unclosed parenthesis gives the filter error 87, while a null filter is a parameter
    // error.
    EXPECT_EQ(ldap_create_assertion_control(ld, "(cn=x", 1, &c), 87);
    EXPECT_EQ(ldap_create_assertion_control(ld, nullptr, 1, &c), 89);
    ASSERT_EQ(ldap_create_assertion_control(ld, "(cn=x)", 1, &c), 0);
    EXPECT_STREQ(c->ctl_oid, "1.3.6.1.1.12");
    // The value is the encoded filter itself: tag a3 for equality, then cn (4 octets) and x (3
    // octets), 7 in all.
    EXPECT_EQ(value_hex(c), "a384000000070402636e040178");
    ldap_control_free(c);

    EXPECT_EQ(ldap_create_limit_num_values_control(ld, -1, 0, 0, 0, &c), 89);
    // This creator returns the control directly and has no code to report, so a refusal is a null
    // pointer.
    EXPECT_EQ(ldap_create_transaction_control(nullptr), nullptr);
    c = ldap_create_transaction_control("tx1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ctl_value.bv_len, 3u);
    ldap_control_free(c);
}

// The creators whose value is one format of the fast encoder: the value, the flag, and no
// control when an argument is refused.
// Their fresh elements translate strings (to ISO-8859-1 here, where ASCII stays as it is).
TEST_F(ControlsTest, FormatBuiltValuesAreByteExact) {
    ASSERT_EQ(ldap_set_iconv_local_charset("ISO-8859-1"), 0);
    char a[] = "a", b[] = "bc";
    char *list[] = {a, b, nullptr};
    LDAPControl *c = ldap_create_chaining_audit_control(list, "s", 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ctl_iscritical, 1);
    // The list is a sequence of 3 + 4 = 7 octets behind a 6-octet header, and the string s adds 3:
    // 16, or 10 in hex.
    EXPECT_EQ(value_hex(c), "30840000001030840000000704016104026263040173");
    ldap_control_free(c);
    EXPECT_EQ(ldap_create_chaining_audit_control(list, nullptr, 1), nullptr);

    c = ldap_create_group_control_from_list(list, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ctl_iscritical, 1);
    EXPECT_EQ(value_hex(c), "3084000000100a010130840000000704016104026263");
    ldap_control_free(c);
    EXPECT_EQ(ldap_create_group_control_from_list(list, 2), nullptr);

    c = nullptr;
    ASSERT_EQ(ldap_create_limit_num_values_control(ld, 5, 300, 1, 0, &c), 0);
    EXPECT_EQ(c->ctl_iscritical, 0);
    // 5 takes a one-octet integer, but 300 takes the four-octet form 0000012c: 3 + 6 + 3 for the
    // boolean makes 12, or 0c.
    EXPECT_EQ(value_hex(c), "30840000000c02010502040000012c0101ff");
    ldap_control_free(c);
}

TEST(ProxiedAuthorization, EnvironmentChoosesTheBerForm) {
    // The choice is read once per process: decide it in a fresh run of this program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, where a failed expectation would not reach this one, so
    // the verdict travels as the exit code. The wanted value is a sequence of 9 octets around the
    // 7-octet string dn:cn=x.
    EXPECT_EXIT(
        {
            setenv("USE_JAVA_PROXIED_AUTH_CONTROL_ENCODING", "yes", 1);
            setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 1); // the code page's table, if any
            LDAPControl *c = nullptr;
            int rc = ldap_create_proxyauth_control(nullptr, "dn:cn=x", 1, &c);
            bool ok = rc == 0 && value_hex(c) == "30090407646e3a636e3d78";
            ldap_control_free(c);
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The value-limit parser brackets itself and records its result on the handle, as the other
// bracketed parsers do.
TEST_F(ControlsTest, ValueLimitResponseRecordsItsCode) {
    LDAPControl **list = nullptr;
    ASSERT_EQ(ldap_add_control("1.2.3", 0, nullptr, 0, &list), 0);
    struct LDAPNumValuesResponse *out = nullptr;
    // The code is checked twice, as the return value and on the handle. The second call below must
    // replace the recorded one.
    EXPECT_EQ(ldap_parse_limit_num_values_response(ld, list, &out), LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ldap_parse_limit_num_values_response(ld, nullptr, &out), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_PARAM_ERROR);
    ldap_controls_free(list);
}
