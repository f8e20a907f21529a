// One request and its response with each allocation of the exchange failing in turn: every
// failure is reported with its code and nothing stays allocated.
#include "alloc_fail.h"
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "ldap_error.h"
#include "ldap_result.h"
#include "ldap_unbind.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each round runs a whole bind exchange on a new handle with the nth allocation set to fail,
// moving one allocation further each time.
TEST(ResultOom, EveryAllocationOfAnExchangeFailsCleanly) {
    if (!korvtest::alloc_fail_available())
        GTEST_SKIP() << "the allocation-failure harness is not available in this build";
    korvtest::FakeScript s;
    s.read().reply([](const korvtest::FakeRequest &r) { return korvtest::bind_response(r.id); });
    korvtest::FakeLdapServer srv(s);
    std::string host = srv.host_port();
    long nth = 1;
    int failed_in_result = 0; // runs whose failure the receiving side reported as 90
    for (; nth < 2000; nth++) {
        // The handle is made before the window opens, so nth counts from the send onwards and this
        // assertion is not hit by the induced failure.
        LDAP *ld = ldap_init(&host[0], 0);
        ASSERT_NE(ld, nullptr);
        korvtest::alloc_fail_begin(nth);
        int rc = 0;
        int id = korvtest::send_bind(ld, &rc);
        int type = 0, code = 0;
        if (id > 0) {
            LDAPMessage *res = nullptr;
            type = ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res);
            // The code has to be read before the unbind below, which ends the handle.
            code = ldap_get_errno_direct(ld);
            ldap_msgfree(res);
        }
        // Unbinding inside the window lets the outstanding count be taken after the session's own
        // memory is released.
        ldap_unbind(ld);
        korvtest::AllocWindow w = korvtest::alloc_fail_end();
        if (id < 0) {
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR || rc == LDAP_SERVER_DOWN)
                << "allocation " << nth << ": send gave " << rc;
        } else if (type != LDAP_RES_BIND) {
            EXPECT_TRUE(type == -1 && (code == LDAP_NO_MEMORY || code == LDAP_SERVER_DOWN))
                << "allocation " << nth << ": result " << type << " code " << code;
            failed_in_result += code == LDAP_NO_MEMORY;
        }
        EXPECT_EQ(w.outstanding, 0) << "allocation " << nth;
        // A round in which nothing failed has gone past the last allocation: with 40 in the
        // exchange, round 41 ends the walk.
        if (!w.failed)
            break;
    }
    // nth gets to 2000 only when no round broke out.
    EXPECT_LT(nth, 2000);
    EXPECT_GT(failed_in_result, 0) << "the walk must go through the receiving side";
}

} // namespace
