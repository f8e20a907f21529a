// Unbinding handles whose connections are open to a real server: every socket of the handle is
// closed and everything released.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string>

#include "ldap_connect.h"
#include "ldap_init.h"
#include "ldap_unbind.h"
#include "directory.h"

namespace {

bool descriptor_open(int sd) {
    return fcntl(sd, F_GETFD) != -1 || errno != EBADF;
}

} // namespace

TEST(UnbindSlapd, ClosesEveryOpenConnection) {
    korvtest::Directory &srv = korvtest::shared_directory();
    std::string url = srv.url();
    LDAP *ld = ldap_init(const_cast<char *>(url.c_str()), 0);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(open_default_connection(ld), 0);
    ASSERT_EQ(ld->ld_defconn->lc_connected, 1);
    int first = ld->ld_defconn->lc_sb.sb_sd;

    // A second connection over the server's local socket, chained like a referral connection.
    LDAPConn *local = ldap_lc_init(srv.ldapi_path().c_str(), 0, 8);
    ASSERT_NE(local, nullptr);
    local->lc_ld = ld;
    ld->ld_defconn->lc_next = local;
    LDAPConnectSettings cs;
    ASSERT_EQ(ldap_connect_settings(ld, &cs), 0);
    ASSERT_EQ(open_ldap_connection(ld, local, &cs), 0);
    int second = local->lc_sb.sb_sd;
    EXPECT_TRUE(descriptor_open(first));
    EXPECT_TRUE(descriptor_open(second));

    EXPECT_EQ(ldap_unbind(ld), 0);
    EXPECT_FALSE(descriptor_open(first));
    EXPECT_FALSE(descriptor_open(second));
}

TEST(UnbindSlapd, HostArgumentFormsReachTheServer) {
    korvtest::Directory &srv = korvtest::shared_directory();
    const std::string hosts[] = {
        srv.url(), "<URL:" + srv.url() + "/" + srv.suffix() + ">",
        "127.0.0.2:1 " + srv.host_port(), // the first host of the list refuses
    };
    for (const std::string &h : hosts) {
        SCOPED_TRACE(h);
        LDAP *ld = ldap_init(const_cast<char *>(h.c_str()), srv.port());
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(open_default_connection(ld), 0);
        EXPECT_EQ(ld->ld_defconn->lc_connected, 1);
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
}
