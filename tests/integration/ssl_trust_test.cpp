// Where trust comes from besides a PKCS #12 key database: a PEM bundle, a hashed CA directory
// and the system store, each given where a key database goes; a PEM certificate and key as the
// client identity; key databases others may write refused; and the reason of a refused server
// certificate in the session's error text. Real slapd servers with TLS.
#include <gtest/gtest.h>

#include "korvldap/korvldap.h"
#include "korv_test_support.h"
#include "slapd_fixture.h"
#include "tls_pki.h"

#include "ldap_bind.h"
#include "decode.h"
#include "ldap_error.h"
#include "ldap_exops.h"
#include "ldap_int.h"
#include "ldap_load.h"
#include "ldap_search.h"
#include "ldap_ssl.h"

#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const bool environment_set = [] {
    setenv("VTQKIT_LOCAL_INSTALL_MODE", "1", 1);
    return true;
}();

class Trust : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(environment_set);
        dir_ = korvtest::make_temp_dir("korv-trust");
        pki_ = new korvtest::TlsPki(dir_);
        main_ = start(pki_->server, {});
        stranger_ = start(pki_->stranger, {});
        wrong_name_ = start(pki_->wrong_name, {});
        demand_ = start(pki_->server, {"TLSVerifyClient demand"});
    }
    static void TearDownTestSuite() {
        for (korvtest::Slapd *s : {main_, stranger_, wrong_name_, demand_})
            delete s;
        delete pki_;
        korvtest::remove_tree(dir_);
    }
    static korvtest::Slapd *start(const korvtest::TlsCert &cert, std::vector<std::string> global) {
        korvtest::SlapdOptions o;
        o.tls = true;
        o.tls_ca_file = pki_->ca.cert;
        o.tls_cert_file = cert.cert;
        o.tls_key_file = cert.key;
        o.global_config = global;
        return new korvtest::Slapd(o);
    }
    // A fresh environment on keydb (no password): the result, the reason in *reason. The
    // first successful one is the client initialisation, which secure sessions need.
    static int environment(const std::string &keydb, int *reason) {
        *reason = -1;
        if (g_initialized_vtqkit.load() == 0)
            return ldap_ssl_client_init(keydb.c_str(), nullptr, 0, reason);
        return ldap_ssl_environment_init(keydb.c_str(), nullptr, 0, reason);
    }
    // An anonymous bind over ldaps to srv: the result, the session's error text in *text.
    static int bind(korvtest::Slapd &srv, std::string *text = nullptr) {
        ldap *ld = korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), srv.ldaps_port(), nullptr);
        if (ld == nullptr)
            return -1;
        int rc = korv_ldap_simple_bind_s(ld, nullptr, nullptr);
        char *t = nullptr;
        ldap_get_lderrno(ld, nullptr, &t);
        if (text != nullptr)
            *text = t != nullptr ? t : "";
        free(t);
        korv_ldap_unbind(ld);
        return rc;
    }
    static std::string dir_;
    static korvtest::TlsPki *pki_;
    static korvtest::Slapd *main_, *stranger_, *wrong_name_, *demand_;
};

std::string Trust::dir_;
korvtest::TlsPki *Trust::pki_;
korvtest::Slapd *Trust::main_, *Trust::stranger_, *Trust::wrong_name_, *Trust::demand_;

TEST_F(Trust, PemBundleHashedDirectoryAndSystemStoreStandForTheKeyDatabase) {
    int reason = -1;
    ASSERT_EQ(environment(pki_->ca.cert, &reason), 0);
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(bind(*main_), 0);
    EXPECT_EQ(bind(*stranger_), 116);

    std::string cadir = dir_ + "/cadir";
    ASSERT_EQ(mkdir(cadir.c_str(), 0755), 0);
    korvtest::write_file(cadir + "/ca.pem", korvtest::read_file(pki_->ca.cert));
    ASSERT_EQ(korvtest::run_command({"openssl", "rehash", cadir}).status, 0);
    ASSERT_EQ(environment(cadir, &reason), 0);
    EXPECT_EQ(bind(*main_), 0);

    // The test CA is not among the system's: its servers are refused, the store is read.
    ASSERT_EQ(environment("@system", &reason), 0);
    std::string text;
    EXPECT_EQ(bind(*main_, &text), 116);
    EXPECT_EQ(text, "server certificate refused at depth 1 (subject /CN=korvldap test CA): "
                    "self-signed certificate in certificate chain");
}

// A key database holds the trust anchors: one that its group or others may write is refused,
// as the stash file is; a file that is not there names the toolkit's reason.
TEST_F(Trust, KeyDatabaseOthersMayWriteIsRefused) {
    std::string bundle = dir_ + "/writable.pem";
    korvtest::write_file(bundle, korvtest::read_file(pki_->ca.cert));
    int reason = -1;
    for (mode_t mode : {0664, 0646}) {
        chmod(bundle.c_str(), mode);
        EXPECT_EQ(environment(bundle, &reason), 113) << mode;
        EXPECT_EQ(reason, 416) << mode; // "Permission denied"
    }
    EXPECT_EQ(environment(dir_ + "/absent.pem", &reason), 113);
    EXPECT_EQ(reason, 202);
    chmod(bundle.c_str(), 0644);
    EXPECT_EQ(environment(bundle, &reason), 0);
}

// 116, and a text that says which certificate was refused and why.
TEST_F(Trust, RefusedCertificateSaysWhyAndWhichCertificate) {
    int reason = -1;
    ASSERT_EQ(environment(pki_->ca.cert, &reason), 0);
    struct Case {
        korvtest::Slapd *srv;
        const char *why; // OpenSSL's words
    } cases[] = {
        {stranger_, "unable to get local issuer certificate"},
        {wrong_name_, "IP address mismatch"},
    };
    for (const Case &c : cases) {
        std::string text;
        EXPECT_EQ(bind(*c.srv, &text), 116);
        EXPECT_NE(text.find("server certificate refused at depth 0 (subject "), std::string::npos)
            << text;
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
    }
}

// A PEM certificate and key are the identity of every connection that names no label.
TEST_F(Trust, PemClientIdentityIsSentWithoutALabel) {
    ASSERT_EQ(ldap_ssl_set_client_pem(pki_->alice.cert.c_str(), pki_->alice.key.c_str()), 0);
    int reason = -1;
    ASSERT_EQ(environment(pki_->ca.cert, &reason), 0);
    ldap *ld = korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), demand_->ldaps_port(), nullptr);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), 0);
    char *who = nullptr;
    berval *authzid = nullptr;
    EXPECT_EQ(ldap_extended_operation_s(ld, "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr, nullptr,
                                        &who, &authzid),
              0);
    ASSERT_NE(authzid, nullptr);
    EXPECT_EQ(std::string(authzid->bv_val, authzid->bv_len),
              "dn:cn=alice,ou=people,dc=example,dc=com");
    free(who);
    ber_bvfree(authzid);
    korv_ldap_unbind(ld);
    // A key that is not the certificate's fails the environment.
    ASSERT_EQ(ldap_ssl_set_client_pem(pki_->alice.cert.c_str(), pki_->bob.key.c_str()), 0);
    EXPECT_EQ(environment(pki_->ca.cert, &reason), 113);
    EXPECT_EQ(reason, 404);
    ASSERT_EQ(ldap_ssl_set_client_pem(nullptr, nullptr), 0);
}

// korvldapsearch over ldaps:// with the TLS keys of ldap.conf, .ldaprc and LDAPTLS_*.
TEST_F(Trust, KorvldapsearchTakesTheTlsKeysOfLdapConf) {
    const std::string tool = KORV_BINARY_DIR "/tools/korvldapsearch/korvldapsearch";
    const std::string home = dir_ + "/home";
    mkdir(home.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    unsetenv("LDAPNOINIT");
    auto run = [&](korvtest::Slapd &srv, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {tool, "-x", "-H", srv.ldaps_url(), "-b", "",
                                         "-s",  "base", "-LLL", "1.1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return korvtest::run_command(argv);
    };
    setenv("LDAPTLS_CACERT", pki_->ca.cert.c_str(), 1);
    korvtest::CommandResult r = run(*main_);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "dn:\n\n");
    unsetenv("LDAPTLS_CACERT");

    korvtest::write_file(home + "/.ldaprc", "TLS_CACERT " + pki_->ca.cert + "\n");
    r = run(*main_);
    EXPECT_EQ(r.status, 0) << r.output;
    // A server the trust does not vouch for: refused, and said why.
    r = run(*stranger_);
    EXPECT_EQ(r.status, 116) << r.output;
    EXPECT_NE(r.output.find("\tadditional info: server certificate refused at depth 0 (subject "),
              std::string::npos)
        << r.output;
    // TLS_REQCERT never connects all the same, and warns.
    setenv("LDAPTLS_REQCERT", "never", 1);
    r = run(*stranger_);
    unsetenv("LDAPTLS_REQCERT");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("korvldapsearch: warning: TLS_REQCERT never: the server's certificate "
                            "is not verified"),
              std::string::npos)
        << r.output;
    // A client identity from TLS_CERT and TLS_KEY, which the demanding server takes.
    korvtest::write_file(home + "/.ldaprc", "TLS_CACERT " + pki_->ca.cert + "\nTLS_CERT " +
                                                pki_->alice.cert + "\nTLS_KEY " +
                                                pki_->alice.key + "\n");
    r = korvtest::run_command({tool, "-Q", "-Y", "EXTERNAL", "-H", demand_->ldaps_url(),
                               "--whoami"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("dn:cn=alice,ou=people,dc=example,dc=com"), std::string::npos)
        << r.output;
    unlink((home + "/.ldaprc").c_str());
}

} // namespace
