// Server discovery against a real DNS server (dnsmasq, started by the test) that points at the
// test program's slapd, and ldap_init on a URL that names only a DN.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discovery_util.h"
#include "dnsmasq_fixture.h"
#include "ldap_connect.h"
#include "korv_test_support.h"
#include "ldap_dn.h"
#include "ldap_dns.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "slapd_fixture.h"

namespace {

// One DNS server serves the whole suite, while the directory with resolv.conf is set up afresh for
// each test. The tests only query the server, so they can run in any order.
class DnsDiscovery : public korvtest::DiscoveryDirTest {
  protected:
    static void SetUpTestSuite() {
        // slapd has to run first, because its port is written into the DNS records below.
        korvtest::Slapd &slapd = korvtest::shared_slapd();
        port_ = slapd.port();
        std::string p = std::to_string(port_);
        // The fields after an SRV name are target, port, priority and weight. ldap1 has priority 0
        // and ldap2 priority 5, and the lower one comes first. The TXT record at each target holds
        // the URL that is really used: ldap2's SRV port is 0, and 6360 comes from its TXT record
        // alone.
        std::vector<std::string> records = {
            "srv-host=_ldap._tcp.example.com,ldap1.example.com," + p + ",0,10",
            "srv-host=_ldap._tcp.example.com,ldap2.example.com,0,5,10",
            "txt-record=ldap1.example.com,\"service:ldap://127.0.0.1:" + p +
                "/dc=example,dc=com\",\"ldaptype:master\",\"ldapvendor:test\"",
            "txt-record=ldap2.example.com,\"service:ldaps://127.0.0.2:6360/dc=example,dc=com\"",
        };
        // Sixteen servers for one name: more than a plain UDP answer carries.
        for (int i = 0; i < 16; i++)
            records.push_back("srv-host=_ldap._tcp.many.example.com,m" + std::to_string(i) +
                              ".example.com,389,0,1");
        dns_ = new korvtest::Dnsmasq(records);
    }
    static void TearDownTestSuite() {
        delete dns_;
        dns_ = nullptr;
    }
    // The base class runs first because dir_ is used right after it. The stream is a temporary, so
    // the file is written and closed at the end of the statement, before the test body reads it
    // through the library.
    void SetUp() override {
        DiscoveryDirTest::SetUp();
        std::ofstream(dir_ + "/resolv.conf")
            << "nameserver " << dns_->address() << "\nsearch example.com\n";
    }

    // Static because the suite functions are static and because the values must outlive the
    // fixture object, which is made anew for each test.
    static int port_;
    static korvtest::Dnsmasq *dns_;
};

int DnsDiscovery::port_ = 0;
korvtest::Dnsmasq *DnsDiscovery::dns_ = nullptr;

TEST_F(DnsDiscovery, SrvAndHostTxtRecordsDescribeTheServers) {
    std::string ns = dns_->address();
    // The request holds plain pointers into ns and domain, in arrays ended by a null pointer, so
    // these locals must live until the call returns.
    char *servers[] = {ns.data(), nullptr};
    char domain[] = "example.com";
    char *domains[] = {domain, nullptr};
    // The braces zero each field that is not set below. The service key stays null, and the
    // "_ldap" expected in the result shows the default used for it.
    LDAPLocateRequest r{};
    r.lr_search_source = 2;
    r.lr_name_servers = servers;
    r.lr_dns_domains = domains;
    r.lr_timeout = 5;
    LDAPServerEntry *list = nullptr;
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    ASSERT_NE(list, nullptr);
    // Host, port and suffix come from the TXT record's URL, not from the SRV target
    // ldap1.example.com.
    EXPECT_STREQ(list->se_host, "127.0.0.1");
    EXPECT_EQ(list->se_port, port_);
    EXPECT_EQ(list->se_security, 1);
    EXPECT_EQ(list->se_replica, 1);
    EXPECT_STREQ(list->se_vendor, "test");
    EXPECT_STREQ(list->se_suffix, "dc=example,dc=com");
    EXPECT_STREQ(list->se_service, "_ldap");
    EXPECT_STREQ(list->se_domain, "example.com");
    // The second entry is the one with SRV priority 5. Reading its fields needs it to exist, hence
    // the assertion.
    ASSERT_NE(list->se_next, nullptr);
    EXPECT_STREQ(list->se_next->se_host, "127.0.0.2");
    EXPECT_EQ(list->se_next->se_port, 6360);
    EXPECT_EQ(list->se_next->se_security, 2);
    EXPECT_EQ(list->se_next->se_next, nullptr);
    // The caller owns the list, and one call on its head releases the whole chain.
    ldap_server_free_list(list);
}

// An SRV answer here takes at least 34 bytes when its target is written in full: 2 for the name
// pointer, 10 fixed, 6 for priority, weight and port, 16 for m0.example.com. Sixteen of them pass
// 544 bytes, over the 512 of a plain UDP reply.
TEST_F(DnsDiscovery, LargeAnswerIsTruncatedOverUdpAndWholeOverTcp) {
    std::string ns = dns_->address();
    char *servers[] = {ns.data(), nullptr};
    char domain[] = "many.example.com";
    char *domains[] = {domain, nullptr};
    // Gives 0 for a null list, so a call that found nothing can be counted as well.
    auto count = [](LDAPServerEntry *l) {
        size_t n = 0;
        for (; l != nullptr; l = l->se_next)
            n++;
        return n;
    };
    // One request serves all three calls; only the connection type changes between them, so any
    // difference in the answers comes from it.
    LDAPLocateRequest r{};
    r.lr_search_source = 2;
    r.lr_name_servers = servers;
    r.lr_dns_domains = domains;
    r.lr_timeout = 5;
    r.lr_service_key = "_ldap";
    r.lr_protocol = "_tcp";
    LDAPServerEntry *list = nullptr;

    r.lr_connection_type = 1; // UDP only: what arrived, flagged as truncated
    // The call returns an error code and still fills the list, so the caller has to free it in
    // this case too.
    EXPECT_EQ(ldap_server_locate(&r, &list), LDAP_DNS_TRUNCATED);
    size_t udp = count(list);
    EXPECT_GT(udp, 0u);
    // At least one server but not all sixteen: the exact number depends on how many records fit,
    // so it is not fixed here.
    EXPECT_LT(udp, 16u);
    ldap_server_free_list(list);

    r.lr_connection_type = 0; // UDP, then TCP for the whole answer
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    EXPECT_EQ(count(list), 16u);
    ldap_server_free_list(list);

    r.lr_connection_type = 2;
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    EXPECT_EQ(count(list), 16u);
    ldap_server_free_list(list);
}

TEST_F(DnsDiscovery, LdapInitOnADnFindsTheServersThroughDns) {
    // Three slashes mean an empty host, which leaves only the DN. dc=example,dc=com becomes the
    // domain example.com, whose records are then looked up.
    LDAP *ld = ldap_init(const_cast<char *>("ldap:///dc=example,dc=com"), 0);
    ASSERT_NE(ld, nullptr);
    // Equality shows that the ldaps server was left out, as ld_defhost would otherwise list a
    // second host.
    EXPECT_EQ(std::string(ld->ld_defhost), "127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(ldap_unbind(ld), 0);

    // The upper-case scheme checks that it is matched without regard to case.
    ld = ldap_init(const_cast<char *>("LDAPS:///dc=example,dc=com"), 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_STREQ(ld->ld_defhost, "127.0.0.2:6360") << "only servers marked secure";
    EXPECT_EQ(ldap_unbind(ld), 0);

    // o=elsewhere has no dc component to make a domain from, so there is no server to find and no
    // handle to release.
    EXPECT_EQ(ldap_init(const_cast<char *>("ldap:///o=elsewhere"), 0), nullptr);
}

// Every call works on its own request and state: threads asking for plain and secure servers
// at once each get their own answer.
TEST_F(DnsDiscovery, ConcurrentHandlesOnDnsGetTheirOwnServers) {
    const std::string plain = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::thread> threads;
    // One int per thread, so each writes only its own element and no lock is needed. A
    // vector<bool> would pack neighbours into shared bytes.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; i++) {
                // Thread 0 asks plain, secure, plain, secure, plain, and thread 1 the opposite, so
                // in the same round half the threads want the other kind of server. State shared
                // between calls would show up as a wrong host.
                bool secure = (t + i) % 2 == 1;
                LDAP *ld = ldap_init(const_cast<char *>(secure ? "ldaps:///dc=example,dc=com"
                                                               : "ldap:///dc=example,dc=com"),
                                     0);
                // Leaving early keeps the count below 5, so the check after the join reports the
                // failure.
                if (ld == nullptr)
                    return;
                ok[t] += std::string(ld->ld_defhost) == (secure ? "127.0.0.2:6360" : plain);
                ldap_unbind(ld);
            }
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(ok[t], 5) << "thread " << t;
}

// End to end: the handle made from a DN alone searches the slapd that DNS named.
TEST_F(DnsDiscovery, SearchThroughAHandleFoundByDnsReturnsTheEntries) {
    // The entries get a subtree of their own because this slapd is shared: what other tests add
    // elsewhere cannot change the count below. The parent is listed first, since a child can't be
    // added without it.
    korvtest::shared_slapd().add("dn: ou=found,dc=example,dc=com\nobjectClass: organizationalUnit\n"
                                 "ou: found\n\n"
                                 "dn: cn=alpha,ou=found,dc=example,dc=com\nobjectClass: person\n"
                                 "cn: alpha\nsn: a\n\n"
                                 "dn: cn=beta,ou=found,dc=example,dc=com\nobjectClass: person\n"
                                 "cn: beta\nsn: b\n");
    LDAP *ld = ldap_init(const_cast<char *>("ldap:///dc=example,dc=com"), 0);
    ASSERT_NE(ld, nullptr);
    LDAPMessage *res = nullptr;
    // Scope 2 covers the whole subtree, the base included, but ou=found is an organizationalUnit
    // and the filter drops it. That leaves alpha and beta.
    ASSERT_EQ(ldap_search_s(ld, "ou=found,dc=example,dc=com", 2, "(objectClass=person)", nullptr, 0,
                            &res),
              0);
    EXPECT_EQ(ldap_count_entries(ld, res), 2);
    // A set, because the server may return the entries in any order.
    std::set<std::string> dns;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        ASSERT_NE(dn, nullptr);
        dns.insert(dn);
        // ldap_get_dn hands over a new string for each entry; the entries themselves belong to res
        // and stay valid until ldap_msgfree.
        free(dn);
    }
    EXPECT_EQ(dns, (std::set<std::string>{"cn=alpha,ou=found,dc=example,dc=com",
                                          "cn=beta,ou=found,dc=example,dc=com"}));
    ldap_msgfree(res);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST_F(DnsDiscovery, HandleOnADnConnectsToTheSlapdFound) {
    LDAP *ld = ldap_init(const_cast<char *>("ldap:///dc=example,dc=com"), 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(open_default_connection(ld), 0);
    EXPECT_EQ(ld->ld_defconn->lc_connected, 1);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

} // namespace
