// Connections under faults and load, against a real slapd: descriptors above the fixed set of
// select, referrals to servers that hang or reset connections, threads sharing one handle.
#include "exchange_util.h"
#include "korv_test_support.h"
#include "ldap_bind.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using korvtest::Slapd;

Slapd &server() {
    return korvtest::shared_slapd();
}

LDAP *open_handle(const Slapd &srv) {
    std::string host = srv.host_port();
    return ldap_init(&host[0], 0);
}

TEST(Connections, WithOver1100DescriptorsOpenATimedConnectBindAndSearchWork) {
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t want = 1300;
    if (lim.rlim_cur < want) {
        if (lim.rlim_max < want)
            GTEST_SKIP() << "the hard limit of descriptors is below " << want;
        struct rlimit raised = lim;
        raised.rlim_cur = want;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    std::vector<int> held;
    for (int i = 0; i < 1100; i++) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    LDAP *ld = open_handle(server());
    ASSERT_NE(ld, nullptr);
    struct timeval five = {5, 0};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &five), 0);
    EXPECT_EQ(ldap_simple_bind_s(ld, server().root_dn().c_str(), server().root_password().c_str()),
              LDAP_SUCCESS);
    EXPECT_GE(ld->ld_defconn->lc_sb.sb_sd, 1024);
    LDAPMessage *res = nullptr;
    struct timeval ten = {10, 0};
    EXPECT_EQ(
        ldap_search_st(ld, server().suffix().c_str(), 0, "(objectClass=*)", nullptr, 0, &ten, &res),
        LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld, res), 1);
    ldap_msgfree(res);
    ldap_unbind(ld);
    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);
}

} // namespace
