// SASL binds through the shipped Cyrus SASL plug-in against a real slapd and a throw-away KDC:
// the password mechanisms and Kerberos, who is bound afterwards, the server's refusals, the
// fall-back to a direct bind, referral re-binds, masked traces and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "decode.h"
#include "exchange_util.h"
#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_load.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_plugin.h"
#include "ldap_search.h"
#include "ldap_ssl.h"
#include "ldap_unbind.h"
#include "sasl_fixture.h"
#include "korv_test_support.h"
#include "tcp_relay.h"
#include "trace_capture.h"

namespace {

const char *const kMechanisms[] = {
    "SCRAM-SHA-256", "SCRAM-SHA-1", "SCRAM-SHA-224", "SCRAM-SHA-512", "DIGEST-MD5",
    "CRAM-MD5",      "PLAIN",       "GSSAPI",        "GSS-SPNEGO",    "KORV-NO-SUCH-MECH"};

class SaslPlugin : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        kdc_ = new korvtest::Kdc();
        server_ = new korvtest::Slapd(korvtest::sasl_slapd_options(kdc_));
        std::vector<std::string> lines;
        for (const char *m : kMechanisms)
            lines.push_back(std::string("plugin sasl ") + m + " " + korvtest::sasl_plugin_path());
        lines.push_back("plugin sasl NOBIND " + korvtest::test_plugin_path("no_bind"));
        conf_ = new korvtest::PluginConf(lines);
    }
    static void TearDownTestSuite() {
        delete conf_;
        delete server_;
        delete kdc_;
    }

    // A handle on the server by the name Kerberos knows it under.
    static LDAP *open() {
        std::string host = "localhost";
        LDAP *ld = ldap_init(host.data(), server_->port());
        EXPECT_NE(ld, nullptr);
        return ld;
    }

    static int bind(LDAP *ld, const char *mechanism, const char *user, const char *password) {
        return korvtest::sasl_bind(ld, mechanism, user, password);
    }
    static int reads_private(LDAP *ld, const char *base = korvtest::kSaslPrivateDn) {
        return korvtest::reads_private(ld, base);
    }
    static std::string error_text(LDAP *ld) {
        return korvtest::error_text(ld);
    }

    static korvtest::Kdc *kdc_;
    static korvtest::Slapd *server_;
    static korvtest::PluginConf *conf_;
};

korvtest::Kdc *SaslPlugin::kdc_;
korvtest::Slapd *SaslPlugin::server_;
korvtest::PluginConf *SaslPlugin::conf_;

TEST_F(SaslPlugin, PasswordMechanismsBindAsTheUserTheNameMapsTo) {
    for (const char *m : {"SCRAM-SHA-256", "SCRAM-SHA-1", "SCRAM-SHA-224", "SCRAM-SHA-512",
                          "DIGEST-MD5", "CRAM-MD5"}) {
        LDAP *ld = open();
        EXPECT_EQ(reads_private(ld), -32) << "anonymous sees nothing of it";
        EXPECT_EQ(bind(ld, m, "alice", "alicepw"), 0) << m << ": " << error_text(ld);
        EXPECT_EQ(reads_private(ld), 1) << m;
        ldap_unbind(ld);
    }
}

TEST_F(SaslPlugin, NamesFromTheBindDnWords) {
    LDAP *ld = open();
    // A user given as "user=", an authorisation identity that is the user itself, a realm.
    EXPECT_EQ(bind(ld, "DIGEST-MD5", "user=alice authzid=u:alice", "alicepw"), 0) << error_text(ld);
    EXPECT_EQ(reads_private(ld), 1);
    // Asking to act as someone else is refused by the server's authorisation policy.
    EXPECT_EQ(bind(ld, "SCRAM-SHA-256", "alice authzid=u:carol", "alicepw"), 50) << error_text(ld);
    ldap_unbind(ld);
}

TEST_F(SaslPlugin, RefusalsCarryTheServersCodeAndText) {
    struct Case {
        const char *mechanism;
        const char *user;
        const char *password;
        int rc;
    } cases[] = {
        {"SCRAM-SHA-256", "alice", "wrong", 49},
        {"DIGEST-MD5", "alice", "wrong", 49},
        {"CRAM-MD5", "alice", "wrong", 49},
        {"DIGEST-MD5", "carol", "carolpw", 49}, // a hashed password is no secret to compute with
        {"SCRAM-SHA-256", "nobody", "x", 80},   // no entry the name maps to
    };
    for (const Case &c : cases) {
        LDAP *ld = open();
        EXPECT_EQ(bind(ld, c.mechanism, c.user, c.password), c.rc) << c.mechanism;
        EXPECT_EQ(ldap_get_errno(ld), c.rc);
        EXPECT_NE(error_text(ld).find("SASL("), std::string::npos) << error_text(ld);
        EXPECT_EQ(reads_private(ld), -32);
        ldap_unbind(ld);
    }
}

TEST_F(SaslPlugin, MissingPasswordIsALocalFailureWithCyrusText) {
    LDAP *ld = open();
    EXPECT_EQ(bind(ld, "SCRAM-SHA-256", "alice", nullptr), 82);
    EXPECT_FALSE(error_text(ld).empty());
    ldap_unbind(ld);
}

TEST_F(SaslPlugin, MechanismsWithoutAPluginBindGoToTheServerWhichAnswers) {
    LDAP *ld = open();
    // Unknown to Cyrus, a plug-in without bind function, and a mechanism with no line at all:
    // each is sent as it is and the server's answer decides.
    int direct = bind(ld, "KORV-UNLISTED", nullptr, nullptr);
    EXPECT_NE(direct, 0);
    std::string text = error_text(ld);
    EXPECT_NE(text.find("SASL(-4)"), std::string::npos) << text;
    EXPECT_EQ(bind(ld, "KORV-NO-SUCH-MECH", nullptr, nullptr), direct);
    EXPECT_NE(error_text(ld).find("SASL(-4)"), std::string::npos);
    EXPECT_EQ(bind(ld, "NOBIND", nullptr, nullptr), direct);
    ldap_unbind(ld);
}

TEST_F(SaslPlugin, GssapiAndSpnegoBindAsTheKerberosPrincipal) {
    std::string why;
    ASSERT_TRUE(kdc_->kinit(&why)) << why;
    for (const char *m : {"GSSAPI", "GSS-SPNEGO"}) {
        LDAP *ld = open();
        EXPECT_EQ(bind(ld, m, nullptr, nullptr), 0) << m << ": " << error_text(ld);
        EXPECT_EQ(reads_private(ld), 1) << m;
        int status = 0;
        ldap_get_option(ld, LDAP_OPT_GSSAPI_STATUS, &status);
        EXPECT_EQ(status, strcmp(m, "GSSAPI") == 0 ? 1 : 0) << m;
        ldap_unbind(ld);
    }
}

TEST_F(SaslPlugin, GssapiWithoutTicketFailsWithStatusAndExtendedError) {
    kdc_->kdestroy();
    LDAP *ld = open();
    EXPECT_EQ(bind(ld, "GSSAPI", nullptr, nullptr), 82);
    int status = 0;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_GSSAPI_STATUS, &status), 0);
    EXPECT_EQ(status, 2);
    int ext = 0;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_EXT_ERROR, &ext), 0);
    EXPECT_LT(ext, 0); // Cyrus's code of the local failure
    EXPECT_EQ(ldap_get_exterror(ld), ext);
    EXPECT_NE(error_text(ld).find("GSSAPI"), std::string::npos) << error_text(ld);
    EXPECT_EQ(reads_private(ld), -32);
    ldap_unbind(ld);
}

TEST_F(SaslPlugin, TracesShowNoPasswordOrExchangeSecret) {
    korvtest::TraceCapture trace;
    for (const char *m : {"SCRAM-SHA-256", "DIGEST-MD5"}) {
        LDAP *ld = open();
        EXPECT_EQ(bind(ld, m, "alice", "alicepw"), 0) << m;
        ldap_unbind(ld);
    }
    std::string text = trace.text();
    EXPECT_NE(text.find("ldap_sasl_bind_call_plugin"), std::string::npos);
    EXPECT_NE(text.find("SCRA|"), std::string::npos); // the requests' dumps are there
    EXPECT_EQ(text.find("alicepw"), std::string::npos);
}

// Every octet the client writes goes through a recording relay: a password given for a
// mechanism that nothing here performs, or for PLAIN on a connection in clear, never leaves;
// the bind fails with 86 and says why. SCRAM binds through the same relay.
TEST_F(SaslPlugin, NoPasswordLeavesForAMechanismNobodyPerformsOrForPlainInClear) {
    korvtest::TcpRelay relay(server_->port());
    struct Case {
        const char *mechanism;
        const char *text;
    } cases[] = {
        {"KORV-UNLISTED", "no plug-in performs KORV-UNLISTED; see zunldap.conf"},
        {"KORV-NO-SUCH-MECH", "no plug-in performs KORV-NO-SUCH-MECH; see zunldap.conf"},
        {"NOBIND", "no plug-in performs NOBIND; see zunldap.conf"},
        {"PLAIN", "PLAIN sends the password in the clear: refused on a connection without TLS "
                  "(use ldaps:// or StartTLS)"},
    };
    std::string host = "localhost";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mechanism);
        LDAP *ld = ldap_init(host.data(), relay.port());
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(bind(ld, c.mechanism, "alice", "alicepw"), 86);
        EXPECT_EQ(error_text(ld), c.text);
        EXPECT_EQ(reads_private(ld), -32);
        ldap_unbind(ld);
    }
    LDAP *ld = ldap_init(host.data(), relay.port());
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(bind(ld, "SCRAM-SHA-256", "alice", "alicepw"), 0) << error_text(ld);
    EXPECT_EQ(reads_private(ld), 1);
    ldap_unbind(ld);
    std::string sent = relay.client_bytes();
    EXPECT_NE(sent.find("SCRAM-SHA-256"), std::string::npos);
    EXPECT_EQ(sent.find("alicepw"), std::string::npos);
    for (const Case &c : cases)
        EXPECT_EQ(sent.find(c.mechanism), std::string::npos) << c.mechanism;
}

// Over ldaps PLAIN is used: the password goes inside TLS, and alice reads her entry. The server's
// Cyrus checks PLAIN passwords against userPassword (its own auxprop) through SASL_CONF_PATH.
TEST_F(SaslPlugin, PlainOverLdapsBindsAsTheUser) {
    const std::string conf = conf_->dir() + "/cyrus";
    mkdir(conf.c_str(), 0700);
    korvtest::write_file(conf + "/slapd.conf", "pwcheck_method: auxprop\nauxprop_plugin: slapd\n");
    korvtest::SlapdOptions o = korvtest::sasl_slapd_options();
    o.tls = true;
    o.environment.push_back("SASL_CONF_PATH=" + conf);
    korvtest::Slapd secure(o);
    setenv("VTQKIT_LOCAL_INSTALL_MODE", "1", 1); // the toolkit of the build tree
    int reason = -1;
    ASSERT_EQ(ldap_ssl_client_init(secure.ca_cert_path().c_str(), nullptr, 0, &reason), 0);
    LDAP *ld = ldap_ssl_init(const_cast<char *>("localhost"), secure.ldaps_port(), nullptr);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(bind(ld, "PLAIN", "alice", "alicepw"), 0) << error_text(ld);
    EXPECT_EQ(reads_private(ld), 1);
    ldap_unbind(ld);
}

// The security properties of the plug-in's words: minssf above what the connection gives is
// refused before anything is sent; a word it does not know too.
TEST_F(SaslPlugin, SecurityPropertiesRefuseBeforeSending) {
    struct Case {
        const char *names;
        const char *text;
    } cases[] = {
        {"alice secprops=minssf=56",
         "minssf=56 asks for more than SCRAM-SHA-256 and the connection's 0 bits of TLS give"},
        {"alice secprops=noplain,bogus", "bad SASL security properties \"noplain,bogus\""},
    };
    for (const Case &c : cases) {
        LDAP *ld = open();
        EXPECT_EQ(bind(ld, "SCRAM-SHA-256", c.names, "alicepw"), 86) << c.names;
        EXPECT_NE(error_text(ld).find(c.text), std::string::npos) << error_text(ld);
        ldap_unbind(ld);
    }
    LDAP *ld = open();
    EXPECT_EQ(bind(ld, "SCRAM-SHA-256", "alice secprops=none,minssf=0", "alicepw"), 0);
    EXPECT_EQ(reads_private(ld), 1);
    ldap_unbind(ld);
}

// The referral re-bind uses the handle's mechanism and credentials with the rebind
// procedure's DN: only a re-bound alice can read the referred server's private entry.
int rebind_as_alice(LDAP *, char **dnp, char **passwdp, int *authmethodp, int freeit) {
    if (freeit)
        return 0;
    *dnp = const_cast<char *>("alice");
    *passwdp = const_cast<char *>("-");
    *authmethodp = LDAP_AUTH_SIMPLE;
    return 0;
}

TEST_F(SaslPlugin, ReferralChasingRebindsWithTheSameMechanism) {
    korvtest::Slapd referred(korvtest::sasl_slapd_options());
    server_->add("dn: ou=elsewhere,dc=example,dc=com\nobjectClass: referral\n"
                 "objectClass: extensibleObject\nou: elsewhere\nref: ldap://localhost:" +
                     std::to_string(referred.port()) + "/" + korvtest::kSaslPrivateDn + "\n\n",
                 true);
    LDAP *ld = open();
    ldap_set_rebind_proc(ld, rebind_as_alice);
    ASSERT_EQ(bind(ld, "SCRAM-SHA-256", "alice", "alicepw"), 0) << error_text(ld);
    korvtest::TraceCapture trace;
    EXPECT_EQ(reads_private(ld, "ou=elsewhere,dc=example,dc=com"), 1);
    EXPECT_NE(trace.text().find("send_referral_bind_request: sending bind request"),
              std::string::npos);
    ldap_unbind(ld);
}

TEST_F(SaslPlugin, EightThreadsBindWithOneMechanismOnOwnAndOnOneHandle) {
    constexpr int kThreads = 8;
    LDAP *shared = open();
    std::vector<LDAP *> own;
    for (int i = 0; i < kThreads; i++)
        own.push_back(open());
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2 * kThreads; i++)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            LDAP *ld = i < kThreads ? own[i] : shared;
            if (bind(ld, "SCRAM-SHA-224", "alice", "alicepw") == 0)
                ok++;
        });
    go = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(ok, 2 * kThreads);
    EXPECT_EQ(ldap_is_plugin_registered("sasl", "SCRAM-SHA-224"), 1);
    // Searches meanwhile would meet the server's "SASL bind in progress"; afterwards each
    // handle is alice's.
    EXPECT_EQ(reads_private(shared), 1);
    for (LDAP *ld : own) {
        EXPECT_EQ(reads_private(ld), 1);
        ldap_unbind(ld);
    }
    ldap_unbind(shared);
}

TEST_F(SaslPlugin, KorvldapsearchBindsWithYUXRAsLdapsearchDoes) {
    const std::string pw = conf_->dir() + "/pw";
    korvtest::write_file(pw, "alicepw"); // ldapsearch takes the whole file, line end included
    chmod(pw.c_str(), 0600);
    const std::string uri = "ldap://localhost:" + std::to_string(server_->port());
    std::vector<std::string> args = {
        "-H",      uri,    "-Y",         "DIGEST-MD5", "-U", "alice", "-X",
        "u:alice", "-R",   "TEST.LOCAL", "-y",         pw,   "-b",    korvtest::kSaslPrivateDn,
        "-s",      "base", "-LLL",       "cn"};
    std::vector<std::string> mine = {KORV_BINARY_DIR "/tools/korvldapsearch/korvldapsearch", "-Q"};
    mine.insert(mine.end(), args.begin(), args.end());
    std::vector<std::string> peer = {"ldapsearch", "-Q"};
    peer.insert(peer.end(), args.begin(), args.end());
    korvtest::CommandResult r = korvtest::run_command(mine);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, korvtest::run_command(peer).output);
    EXPECT_NE(r.output.find("cn: secret"), std::string::npos) << r.output;

    // Without -Q the start is announced, as ldapsearch does.
    std::vector<std::string> loud = mine;
    loud.erase(loud.begin() + 1);
    EXPECT_EQ(korvtest::run_command(loud).output.find("SASL/DIGEST-MD5 authentication started\n"),
              0u);

    // What fails before anything is sent, through a relay that sees every octet.
    korvtest::TcpRelay relay(server_->port());
    struct Refusal {
        std::vector<std::string> flags;
        const char *info;
    } refusals[] = {
        {{"-Y", "KORV-UNLISTED"}, "no plug-in performs KORV-UNLISTED; see zunldap.conf"},
        {{"-Y", "PLAIN"}, "PLAIN sends the password in the clear"},
        {{"-Y", "SCRAM-SHA-256", "-O", "minssf=56"}, "minssf=56 asks for more than"},
    };
    for (const Refusal &c : refusals) {
        std::vector<std::string> argv = {
            mine[0], "-Q",    "-H", "ldap://localhost:" + std::to_string(relay.port()),
            "-U",    "alice", "-y", pw};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        r = korvtest::run_command(argv);
        EXPECT_EQ(r.status, 86) << r.output;
        EXPECT_NE(r.output.find(std::string("\tadditional info: ") + c.info), std::string::npos)
            << r.output;
    }
    EXPECT_EQ(relay.client_bytes().find("alicepw"), std::string::npos);

    korvtest::write_file(pw, "wrong");
    r = korvtest::run_command(mine);
    EXPECT_EQ(r.status, 49) << r.output;
    EXPECT_NE(r.output.find("Invalid credentials (49)"), std::string::npos) << r.output;

    // Kerberos: the identity is the ticket's.
    std::string why;
    ASSERT_TRUE(kdc_->kinit(&why)) << why;
    r = korvtest::run_command({mine[0], "-H", uri, "-Y", "GSSAPI", "-b", korvtest::kSaslPrivateDn,
                               "-s", "base", "-LLL", "cn"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("cn: secret"), std::string::npos) << r.output;
}

} // namespace
