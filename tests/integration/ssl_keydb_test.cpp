// Key databases and the security environment against a real slapd with TLS: databases made by
// the openssl command, passwords and stash files (written by korvkeydb), the session time-out
// bounds, a CA nobody trusts, and environments replaced while sessions still hold the old one.
#include <gtest/gtest.h>

#include "korvldap/korvldap.h"
#include "korv_test_support.h"
#include "slapd_fixture.h"
#include "tls_pki.h"
#include "trace_capture.h"

#include "ldap_int.h"
#include "ldap_load.h"
#include "ldap_options.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace {

// The lambda runs while static objects are initialised, before main starts the tests, so the
// variable is in place when a test makes its first library call. The constant exists so that
// SetUpTestSuite has something to assert.
const bool environment_set = [] {
    setenv("VTQKIT_LOCAL_INSTALL_MODE", "1", 1);
    return true;
}();

// The directory, the certificates and the slapd are static and shared by the suite. The security
// environment is shared as well, being process-wide: a test that opens sessions in this process
// first initialises an environment from its own database, so it does not depend on what the test
// before it left behind.
class KeyDatabase : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(environment_set);
        // The order matters: TlsPki puts its files in dir_, and slapd takes its CA, certificate
        // and key from those files. Teardown goes the other way and deletes the server before the
        // tree is removed.
        dir_ = korvtest::make_temp_dir("korv-keydb");
        pki_ = new korvtest::TlsPki(dir_);
        korvtest::SlapdOptions o;
        o.tls = true;
        o.tls_ca_file = pki_->ca.cert;
        o.tls_cert_file = pki_->server.cert;
        o.tls_key_file = pki_->server.key;
        srv_ = new korvtest::Slapd(o);
    }
    static void TearDownTestSuite() {
        delete srv_;
        delete pki_;
        korvtest::remove_tree(dir_);
    }

    // An anonymous bind over ldaps in a new session: 0, or the failure.
    static int anonymous_bind() {
        ldap *ld = korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), srv_->ldaps_port(), nullptr);
        if (ld == nullptr)
            return -1;
        // korv_ldap_ssl_init only makes the session. The handshake happens in this bind, so an
        // untrusted server shows up here as 116 and not as a null session; the -1 above stands for
        // a session that could not be made.
        int rc = korv_ldap_simple_bind_s(ld, nullptr, nullptr);
        korv_ldap_unbind(ld);
        return rc;
    }

    // Runs the tool of the build tree with input as its standard input. The tests hand passwords
    // over that way or in a file, so the argument list holds none.
    static korvtest::CommandResult korvkeydb(const std::vector<std::string> &args,
                                             const std::string &input = "") {
        std::vector<std::string> argv = {std::string(KORV_BINARY_DIR) +
                                         "/tools/korvkeydb/korvkeydb"};
        argv.insert(argv.end(), args.begin(), args.end());
        return korvtest::run_command(argv, input);
    }

    static std::string dir_;
    static korvtest::TlsPki *pki_;
    static korvtest::Slapd *srv_;
};

std::string KeyDatabase::dir_;
korvtest::TlsPki *KeyDatabase::pki_;
korvtest::Slapd *KeyDatabase::srv_;

TEST_F(KeyDatabase, DatabasesMadeByTheOpensslCommandWork) {
    std::string one = pki_->export_p12("alice.p12", &pki_->alice, "alice", "pw-1");
    std::string cas = pki_->export_p12("ca.p12", nullptr, "", "pw-2");
    for (const auto &db : {std::make_pair(one, "pw-1"), std::make_pair(cas, "pw-2")}) {
        SCOPED_TRACE(db.first);
        int reason = -1;
        ASSERT_EQ(korv_ldap_ssl_environment_init(db.first.c_str(), db.second, 0, &reason), 0);
        EXPECT_EQ(reason, 0);
        EXPECT_EQ(anonymous_bind(), 0);
    }
    korvtest::CommandResult r = korvkeydb({"list", one, "--pass-file", "/dev/stdin"}, "pw-1\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("identity\tlabel=alice\tsubject=CN=alice,OU=people,DC=example,DC=com"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("trusted\tsubject=CN=korvldap test CA"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("pw-1"), std::string::npos);
}

TEST_F(KeyDatabase, PasswordOrStashFileOpensTheDatabase) {
    std::string db = pki_->export_p12("stashed.p12", &pki_->bob, "bob", "stash-pw");
    std::string stash = dir_ + "/stashed.sth";
    int reason = -1;
    // No password and no stash file yet.
    EXPECT_EQ(korv_ldap_ssl_environment_init(db.c_str(), nullptr, 0, &reason), 113);
    // 113 is the result of several failures, and the reason tells them apart: 202 when there is no
    // stash file to open, 408 for a wrong password, and further down 416 for a stash file whose
    // mode is too wide.
    EXPECT_EQ(reason, 202);
    EXPECT_EQ(korv_ldap_ssl_environment_init(db.c_str(), "wrong", 0, &reason), 113);
    EXPECT_EQ(reason, 408);
    korvtest::CommandResult r = korvkeydb({"stash", db}, "stash-pw\n");
    ASSERT_EQ(r.status, 0) << r.output;
    // The tool prints the path it wrote, which is the database's path with .p12 replaced by .sth.
    // The library opens that same file when it is given no password.
    EXPECT_EQ(r.output, stash + "\n");
    struct stat st;
    ASSERT_EQ(stat(stash.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(korvtest::read_file(stash).find("stash-pw"), std::string::npos);
    {
        korvtest::TraceCapture trace; // nothing secret reaches the trace
        EXPECT_EQ(korv_ldap_ssl_environment_init(db.c_str(), nullptr, 0, &reason), 0);
        EXPECT_EQ(anonymous_bind(), 0);
        EXPECT_EQ(korv_ldap_ssl_environment_init(db.c_str(), "stash-pw", 0, &reason), 0);
        std::string text = trace.text();
        std::string stashed = korvtest::read_file(stash);
        EXPECT_NE(text.find("security environment ready"), std::string::npos); // tracing was on
        EXPECT_EQ(text.find("stash-pw"), std::string::npos);
        // Takes the 8 bytes after the stash file's first newline and checks that the stored form
        // is not traced either. Without a newline, find gives npos, npos + 1 wraps to 0, and the
        // first 8 bytes of the file are taken.
        EXPECT_EQ(text.find(stashed.substr(stashed.find('\n') + 1, 8)), std::string::npos);
    }
    EXPECT_EQ(korv_ldap_ssl_environment_init(db.c_str(), "", 0, &reason), 0); // empty: the stash
    // No password file and an empty standard input: the stash file is what lets the tool open the
    // database.
    r = korvkeydb({"list", db});
    EXPECT_NE(r.output.find("label=bob"), std::string::npos) << r.output;
    // A stash file others may read is refused.
    chmod(stash.c_str(), 0644);
    // Mode 0644 adds read permission for group and others to the 0600 the tool had set. The stored
    // password is still the right one, so the refusal comes from the mode alone.
    EXPECT_EQ(korv_ldap_ssl_environment_init(db.c_str(), nullptr, 0, &reason), 113);
    EXPECT_EQ(reason, 416);
    chmod(stash.c_str(), 0600);
    // A wrong password is refused by the tool as well: nothing is stashed.
    r = korvkeydb({"stash", db}, "nope\n");
    EXPECT_NE(r.status, 0);
}

TEST_F(KeyDatabase, SessionTimeOutBounds) {
    std::string db = pki_->export_p12("bounds.p12", nullptr, "", "b");
    int reason = -1;
    // 86400 is the highest time-out accepted. One more gives 115, and reason goes from -1 to 0
    // because no reason code belongs to this failure.
    EXPECT_EQ(korv_ldap_ssl_environment_init(db.c_str(), "b", 86401, &reason), 115);
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(korv_ldap_ssl_environment_init(db.c_str(), "b", 86400, &reason), 0);
    EXPECT_EQ(korv_ldap_ssl_environment_init("/nonexistent/keys.p12", "b", 0, &reason), 113);
    EXPECT_EQ(reason, 202);
}

// FIPS mode keeps to the approved suites: ChaCha20 is offered only outside it.
TEST_F(KeyDatabase, FipsModeRefusesSuitesThatAreNotApproved) {
    std::string db = pki_->export_p12("fips.p12", nullptr, "", "f");
    for (int fips : {0, 1}) {
        SCOPED_TRACE(fips);
        EXPECT_EQ(korv_ldap_ssl_set_fips_mode_np(fips), 0);
        int reason = -1;
        ASSERT_EQ(korv_ldap_ssl_environment_init(db.c_str(), "f", 0, &reason), 0);
        EXPECT_EQ(anonymous_bind(), 0); // the default lists hold approved suites
        ldap *ld = korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), srv_->ldaps_port(), nullptr);
        ASSERT_NE(ld, nullptr);
        // One protocol and one suite are offered, so nothing else can be negotiated in their
        // place: the bind succeeds through ChaCha20 when fips is 0 and fails with 116 when it is
        // 1.
        korv_ldap_set_option(ld, LDAP_OPT_SSL_PROTOCOL, "TLS12");
        korv_ldap_set_option(ld, LDAP_OPT_SSL_CIPHER_EX,
                             "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256");
        EXPECT_EQ(korv_ldap_simple_bind_s(ld, nullptr, nullptr), fips ? 116 : 0);
        korv_ldap_unbind(ld);
    }
    // The mode is process-wide, so it goes back to 0 for the tests that follow.
    korv_ldap_ssl_set_fips_mode_np(0);
}

// Suite B 128 is OpenSSL's SUITEB128: ECDHE-ECDSA with AES-128-GCM over TLS 1.2 and P-256.
TEST_F(KeyDatabase, SuiteB128NegotiatesTheSuiteBSuite) {
    std::string db = pki_->export_p12("suiteb.p12", nullptr, "", "s");
    ASSERT_EQ(ldap_ssl_set_suiteb_mode("128"), 0);
    int reason = -1;
    ASSERT_EQ(korv_ldap_ssl_environment_init(db.c_str(), "s", 0, &reason), 0);
    ldap *ld = korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), srv_->ldaps_port(), nullptr);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(korv_ldap_simple_bind_s(ld, nullptr, nullptr), 0);
    char *cipher = nullptr;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_CIPHER_IN_USE, &cipher), 0);
    EXPECT_STREQ(cipher, "2B TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
    free(cipher);
    korv_ldap_unbind(ld);
    ASSERT_EQ(ldap_ssl_set_suiteb_mode("0"), 0);
}

// korvldapsearch over ldaps: the key database and its password from the command line, or the
// stash file beside the database.
TEST_F(KeyDatabase, KorvldapsearchSearchesOverLdaps) {
    std::string db = pki_->export_p12("search.p12", &pki_->alice, "alice", "search-pw");
    std::string pass = dir_ + "/search-pass";
    korvtest::write_file(pass, "search-pw\n");
    std::string tool = std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch";
    std::string uri = srv_->ldaps_url();
    std::vector<std::string> base = {
        tool,   "-x",      "-LLL", "-H",           uri,    "-b", "dc=example,dc=com", "-s",
        "base", "--keydb", db,     "--cert-label", "alice"};
    std::vector<std::string> with_pass = base;
    with_pass.insert(with_pass.end(), {"--keydb-pass-file", pass, "dn"});
    korvtest::CommandResult r = korvtest::run_command(with_pass);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "dn: dc=example,dc=com\n\n");
    // No password file: the stash file, once korvkeydb wrote it.
    std::vector<std::string> stashed = base;
    stashed.push_back("dn");
    r = korvtest::run_command(stashed);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(": SSL initialization call failed (113); Keyring file open error (202)"),
              std::string::npos)
        << r.output;
    ASSERT_EQ(korvkeydb({"stash", db, "--pass-file", pass}).status, 0);
    r = korvtest::run_command(stashed);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "dn: dc=example,dc=com\n\n");
    EXPECT_EQ(r.output.find("search-pw"), std::string::npos);
}

// A session keeps the environment it was made under; new sessions take the new one.
TEST_F(KeyDatabase, ReplacedEnvironmentStaysWithItsSessions) {
    std::string good = pki_->export_p12("good.p12", nullptr, "", "g");
    std::string other = dir_ + "/other.p12";
    korvtest::CommandResult r =
        korvtest::run_command({"openssl", "pkcs12", "-export", "-nokeys", "-in",
                               pki_->other_ca.cert, "-out", other, "-passout", "pass:o"});
    ASSERT_EQ(r.status, 0) << r.output;
    int reason = -1;
    ASSERT_EQ(korv_ldap_ssl_environment_init(good.c_str(), "g", 0, &reason), 0);
    ldap *old = korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), srv_->ldaps_port(), nullptr);
    ASSERT_NE(old, nullptr);
    // The count covers the current environment alone. Here old holds one reference to it, which
    // gives 1. After the replacement the new environment has no session yet and gives 0, although
    // old still holds the earlier one.
    EXPECT_EQ(ldap_ssl_current_env_count(), 1);
    ASSERT_EQ(korv_ldap_ssl_environment_init(other.c_str(), "o", 0, &reason), 0);
    EXPECT_EQ(ldap_ssl_current_env_count(), 0);
    EXPECT_EQ(anonymous_bind(), 116); // nobody here trusts the server's CA
    // old has not connected until now, so its handshake runs after the replacement. It succeeds
    // because the session checks the server against good.p12 and not against other.p12, which is
    // current by then.
    EXPECT_EQ(korv_ldap_simple_bind_s(old, nullptr, nullptr), 0);
    korv_ldap_unbind(old);
}

} // namespace
