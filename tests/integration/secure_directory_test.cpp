// Secure sessions against the chosen server (slapd, or 389 with KORV_TEST_DIRECTORY=389) with
// TLS: bind, search and the peer's names over ldaps through the exported calls, an open
// connection secured afterwards, and a password change over the secure connection (389 allows
// one only there).
#include <gtest/gtest.h>

#include "dirsrv_fixture.h"
#include "korv_test_support.h"
#include "korvldap/korvldap.h"
#include "slapd_fixture.h"
#include "tls_pki.h"

#include "decode.h"
#include "fber_io.h"
#include "fencode.h"
#include "ldap_bind.h"
#include "ldap_exops.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_options.h"
#include "ldap_ssl.h"
#include "ldap_unbind.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Before anything of the library runs: the toolkit of the build tree.
const bool environment_set = [] {
    // The initialiser of a namespace constant like this one runs before main, and so before the
    // suite's set-up. The last argument replaces a value already present in the environment.
    setenv("VTQKIT_LOCAL_INSTALL_MODE", "1", 1);
    return true;
}();

const char kPassword[] = "p12-secret";
const char kPeople[] = "ou=people,dc=example,dc=com";
const char kUser[] = "cn=carol,ou=people,dc=example,dc=com";

// One server, one set of certificates and one client initialisation serve the whole suite. The
// password test changes carol's password for good; the other tests bind as the root DN, so their
// order does not matter.
class SecureDirectory : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(environment_set);
        dir_ = new std::string(korvtest::make_temp_dir("korv-secure"));
        pki_ = new korvtest::TlsPki(*dir_);
        std::string keydb = pki_->export_p12("ca.p12", nullptr, "ca", kPassword);
        korvtest::SlapdOptions o;
        // Both kinds of server get the same certificates and entries, so the tests expect the same
        // from either. The LDIF begins below the suffix and relies on the fixture to add the
        // suffix entry.
        o.tls = true;
        o.tls_ca_file = pki_->ca.cert;
        o.tls_cert_file = pki_->server.cert;
        o.tls_key_file = pki_->server.key;
        o.ldif = "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n"
                 "dn: cn=alice,ou=people,dc=example,dc=com\nobjectClass: person\ncn: alice\n"
                 "sn: A\n\n"
                 "dn: cn=carol,ou=people,dc=example,dc=com\nobjectClass: person\ncn: carol\n"
                 "sn: C\nuserPassword: old-pw\n\n";
        korvtest::DirsrvOptions d;
        d.tls = true;
        d.tls_ca_file = o.tls_ca_file;
        d.tls_cert_file = o.tls_cert_file;
        d.tls_key_file = o.tls_key_file;
        d.ldif = o.ldif;
        // The statics are raw pointers, so ownership is released here and TearDownTestSuite has to
        // delete them.
        server_ = korvtest::start_directory(o, d).release();
        // Starts at -1 so that the 0 expected below must have been written by the call.
        int reason = -1;
        ASSERT_EQ(korv_ldap_ssl_client_init(const_cast<char *>(keydb.c_str()),
                                            const_cast<char *>(kPassword), 0, &reason),
                  0);
        EXPECT_EQ(reason, 0);
    }
    static void TearDownTestSuite() {
        // The server goes first, while its certificate files still exist, and the string dir_
        // last, since remove_tree still reads it.
        delete server_;
        delete pki_;
        korvtest::remove_tree(*dir_);
        delete dir_;
    }

    // Counts the persons one level below ou=people, alice and carol, so 2 is expected. A failed
    // search returns the negated result code, for example -32 for a missing base, so it cannot
    // pass for a count and the test output shows the cause.
    static int count_people(ldap *ld) {
        ldapmsg *res = nullptr;
        int rc = korv_ldap_search_s(ld, kPeople, 1, "(objectClass=person)", nullptr, 0, &res);
        int n = rc == 0 ? korv_ldap_count_entries(ld, res) : -rc;
        korv_ldap_msgfree(res);
        return n;
    }

    static std::string *dir_;
    static korvtest::TlsPki *pki_;
    static korvtest::Directory *server_;
};

std::string *SecureDirectory::dir_;
korvtest::TlsPki *SecureDirectory::pki_;
korvtest::Directory *SecureDirectory::server_;

TEST_F(SecureDirectory, BindSearchAndThePeersNamesOverLdaps) {
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ldap *ld = korv_ldap_ssl_init(const_cast<char *>(host), server_->ldaps_port(), nullptr);
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(korv_ldap_simple_bind_s(ld, server_->root_dn().c_str(),
                                          server_->root_password().c_str()),
                  0);
        EXPECT_EQ(count_people(ld), 2);
        // Neither 0 nor 1, so the check shows that the option was really written.
        int socket = -7;
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_SOCKET, &socket), 0);
        EXPECT_EQ(socket, 1);
        char *cn = nullptr, *alt = nullptr;
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_PEER_CN, &cn), 0);
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_PEER_ALTNAME, &alt), 0);
        EXPECT_STREQ(cn, "localhost");
        EXPECT_STREQ(alt, "127.0.0.1");
        // The option hands out strings that belong to the caller, who releases them with free.
        free(cn);
        free(alt);
        EXPECT_EQ(korv_ldap_unbind(ld), 0);
    }
}

TEST_F(SecureDirectory, SslStartSecuresTheOpenDefaultConnection) {
    // The connection goes to the ldaps port, where the server expects a TLS handshake first.
    // Nothing may be sent before ldap_ssl_start, so the bind has to come after it.
    LDAP *ld = ldap_open(const_cast<char *>("127.0.0.1"), server_->ldaps_port());
    ASSERT_NE(ld, nullptr);
    int version = 3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    EXPECT_EQ(ldap_ssl_start(ld, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ldap_simple_bind_s(ld, server_->root_dn().c_str(), server_->root_password().c_str()),
              0);
    EXPECT_EQ(count_people(ld), 2);
    ldap_unbind(ld);
}

TEST_F(SecureDirectory, PasswordModifyOverTheSecureConnection) {
    BerElement *ber = fber_alloc();
    ASSERT_NE(ber, nullptr);
    // Builds the password modify request: a sequence with context tag 0 for the user and tag 2 for
    // the new password. Tag 1, the old password, is optional and left out, since the root DN makes
    // the change.
    ASSERT_EQ(fber_printf_w(ber, "{tsts}", 0x80u, kUser, 0x82u, "new-pw"), 0);
    struct berval *value = nullptr;
    ASSERT_EQ(fber_flatten(ber, &value), 0);
    // The flattened value does not depend on the encoder, which can go before the request is sent;
    // value itself is freed after the operation.
    fber_free(ber);
    ldap *ld = korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), server_->ldaps_port(), nullptr);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(
        korv_ldap_simple_bind_s(ld, server_->root_dn().c_str(), server_->root_password().c_str()),
        0);
    EXPECT_EQ(ldap_extended_operation_s(ld, "1.3.6.1.4.1.4203.1.11.1", value, nullptr, nullptr,
                                        nullptr, nullptr),
              0);
    ber_bvfree(value);
    // Checking the old password as well shows that it was replaced and not merely joined by a
    // second value. The successful bind after it uses the same connection, which must survive the
    // refused one.
    EXPECT_EQ(korv_ldap_simple_bind_s(ld, kUser, "old-pw"), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(korv_ldap_simple_bind_s(ld, kUser, "new-pw"), 0);
    korv_ldap_unbind(ld);
}

} // namespace
