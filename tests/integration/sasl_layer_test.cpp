// SASL security layers against a slapd that requires one (sasl-secprops minssf=56): DIGEST-MD5
// and Kerberos binds that wrap every octet after the bind (seen through a recording relay), the
// SASL host's canonical name for Kerberos, properties that forbid a layer, a server stream the
// layer refuses, reconnects, and threads sharing one layered handle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_load.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_connect.h"
#include "ldap_search.h"
#include "ldap_ssl.h"
#include "ldap_unbind.h"
#include "exchange_util.h"
#include "korv_test_support.h"
#include "sasl_fixture.h"
#include "tcp_relay.h"
#include "trace_capture.h"

namespace {

const char kFilter[] = "(description=only alice reads this)";

class SaslLayer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        kdc_ = new korvtest::Kdc();
        korvtest::SlapdOptions o = korvtest::sasl_slapd_options(kdc_);
        for (std::string &line : o.global_config)
            if (line.rfind("sasl-secprops", 0) == 0)
                line = "sasl-secprops noanonymous,minssf=56";
        server_ = new korvtest::Slapd(o);
        std::vector<std::string> lines;
        for (const char *m :
             {"DIGEST-MD5", "GSSAPI", "GSS-SPNEGO", "SCRAM-SHA-256", "SCRAM-SHA-256-PLUS"})
            lines.push_back(std::string("plugin sasl ") + m + " " + korvtest::sasl_plugin_path());
        conf_ = new korvtest::PluginConf(lines);
    }
    static void TearDownTestSuite() {
        delete conf_;
        delete server_;
        delete kdc_;
    }

    static LDAP *open(const std::string &host, int port) {
        std::string h = host;
        LDAP *ld = ldap_init(h.data(), port);
        EXPECT_NE(ld, nullptr);
        return ld;
    }

    static int bind(LDAP *ld, const char *mechanism, const char *names, const char *password) {
        return korvtest::sasl_bind(ld, mechanism, names, password);
    }
    static int reads_private(LDAP *ld) {
        return korvtest::reads_private(ld, korvtest::kSaslPrivateDn, kFilter);
    }
    // A search whose answer is one message, so one wrapped record and one chunk on the wire.
    static int finds_nothing(LDAP *ld) {
        return korvtest::reads_private(ld, korvtest::kSaslPrivateDn, "(cn=nobody)");
    }
    static std::string error_text(LDAP *ld) {
        return korvtest::error_text(ld);
    }

    // What a failed bind's message says after Cyrus's code, which both tools print: the codes
    // before it are each library's own (82 here, -2 in libldap; exit status 82 and 254).
    static std::string info(const std::string &output) {
        size_t at = output.find("SASL(");
        return at == std::string::npos ? output : output.substr(at);
    }

    static std::string tool() {
        return KORV_BINARY_DIR "/tools/korvldapsearch/korvldapsearch";
    }

    static korvtest::Kdc *kdc_;
    static korvtest::Slapd *server_;
    static korvtest::PluginConf *conf_;
};

korvtest::Kdc *SaslLayer::kdc_;
korvtest::Slapd *SaslLayer::server_;
korvtest::PluginConf *SaslLayer::conf_;

// After the bind no octet of the search goes in clear either way: neither the filter's text nor
// the entry's name and value are on the wire, though alice reads her entry.
TEST_F(SaslLayer, DigestMd5WrapsEveryOctetAfterTheBind) {
    korvtest::TcpRelay relay(server_->port());
    korvtest::TraceCapture trace;
    LDAP *ld = open("localhost", relay.port());
    EXPECT_EQ(bind(ld, "DIGEST-MD5", "alice", "alicepw"), 0) << error_text(ld);
    EXPECT_EQ(reads_private(ld), 1) << error_text(ld);
    EXPECT_EQ(reads_private(ld), 1) << "a second exchange on the same layer";
    ldap_unbind(ld);
    EXPECT_NE(trace.text().find("sasl layer: on sd="), std::string::npos);
    const std::string sent = relay.client_bytes(), answered = relay.server_bytes();
    EXPECT_NE(sent.find("DIGEST-MD5"), std::string::npos) << "the bind itself goes in clear";
    EXPECT_EQ(sent.find("only alice reads this"), std::string::npos);
    EXPECT_EQ(sent.find("description"), std::string::npos);
    EXPECT_EQ(answered.find("only alice reads this"), std::string::npos);
    EXPECT_EQ(answered.find("ou=private"), std::string::npos);
}

// A mechanism without a layer, or properties that forbid one, meet the server's minimum: the
// bind fails and nothing is read. maxssf=0 with DIGEST-MD5 fails as ldapsearch's does.
TEST_F(SaslLayer, NoLayerAgainstAServerThatRequiresOneFailsAsLdapsearch) {
    LDAP *ld = open("localhost", server_->port());
    EXPECT_NE(bind(ld, "SCRAM-SHA-256", "alice", "alicepw"), 0);
    EXPECT_EQ(reads_private(ld), -32);
    ldap_unbind(ld);
    ld = open("localhost", server_->port());
    EXPECT_EQ(bind(ld, "DIGEST-MD5", "alice secprops=maxssf=0", "alicepw"), 82);
    EXPECT_NE(error_text(ld).find("Server doesn't support \"no layer\""), std::string::npos)
        << error_text(ld);
    ldap_unbind(ld);

    const std::string pw = conf_->dir() + "/pw";
    korvtest::write_file(pw, "alicepw");
    chmod(pw.c_str(), 0600);
    const std::string uri = "ldap://localhost:" + std::to_string(server_->port());
    std::vector<std::string> args = {"-Q",
                                     "-H",
                                     uri,
                                     "-Y",
                                     "DIGEST-MD5",
                                     "-U",
                                     "alice",
                                     "-y",
                                     pw,
                                     "-O",
                                     "maxssf=0",
                                     "-b",
                                     korvtest::kSaslPrivateDn,
                                     "-s",
                                     "base"};
    std::vector<std::string> mine = {tool()}, peer = {"ldapsearch"};
    mine.insert(mine.end(), args.begin(), args.end());
    peer.insert(peer.end(), args.begin(), args.end());
    korvtest::CommandResult a = korvtest::run_command(mine), b = korvtest::run_command(peer);
    EXPECT_NE(a.status, 0) << a.output;
    EXPECT_NE(b.status, 0) << b.output;
    EXPECT_EQ(info(a.output), info(b.output)) << a.output << "\n--- ldapsearch:\n" << b.output;
    EXPECT_EQ(a.output.find("cn=secret"), std::string::npos);

    // Without -O the layer is negotiated and the entry read, as ldapsearch does.
    mine.erase(mine.end() - 6, mine.end() - 4);
    peer.erase(peer.end() - 6, peer.end() - 4);
    a = korvtest::run_command(mine);
    b = korvtest::run_command(peer);
    EXPECT_EQ(a.status, 0) << a.output;
    EXPECT_EQ(a.output, b.output);
}

// The service ticket is for ldap/<the canonical name>: an address literal is looked up in
// reverse, a name forward. With the name as written (nocanon, -N), 127.0.0.1 has no principal
// and the bind fails as ldapsearch -N fails.
TEST_F(SaslLayer, KerberosBindsByNameAndByAddressWithTheCanonicalHost) {
    std::string why;
    ASSERT_TRUE(kdc_->kinit(&why)) << why;
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    for (const char *m : {"GSSAPI", "GSS-SPNEGO"})
        for (const std::string &host :
             {std::string("localhost"), std::string(name), std::string("127.0.0.1")}) {
            SCOPED_TRACE(std::string(m) + " on " + host);
            korvtest::TcpRelay relay(server_->port());
            LDAP *ld = open(host, relay.port());
            EXPECT_EQ(bind(ld, m, nullptr, nullptr), 0) << error_text(ld);
            EXPECT_EQ(reads_private(ld), 1) << error_text(ld);
            ldap_unbind(ld);
            EXPECT_EQ(relay.client_bytes().find("only alice reads this"), std::string::npos);
            EXPECT_EQ(relay.server_bytes().find("ou=private"), std::string::npos);
        }
    LDAP *ld = open("127.0.0.1", server_->port());
    EXPECT_EQ(bind(ld, "GSSAPI", "nocanon=yes", nullptr), 82);
    EXPECT_NE(error_text(ld).find("not found in Kerberos database"), std::string::npos)
        << error_text(ld);
    ldap_unbind(ld);

    const std::string uri = "ldap://127.0.0.1:" + std::to_string(server_->port());
    for (bool nocanon : {false, true}) {
        std::vector<std::string> args = {"-Q", "-LLL",   "-H", uri,
                                         "-Y", "GSSAPI", "-b", korvtest::kSaslPrivateDn,
                                         "-s", "base",   "cn"};
        if (nocanon)
            args.insert(args.begin(), "-N");
        std::vector<std::string> mine = {tool()}, peer = {"ldapsearch"};
        mine.insert(mine.end(), args.begin(), args.end());
        peer.insert(peer.end(), args.begin(), args.end());
        korvtest::CommandResult a = korvtest::run_command(mine), b = korvtest::run_command(peer);
        EXPECT_EQ(a.status == 0, !nocanon) << a.output;
        EXPECT_EQ(b.status == 0, !nocanon) << b.output;
        if (!nocanon)
            EXPECT_EQ(a.output, b.output);
        else
            EXPECT_EQ(info(a.output), info(b.output)) << a.output << "\n--- ldapsearch:\n"
                                                      << b.output;
    }
}

// Octets a man in the middle slips in behind a wrapped answer: a record longer than the size
// agreed, or one whose integrity check fails. The next read refuses the stream: the operation
// ends with 81 and the reason, nothing is allocated for the claimed length; where reconnecting
// is on, the handle reconnects in clear, negotiates its layer again and sends the search again.
TEST_F(SaslLayer, ServerRecordAboveTheAgreedSizeOrNotUnwrappingIsRefused) {
    struct Case {
        std::string bytes;
        const char *text;
    } cases[] = {
        {std::string("\x7f\xff\xff\xff", 4) + std::string(64, 'x'),
         "the server's record of 2147483647 octets is outside the 1 to 65536 agreed"},
        {std::string("\0\0\0\0", 4), "the server's record of 0 octets is outside"},
        {std::string("\0\0\0\x20", 4) + std::string(32, 'x'),
         "the server's record of 32 octets does not unwrap"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        korvtest::TcpRelay relay(server_->port());
        LDAP *ld = open("localhost", relay.port());
        ASSERT_EQ(bind(ld, "DIGEST-MD5", "alice", "alicepw"), 0) << error_text(ld);
        relay.inject_behind_next_answer(c.bytes);
        EXPECT_EQ(finds_nothing(ld), 0);
        EXPECT_EQ(reads_private(ld), -81);
        EXPECT_NE(error_text(ld).find(c.text), std::string::npos) << error_text(ld);
        EXPECT_EQ(reads_private(ld), -81) << "the connection stays closed";
        ldap_unbind(ld);
    }
    // With reconnecting on, the new connection starts in clear and binds with a new layer.
    korvtest::TcpRelay relay(server_->port());
    LDAP *ld = open("localhost", relay.port());
    int on = 1;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_RECONNECT, &on), 0);
    ASSERT_EQ(bind(ld, "DIGEST-MD5", "alice", "alicepw"), 0) << error_text(ld);
    relay.inject_behind_next_answer(cases[0].bytes);
    EXPECT_EQ(finds_nothing(ld), 0);
    EXPECT_EQ(reads_private(ld), 1) << error_text(ld) << ": sent again after the rebind";
    EXPECT_EQ(reads_private(ld), 1) << error_text(ld);
    EXPECT_EQ(relay.connections(), 2);
    ldap_unbind(ld);
    const std::string sent = relay.client_bytes();
    size_t first = sent.find("DIGEST-MD5");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(sent.find("DIGEST-MD5", first + 1), std::string::npos) << "the rebind";
    EXPECT_EQ(sent.find("only alice reads this"), std::string::npos);
}

// Over TLS the tls-server-end-point channel binding of RFC 5929 (the SHA-256 hash of the
// server's certificate) goes to Cyrus for SCRAM-SHA-256-PLUS, and only for it by default, as
// ldapsearch. slapd 2.5.13 with sasl-cbinding tls-endpoint checks the binding's type: it expects
// the name "ldap" (its own client's), so the RFC's name is refused there, with the two names in
// the server's text; plain SCRAM is not affected. A -PLUS mechanism without a binding (in clear,
// or with cbinding=none) is refused before anything is sent. A DIGEST-MD5 layer runs inside TLS.
TEST_F(SaslLayer, ChannelBindingIsTheServersCertificateHashForScramPlus) {
    const std::string conf = conf_->dir() + "/cyrus";
    mkdir(conf.c_str(), 0700);
    korvtest::write_file(conf + "/slapd.conf", "pwcheck_method: auxprop\nauxprop_plugin: slapd\n");
    setenv("VTQKIT_LOCAL_INSTALL_MODE", "1", 1); // the toolkit of the build tree
    korvtest::SlapdOptions o = korvtest::sasl_slapd_options();
    o.tls = true;
    o.environment.push_back("SASL_CONF_PATH=" + conf);
    o.global_config.push_back("sasl-cbinding tls-endpoint");
    korvtest::Slapd srv(o);
    int reason = -1;
    ASSERT_EQ(ldap_ssl_client_init(srv.ca_cert_path().c_str(), nullptr, 0, &reason), 0);

    // The binding itself: the hash of the DER certificate the server presents.
    LDAP *ld = ldap_ssl_init(const_cast<char *>("localhost"), srv.ldaps_port(), nullptr);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(reads_private(ld), -32); // opens the session
    unsigned char got[64];
    int n = ldap_ssl_conn_endpoint(get_default_connection(ld), got, sizeof got);
    ldap_unbind(ld);
    korvtest::CommandResult der = korvtest::run_command(
        {"openssl", "x509", "-in", srv.server_cert_path(), "-noout", "-fingerprint", "-sha256"});
    std::string want;
    for (int i = 0; i < n; i++) {
        char hex[4];
        snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", got[i]);
        want += hex;
    }
    EXPECT_EQ(n, 32);
    EXPECT_NE(der.output.find("=" + want + "\n"), std::string::npos) << der.output;

    struct Case {
        const char *mechanism;
        const char *names;
        int rc;
        const char *text;
    } cases[] = {
        {"SCRAM-SHA-256-PLUS", "alice", 80,
         "Unsupported channel bindings type received in SCRAM-SHA-256. Expected: ldap, received: "
         "tls-server-end-point"},
        {"SCRAM-SHA-256", "alice", 0, ""},
        {"SCRAM-SHA-256-PLUS", "alice cbinding=none", 86,
         "SCRAM-SHA-256-PLUS binds to a TLS session: no channel binding given (cbinding=none, or "
         "the toolkit gives none)"},
        {"SCRAM-SHA-256", "alice cbinding=tls-unique", 86,
         "cbinding=tls-unique: only tls-endpoint (tls-server-end-point) or none is offered"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mechanism) + " " + c.names);
        ld = ldap_ssl_init(const_cast<char *>("localhost"), srv.ldaps_port(), nullptr);
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(bind(ld, c.mechanism, c.names, "alicepw"), c.rc) << error_text(ld);
        EXPECT_NE(error_text(ld).find(c.text), std::string::npos) << error_text(ld);
        EXPECT_EQ(reads_private(ld), c.rc == 0 ? 1 : -32);
        ldap_unbind(ld);
    }
    // A security layer inside TLS: DIGEST-MD5 over ldaps wraps within the TLS records.
    {
        korvtest::TraceCapture trace;
        ld = ldap_ssl_init(const_cast<char *>("localhost"), srv.ldaps_port(), nullptr);
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(bind(ld, "DIGEST-MD5", "alice", "alicepw"), 0) << error_text(ld);
        EXPECT_EQ(reads_private(ld), 1);
        EXPECT_EQ(reads_private(ld), 1);
        ldap_unbind(ld);
        EXPECT_NE(trace.text().find("sasl layer: on sd="), std::string::npos);
    }
    ld = open("localhost", srv.port());
    EXPECT_EQ(bind(ld, "SCRAM-SHA-256-PLUS", "alice", "alicepw"), 86) << error_text(ld);
    EXPECT_EQ(error_text(ld), "SCRAM-SHA-256-PLUS binds to a TLS session: refused on a "
                              "connection without TLS (use ldaps:// or StartTLS)");
    ldap_unbind(ld);
}

// Many threads on one layered handle: one writer at a time wraps, one reader unwraps, and every
// search gets its own answer.
TEST_F(SaslLayer, ThreadsShareOneLayeredHandle) {
    constexpr int kThreads = 6, kSearches = 20;
    std::string why;
    ASSERT_TRUE(kdc_->kinit(&why)) << why;
    for (const char *m : {"DIGEST-MD5", "GSSAPI"}) {
        SCOPED_TRACE(m);
        LDAP *ld = open("localhost", server_->port());
        ASSERT_EQ(bind(ld, m, strcmp(m, "GSSAPI") == 0 ? nullptr : "alice",
                       strcmp(m, "GSSAPI") == 0 ? nullptr : "alicepw"),
                  0)
            << error_text(ld);
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++)
            threads.emplace_back([&] {
                for (int n = 0; n < kSearches; n++)
                    if (reads_private(ld) == 1)
                        ok++;
            });
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(ok, kThreads * kSearches);
        ldap_unbind(ld);
    }
}

} // namespace
