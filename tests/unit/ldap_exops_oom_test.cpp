// Extended operations with each allocation failing in turn: a synchronous operation with a
// response name and value, the value builders and the effective password policy parser report
// the failure and leave nothing allocated.
#include "alloc_fail.h"
#include "ber_test_util.h"
#include "decode.h"
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "ldap_exops.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ExopsOom, SynchronousOperationFailsCleanly) {
    if (!korvtest::alloc_fail_available())
        GTEST_SKIP() << "the allocation-failure harness is not available in this build";
    std::string value = "v1";
    korvtest::FakeScript s;
    s.read().reply([&](const korvtest::FakeRequest &r) {
        return korvtest::extended_response(r.id, 0, "", "", "1.2.4", &value);
    });
    // The server is started once, before the first allocation window opens, and serves the whole
    // walk.
    korvtest::FakeLdapServer srv(s);
    std::string host = srv.host_port();
    // Which code comes back depends on the step that lost its memory, so the test accepts this set
    // and relies on the checks for leaks and completeness.
    const std::set<int> allowed = {0,
                                   LDAP_NO_MEMORY,
                                   LDAP_ENCODING_ERROR,
                                   LDAP_DECODING_ERROR,
                                   LDAP_SERVER_DOWN,
                                   LDAP_LOCAL_ERROR};
    std::string request = "\x01\x02";
    struct berval bv = {2, &request[0]};
    long nth = 1;
    for (; nth < 2000; nth++) {
        // The handle is made before the window opens, because this step must succeed. Connecting
        // happens inside the window, as part of the operation.
        LDAP *ld = ldap_init(&host[0], 0);
        ASSERT_NE(ld, nullptr);
        korvtest::alloc_fail_begin(nth);
        char *oid = nullptr;
        struct berval *data = nullptr;
        int rc = ldap_extended_operation_s(ld, "1.2.3", &bv, nullptr, nullptr, &oid, &data);
        // Has to be worked out before the two results are freed.
        bool complete = rc == 0 && oid != nullptr && data != nullptr;
        free(oid);
        ber_bvfree(data);
        // Unbinding inside the window releases what the handle gained there; after alloc_fail_end
        // it would count as outstanding.
        ldap_unbind(ld);
        korvtest::AllocWindow w = korvtest::alloc_fail_end();
        EXPECT_TRUE(allowed.count(rc)) << "allocation " << nth << " gave " << rc;
        EXPECT_EQ(w.outstanding, 0) << "allocation " << nth;
        // No failure means that nth lies beyond the last allocation of the exchange. That run must
        // give the full result, and it ends the walk; the limit of 2000 only stops a walk that
        // never gets there.
        if (!w.failed) {
            EXPECT_TRUE(complete);
            break;
        }
    }
    EXPECT_LT(nth, 2000);
    EXPECT_GT(nth, 10) << "the walk must go through the exchange";
}

TEST(ExopsOom, BuildersAndParserFailCleanly) {
    if (!korvtest::alloc_fail_available())
        GTEST_SKIP() << "the allocation-failure harness is not available in this build";
    korvtest::CopyingXlate copying;
    char a1[] = "cn";
    char *attrs[] = {a1, nullptr};
    using namespace korvtest::ber;
    // Two attributes, "a" with two values and "b" with one, then one DN, so the walk passes
    // through each level of the parsed result.
    std::string response =
        tlv(0x30, tlv(0x30, tlv(0x30, octets("a") + tlv(0x31, octets("v") + octets("w"))) +
                                tlv(0x30, octets("b") + tlv(0x31, octets("x")))) +
                      tlv(0x80, octets("cn=p")));
    struct berval bv = {(uint32_t)response.size(), &response[0]};
    korvtest::alloc_fail_walk([&](long nth) {
        struct berval *built[] = {
            ldap_create_user_type_request(),
            ldap_create_group_eval_request("cn=a", attrs),
            ldap_create_resume_role_request(1, "x", "y"),
            ldap_create_end_transaction_request("T1", 1),
            ldap_create_prepare_transaction_request("T1"),
            createEndTransIDReqVal("T1", 0),
        };
        // The six values are built before any is freed, so a denied allocation in one builder must
        // not disturb the others.
        for (struct berval *b : built)
            ber_bvfree(b);
        LDAPPwdPolicyAttr **found = nullptr;
        char **dns = nullptr;
        int rc = ldap_parse_effective_pwdpolicy_response("1.3.18.0.2.12.77", &bv, &found, &dns);
        EXPECT_TRUE(rc == 0 || rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << nth;
        if (rc != 0) {
            // On failure the caller must get nothing half-built. The free below is called with
            // these nulls too.
            EXPECT_TRUE(found == nullptr && dns == nullptr) << nth;
        }
        ldap_free_effective_pwdpolicy_response(found, dns);
    });
}

} // namespace
