// Secure-transport settings without a server: protocol switches and cipher lists as the toolkit
// receives them (through a recording table in place of the toolkit), weak-cipher removal, the
// I/O callbacks' time-out policy on a socket pair, PKCS #11 validation, and what a session
// without the security environment does.
#include <gtest/gtest.h>

#include "korv_test_support.h"

#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_load.h"
#include "ldap_options.h"
#include "ldap_ssl.h"
#include "ldap_unbind.h"
#include "ldap_bind.h"

#include <atomic>
#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The I/O record is computed once per process: these settings hold for the whole program.
const bool environment_set = [] {
    setenv("NUV_SSL_DATA_TIMEOUT", "1", 1);
    setenv("NUV_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", "1500", 1);
    return true;
}();

// What reached the "toolkit": the last value of every attribute.
std::map<int, std::string> buffers;
std::map<int, int> enums;

int record_buffer(vtq_handle, int id, const char *value, int len) {
    buffers[id] = len > 0 ? std::string(value, (size_t)len) : std::string(value);
    return 0;
}
int record_enum(vtq_handle, int id, int value) {
    enums[id] = value;
    return 0;
}

class RecordingToolkit : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(environment_set);
        saved_ = g_vtq;
        saved_real_ = g_vtq_real_set_buffer;
        g_vtq.vt_set_buffer = vtqAttributeSetBufferWrapper;
        g_vtq_real_set_buffer = record_buffer;
        g_vtq.vt_set_enum = record_enum;
        buffers.clear();
        enums.clear();
    }
    void TearDown() override {
        g_vtq = saved_;
        g_vtq_real_set_buffer = saved_real_;
        g_SSL_FIPS_processing_mode.store(0);
        unsetenv("LDAP_OPT_ALLOW_WEAK_CIPHER");
    }
    vtq_handle socket_ = (vtq_handle)&buffers; // any handle that is not the environment's
    VtqFunctions saved_;
    vtq_set_buffer_fn saved_real_;
};

TEST_F(RecordingToolkit, ProtocolListsSwitchTheFourVersions) {
    struct Case {
        const char *list;
        int mode, fips;
        int sslv3, tls10, tls11, tls12;
    } cases[] = {
        {"SSLV3,TLS10", 2, 0, VTQ_SSLV3_ON, VTQ_TLS10_ON, 0, 0},
        {"SSLV3,TLS10", 2, 1, VTQ_SSLV3_OFF, VTQ_TLS10_ON, 0, 0},   // FIPS mode
        {"SSLV3,TLS10", 1, 0, VTQ_SSLV3_OFF, VTQ_TLS10_ON, 0, 0},   // StartTLS socket
        {"TLS101,TLS12", 2, 0, VTQ_SSLV3_OFF, VTQ_TLS10_OFF, 0, 1}, // only a partial match
        {"TLS11 TLS12", 2, 0, VTQ_SSLV3_OFF, VTQ_TLS10_OFF, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " mode " + std::to_string(c.mode));
        enums.clear();
        g_SSL_FIPS_processing_mode.store(c.fips);
        EXPECT_EQ(setClientProtocols(socket_, c.mode, c.list, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(enums[VTQ_ENUM_SSLV3], c.sslv3);
        EXPECT_EQ(enums[VTQ_ENUM_TLS10], c.tls10);
        EXPECT_EQ(enums[VTQ_ENUM_TLS11], c.tls11);
        EXPECT_EQ(enums[VTQ_ENUM_TLS12], c.tls12);
        EXPECT_TRUE(buffers.empty()); // a socket without lists keeps the environment's
    }
    enums.clear();
    EXPECT_EQ(setClientProtocols(socket_, 2, nullptr, "2F", nullptr, nullptr), 0);
    EXPECT_TRUE(enums.empty()); // a socket without a protocol list is left alone
}

TEST_F(RecordingToolkit, CipherListsReachTheToolkitWithoutWeakCiphers) {
    struct Case {
        const char *protocols, *codes, *names;
        bool allow_weak;
        int rc;
        std::map<int, std::string> expected;
    } cases[] = {
        {"TLS10", "0A0504", nullptr, false, 0, {{VTQ_BUF_TLS10_CIPHERS, "0A"}}},
        {"TLS10", "0A0504", nullptr, true, 0, {{VTQ_BUF_TLS10_CIPHERS, "0A0504"}}},
        {"TLS10", "0A050", nullptr, false, 0, {{VTQ_BUF_TLS10_CIPHERS, "0A050"}}}, // odd: as is
        // The TLS 1.1 list derived from the codes keeps 352F0A04; 04 then goes as weak.
        {"TLS11", "352F0A04", nullptr, false, 0, {{VTQ_BUF_TLS11_CODES, "352F0A"}}},
        {"TLS11", "0306", nullptr, false, VTQ_INVALID_LENGTH, {}},
        {"SSLV3,TLS12",
         "35",
         "TLS_RSA_WITH_RC4_128_SHA;TLS_RSA_WITH_AES_128_CBC_SHA",
         false,
         0,
         {{VTQ_BUF_SSLV3_CIPHERS, "35"}, {VTQ_BUF_TLS12_CIPHERS, "TLS_RSA_WITH_AES_128_CBC_SHA"}}},
        {"TLS12",
         nullptr,
         ";;TLS_RSA_WITH_NULL_SHA,TLS_RSA_WITH_AES_256_CBC_SHA, ,",
         false,
         0,
         {{VTQ_BUF_TLS12_CIPHERS, "TLS_RSA_WITH_AES_256_CBC_SHA"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.protocols) + " " + (c.codes ? c.codes : "") + " " +
                     (c.names ? c.names : ""));
        buffers.clear();
        if (c.allow_weak)
            setenv("LDAP_OPT_ALLOW_WEAK_CIPHER", "True", 1);
        else
            unsetenv("LDAP_OPT_ALLOW_WEAK_CIPHER");
        EXPECT_EQ(setClientCipherSpecs(socket_, 2, 0, c.protocols, c.codes, nullptr, c.names),
                  c.rc);
        EXPECT_EQ(buffers, c.expected);
    }
}

TEST(SslSettings, ProtocolNamesMatchWholeOrPartly) {
    struct Case {
        const char *list, *name;
        int match;
    } cases[] = {
        {"SSLV3,TLS10", "TLS10", 1},  {"TLS10 TLS12", "TLS10", 1}, {"TLS101", "TLS10", 2},
        {"TLS101,TLS10", "TLS10", 1}, {"TLS12", "TLS10", 0},       {nullptr, "TLS10", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ldap_ssl_isStrValue(c.list, c.name), c.match) << (c.list ? c.list : "null");
    int candidates = -1;
    EXPECT_EQ(ldap_ssl_isValidProtocolList("SSLV3,TLS10,TLS11,TLS12", &candidates), 4);
    EXPECT_EQ(candidates, 4);
    EXPECT_EQ(ldap_ssl_isValidProtocolList("TLS14,SSLV2", &candidates), 0);
    EXPECT_EQ(candidates, 2);
    // TLS 1.3 is a protocol of its own, switched like the others.
    EXPECT_EQ(ldap_ssl_isValidProtocolList("TLS12,TLS13", &candidates), 2);
}

TEST(SslSettings, ToolkitCodeTexts) {
    EXPECT_STREQ(ssl_err2string(0), "Success");
    EXPECT_STREQ(ssl_err2string(502), "Would block");
    EXPECT_STREQ(ssl_err2string(-1), "The LDAP client is not SSL/TLS enabled.");
    EXPECT_STREQ(ssl_err2string(999), "Unknown SSL error");
    EXPECT_STREQ(getVtqError(0), "VTQkit not loaded");
}

// Refused before the toolkit is touched.
TEST(SslSettings, Pkcs11ParametersAreValidated) {
    char lib[] = "/nonexistent/libpkcs11.so", label[] = "token", pw[] = "pin";
    struct Case {
        Pkcs11Params p;
        const char *keyring;
        int client_rc, env_rc;
    } cases[] = {
        {{lib, label, pw, 1, 8}, nullptr, 115, 89},       // accelerator mode above 7
        {{lib, label, pw, 2, 0}, nullptr, 115, 115},      // key storage above 1
        {{nullptr, label, pw, 1, 0}, nullptr, 115, 115},  // no library
        {{lib, nullptr, pw, 1, 0}, nullptr, 115, 115},    // key storage without a label
        {{lib, label, nullptr, 1, 0}, nullptr, 115, 115}, // ... or without a password
    };
    for (const Case &c : cases) {
        int reason = -1;
        EXPECT_EQ(ldap_ssl_pkcs11_client_init(c.keyring, nullptr, 0, &reason, &c.p), c.client_rc);
        EXPECT_EQ(ldap_ssl_pkcs11_environment_init(c.keyring, nullptr, 0, &reason, &c.p), c.env_rc);
    }
}

TEST(SslSettings, SuiteBAndSignatureAlgorithmTexts) {
    EXPECT_EQ(ldap_ssl_set_suiteb_mode("12a"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_ssl_set_suiteb_mode(nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_ssl_set_suiteb_mode("192"), 0);
    EXPECT_EQ(g_SSL_SuiteB_mode.load(), 192);
    EXPECT_EQ(ldap_ssl_set_suiteb_mode("100"), 0);
    EXPECT_EQ(g_SSL_SuiteB_mode.load(), 0);
    EXPECT_EQ(ldap_ssl_set_extn_sigalg(""), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_ssl_set_extn_sigalg(nullptr), LDAP_PARAM_ERROR);
}

TEST(SslSettings, DefaultKeyDatabaseName) {
    char *name = nullptr;
    EXPECT_EQ(getDefaultKeyName("ldapkey.kdb", '/', &name), 0);
    EXPECT_STREQ(name, "/opt/ZUN/ldap/V6.3.1/etc/ldapkey.kdb");
    free(name);
    EXPECT_EQ(getDefaultKeyName(nullptr, '/', &name), LDAP_PARAM_ERROR);
}

TEST(SslSession, SecureInitBeforeClientInitGivesNull) {
    EXPECT_EQ(ldap_ssl_init(const_cast<char *>("127.0.0.1"), 636, nullptr), nullptr);
}

// Options 10, 11 and 69 answer only for a secure connection; the rest of the secure getters
// refuse a session without one. Option 7 keeps its own copy.
TEST(SslSession, SecureOptionsOfAPlainSession) {
    LDAP *ld = ldap_init(const_cast<char *>("127.0.0.1"), 389);
    ASSERT_NE(ld, nullptr);
    for (int option : {LDAP_OPT_SSL, LDAP_OPT_NOT_SSL, LDAP_OPT_SSL_SOCKET}) {
        int out = 42;
        EXPECT_EQ(ldap_get_option(ld, option, &out), 0);
        EXPECT_EQ(out, 42) << option;
    }
    for (int option : {LDAP_OPT_SSL_PEER_CN, LDAP_OPT_SSL_PEER_ALTNAME, LDAP_OPT_SSL_CIPHER_IN_USE,
                       LDAP_OPT_SSL_KEYRING, LDAP_OPT_SSL_CERT_LABEL}) {
        char *out = nullptr;
        EXPECT_EQ(ldap_get_option(ld, option, &out), LDAP_PARAM_ERROR) << option;
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(ldap_set_cipher_direct(ld, nullptr), LDAP_NO_MEMORY); // nothing to keep
    char codes[] = "352F";
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_CIPHER, codes), 0);
    codes[0] = 'X';
    char *back = nullptr;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_CIPHER, &back), 0);
    EXPECT_STREQ(back, "352F");
    free(back);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_CIPHER, nullptr), 0); // keeps the current one
    EXPECT_EQ(ldap_unbind(ld), 0);
}

// Without the security environment an ldaps URL gives a session that sends nothing at all.
TEST(SslSession, LdapsUrlWithoutEnvironmentRefusesWith91BeforeConnecting) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(lfd, (sockaddr *)&a, &len);
    std::string url = "ldaps://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    LDAP *ld = ldap_init(const_cast<char *>(url.c_str()), 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_simple_bind_s(ld, "cn=admin,dc=example,dc=com", "secret"), LDAP_CONNECT_ERROR);
    pollfd p = {lfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0); // nobody connected
    ldap_unbind(ld);
    close(lfd);
}

TEST(SslCallbacks, RecordFromTheEnvironment) {
    VtqUserData ud{};
    initVtqUserData(&ud, VTQ_TYPE_CLIENT);
    EXPECT_EQ(ud.ud_key, -1);
    EXPECT_EQ(ud.ud_state, VTQ_STATE_HANDSHAKE);
    EXPECT_EQ(ud.ud_timeout_sec, 1);
    EXPECT_EQ(ud.ud_timeout_usec, 500000);
    EXPECT_EQ(ud.ud_remain_sec, 1);
    EXPECT_EQ(ud.ud_type, VTQ_TYPE_CLIENT);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Read/write mode: a partial read waits NUV_SSL_DATA_TIMEOUT seconds for the rest and then
// delivers what came; nothing at all is "would block". Handshake mode: silence is an I/O error.
TEST(SslCallbacks, ReadTimeOutsOfDataAndHandshakeModes) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    VtqUserData ud{};
    initVtqUserData(&ud, VTQ_TYPE_CLIENT);
    EXPECT_EQ(client_setSocketOpts(sv[0], VTQ_STATE_DATA, &ud), 0);
    EXPECT_EQ(ud.ud_state, VTQ_STATE_DATA);
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    char buf[16];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client_ssl_read(sv[0], buf, 10, &ud), 3);
    EXPECT_GE(seconds_since(t0), 0.9);
    errno = 0;
    EXPECT_EQ(client_ssl_read(sv[0], buf, 10, &ud), -1);
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_EQ(client_setSocketOpts(sv[0], VTQ_STATE_HANDSHAKE, &ud), 0);
    ud.ud_remain_sec = ud.ud_timeout_sec;
    ud.ud_remain_usec = ud.ud_timeout_usec;
    t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(client_ssl_read(sv[0], buf, 10, &ud), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_GE(seconds_since(t0), 1.4);
    EXPECT_LT(seconds_since(t0), 5.0);
    // The handshake's time is used up: even with octets waiting the next read fails at once,
    // until the record's remaining time is set again.
    ASSERT_EQ(write(sv[1], "xy", 2), 2);
    errno = 0;
    EXPECT_EQ(client_ssl_read(sv[0], buf, 2, &ud), -1);
    EXPECT_EQ(errno, EIO);
    ud.ud_remain_sec = ud.ud_timeout_sec;
    ud.ud_remain_usec = ud.ud_timeout_usec;
    EXPECT_EQ(client_ssl_read(sv[0], buf, 2, &ud), 2);
    close(sv[1]);
    EXPECT_EQ(client_ssl_read(sv[0], buf, 2, &ud), 0);  // end of stream
    EXPECT_EQ(client_setSocketOpts(sv[0], 5, &ud), -1); // no such state
    close(sv[0]);
}

// A peer that sends one octet every 50 ms never lets a single wait expire; the handshake time-out
// (1.5 s here) bounds the reads of the handshake as a whole.
TEST(SslCallbacks, HandshakeTrickledOneOctetAtATimeEndsAtItsTimeOut) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    VtqUserData ud{};
    initVtqUserData(&ud, VTQ_TYPE_CLIENT);
    ASSERT_EQ(ud.ud_state, VTQ_STATE_HANDSHAKE);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int i = 0; i < 200 && !stop; i++) {
            if (write(sv[1], "x", 1) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    int got = 0;
    int r = 0;
    char octet;
    while ((r = client_ssl_read(sv[0], &octet, 1, &ud)) == 1 && got < 200)
        got++;
    int err = errno;
    double took = seconds_since(t0);
    stop = true;
    trickle.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EIO);
    EXPECT_GE(took, 1.4);
    EXPECT_LT(took, 2.5);
    EXPECT_GT(got, 10); // octets did come: no single wait expired
    close(sv[0]);
    close(sv[1]);
}

} // namespace
