// Extended operations through the scripted fake server: the request bytes on the wire, the
// critical-client-control rule of every form, transactions, backup and restore (OIDs that
// slapd does not speak), and the value builders and the effective password policy parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ber_test_util.h"
#include "decode.h"
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_exops.h"
#include "ldap_init.h"
#include "ldap_options.h"
#include "ldap_unbind.h"

namespace {

using korvtest::extended_response;
using korvtest::FakeLdapServer;
using korvtest::FakeRequest;
using korvtest::FakeScript;
using korvtest::FakeSession;
using korvtest::hex;
using korvtest::to_hex;

// A missing value prints as "null" and an empty one as "", so the tables can tell them apart. The
// length comes from bv_len, so zero octets are kept.
std::string bv_hex(const struct berval *bv) {
    return bv == nullptr ? "null" : to_hex(std::string(bv->bv_val, bv->bv_len));
}

// The request value (tag 0x81) of an extended request, "" when it has none.
std::string request_value(const FakeRequest &r) {
    // Takes the first 0x80 octet as the tag of the name. This holds for the small messages here,
    // where no length or id before the name contains that octet.
    size_t name = r.bytes.find('\x80');
    if (name == std::string::npos || name + 1 >= r.bytes.size())
        return "";
    // Skips tag, length octet and name. In 80 05 31 2E 32 2E 33 81 02 AB CD the name has 5 octets,
    // so the value's tag is at offset 7 and its content AB CD at 9. One-octet lengths are assumed,
    // so names and values must stay under 128 octets.
    size_t value = name + 2 + (unsigned char)r.bytes[name + 1];
    if (value + 1 >= r.bytes.size() || r.bytes[value] != '\x81')
        return "";
    return r.bytes.substr(value + 2, (unsigned char)r.bytes[value + 1]);
}

// Answers each request with an extended response built from it.
FakeScript answering(int count, std::function<std::string(const FakeRequest &)> make) {
    // One read and one reply for each expected request. The reply is built when the request
    // arrives, because it has to carry that request's message id.
    FakeScript s;
    for (int i = 0; i < count; i++)
        s.read().reply(make);
    return s;
}

TEST(ExtendedRequest, BytesOnTheWireInTheFastEncodersForms) {
    struct Case {
        const char *what;
        std::string value;
        // Separates a null value from an empty one: the first leaves the value out of the request,
        // the second sends 81 00.
        bool has_value;
        const char *expected;
    } cases[] = {
        {"no value", "", false,
         "30 84 00 00 00 10 02 01 01 77 84 00 00 00 07 80 05 31 2E 32 2E 33"},
        {"two octets", "\xAB\xCD", true,
         "30 84 00 00 00 14 02 01 01 77 84 00 00 00 0B 80 05 31 2E 32 2E 33 81 02 AB CD"},
        {"empty value", "", true,
         "30 84 00 00 00 12 02 01 01 77 84 00 00 00 09 80 05 31 2E 32 2E 33 81 00"},
    };
    for (const Case &c : cases) {
        // An empty script is enough, because the asynchronous form returns once the request is
        // sent and no answer is awaited.
        FakeLdapServer srv(FakeScript{});
        FakeSession s(srv);
        std::string bytes = c.value;
        // bv points into bytes, which therefore has to live until the call has returned.
        struct berval bv = {(uint32_t)bytes.size(), bytes.data()};
        int id = -1;
        ASSERT_EQ(ldap_extended_operation(s.ld, "1.2.3", c.has_value ? &bv : nullptr, nullptr,
                                          nullptr, &id),
                  0)
            << c.what;
        // Message ids start at 1 on a new handle; the 02 01 01 in the expected bytes relies on
        // that.
        EXPECT_EQ(id, 1);
        ASSERT_TRUE(srv.wait_for_requests(1)) << c.what;
        EXPECT_EQ(to_hex(srv.received()[0].bytes), c.expected) << c.what;
    }
}

// Server controls follow the request (the handle's defaults when none are given); client
// controls are never sent.
TEST(ExtendedRequest, ServerControlsAreSentClientControlsAreNot) {
    FakeLdapServer srv(FakeScript{});
    FakeSession s(srv);
    LDAPControl server = {(char *)"1.2.9", {0, nullptr}, 1};
    // Not critical, because a critical client control would end the call with 12 before anything
    // is sent.
    LDAPControl client = {(char *)"1.2.8", {0, nullptr}, 0};
    LDAPControl *sc[] = {&server, nullptr};
    LDAPControl *cc[] = {&client, nullptr};
    int id = -1;
    ASSERT_EQ(ldap_extended_operation(s.ld, "1.2.3", nullptr, sc, cc, &id), 0);
    // The first request got the control as an argument. The second passes null and must pick up
    // the same control from the handle, so both end in identical bytes.
    ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_SERVER_CONTROLS, sc), 0);
    ASSERT_EQ(ldap_extended_operation(s.ld, "1.2.3", nullptr, nullptr, cc, &id), 0);
    ASSERT_TRUE(srv.wait_for_requests(2));
    // The 0x10 covers one control of 6 octets of header and 10 of content: 7 for the OID and 3 for
    // the criticality, 01 01 FF. A control without a value has no further element.
    std::string controls = "A0 84 00 00 00 10 30 84 00 00 00 0A 04 05 31 2E 32 2E 39 01 01 FF";
    for (const FakeRequest &r : srv.received()) {
        std::string h = to_hex(r.bytes);
        // The controls are the last element of the message, so comparing the tail also proves that
        // nothing follows them.
        EXPECT_EQ(h.substr(h.size() - controls.size()), controls);
        // These are the octets of "1.2.8", the OID of the client control.
        EXPECT_EQ(h.find("31 2E 32 2E 38"), std::string::npos);
    }
}

TEST(ExtendedRequest, BadArgumentsGive89AndNoId) {
    FakeLdapServer srv(FakeScript{});
    FakeSession s(srv);
    // A start value other than -1 shows that the failing call itself resets the id.
    int id = 7;
    EXPECT_EQ(ldap_extended_operation(s.ld, nullptr, nullptr, nullptr, nullptr, &id), 89);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(ldap_get_errno(s.ld), 89);
    EXPECT_EQ(ldap_extended_operation(s.ld, "1.2.3", nullptr, nullptr, nullptr, nullptr), 89);
    id = 7;
    // With no handle there is nowhere to record the error, so the return value is all the caller
    // gets; the id is still reset.
    EXPECT_EQ(ldap_extended_operation(nullptr, "1.2.3", nullptr, nullptr, nullptr, &id), 89);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(ldap_extended_operation_s(s.ld, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              89);
    EXPECT_EQ(
        ldap_extended_operation_s(nullptr, "1.2.3", nullptr, nullptr, nullptr, nullptr, nullptr),
        89);
    // The arguments are checked before the connection is opened, so the server never sees one.
    EXPECT_EQ(srv.connections(), 0);
}

TEST(ExtendedRequest, CriticalClientControlGives12BeforeAnythingIsSent) {
    FakeLdapServer srv(FakeScript{});
    FakeSession s(srv);
    // Differs from the harmless client control of the test above only in the critical flag.
    LDAPControl critical = {(char *)"1.2.8", {0, nullptr}, 1};
    LDAPControl *cc[] = {&critical, nullptr};
    int id = 0;
    struct berval *tran = nullptr;
    // Each form is wrapped in a call without arguments, so that one loop can hold all eight to the
    // same rule. A new form belongs in this list.
    struct Form {
        const char *name;
        std::function<int()> call;
    } forms[] = {
        {"async",
         [&] { return ldap_extended_operation(s.ld, "1.2.3", nullptr, nullptr, cc, &id); }},
        {"sync",
         [&] {
             return ldap_extended_operation_s(s.ld, "1.2.3", nullptr, nullptr, cc, nullptr,
                                              nullptr);
         }},
        {"start", [&] { return ldap_start_transaction(s.ld, nullptr, cc, &id); }},
        {"start_s", [&] { return ldap_start_transaction_s(s.ld, nullptr, cc, &tran); }},
        {"end", [&] { return ldap_end_transaction(s.ld, "T1", 0, nullptr, cc, &id); }},
        {"end_s", [&] { return ldap_end_transaction_s(s.ld, "T1", 1, nullptr, cc); }},
        {"prepare", [&] { return ldap_prepare_transaction(s.ld, "T1", nullptr, cc, &id); }},
        {"prepare_s", [&] { return ldap_prepare_transaction_s(s.ld, "T1", nullptr, cc); }},
    };
    for (const Form &f : forms) {
        EXPECT_EQ(f.call(), 12) << f.name;
        // The code must also be recorded in the handle, not just returned.
        EXPECT_EQ(ldap_get_errno(s.ld), 12) << f.name;
    }
    EXPECT_EQ(tran, nullptr);
    EXPECT_EQ(srv.connections(), 0);
    EXPECT_TRUE(srv.received().empty());
}

// The synchronous form hands out the response's name and value, and the server's code with
// its text when it refused.
TEST(ExtendedRequest, SynchronousFormReturnsNameValueAndServerErrors) {
    // The length is given because the value contains a zero octet, at which a string made from the
    // bare literal would end.
    std::string value("\x01\x02\x00\x03", 4);
    FakeLdapServer srv(FakeScript()
                           .read()
                           .reply([&](const FakeRequest &r) {
                               return extended_response(r.id, 0, "", "", "1.2.4", &value);
                           })
                           .read()
                           .reply([](const FakeRequest &r) {
                               return extended_response(r.id, 53, "dc=x", "not today");
                           }));
    FakeSession s(srv);
    char *oid = nullptr;
    struct berval *data = nullptr;
    ASSERT_EQ(ldap_extended_operation_s(s.ld, "1.2.3", nullptr, nullptr, nullptr, &oid, &data), 0);
    EXPECT_STREQ(oid, "1.2.4");
    EXPECT_EQ(bv_hex(data), "01 02 00 03");
    free(oid);
    ber_bvfree(data);
    // oid and data still hold the pointers freed above. The nulls checked next prove that a
    // refused call clears them, so a caller can't free them a second time.
    EXPECT_EQ(ldap_extended_operation_s(s.ld, "1.2.3", nullptr, nullptr, nullptr, &oid, &data), 53);
    EXPECT_EQ(oid, nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(ldap_get_errno(s.ld), 53);
    EXPECT_EQ(korvtest::error_text(s.ld), "not today");
    EXPECT_TRUE(korvtest::all_rows_free(s.ld));
}

TEST(ExtendedRequest, ServerGoneGives81) {
    // The server takes the request and closes without an answer, so the waiting call must end with
    // 81 and not hang.
    FakeLdapServer srv(FakeScript().read().close());
    FakeSession s(srv);
    EXPECT_EQ(ldap_extended_operation_s(s.ld, "1.2.3", nullptr, nullptr, nullptr, nullptr, nullptr),
              81);
}

TEST(Transactions, StartEndAndPrepareCarryTheServersIdentifier) {
    std::string tid = "T1";
    FakeLdapServer srv(answering(5, [&](const FakeRequest &r) {
        // Ids count up from 1, so only the start request is answered with a name and an
        // identifier. The other four get a bare success.
        return extended_response(r.id, 0, "", "", r.id == 1 ? "1.3.18.0.2.12.5" : "",
                                 r.id == 1 ? &tid : nullptr);
    }));
    FakeSession s(srv);
    struct berval *id_bv = nullptr;
    ASSERT_EQ(ldap_start_transaction_s(s.ld, nullptr, nullptr, &id_bv), 0);
    // The identifier is still used after the value it came from has been freed, so it has to be a
    // string of its own, which the caller frees.
    char *id = ldap_get_tran_id(id_bv);
    ber_bvfree(id_bv);
    ASSERT_STREQ(id, "T1");
    EXPECT_EQ(ldap_prepare_transaction_s(s.ld, id, nullptr, nullptr), 0);
    EXPECT_EQ(ldap_end_transaction_s(s.ld, id, 1, nullptr, nullptr), 0);
    EXPECT_EQ(ldap_end_transaction_s(s.ld, id, 0, nullptr, nullptr), 0);
    int msgid = -1;
    // 5 is neither 0 nor 1, yet the table below expects the octet 01, so any nonzero flag is sent
    // as 01.
    EXPECT_EQ(ldap_end_transaction(s.ld, id, 5, nullptr, nullptr, &msgid), 0);
    // Start, prepare and two ends came before, which makes this the fifth message.
    EXPECT_EQ(msgid, 5);
    free(id);
    // The last call doesn't wait for its answer, so the server may not have read that request yet.
    ASSERT_TRUE(srv.wait_for_requests(5));
    std::vector<FakeRequest> got = srv.received();
    // Starting sends no value. Preparing sends the identifier alone, 54 31 for "T1", and ending
    // puts one octet in front of it, so the two layouts can't be exchanged.
    struct {
        const char *oid;
        const char *value;
    } expected[] = {{"1.3.18.0.2.12.5", ""},
                    {"1.3.18.0.2.12.64", "54 31"},
                    {"1.3.18.0.2.12.6", "01 54 31"},
                    {"1.3.18.0.2.12.6", "00 54 31"},
                    {"1.3.18.0.2.12.6", "01 54 31"}};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(got[i].op, 0x77);
        EXPECT_NE(got[i].bytes.find(expected[i].oid), std::string::npos) << i;
        EXPECT_EQ(to_hex(request_value(got[i])), expected[i].value) << i;
    }
}

TEST(Transactions, NullIdentifierGives80AndNothingIsSent) {
    FakeLdapServer srv(FakeScript{});
    FakeSession s(srv);
    int id = 0;
    // A null identifier gives 80, where a null OID or handle in the plain extended operation gives
    // 89.
    EXPECT_EQ(ldap_end_transaction_s(s.ld, nullptr, 1, nullptr, nullptr), 80);
    EXPECT_EQ(ldap_end_transaction(s.ld, nullptr, 0, nullptr, nullptr, &id), 80);
    EXPECT_EQ(ldap_prepare_transaction_s(s.ld, nullptr, nullptr, nullptr), 80);
    EXPECT_EQ(ldap_prepare_transaction(s.ld, nullptr, nullptr, nullptr, &id), 80);
    EXPECT_EQ(ldap_get_errno(s.ld), 80);
    EXPECT_EQ(ldap_get_tran_id(nullptr), nullptr);
    EXPECT_EQ(srv.connections(), 0);
}

TEST(BackupRestore, ResultDecodedOnlyFromTheOperationsOwnResponse) {
    std::string done = hex("30 03 02 01 00"), failed = hex("30 03 02 01 07");
    // Well-formed, but an octet string where the sequence around the result number is expected.
    std::string garbage = hex("04 01 00");
    struct Case {
        const char *what;
        bool restore;
        int code;
        const char *oid;
        const std::string *value;
        // Two separate outcomes: rc tells whether the exchange worked, and result what the
        // operation itself reported. A foreign OID or an undecodable value leaves rc at 0 with
        // result 5, and a missing value gives 10. So a caller that looks at rc alone would miss a
        // failed restore.
        int rc, result;
    } cases[] = {
        {"backup done", false, 0, "1.3.18.0.2.12.81", &done, 0, 0},
        {"restore result 7", true, 0, "1.3.18.0.2.12.81", &failed, 0, 7},
        {"another response OID", false, 0, "1.3.18.0.2.12.82", &done, 0, 5},
        {"no value", true, 0, "1.3.18.0.2.12.81", nullptr, 0, 10},
        {"undecodable value", false, 0, "1.3.18.0.2.12.81", &garbage, 0, 5},
        {"server refuses", false, 53, "", nullptr, 53, 5},
    };
    for (const Case &c : cases) {
        FakeLdapServer srv(answering(1, [&](const FakeRequest &r) {
            return extended_response(r.id, c.code, "", "", c.oid, c.value);
        }));
        FakeSession s(srv);
        // -1 is no expected result, so each case proves that the call stored one, even when the
        // server refused.
        int result = -1;
        EXPECT_EQ(c.restore ? ldap_restore(s.ld, &result) : ldap_backup(s.ld, &result), c.rc)
            << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        ASSERT_TRUE(srv.wait_for_requests(1));
        FakeRequest r = srv.received()[0];
        EXPECT_NE(r.bytes.find("1.3.18.0.2.12.81"), std::string::npos);
        // Backup and restore share one OID. Only the number in the value tells them apart, 1 for
        // backup and 2 for restore.
        EXPECT_EQ(to_hex(request_value(r)),
                  c.restore ? "30 84 00 00 00 03 0A 01 02" : "30 84 00 00 00 03 0A 01 01")
            << c.what;
    }
}

TEST(BackupRestore, DecodeRefusesWhatIsNotAResult) {
    int result = 42;
    EXPECT_EQ(decode_backup_restore_result(nullptr, &result), -1);
    // The same sequence with its length in four octets. The test above uses the one-octet form, so
    // the decoder has to take both.
    std::string bytes = hex("30 84 00 00 00 03 02 01 09");
    struct berval bv = {(uint32_t)bytes.size(), bytes.data()};
    EXPECT_EQ(decode_backup_restore_result(&bv, &result), 0);
    EXPECT_EQ(result, 9);
    // Nothing at all, a sequence without a number, and a sequence that claims 5 octets where 1
    // follows. In each case the result must keep its 42.
    for (const char *bad : {"", "30 00", "30 05 02"}) {
        bytes = hex(bad);
        bv = {(uint32_t)bytes.size(), bytes.data()};
        result = 42;
        EXPECT_EQ(decode_backup_restore_result(&bv, &result), -1) << bad;
        EXPECT_EQ(result, 42) << bad;
    }
}

// Values are built in fresh elements, whose strings are translated; here translation copies.
TEST(RequestValues, EveryCreatorsBytes) {
    // Must stand before the table, since the creators run while the table is being initialized.
    korvtest::CopyingXlate copying;
    char a1[] = "cn", a2[] = "sn";
    char *attrs[] = {a1, a2, nullptr};
    struct Case {
        const char *what;
        // Owned by the table until the loop has compared it and frees it.
        struct berval *value;
        // Optional parts behave differently: a null attribute list leaves its sequence out, while
        // a null string in "resume role" or "get file" is sent as an empty string, 04 00. The flag
        // 7 in "end, abort" becomes the octet 01.
        const char *expected;
    } cases[] = {
        {"user type", ldap_create_user_type_request(), ""},
        {"account status", ldap_create_account_status_request("cn=a"),
         "30 84 00 00 00 06 04 04 63 6E 3D 61"},
        {"group eval with attributes", ldap_create_group_eval_request("cn=a", attrs),
         "30 84 00 00 00 14 04 04 63 6E 3D 61 30 84 00 00 00 08 04 02 63 6E 04 02 73 6E"},
        {"group eval", ldap_create_group_eval_request("cn=a", nullptr),
         "30 84 00 00 00 06 04 04 63 6E 3D 61"},
        {"effective policy", ldap_create_effective_pwdpolicy_request("cn=a"),
         "30 84 00 00 00 06 04 04 63 6E 3D 61"},
        {"resume role", ldap_create_resume_role_request(2, "x", nullptr),
         "30 84 00 00 00 08 0A 01 02 04 01 78 04 00"},
        {"get file", ldap_create_get_file_request(3, nullptr), "30 84 00 00 00 05 0A 01 03 04 00"},
        {"online backup", ldap_create_online_backup_request("/b"), "30 84 00 00 00 04 04 02 2F 62"},
        {"locate entry", ldap_create_locate_entry_request("cn=a"),
         "30 84 00 00 00 06 04 04 63 6E 3D 61"},
        {"policy bind init", ldap_create_password_policy_bind_init_request("cn=a"),
         "30 84 00 00 00 06 04 04 63 6E 3D 61"},
        {"policy bind finalize", ldap_create_password_policy_bind_finalize_request("cn=a", 1),
         "30 84 00 00 00 09 04 04 63 6E 3D 61 0A 01 01"},
        {"end, abort", ldap_create_end_transaction_request("T1", 7), "01 54 31"},
        {"commit", ldap_create_commit_transaction_request("T1"), "00 54 31"},
        {"abort", ldap_create_abort_transaction_request("T1"), "01 54 31"},
        {"prepare", ldap_create_prepare_transaction_request("T1"), "54 31"},
        {"transaction id", createTransIDReqVal("T1"), "54 31"},
        {"end transaction id", createEndTransIDReqVal("T1", 1), "01 54 31"},
        {"empty transaction id", createEndTransIDReqVal("", 0), "00"},
    };
    for (Case &c : cases) {
        EXPECT_EQ(bv_hex(c.value), c.expected) << c.what;
        ber_bvfree(c.value);
    }
    // Here the null argument is a required one. The creator must return null and not build a value
    // with an empty name, even when its other arguments are valid, as attrs is in the second row.
    struct berval *refused[] = {
        ldap_create_account_status_request(nullptr),
        ldap_create_group_eval_request(nullptr, attrs),
        ldap_create_effective_pwdpolicy_request(nullptr),
        ldap_create_online_backup_request(nullptr),
        ldap_create_locate_entry_request(nullptr),
        ldap_create_password_policy_bind_init_request(nullptr),
        ldap_create_password_policy_bind_finalize_request(nullptr, 1),
        ldap_create_end_transaction_request(nullptr, 1),
        ldap_create_prepare_transaction_request(nullptr),
        createTransIDReqVal(nullptr),
        createEndTransIDReqVal(nullptr, 0),
    };
    for (struct berval *r : refused)
        EXPECT_EQ(r, nullptr);
}

// A response of n attributes "a<i>" with values "v<i>" and two DNs.
std::string pwdpolicy_response(int n) {
    using namespace korvtest::ber;
    std::string members;
    // Each member gets a second value "w", so the parser has to collect a set and not just its
    // first element. With n = 0 the member sequence is present but empty.
    for (int i = 0; i < n; i++)
        members += tlv(0x30, octets("a" + std::to_string(i)) +
                                 tlv(0x31, octets("v" + std::to_string(i)) + octets("w")));
    return tlv(0x30, tlv(0x30, members) + tlv(0x80, octets("cn=p1") + octets("cn=p2")));
}

TEST(EffectivePasswordPolicy, TwentyThreeAttributesAcceptedTwentyFourRefused) {
    korvtest::CopyingXlate copying;
    const char *oid = "1.3.18.0.2.12.77";
    // No attributes, one, and the highest accepted number. The table below has 24, which must be
    // refused with 84 rather than cut down to 23.
    for (int n : {0, 1, 23}) {
        std::string bytes = pwdpolicy_response(n);
        struct berval bv = {(uint32_t)bytes.size(), bytes.data()};
        LDAPPwdPolicyAttr **attrs = nullptr;
        char **dns = nullptr;
        ASSERT_EQ(ldap_parse_effective_pwdpolicy_response(oid, &bv, &attrs, &dns), 0) << n;
        // Even with no attributes the array itself exists and holds just its closing null, so a
        // caller can loop over it without a check.
        ASSERT_NE(attrs, nullptr);
        int count = 0;
        for (; attrs[count] != nullptr; count++) {
            // The std::string on the right makes this a comparison of text, not of pointers.
            EXPECT_EQ(attrs[count]->ppa_name, "a" + std::to_string(count));
            ASSERT_NE(attrs[count]->ppa_values, nullptr);
            EXPECT_EQ(attrs[count]->ppa_values[0], "v" + std::to_string(count));
            EXPECT_STREQ(attrs[count]->ppa_values[1], "w");
            EXPECT_EQ(attrs[count]->ppa_values[2], nullptr);
        }
        EXPECT_EQ(count, n);
        ASSERT_NE(dns, nullptr);
        EXPECT_STREQ(dns[0], "cn=p1");
        EXPECT_STREQ(dns[1], "cn=p2");
        EXPECT_EQ(dns[2], nullptr);
        ldap_free_effective_pwdpolicy_response(attrs, dns);
    }
    // Code 84 means that the bytes could not be decoded, and 89 that the arguments were wrong,
    // which includes a response OID that belongs to another operation.
    struct Bad {
        const char *what;
        const char *oid;
        std::string bytes;
        int rc;
    } bad[] = {
        {"24 attributes", oid, pwdpolicy_response(24), 84},
        {"another OID", "1.3.18.0.2.12.78", pwdpolicy_response(1), 89},
        {"empty value", oid, "", 84},
        {"member cut short", oid, pwdpolicy_response(2).substr(0, 20), 84},
        {"member not a sequence", oid, hex("30 07 30 05 04 03 61 62 63"), 84},
    };
    for (Bad &b : bad) {
        struct berval bv = {(uint32_t)b.bytes.size(), b.bytes.data()};
        // Any address that isn't null will do, as it is never followed. The null checks then show
        // that the parser cleared both outputs.
        LDAPPwdPolicyAttr **attrs = (LDAPPwdPolicyAttr **)&b;
        char **dns = (char **)&b;
        EXPECT_EQ(ldap_parse_effective_pwdpolicy_response(b.oid, &bv, &attrs, &dns), b.rc)
            << b.what;
        // The outputs are checked only for undecodable bytes; for a wrong OID the test leaves open
        // what they hold.
        if (b.rc == 84) {
            EXPECT_EQ(attrs, nullptr) << b.what;
            EXPECT_EQ(dns, nullptr) << b.what;
        }
    }
    LDAPPwdPolicyAttr **attrs = nullptr;
    char **dns = nullptr;
    // With neither OID nor value the call must return 89 without reading through the null
    // pointers.
    EXPECT_EQ(ldap_parse_effective_pwdpolicy_response(nullptr, nullptr, &attrs, &dns), 89);
}

} // namespace
