// StartTLS against a real slapd that offers it, seen through a recording relay: the handshake on
// the plain connection, bind and search over TLS with nothing of them in clear on the wire, the
// codes of a second StartTLS and of one without a security environment, and StartTLS racing
// searches of other threads on the same handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_ldap_server.h"
#include "korv_test_support.h"
#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_exops.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_load.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_search.h"
#include "ldap_ssl.h"
#include "ldap_tls.h"
#include "ldap_unbind.h"
#include "slapd_fixture.h"
#include "tcp_relay.h"
#include "tls_pki.h"
#include "trace_capture.h"

namespace {

const char kBase[] = "ou=tls,dc=example,dc=com";

// Before anything of the library runs: the toolkit of the build tree.
const bool environment_set = [] {
    setenv("VTQKIT_LOCAL_INSTALL_MODE", "1", 1);
    return true;
}();

korvtest::TlsPki &pki() {
    static std::string dir = korvtest::make_temp_dir("korv-starttls");
    static korvtest::TlsPki p(dir);
    return p;
}

korvtest::Slapd &server() {
    static korvtest::Slapd srv([] {
        korvtest::SlapdOptions o;
        o.ldif = "dn: ou=tls,dc=example,dc=com\nobjectClass: organizationalUnit\nou: tls\n\n" +
                 korvtest::synthetic_entries("ou=many,ou=tls,dc=example,dc=com", 20);
        o.tls = true;
        o.tls_ca_file = pki().ca.cert;
        o.tls_cert_file = pki().server.cert;
        o.tls_key_file = pki().server.key;
        return o;
    }());
    return srv;
}

// The process-wide security environment, trusting the test CA.
void init_environment() {
    ASSERT_TRUE(environment_set);
    static int rc = [] {
        std::string keydb = pki().export_p12("ca.p12", nullptr, "", "keydb-pw");
        int reason = 0;
        return ldap_ssl_client_init(keydb.c_str(), "keydb-pw", 0, &reason);
    }();
    ASSERT_EQ(rc, 0);
}

struct Session {
    LDAP *ld = nullptr;
    explicit Session(const std::string &host_port) {
        std::string host = host_port;
        ld = ldap_init(&host[0], 0);
        int version = 3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    ~Session() {
        if (ld != nullptr)
            ldap_unbind(ld);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
};

// The number of entries a subtree search below kBase returns, or -code.
int count_entries(LDAP *ld) {
    LDAPMessage *res = nullptr;
    int rc = ldap_search_s(ld, kBase, 2, "(objectClass=*)", nullptr, 0, &res);
    int n = rc == 0 ? ldap_count_entries(ld, res) : -rc;
    ldap_msgfree(res);
    return n;
}

TEST(StartTls, WithoutSecurityEnvironmentGives114AndTheSessionGoesOnInClear) {
    ASSERT_TRUE(environment_set);
    Session s(server().host_port());
    EXPECT_EQ(ldap_start_tls_s_np(s.ld), LDAP_SSL_NOT_INITIALIZED);
    EXPECT_EQ(count_entries(s.ld), 22);
}

TEST(StartTls, BindAndSearchGoOverTlsAndNothingOfThemInClear) {
    init_environment();
    korvtest::TcpRelay relay(server().port());
    Session s(relay.host_port());
    ASSERT_EQ(ldap_start_tls_s_np(s.ld), 0);
    ASSERT_EQ(
        ldap_simple_bind_s(s.ld, server().root_dn().c_str(), server().root_password().c_str()), 0);
    EXPECT_EQ(count_entries(s.ld), 22);
    std::string sent = relay.client_bytes();
    size_t oid = sent.find("1.3.6.1.4.1.1466.20037");
    ASSERT_NE(oid, std::string::npos);
    std::string after = sent.substr(oid + 22);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], '\x16') << "a TLS handshake record follows the request";
    for (const std::string &clear :
         {server().root_dn(), server().root_password(), std::string("objectClass")})
        EXPECT_EQ(after.find(clear), std::string::npos) << clear;
    std::string answered = relay.server_bytes();
    size_t response = answered.find('\x78');
    ASSERT_NE(response, std::string::npos);
    EXPECT_NE(answered.find('\x16', response), std::string::npos);
    EXPECT_EQ(answered.find(kBase), std::string::npos);
}

// StartTLS writes the trace lines of its own steps, takes the session's certificate label and
// protocol list, and refuses a label the key database does not hold.
TEST(StartTls, TracesItsStepsAndTakesTheLabelAndProtocols) {
    init_environment();
    {
        Session s(server().host_port());
        ASSERT_EQ(ldap_ssl_set_cert_label(s.ld, "nobody"), 0);
        korvtest::TraceCapture trace;
        EXPECT_EQ(ldap_start_tls_s_np(s.ld), LDAP_SSL_PARAM_ERROR);
        EXPECT_TRUE(trace.has_line("In ldap_start_tls_s_np(): ld->ssl_cert_label == <nobody>.\n"));
        EXPECT_TRUE(trace.has_line(
            "In ldap_start_tls_s_np(): vtq_attribute_set_buffer(...certlabel...) rc=6.\n"));
    }
    Session s(server().host_port());
    EXPECT_EQ(ldap_set_option(s.ld, LDAP_OPT_SSL_PROTOCOL, "TLS12"), 0);
    korvtest::TraceCapture trace;
    ASSERT_EQ(ldap_start_tls_s_np(s.ld), 0);
    for (const char *line : {"In ldap_tls:doHandshake(): from ldap_start_tls_s_np() \n",
                             "In ldap_start_tls_s_np(): set protocol to caller specified [TLS12] "
                             "on vtq socket\n",
                             "In ldap_start_tls_s_np(): starting vtq_secure_soc_init() \n",
                             "In ldap_start_tls_s_np(): protocol used(7) TLSv1.2\n"})
        EXPECT_TRUE(trace.has_line(line)) << line << trace.text();
    EXPECT_EQ(count_entries(s.ld), 22);
}

TEST(StartTls, SecondStartTlsReadsTheResponseAndGives112) {
    init_environment();
    Session s(server().host_port());
    ASSERT_EQ(ldap_start_tls_s_np(s.ld), 0);
    EXPECT_EQ(ldap_start_tls_s_np(s.ld), LDAP_SSL_ALREADY_INITIALIZED);
    EXPECT_EQ(count_entries(s.ld), 22);
}

TEST(StartTls, StopTlsEndsTheSession) {
    init_environment();
    LDAP *ld = nullptr;
    {
        std::string host = server().host_port();
        ld = ldap_init(&host[0], 0);
    }
    int version = 3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ASSERT_EQ(ldap_start_tls_s_np(ld), 0);
    EXPECT_EQ(ldap_stop_tls_s_np(ld), 0);
    EXPECT_EQ(ldap_stop_tls_s_np(nullptr), LDAP_PARAM_ERROR);
}

// Eight threads search on one handle while another thread runs StartTLS on it: nothing hangs
// and every search gets its entries, over the clear or the secured connection.
TEST(StartTls, RacingSearchesOfOtherThreads) {
    init_environment();
    for (int round = 0; round < 5; round++) {
        Session s(server().host_port());
        ASSERT_EQ(count_entries(s.ld), 22);
        std::atomic<bool> go{false};
        auto run = std::async(std::launch::async, [&] {
            std::vector<std::thread> threads;
            std::vector<std::vector<int>> results(8);
            for (int t = 0; t < 8; t++)
                threads.emplace_back([&, t] {
                    while (!go)
                        std::this_thread::yield();
                    for (int i = 0; i < 20; i++)
                        results[t].push_back(count_entries(s.ld));
                });
            go = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            int tls = ldap_start_tls_s_np(s.ld);
            for (std::thread &t : threads)
                t.join();
            return std::make_pair(tls, results);
        });
        if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "a search or the StartTLS hangs";
            std::abort(); // the hung threads cannot be joined
        }
        auto [tls, results] = run.get();
        // Secured, or refused by the server while searches were outstanding; no request of
        // the other threads slips in between the StartTLS request and the handshake, so every
        // search gets its entries and the session goes on.
        EXPECT_TRUE(tls == 0 || tls == LDAP_OPERATIONS_ERROR) << tls;
        for (const std::vector<int> &r : results)
            for (int n : r)
                EXPECT_EQ(n, 22);
        EXPECT_EQ(count_entries(s.ld), 22);
    }
}

// korvldapsearch -Z and -ZZ, as ldapsearch users know them.
// A TLS server speaks only after the client's hello, so octets that arrive behind the StartTLS
// response (here a forged result for the next message id, slipped into the same write) are no
// part of the secure session: the handshake is refused and the connection stays failed, so they
// are never read as a message of the session.
TEST(StartTls, OctetsBehindTheResponseFailTheHandshake) {
    init_environment();
    korvtest::TcpRelay relay(server().port());
    relay.inject_behind_next_answer(korvtest::search_done(2, 0));
    Session s(relay.host_port());
    EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, ldap_start_tls_s_np(s.ld));
    EXPECT_EQ(-LDAP_SERVER_DOWN, count_entries(s.ld));
}

TEST(StartTls, KorvldapsearchStartsTlsWithZAndRequiresItWithZZ) {
    ASSERT_TRUE(environment_set);
    std::string tool = std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch";
    std::string keydb = pki().export_p12("tool.p12", nullptr, "", "tool-pw");
    std::string keydb_pw = pki().dir + "/tool-pw";
    std::string root_pw = pki().dir + "/root-pw";
    korvtest::write_file(keydb_pw, "tool-pw\n");
    korvtest::write_file(root_pw, server().root_password() + "\n");
    std::vector<std::string> search = {
        "-D", server().root_dn(), "-y", root_pw, "-b", kBase, "-s", "base", "-LLL", "dn"};
    auto run = [&](const std::string &host_port, std::vector<std::string> flags) {
        std::vector<std::string> argv = {tool, "-H", "ldap://" + host_port};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.insert(argv.end(), search.begin(), search.end());
        return korvtest::run_command(argv);
    };
    const std::string entry = std::string("dn: ") + kBase + "\n";
    {
        korvtest::TcpRelay relay(server().port());
        korvtest::CommandResult r =
            run(relay.host_port(), {"-ZZ", "--keydb", keydb, "--keydb-pass-file", keydb_pw});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, entry + "\n");
        std::string sent = relay.client_bytes();
        size_t oid = sent.find("1.3.6.1.4.1.1466.20037");
        ASSERT_NE(oid, std::string::npos);
        EXPECT_EQ(sent.find(server().root_dn(), oid), std::string::npos);
    }
    // Trust from LDAPTLS_CACERT, a PEM file, as ldapsearch takes it; with --cert-label.
    setenv("LDAPTLS_CACERT", pki().ca.cert.c_str(), 1);
    korvtest::CommandResult r = run(server().host_port(), {"-ZZ"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, entry + "\n");
    // A server that refuses StartTLS: -Z says so and goes on in clear, -ZZ stops.
    korvtest::Slapd &plain = korvtest::shared_slapd();
    r = run(plain.host_port(), {"-Z"});
    EXPECT_EQ(r.status, 32) << r.output; // bound in clear; that server has no ou=tls
    EXPECT_NE(r.output.find("korvldapsearch: warning: the server refused StartTLS: "),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("; going on in clear\n"), std::string::npos) << r.output;
    r = run(plain.host_port(), {"-ZZ"});
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("korvldapsearch: StartTLS: "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("going on in clear"), std::string::npos) << r.output;
    // A trust that does not hold the server's CA: the server accepted StartTLS and speaks TLS
    // only, so even -Z cannot go on; the reason names the certificate.
    setenv("LDAPTLS_CACERT", pki().other_ca.cert.c_str(), 1);
    r = run(server().host_port(), {"-Z"});
    EXPECT_EQ(r.status, 116) << r.output;
    EXPECT_NE(r.output.find("\tadditional info: server certificate refused at depth "),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("the server accepted StartTLS and the TLS handshake failed: the "
                            "connection is closed\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("going on in clear"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(entry), std::string::npos) << r.output;
    unsetenv("LDAPTLS_CACERT");
    // -ZZ with a key database that is not there names it.
    const std::string absent = pki().dir + "/absent.p12";
    r = run(server().host_port(), {"-ZZ", "--keydb", absent});
    EXPECT_EQ(r.status, 113) << r.output;
    EXPECT_NE(r.output.find("korvldapsearch: key database " + absent +
                            ": SSL initialization call failed (113); Keyring file open error (202)"),
              std::string::npos)
        << r.output;
}

} // namespace
