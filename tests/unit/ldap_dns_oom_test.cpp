// Out-of-memory paths of server discovery: each failing allocation gives 90 (or, where the
// failure only hides the server-information file, 133) and leaves nothing allocated.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "alloc_fail.h"
#include "korv_test_support.h"
#include "ldap_dns.h"
#include "ldap_userinfo.h"

namespace {

// Repeats the server-discovery calls under alloc_fail_walk, which hands the body the number of the
// allocation being failed. Each body accepts either the whole result or a no-memory style failure,
// and frees what it received. The fixture writes the server file and first triggers work that
// lasts for the process, so that it does not fall inside a walk. This function counts a list by
// following se_next and gives 0 for a null one.
size_t count(LDAPServerEntry *l) {
    size_t n = 0;
    for (; l != nullptr; l = l->se_next)
        n++;
    return n;
}

class DnsOutOfMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!korvtest::alloc_fail_available())
            GTEST_SKIP() << "allocation-failure harness not available in this build";
        dir_ = korvtest::make_temp_dir("dnsoom");
        conf_ = dir_ + "/servers.conf";
        std::ofstream(conf_)
            << "0\nldap example.com a 1 0 389 0 1 \"dc=example,dc=com\" \"v\" \"i\"\n"
            << "ldap example.com b 0 5\nldap example.com c 0 5 636 0 2\n";
        // Points into the fresh directory, where this set-up writes no such file.
        setenv("ZUNLDAP_USER_INFO_FILE", (dir_ + "/ldap_user_info").c_str(), 1);
        // The user look-up falls back to a second name-service module, loaded and kept for the
        // process, when reading the passwd file fails: load it outside the walks.
        char *d = nullptr;
        ldap_network_domain_get(&d, nullptr);
        // The first look-up ran normally; this one loses its first allocation, which sends it down
        // the fall-back path.
        korvtest::alloc_fail_begin(1);
        ldap_network_domain_get(&d, nullptr);
        korvtest::alloc_fail_end();
        free(d);
    }
    void TearDown() override {
        unsetenv("ZUNLDAP_USER_INFO_FILE");
        korvtest::remove_tree(dir_);
    }
    std::string dir_, conf_;
};

TEST_F(DnsOutOfMemory, ServerInfoFileIsReadWholeOrNotAtAll) {
    std::string text = "0\nldap example.com a 1 0 389 0 1 \"dc=x\" \"v\" \"i\"\n"
                       "ldap example.com b\n";
    korvtest::alloc_fail_walk([&](long nth) {
        // Opening the stream allocates too, so the failing allocation may be this one; the parser
        // is then not reached.
        FILE *f = fmemopen(text.data(), text.size(), "r");
        if (f == nullptr)
            return;
        // The marker shows whether the parser stores null on failure, which a list starting as
        // null could not.
        LDAPServerEntry *list = reinterpret_cast<LDAPServerEntry *>(0x1);
        int rc = ldap_server_conf_parse(f, &list);
        fclose(f);
        if (rc == 0) {
            EXPECT_EQ(count(list), 2u) << nth;
        } else {
            EXPECT_EQ(rc, LDAP_NO_MEMORY) << nth;
            EXPECT_EQ(list, nullptr) << nth;
        }
        // The marker is not a real entry, so it is swapped for null before freeing.
        ldap_server_free_list(list == reinterpret_cast<LDAPServerEntry *>(0x1) ? nullptr : list);
    });
}

TEST_F(DnsOutOfMemory, LocatingFromTheFileAndTheHostList) {
    // The request takes writable strings, hence a named string whose data goes into the
    // null-terminated array.
    std::string domain = "example.com";
    char *domains[] = {domain.data(), nullptr};
    LDAPLocateRequest r{};
    r.lr_search_source = 1;
    r.lr_file_name = conf_.c_str();
    r.lr_dns_domains = domains;
    long made = korvtest::alloc_fail_walk([&](long nth) {
        LDAPServerEntry *list = nullptr;
        int rc = ldap_server_locate(&r, &list);
        if (rc == 0) {
            EXPECT_EQ(count(list), 3u) << nth;
        } else {
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_DNS_NO_SERVERS) << nth << " " << rc;
            EXPECT_EQ(list, nullptr) << nth;
        }
        ldap_server_free_list(list);
    });
    // Guards against a walk that ends early and would pass without having tested much.
    EXPECT_GT(made, 20);
    korvtest::alloc_fail_walk([&](long nth) {
        char *hosts = auto_server_locate(&r, 1);
        if (hosts != nullptr) {
            std::string h = hosts;
            // Both orders are accepted for the two hosts. b names no port in the file and gets
            // 389, c gives 636, and a, whose line has 1 after the name where the others have 0, is
            // not offered.
            EXPECT_TRUE(h == "b:389 c:636" || h == "c:636 b:389") << h;
        }
        free(hosts);
    });
}

TEST_F(DnsOutOfMemory, DnsAnswerParsing) {
    // Two SRV records for example.com, the second with a compressed target.
    const unsigned char msg[] = {
        0x12, 0x34, 0x81, 0x80, 0,    1,   0,   2,   0,    0,   0,   0,    4, 'l', 'd', 'a', 'p',
        3,    't',  'c',  'p',  7,    'e', 'x', 'a', 'm',  'p', 'l', 'e',  3, 'c', 'o', 'm', 0,
        0,    255,  0,    1,    0xc0, 12,  0,   33,  0,    1,   0,   0,    1, 44,  0,   9,   0,
        0,    0,    1,    1,    0x85, 1,   'a', 0,   0xc0, 12,  0,   33,   0, 1,   0,   0,   1,
        44,   0,    10,   0,    1,    0,   1,   1,   0x85, 1,   'b', 0xc0, 21};
    korvtest::alloc_fail_walk([&](long nth) {
        LDAPServerEntry *list = nullptr;
        int rc = ldap_dns_parse_message(msg, sizeof msg, 0x1234, 255, "example.com", &list);
        if (rc == 0) {
            EXPECT_EQ(count(list), 2u);
        } else {
            // The message is the same on every pass and parses when memory suffices, so lack of
            // memory is the only failure accepted.
            EXPECT_EQ(rc, LDAP_NO_MEMORY) << nth;
        }
        ldap_server_free_list(list);
    });
}

} // namespace
