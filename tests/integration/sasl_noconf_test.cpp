// Without a plug-in configuration file a SASL bind without credentials is sent to the server as
// it is (the plug-in attempt gives 192 and the server's answer decides); one with a password
// fails here and sends nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_plugin.h"
#include "korv_test_support.h"
#include "ldap_unbind.h"
#include "slapd_fixture.h"
#include "tcp_relay.h"
#include "trace_capture.h"

namespace {

// Whether this process runs with no plug-in configuration. A program of the build tree finds
// the build tree's configuration; a copy of this program outside the tree finds none, so the
// test is run there instead (its outcome checked here) and `ran_in_copy` is set. `found`
// receives the path of a configuration in a default directory of the machine, if any.
bool without_configuration(const char *test, bool *ran_in_copy, std::string *found) {
    unsetenv("ZUNLDAP_CONF");
    *ran_in_copy = false;
    char *conf = ldap_locate_conf_file();
    if (conf == nullptr)
        return true;
    *found = conf;
    free(conf);
    if (*found == KORV_BINARY_DIR "/zunldap.conf" && getenv("KORV_NOCONF_COPY") == nullptr) {
        std::string dir = korvtest::make_temp_dir("noconf");
        std::filesystem::copy_file("/proc/self/exe", dir + "/sasl_noconf_test");
        korvtest::CommandResult r =
            korvtest::run_command({"env", "KORV_NOCONF_COPY=1", dir + "/sasl_noconf_test",
                                   std::string("--gtest_filter=SaslNoConfiguration.") + test});
        korvtest::remove_tree(dir);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
        *ran_in_copy = true;
    }
    return false;
}

TEST(SaslNoConfiguration, GssapiBindIsSentDirectlyAfter192) {
    bool ran_in_copy = false;
    std::string found;
    if (!without_configuration("GssapiBindIsSentDirectlyAfter192", &ran_in_copy, &found)) {
        if (ran_in_copy)
            return;
        GTEST_SKIP() << "this machine has a zunldap.conf in a default directory: " << found;
    }
    korvtest::Slapd &srv = korvtest::shared_slapd();
    std::string host = srv.host();
    LDAP *ld = ldap_init(host.data(), srv.port());
    ASSERT_NE(ld, nullptr);
    korvtest::TraceCapture trace;
    EXPECT_EQ(ldap_sasl_bind_call_plugin(ld, nullptr, "GSSAPI", nullptr, nullptr, nullptr, nullptr,
                                         0, nullptr),
              192);
    int rc = ldap_sasl_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(rc, 192);
    EXPECT_NE(rc, 0); // this server offers no GSSAPI
    EXPECT_TRUE(
        trace.has_line("ldap_sasl_bind_int: ldap_sasl_bind_call_plugin() returns rc = 192\n"));
    EXPECT_TRUE(trace.has_line("ldap_sasl_bind_int: Sending GSSAPI Bind request\n"));
    char *text = nullptr;
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, &text), rc);
    ASSERT_NE(text, nullptr); // the server's own words
    EXPECT_NE(std::string(text).find("SASL"), std::string::npos) << text;
    free(text);
    ldap_unbind(ld);
}

// Without any configuration no plug-in performs a password mechanism: the password stays here.
TEST(SaslNoConfiguration, PasswordMechanismFailsLocallyAndSendsNothing) {
    bool ran_in_copy = false;
    std::string found;
    if (!without_configuration("PasswordMechanismFailsLocallyAndSendsNothing", &ran_in_copy,
                               &found)) {
        if (ran_in_copy)
            return;
        GTEST_SKIP() << "this machine has a zunldap.conf in a default directory: " << found;
    }
    korvtest::Slapd &srv = korvtest::shared_slapd();
    korvtest::TcpRelay relay(srv.port());
    LDAP *ld = ldap_init(const_cast<char *>("127.0.0.1"), relay.port());
    ASSERT_NE(ld, nullptr);
    berval cred = {7, const_cast<char *>("alicepw")};
    EXPECT_EQ(ldap_sasl_bind_s(ld, "alice", "SCRAM-SHA-256", &cred, nullptr, nullptr, nullptr), 86);
    char *text = nullptr;
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, &text), 86);
    EXPECT_STREQ(text, "no plug-in performs SCRAM-SHA-256; see zunldap.conf");
    free(text);
    ldap_unbind(ld);
    EXPECT_EQ(relay.client_bytes().find("alicepw"), std::string::npos);
    EXPECT_EQ(relay.client_bytes().find("SCRAM"), std::string::npos);
}

} // namespace
