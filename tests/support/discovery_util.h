// The sandbox of the discovery tests: a fresh directory for the resolver configuration, the
// server-information file and the user-information file, named to the library through the
// environment so that nothing of the machine's own configuration is read.
#ifndef KORV_DISCOVERY_UTIL_H
#define KORV_DISCOVERY_UTIL_H

#include "korv_test_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

namespace korvtest {

// dir_ holds "resolv.conf", "none.conf" (the server-information file) and "ldap_user_info",
// none of which exists at the start of a test.
struct DiscoveryDirTest : ::testing::Test {
    std::string dir_;
    void SetUp() override {
        dir_ = make_temp_dir("discovery");
        setenv("ZUNLDAP_RESOLV_CONF", (dir_ + "/resolv.conf").c_str(), 1);
        setenv("ZUNLDAP_SERVER_INFO_FILE", (dir_ + "/none.conf").c_str(), 1);
        setenv("ZUNLDAP_USER_INFO_FILE", (dir_ + "/ldap_user_info").c_str(), 1);
        unsetenv("LOCALDOMAIN");
    }
    void TearDown() override {
        unsetenv("ZUNLDAP_RESOLV_CONF");
        unsetenv("ZUNLDAP_SERVER_INFO_FILE");
        unsetenv("ZUNLDAP_USER_INFO_FILE");
        unsetenv("LOCALDOMAIN");
        remove_tree(dir_);
    }
};

} // namespace korvtest

#endif
