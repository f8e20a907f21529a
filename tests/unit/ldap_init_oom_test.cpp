// Out-of-memory paths of handle creation, URL parsing, BER allocation and the copying options:
// each failing allocation gives null or 90/99 and leaves nothing allocated.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "alloc_fail.h"
#include "fber_io.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_options.h"
#include "ldap_unbind.h"
#include "ldap_url.h"

namespace {

class OutOfMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test walks
        // allocations without the harness.
        if (!korvtest::alloc_fail_available())
            GTEST_SKIP() << "allocation-failure harness not available in this build";
        // Process-wide state (trace set-up, environment defaults) is made once, outside the
        // windows.
        setenv("UCXDIR", "/opt/ZUN/ldap/V6.3.1", 1);
        LDAP *warm = ldap_init(const_cast<char *>("localhost"), 0);
        ASSERT_NE(warm, nullptr);
        ldap_unbind(warm);
    }
};

} // namespace

TEST_F(OutOfMemory, UrlParsingIsAllOrNothing) {
    // Host, port, escaped DN, three attributes, scope and filter are all present, so the parser
    // has many separate copies to undo.
    const char *url = "ldaps://[::1]:1636/o=x%20y?cn,sn,mail?sub?(cn=a*)";
    long made = korvtest::alloc_fail_walk([&](long nth) {
        // The pointer starts as a non-null marker that is never followed. Finding null after a
        // failure therefore proves that the parser cleared it.
        LDAPURLDesc *d = reinterpret_cast<LDAPURLDesc *>(0x1);
        int rc = ldap_url_parse(url, &d);
        if (rc == 0) {
            ASSERT_NE(d, nullptr);
            EXPECT_STREQ(d->lud_dn, "o=x y");
            ldap_free_urldesc(d);
        } else {
            EXPECT_EQ(rc, 99) << nth;
            EXPECT_EQ(d, nullptr);
        }
    });
    // A lower bound guards against a walk that met hardly any allocations and so tested nothing.
    EXPECT_GT(made, 8);
    // The default filter is the last copy.
    korvtest::alloc_fail_walk([&](long nth) {
        LDAPURLDesc *d = nullptr;
        int rc = ldap_url_parse("ldap://h/o=x", &d);
        EXPECT_TRUE(rc == 0 || rc == 99) << nth;
        ldap_free_urldesc(d);
    });
}

TEST_F(OutOfMemory, HandleCreationIsAllOrNothing) {
    // A plain name, a URL and null take different routes to the default host. The cast gives the
    // list a single element type, which a bare nullptr would prevent.
    for (const char *host : {"dir.example", "ldap://dir.example:1636/o=x", (const char *)nullptr}) {
        long made = korvtest::alloc_fail_walk([&](long nth) {
            LDAP *ld = ldap_init(const_cast<char *>(host), 0);
            // Without a handle there is no error code to read, so null is simply accepted. A
            // handle that was made must be unbound in the same run.
            if (ld != nullptr) {
                EXPECT_EQ(ldap_unbind(ld), 0) << nth;
            }
        });
        EXPECT_GT(made, 4) << (host != nullptr ? host : "(null)");
    }
}

TEST_F(OutOfMemory, BerElementWithOptions) {
    LDAP *ld = ldap_init(const_cast<char *>("localhost"), 0);
    ASSERT_NE(ld, nullptr);
    // Storing an error before the walk keeps that record's allocation out of the count of exactly
    // one below.
    ldap_set_exterror_direct(ld, 0); // the thread's record exists already
    // 0 writing, 1 reading, 2 a request's element sized for it.
    for (int kind : {0, 1, 2}) {
        long made = korvtest::alloc_fail_walk([&](long nth) {
            BerElement *ber =
                kind == 2 ? alloc_request_ber(ld, 200) : alloc_ber_with_options(ld, kind);
            if (ber == nullptr) {
                EXPECT_EQ(ldap_get_errno_direct(ld), 90) << nth;
            } else {
                EXPECT_EQ(ber->ber_version, 3);
                fber_free(ber);
            }
        });
        EXPECT_EQ(made, 1); // the options are held in the element itself
    }
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST_F(OutOfMemory, CopyingOptionsGive90) {
    LDAP *ld = ldap_init(const_cast<char *>("localhost"), 0);
    ASSERT_NE(ld, nullptr);
    ldap_set_exterror_direct(ld, 0);
    struct timeval limit = {1, 0};
    korvtest::alloc_fail_walk([&](long nth) {
        int rc = ldap_set_option(ld, 153, "TLS_AES_256_GCM_SHA384");
        if (rc == 90)
            EXPECT_EQ(ld->ld_ssl_cipher_ex, nullptr) << nth;
        else
            EXPECT_EQ(rc, 0);
        // Clearing the option must succeed in every run. It also returns the cipher field to null,
        // which the check after a 90 relies on in the next run.
        EXPECT_EQ(ldap_set_option(ld, 153, nullptr), 0);
        rc = ldap_set_option(ld, 70, &limit);
        EXPECT_TRUE(rc == 0 || rc == 90) << nth;
        EXPECT_EQ(ldap_set_option(ld, 70, nullptr), 0);
        LDAPAPIInfo info{};
        // The version is filled in before the call, and the other members start as zero.
        info.ldapai_info_version = 1;
        rc = ldap_get_option(ld, 20, &info);
        if (rc == 0) {
            // The string goes first because it is reached through the array.
            free(info.ldapai_extensions[0]);
            free(info.ldapai_extensions);
        } else {
            EXPECT_EQ(rc, 90) << nth;
            // After a failure both pointers are null, so the caller has nothing to release.
            EXPECT_EQ(info.ldapai_extensions, nullptr);
            EXPECT_EQ(info.ldapai_vendor_name, nullptr);
        }
    });
    EXPECT_EQ(ldap_unbind(ld), 0);
}
