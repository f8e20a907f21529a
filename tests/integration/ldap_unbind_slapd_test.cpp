// Unbinding handles whose connections are open to a real server: every socket of the handle is
// closed and everything released.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "ldap_values.h"
#include "directory.h"

namespace {

bool descriptor_open(int sd) {
    return fcntl(sd, F_GETFD) != -1 || errno != EBADF;
}

// Every attribute and value of the chain's entries, in order: "name=value;...". Empty when a
// call of the walk was refused: a refused call gives null like the end of a list does, and
// ldap_get_errno tells them apart (-1 once the handle is being unbound).
std::string walk(LDAP *ld, LDAPMessage *res) {
    std::string seen;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        BerElement *ber = nullptr;
        for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr;
             a = ldap_next_attribute(ld, e, ber)) {
            struct berval **v = ldap_get_values_len(ld, e, a);
            for (int i = 0; v != nullptr && v[i] != nullptr; i++)
                seen += std::string(a) + "=" + std::string(v[i]->bv_val, v[i]->bv_len) + ";";
            ldap_value_free_len(v);
            ldap_memfree(a);
            if (v == nullptr)
                break;
        }
        ldap_ber_free(ber);
        if (ldap_get_errno(ld) == -1)
            return "";
    }
    return ldap_get_errno(ld) == -1 ? "" : seen;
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

// Eight threads walk a search result over and over while another thread unbinds. An operation
// held open by the test keeps the handle alive until every walker has been refused, so no
// walker touches a released handle. Each walk either gives the whole entry or stops at a call
// that was refused (ldap_get_errno then gives -1); unbind waits for the held operation.
TEST(UnbindSlapd, WalkersEitherFinishOrAreRefusedWhileUnbindWaits) {
    korvtest::Directory &srv = korvtest::shared_directory();
    std::string url = srv.url();
    LDAP *ld = ldap_init(const_cast<char *>(url.c_str()), 0);
    ASSERT_NE(ld, nullptr);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(ld, srv.suffix().c_str(), 0, "(objectClass=*)", nullptr, 0, &res), 0);
    const std::string expected = walk(ld, res);
    ASSERT_NE(expected, "");
    ASSERT_EQ(ldap_start_operation(ld), 0); // the held operation

    const int walkers = 8;
    std::atomic<int> running{0}, refused{0}, wrong{0};
    std::atomic<bool> unbind_returned{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < walkers; t++)
        pool.emplace_back([&] {
            bool counted = false;
            for (int round = 0; round < 1000000; round++) {
                std::string seen = walk(ld, res);
                if (seen.empty()) {
                    if (ldap_get_errno(ld) != -1)
                        wrong++;
                    refused++;
                    return;
                }
                if (seen != expected)
                    wrong++;
                if (!counted) {
                    running++;
                    counted = true;
                }
            }
        });
    for (int i = 0; i < 5000 && running.load() < walkers; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(running.load(), walkers);

    std::atomic<int> unbind_rc{-1};
    std::thread unbinder([&] {
        unbind_rc = ldap_unbind(ld);
        unbind_returned = true;
    });
    for (int i = 0; i < 10000 && refused.load() < walkers; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (std::thread &th : pool)
        th.join();
    EXPECT_EQ(refused.load(), walkers);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(unbind_returned.load());
    // Every walker's operations have ended: only the held one is counted.
    EXPECT_EQ(ld->ld_active_ops.load(), LDAP_OPS_UNBINDING | 1u);
    ldap_end_operation(ld);
    unbinder.join();
    EXPECT_EQ(unbind_rc.load(), 0);
}
