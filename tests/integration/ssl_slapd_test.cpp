// Secure sessions against real slapd servers with TLS: the exported calls end to end, the
// server's chain and name checked, client identities chosen by label, protocols and ciphers on
// the wire (slapd's own log says what was negotiated), the handshake time-out, and many threads.
#include <gtest/gtest.h>

#include "korvldap/korvldap.h"
#include "korv_test_support.h"
#include "slapd_fixture.h"
#include "tls_pki.h"
#include "trace_capture.h"

#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_load.h"
#include "ldap_options.h"
#include "ldap_search.h"
#include "ldap_ssl.h"
#include "ldap_unbind.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Before anything of the library runs: the toolkit of the build tree, and a short handshake
// time-out (the I/O record is computed once per process).
const bool environment_set = [] {
    setenv("VTQKIT_LOCAL_INSTALL_MODE", "1", 1);
    // 1500 ms is the wait that the silent-server test measures. Its lower bound of 1.4 s depends
    // on this value, so the two have to change together.
    setenv("NUV_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", "1500", 1);
    return true;
}();

const char kPassword[] = "p12-secret";
const char kPeople[] = "ou=people,dc=example,dc=com";

// alice and bob are the two persons below ou=people, and they are the 2 that count_people is
// compared with. ou=secret lies outside that subtree and serves the access rule of demand_.
// start() loads these entries into each server.
std::string ldif_of_people() {
    return "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n"
           "dn: cn=alice,ou=people,dc=example,dc=com\nobjectClass: person\ncn: alice\nsn: A\n"
           "userPassword: alice-pw\n\n"
           "dn: cn=bob,ou=people,dc=example,dc=com\nobjectClass: person\ncn: bob\nsn: B\n\n"
           "dn: ou=secret,dc=example,dc=com\nobjectClass: organizationalUnit\nou: secret\n\n";
}

class SecureSlapd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(environment_set);
        dir_ = korvtest::make_temp_dir("korv-tls");
        pki_ = new korvtest::TlsPki(dir_);
        keydb_ =
            pki_->multi_p12("keys.p12", {{"alice", &pki_->alice}, {"bob", &pki_->bob}}, kPassword);
        rsa_ = start(pki_->rsa_server,
                     {"TLSCipherSuite NORMAL:+VERS-TLS1.1:+VERS-TLS1.0:+RSA:+SHA1:+AES-128-CBC:"
                      "+AES-256-CBC"},
                     "stats");
        main_ = start(pki_->server, {}, "stats");
        main_->add(korvtest::synthetic_entries("ou=many,dc=example,dc=com", 600));
        // A referral to the people of the second server, over ldaps.
        main_->add("dn: ou=elsewhere,dc=example,dc=com\nobjectClass: referral\n"
                   "objectClass: extensibleObject\nou: elsewhere\nref: " +
                       rsa_->ldaps_url() + "/ou=people,dc=example,dc=com\n",
                   true);
        wrong_name_ = start(pki_->wrong_name, {}, "none");
        stranger_ = start(pki_->stranger, {}, "none");
        tls12_ = start(pki_->rsa_server, {"TLSCipherSuite NORMAL:-VERS-ALL:+VERS-TLS1.2:+RSA"},
                       "stats");
        tls10_ = start(pki_->rsa_server,
                       {"TLSCipherSuite NORMAL:-VERS-ALL:+VERS-TLS1.0:+RSA:+SHA1:+AES-128-CBC"},
                       "stats");
        demand_ = start(pki_->server, {"TLSVerifyClient demand"}, "none",
                        {"access to dn.subtree=\"ou=secret,dc=example,dc=com\" "
                         "by dn.exact=\"cn=alice,ou=people,dc=example,dc=com\" read by * none",
                         "access to * by * read"});
        start_count_ = ldap_ssl_current_env_count();
        int reason = -1;
        ASSERT_EQ(korv_ldap_ssl_client_init(const_cast<char *>(keydb_.c_str()),
                                            const_cast<char *>(kPassword), 0, &reason),
                  0);
        EXPECT_EQ(reason, 0);
        start_count_ = ldap_ssl_current_env_count();
    }
    static void TearDownTestSuite() {
        for (korvtest::Slapd *s : {main_, rsa_, wrong_name_, stranger_, demand_, tls12_, tls10_})
            delete s;
        delete pki_;
        korvtest::remove_tree(dir_);
    }

    static korvtest::Slapd *start(const korvtest::TlsCert &cert, std::vector<std::string> global,
                                  const std::string &debug, std::vector<std::string> db = {}) {
        korvtest::SlapdOptions o;
        o.tls = true;
        o.tls_ca_file = pki_->ca.cert;
        o.tls_cert_file = cert.cert;
        o.tls_key_file = cert.key;
        o.global_config = global;
        o.database_config = db;
        o.debug_level = debug;
        o.ldif = ldif_of_people();
        return new korvtest::Slapd(o);
    }

    // A secure session on srv's ldaps port, bound as the root DN; the bind's result in *rc.
    static ldap *bound(korvtest::Slapd &srv, int *rc, const char *label = nullptr,
                       const char *host = "127.0.0.1") {
        // A null session leaves *rc as the caller set it. A failed bind still returns the session,
        // with the code in *rc, so that a test can look at its state; such a session has to be
        // unbound like one that succeeded.
        ldap *ld = korv_ldap_ssl_init(const_cast<char *>(host), srv.ldaps_port(), label);
        if (ld == nullptr)
            return nullptr;
        *rc = korv_ldap_simple_bind_s(ld, srv.root_dn().c_str(), srv.root_password().c_str());
        return ld;
    }

    static int count_people(ldap *ld) {
        ldapmsg *res = nullptr;
        int rc = korv_ldap_search_s(ld, kPeople, 2, "(objectClass=person)", nullptr, 0, &res);
        // A failed search returns its code negated, for example -32 when the base does not exist,
        // so an error cannot be taken for a number of entries. Scope 2 covers the whole subtree,
        // and the filter leaves out the ou entry itself.
        int n = rc == 0 ? korv_ldap_count_entries(ld, res) : -rc;
        korv_ldap_msgfree(res);
        return n;
    }

    static std::string dir_;
    static std::string keydb_;
    static korvtest::TlsPki *pki_;
    static korvtest::Slapd *main_, *rsa_, *wrong_name_, *stranger_, *demand_, *tls12_, *tls10_;

    // What slapd logged of one anonymous session on srv's ldaps port with the session's
    // protocol list (null: the defaults); the bind's result in *rc, the cipher the client
    // reports in *cipher.
    static std::string session_log(korvtest::Slapd &srv, const char *protocols, int *rc,
                                   std::string *cipher) {
        size_t before = korvtest::read_file(srv.log_path()).size();
        ldap *ld = korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), srv.ldaps_port(), nullptr);
        if (ld == nullptr)
            return "";
        if (protocols != nullptr)
            korv_ldap_set_option(ld, LDAP_OPT_SSL_PROTOCOL, protocols);
        *rc = korv_ldap_simple_bind_s(ld, nullptr, nullptr);
        char *used = nullptr;
        if (*rc == 0 && ldap_get_option(ld, LDAP_OPT_SSL_CIPHER_IN_USE, &used) == 0)
            *cipher = used;
        free(used);
        korv_ldap_unbind(ld);
        std::string log;
        for (int i = 0; i < 100 && *rc == 0; i++) { // slapd writes its line as the session ends
            log = korvtest::read_file(srv.log_path()).substr(before);
            if (log.find("tls_cipher=") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return log;
    }
    static int start_count_;
};

std::string SecureSlapd::dir_;
std::string SecureSlapd::keydb_;
korvtest::TlsPki *SecureSlapd::pki_;
korvtest::Slapd *SecureSlapd::main_, *SecureSlapd::rsa_, *SecureSlapd::wrong_name_,
    *SecureSlapd::stranger_, *SecureSlapd::demand_, *SecureSlapd::tls12_, *SecureSlapd::tls10_;
int SecureSlapd::start_count_;

TEST_F(SecureSlapd, BindSearchAndWalkOverLdapsThroughTheExportedCalls) {
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        int rc = -1;
        ldap *ld = bound(*main_, &rc, nullptr, host);
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(rc, 0);
        ldapmsg *res = nullptr;
        char *attrs[] = {const_cast<char *>("cn"), nullptr};
        ASSERT_EQ(korv_ldap_search_s(ld, kPeople, 2, "(cn=alice)", attrs, 0, &res), 0);
        ASSERT_EQ(korv_ldap_count_entries(ld, res), 1);
        ldapmsg *e = korv_ldap_first_entry(ld, res);
        char *dn = korv_ldap_get_dn(ld, e);
        EXPECT_STREQ(dn, "cn=alice,ou=people,dc=example,dc=com");
        korv_ldap_memfree(dn);
        char **vals = korv_ldap_get_values(ld, e, "cn");
        ASSERT_EQ(korv_ldap_count_values(vals), 1);
        EXPECT_STREQ(vals[0], "alice");
        korv_ldap_value_free(vals);
        korv_ldap_msgfree(res);

        int secure = -7, plain = -7, socket = -7;
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL, &secure), 0);
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_NOT_SSL, &plain), 0);
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_SOCKET, &socket), 0);
        EXPECT_EQ(secure, 1);
        EXPECT_EQ(plain, 0);
        EXPECT_EQ(socket, 1);
        char *cn = nullptr, *alt = nullptr, *keyring = nullptr, *cipher = nullptr;
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_PEER_CN, &cn), 0);
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_PEER_ALTNAME, &alt), 0);
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_KEYRING, &keyring), 0);
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_CIPHER_IN_USE, &cipher), 0);
        EXPECT_STREQ(cn, "localhost");
        EXPECT_STREQ(alt, "127.0.0.1");
        EXPECT_EQ(std::string(keyring), keydb_);
        // slapd's defaults and the toolkit's meet at TLS 1.3.
        EXPECT_STREQ(cipher, "02 TLS_AES_256_GCM_SHA384");
        for (char *s : {cn, alt, keyring, cipher})
            free(s);
        EXPECT_EQ(korv_ldap_unbind(ld), 0);
    }
}

TEST_F(SecureSlapd, SessionsGiveBackTheirEnvironmentReference) {
    // main_ lets the session bind, while stranger_ makes it fail in the handshake. In both cases
    // the reference taken when the session was made is still held after the bind and returned by
    // the unbind, so a failed handshake must not give it back early.
    for (korvtest::Slapd *srv : {main_, stranger_}) {
        int rc = -1;
        ldap *ld = bound(*srv, &rc);
        EXPECT_EQ(ldap_ssl_current_env_count(), start_count_ + 1);
        korv_ldap_unbind(ld);
        EXPECT_EQ(ldap_ssl_current_env_count(), start_count_);
    }
    std::string url = main_->ldaps_url();
    ldap *ld = korv_ldap_init(const_cast<char *>(url.c_str()), 0);
    EXPECT_EQ(ldap_ssl_current_env_count(), start_count_ + 1);
    korv_ldap_unbind(ld);
    EXPECT_EQ(ldap_ssl_current_env_count(), start_count_);
}

// Hundreds of entries arrive in many TLS records at once: every one is read, none waits.
TEST_F(SecureSlapd, LargeResultOverLdapsArrivesWhole) {
    int rc = -1;
    ldap *ld = bound(*main_, &rc);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(rc, 0);
    auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < 3; round++) {
        ldapmsg *res = nullptr;
        ASSERT_EQ(korv_ldap_search_s(ld, "ou=many,dc=example,dc=com", 1, "(objectClass=*)", nullptr,
                                     0, &res),
                  0);
        // Scope 1 is one level: the 600 children are counted and the base entry is not.
        EXPECT_EQ(korv_ldap_count_entries(ld, res), 600);
        korv_ldap_msgfree(res);
    }
    // A read that waited for data already decrypted would take seconds.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    korv_ldap_unbind(ld);
}

// A secure session follows a referral to an ldaps URL over a new secure connection; a plain
// session does not follow it at all.
TEST_F(SecureSlapd, ReferralToAnLdapsUrlIsFollowedSecurely) {
    int rc = -1;
    ldap *ld = bound(*main_, &rc);
    ASSERT_NE(ld, nullptr);
    ldapmsg *res = nullptr;
    EXPECT_EQ(korv_ldap_search_s(ld, "ou=elsewhere,dc=example,dc=com", 2, "(objectClass=person)",
                                 nullptr, 0, &res),
              0);
    // The two entries are alice and bob as rsa_ holds them. main_ has just the referral at
    // ou=elsewhere, so a count of 2 shows that it was followed.
    EXPECT_EQ(korv_ldap_count_entries(ld, res), 2);
    korv_ldap_msgfree(res);
    korv_ldap_unbind(ld);

    // The plain session gets none of the referred entries (the ldaps URL is skipped).
    ld = korv_ldap_init(const_cast<char *>("127.0.0.1"), main_->port());
    ASSERT_NE(ld, nullptr);
    res = nullptr;
    korv_ldap_search_s(ld, "ou=elsewhere,dc=example,dc=com", 2, "(objectClass=person)", nullptr, 0,
                       &res);
    EXPECT_EQ(korv_ldap_count_entries(ld, res), 0);
    korv_ldap_msgfree(res);
    korv_ldap_unbind(ld);
}

// The older call secures a default connection that is already open.
TEST_F(SecureSlapd, SslStartSecuresTheOpenDefaultConnection) {
    // ldap_open connects at once, here to the ldaps port but without TLS. No LDAP request may go
    // out until ldap_ssl_start has done the handshake, and LDAP_OPT_SSL_SOCKET going from 0 to 1
    // shows that it has.
    LDAP *ld = ldap_open(const_cast<char *>("127.0.0.1"), main_->ldaps_port());
    ASSERT_NE(ld, nullptr);
    int version = 3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    int socket = 0;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_SOCKET, &socket), 0);
    EXPECT_EQ(socket, 0);
    EXPECT_EQ(ldap_ssl_start(ld, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_SOCKET, &socket), 0);
    EXPECT_EQ(socket, 1);
    EXPECT_EQ(ldap_simple_bind_s(ld, main_->root_dn().c_str(), main_->root_password().c_str()), 0);
    EXPECT_EQ(count_people(ld), 2);
    ldap_unbind(ld);
    EXPECT_EQ(ldap_ssl_start(nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(SecureSlapd, SecondClientInitGives112AndChangesNothing) {
    int reason = -1;
    // No key database is given, and still the result is 112: the existing environment is reported,
    // not the missing argument. The bind that follows shows that the first environment is still in
    // use.
    EXPECT_EQ(korv_ldap_ssl_client_init(nullptr, nullptr, 0, &reason), 112);
    EXPECT_EQ(reason, 0);
    int rc = -1;
    ldap *ld = bound(*main_, &rc);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(rc, 0);
    korv_ldap_unbind(ld);
}

// Neither a chain from an unknown CA nor a certificate for another name is accepted.
TEST_F(SecureSlapd, UntrustedChainOrWrongNameFailsWith116) {
    for (korvtest::Slapd *srv : {stranger_, wrong_name_}) {
        int rc = -1;
        ldap *ld = bound(*srv, &rc);
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(rc, 116);
        EXPECT_EQ(korv_ldap_get_errno(ld), 116);
        korv_ldap_unbind(ld);
    }
}

TEST_F(SecureSlapd, NameCheckCanBeTurnedOffByTheHost) {
    setenv("KORV_LDAP_SSL_NO_HOST_CHECK", "TRUE", 1);
    int rc = -1;
    ldap *ld = bound(*wrong_name_, &rc);
    // The variable is removed before the assertions, so that a failing ASSERT_NE cannot leave the
    // name check off for later tests. The handshake is already over by then, since bound() has
    // done the bind.
    unsetenv("KORV_LDAP_SSL_NO_HOST_CHECK");
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(rc, 0);
    char *cn = nullptr;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_PEER_CN, &cn), 0);
    EXPECT_STREQ(cn, "other.example"); // the host can check the name itself
    free(cn);
    korv_ldap_unbind(ld);
    // The chain is still verified.
    setenv("KORV_LDAP_SSL_NO_HOST_CHECK", "TRUE", 1);
    ld = bound(*stranger_, &rc);
    unsetenv("KORV_LDAP_SSL_NO_HOST_CHECK");
    EXPECT_EQ(rc, 116);
    korv_ldap_unbind(ld);
}

// A server that demands a client certificate gets the one of the label; SASL EXTERNAL binds
// as its subject, which the server's access rules then see.
TEST_F(SecureSlapd, ClientCertificateChosenByLabelBindsThroughSaslExternal) {
    struct Case {
        const char *label;
        int bind_rc;
        int search_rc; // bob may not see the entry: slapd says it does not exist
    } cases[] = {{"alice", 0, 0},
                 {"bob", 0, 32},
                 // TLS 1.3: the client's handshake ends before the server looks at its
                 // (missing) certificate; the server's alert then ends the connection.
                 {nullptr, 81, -1},
                 {"carol", 115, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label != nullptr ? c.label : "(no label)");
        ldap *ld =
            korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), demand_->ldaps_port(), c.label);
        ASSERT_NE(ld, nullptr);
        int rc = ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(rc, c.bind_rc);
        if (c.bind_rc == 115) {
            EXPECT_EQ(ldap_get_exterror(ld), 6); // "Key label not found"
        }
        if (rc == 0) {
            ldapmsg *res = nullptr;
            EXPECT_EQ(korv_ldap_search_s(ld, "ou=secret,dc=example,dc=com", 0, "(objectClass=*)",
                                         nullptr, 0, &res),
                      c.search_rc);
            EXPECT_EQ(korv_ldap_count_entries(ld, res), c.search_rc == 0 ? 1 : 0);
            korv_ldap_msgfree(res);
        }
        korv_ldap_unbind(ld);
    }
}

// The session's protocol list (option 152) and TLS 1.2 cipher names (option 153) are what the
// server sees.
TEST_F(SecureSlapd, SessionProtocolAndCiphersReachTheWire) {
    // v3codes holds two-digit hexadecimal suite codes: 2F is RSA with AES-128-CBC, 35 the same
    // with AES-256-CBC. tls12names holds full suite names. A null in either leaves that option
    // unset. log_cipher is matched as a prefix, so "AES-128-" in the last case accepts whatever
    // mode follows.
    struct Case {
        const char *protocols;
        const char *v3codes;
        const char *tls12names;
        const char *log_proto;
        const char *log_cipher;
    } cases[] = {
        {"TLS10", "2F", nullptr, "tls_proto=TLS1.0 ", "AES-128-CBC"},
        {"TLS11", "35", nullptr, "tls_proto=TLS1.1 ", "AES-256-CBC"},
        {"TLS12", nullptr, "TLS_RSA_WITH_AES_256_GCM_SHA384", "tls_proto=TLS1.2 ", "AES-256-GCM"},
        // A range is offered: the highest version switched on wins.
        {"TLS10,TLS12", "2F", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "tls_proto=TLS1.2 ",
         "AES-128-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.protocols);
        // The cases share one growing log. Its size before the session lets the read below skip
        // the earlier lines, which could otherwise satisfy the checks for this case.
        size_t before = korvtest::read_file(rsa_->log_path()).size();
        ldap *ld = korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), rsa_->ldaps_port(), nullptr);
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(korv_ldap_set_option(ld, LDAP_OPT_SSL_PROTOCOL, c.protocols), 0);
        if (c.v3codes != nullptr) {
            EXPECT_EQ(korv_ldap_set_option(ld, LDAP_OPT_SSL_CIPHER, c.v3codes), 0);
        }
        if (c.tls12names != nullptr) {
            EXPECT_EQ(korv_ldap_set_option(ld, LDAP_OPT_SSL_CIPHER_EX, c.tls12names), 0);
        }
        EXPECT_EQ(korv_ldap_simple_bind_s(ld, nullptr, nullptr), 0);
        korv_ldap_unbind(ld);
        std::string log;
        // Waits at most 100 times 20 ms, about two seconds. After that the checks run on whatever
        // the log holds and print it if they fail.
        for (int i = 0; i < 100; i++) { // slapd writes its line as the session ends
            log = korvtest::read_file(rsa_->log_path()).substr(before);
            if (log.find("tls_cipher=") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NE(log.find(c.log_proto), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("tls_cipher=") + c.log_cipher), std::string::npos) << log;
    }
}

// Without any setting: TLS 1.3 where the server has it, an ECDHE AEAD suite where it stops at
// TLS 1.2 (although it would take static RSA), and no TLS 1.0 unless a list names it.
TEST_F(SecureSlapd, DefaultsAreTls13OrEcdheAeadAndTls10OnlyWhenNamed) {
    struct Case {
        korvtest::Slapd *srv;
        const char *protocols;
        int rc;
        const char *log_proto;
        const char *log_cipher;
    } cases[] = {
        {main_, nullptr, 0, "tls_proto=TLS1.3 ", "TLS_AES_256_GCM_SHA384"},
        {tls12_, nullptr, 0, "tls_proto=TLS1.2 ", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
        {tls10_, nullptr, 116, nullptr, nullptr},
        {tls10_, "TLS10", 0, "tls_proto=TLS1.0 ", "_WITH_AES_"},
        {tls10_, "TLS10,TLS12,TLS13", 0, "tls_proto=TLS1.0 ", "_WITH_AES_"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.srv->ldaps_port()) + " " +
                     (c.protocols != nullptr ? c.protocols : "(defaults)"));
        int rc = -1;
        std::string cipher;
        std::string log = session_log(*c.srv, c.protocols, &rc, &cipher);
        EXPECT_EQ(rc, c.rc);
        if (c.log_proto == nullptr)
            continue;
        EXPECT_NE(log.find(c.log_proto), std::string::npos) << log;
        EXPECT_NE(cipher.find(c.log_cipher), std::string::npos) << cipher;
    }
}

// A weak name on its way to the toolkit is dropped; the rest of the list is used.
// The environment's offer is made once, when it is built; a setting changed on it afterwards
// still reaches the next session, and changing it back does too.
TEST_F(SecureSlapd, EnvironmentSettingChangedAfterItsInitReachesTheNextSession) {
    vtq_handle env = g_pCurrentVtqEnv->vr_env;
    struct Step {
        int tls13;
        const char *log_proto;
    } steps[] = {{0, "tls_proto=TLS1.2 "}, {1, "tls_proto=TLS1.3 "}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.log_proto);
        ASSERT_EQ(g_vtq.vt_set_enum(env, VTQ_ENUM_TLS13, step.tls13), 0);
        int rc = -1;
        std::string cipher;
        std::string log = session_log(*main_, nullptr, &rc, &cipher);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(log.find(step.log_proto), std::string::npos) << log;
    }
}

// A weak name on its way to the toolkit is dropped; the rest of the list is used.
TEST_F(SecureSlapd, WeakCiphersNeverReachTheToolkitUnlessAllowed) {
    const char *names = "TLS_RSA_WITH_RC4_128_SHA;TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allowed" : "filtered");
        if (allow)
            setenv("LDAP_OPT_ALLOW_WEAK_CIPHER", "true", 1);
        korvtest::TraceCapture trace;
        ldap *ld =
            korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), main_->ldaps_port(), nullptr);
        ASSERT_NE(ld, nullptr);
        korv_ldap_set_option(ld, LDAP_OPT_SSL_PROTOCOL, "TLS12");
        korv_ldap_set_option(ld, LDAP_OPT_SSL_CIPHER_EX, names);
        // The bind succeeds in both passes because the AES-256-GCM suite stays usable. The
        // difference is in the trace: filtered, the RC4 name is removed before the toolkit gets
        // the list; allowed, it arrives there and is reported as unknown.
        EXPECT_EQ(korv_ldap_simple_bind_s(ld, nullptr, nullptr), 0);
        korv_ldap_unbind(ld);
        unsetenv("LDAP_OPT_ALLOW_WEAK_CIPHER");
        std::string text = trace.text();
        EXPECT_EQ(text.find("attribute 243: weak ciphers removed, "
                            "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 left\n") != std::string::npos,
                  !allow)
            << text;
        // OpenSSL has no RC4 here: the toolkit says so when the name reaches it.
        EXPECT_EQ(text.find("cipher TLS_RSA_WITH_RC4_128_SHA unknown to OpenSSL") !=
                      std::string::npos,
                  allow)
            << text;
    }
}

TEST_F(SecureSlapd, LdapsUrlOfLdapInitIsSecureOnceTheEnvironmentExists) {
    std::string url = main_->ldaps_url();
    // The port argument is 0 because the URL brings the port with it, and its ldaps scheme makes
    // the session secure without korv_ldap_ssl_init.
    ldap *ld = korv_ldap_init(const_cast<char *>(url.c_str()), 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(korv_ldap_simple_bind_s(ld, main_->root_dn().c_str(), main_->root_password().c_str()),
              0);
    int socket = 0;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_SOCKET, &socket), 0);
    EXPECT_EQ(socket, 1);
    EXPECT_EQ(count_people(ld), 2);
    korv_ldap_unbind(ld);
}

// A server that accepts and then says nothing: the handshake gives up after its time-out.
TEST_F(SecureSlapd, SilentServerEndsTheHandshakeAfterItsTimeOut) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port, and getsockname below reads back which
    // one.
    ASSERT_EQ(bind(lfd, (sockaddr *)&a, sizeof(a)), 0);
    // The test never calls accept. The kernel completes the TCP connection from the listen queue,
    // so the client connects, starts its handshake and gets no answer.
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(lfd, (sockaddr *)&a, &len);
    int port = ntohs(a.sin_port);
    ldap *ld = korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), port, nullptr);
    ASSERT_NE(ld, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    int rc = korv_ldap_simple_bind_s(ld, nullptr, nullptr);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rc, 116);
    // The bounds lie around the 1.5 s set for the process. 1.4 shows that the client did wait and
    // leaves a little for timer rounding; 10 leaves room for a slow machine but still catches a
    // client that ignores the time-out.
    EXPECT_GE(s, 1.4);
    EXPECT_LT(s, 10.0);
    korv_ldap_unbind(ld);
    close(lfd);
}

// 16 threads with their own secure sessions and 16 sharing one search at once; afterwards the
// environment's reference count is where it started.
TEST_F(SecureSlapd, ManyThreadsOwnAndSharedSecureSessions) {
    int rc = -1;
    ldap *shared = bound(*main_, &rc);
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ldap_ssl_current_env_count(), start_count_ + 1);
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; t++) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            ldap *ld = shared;
            int brc = 0;
            if (t < 16)
                ld = bound(*main_, &brc);
            // A thread without a bound session counts once as bad and returns. That also leaves
            // good 10 short, so both totals below show the failure.
            if (ld == nullptr || brc != 0) {
                bad++;
                return;
            }
            for (int i = 0; i < 10; i++)
                (count_people(ld) == 2 ? good : bad)++;
            if (t < 16)
                korv_ldap_unbind(ld);
        });
    }
    for (std::thread &th : threads)
        th.join();
    // 32 threads with 10 searches each give 320.
    EXPECT_EQ(good.load(), 320);
    EXPECT_EQ(bad.load(), 0);
    korv_ldap_unbind(shared);
    EXPECT_EQ(ldap_ssl_current_env_count(), start_count_);
}

} // namespace
