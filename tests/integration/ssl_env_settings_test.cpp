// Client settings read from the environment once per process: the toolkit's major version 7
// (its own libraries and protocol names), a protocol list that names nothing known, and a FIPS
// mode the environment fixes. A program of its own, since these are read only once.
#include <gtest/gtest.h>

#include "korvldap/korvldap.h"
#include "korv_test_support.h"
#include "slapd_fixture.h"

#include "ldap_load.h"

#include <stdlib.h>

namespace {

const bool environment_set = [] {
    setenv("VTQKIT_LOCAL_INSTALL_MODE", "1", 1);
    setenv("VTQKIT_CLIENT_VERSION", "7", 1);
    setenv("NUV_SSL_CLIENT_SECURITY_PROTOCOL", "TLS12", 1); // not a name of version 7
    setenv("LDAP_OPT_SSL_FIPS_PROCCESSING_MODE", "on", 1);
    return true;
}();

TEST(SslEnvironmentSettings, VersionSevenProtocolListAndFipsFromTheEnvironment) {
    ASSERT_TRUE(environment_set);
    korvtest::SlapdOptions o;
    o.tls = true;
    korvtest::Slapd srv(o);
    std::string dir = korvtest::make_temp_dir("korv-env");
    std::string db = dir + "/ca.p12";
    korvtest::CommandResult r =
        korvtest::run_command({"openssl", "pkcs12", "-export", "-nokeys", "-in", srv.ca_cert_path(),
                               "-out", db, "-passout", "pass:x"});
    ASSERT_EQ(r.status, 0) << r.output;
    int reason = -1;
    // The first initialisation reads the list and refuses it; the next goes on with it.
    EXPECT_EQ(korv_ldap_ssl_client_init(const_cast<char *>(db.c_str()), const_cast<char *>("x"), 0,
                                        &reason),
              113);
    EXPECT_EQ(g_vtqMajorVersion.load(), 7);
    EXPECT_EQ(g_SSL_FIPS_processing_mode.load(), 1);
    EXPECT_EQ(korv_ldap_ssl_set_fips_mode_np(0), 0);
    EXPECT_EQ(g_SSL_FIPS_processing_mode.load(), 1); // the environment's choice holds
    EXPECT_EQ(korv_ldap_ssl_client_init(const_cast<char *>(db.c_str()), const_cast<char *>("x"), 0,
                                        &reason),
              0);
    EXPECT_NE(korvtest::read_file("/proc/self/maps").find("libvtq7ssl.so"), std::string::npos);
    EXPECT_EQ(korvtest::read_file("/proc/self/maps").find("libvtq8ssl.so"), std::string::npos);
    // Version 7 switches only SSL V3 and TLS 1.0, and "TLS12" names neither: no protocol is
    // left to offer, and the connection fails.
    ldap *ld = korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), srv.ldaps_port(), nullptr);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(korv_ldap_simple_bind_s(ld, nullptr, nullptr), 116);
    korv_ldap_unbind(ld);
    korvtest::remove_tree(dir);
}

} // namespace
