// Out-of-memory paths of the per-user information file: each failing allocation gives a code
// and leaves nothing allocated; a value is stored whole or not at all.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc_fail.h"
#include "korv_test_support.h"
#include "ldap_int.h"
#include "ldap_userinfo.h"

namespace {

class UserInfoOutOfMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!korvtest::alloc_fail_available())
            GTEST_SKIP() << "allocation-failure harness not available in this build";
        dir_ = korvtest::make_temp_dir("uioom");
        path_ = dir_ + "/ldap_user_info";
        ASSERT_EQ(ldap_network_domain_set("corp", path_.c_str()), 0);
        // The user look-up falls back to a second name-service module, loaded and kept for the
        // process, when reading the passwd file fails: load it outside the walks.
        char *d = nullptr;
        korvtest::alloc_fail_begin(1);
        ldap_network_domain_get(&d, path_.c_str());
        korvtest::alloc_fail_end();
        free(d);
    }
    void TearDown() override {
        korvtest::remove_tree(dir_);
    }
    std::string dir_, path_;
};

// Codes a failed allocation may give: 90, 82 (the user's passwd entry could not be read) or
// 53 (the temporary file could not be made).
bool allowed(int rc) {
    return rc == LDAP_NO_MEMORY || rc == LDAP_LOCAL_ERROR || rc == LDAP_UNWILLING_TO_PERFORM;
}

TEST_F(UserInfoOutOfMemory, SetAndGetValues) {
    korvtest::alloc_fail_walk([&](long nth) {
        int rc = ldap_default_dn_set("cn=me,dc=example,dc=com", path_.c_str());
        EXPECT_TRUE(rc == 0 || allowed(rc)) << nth << " " << rc;
    });
    korvtest::alloc_fail_walk([&](long nth) {
        char *dn = nullptr;
        int rc = ldap_default_dn_get(&dn, path_.c_str());
        if (rc == 0) {
            EXPECT_STREQ(dn, "cn=me,dc=example,dc=com");
        } else {
            EXPECT_TRUE(allowed(rc)) << nth << " " << rc;
        }
        free(dn);
    });
    char *domain = nullptr;
    ASSERT_EQ(ldap_network_domain_get(&domain, path_.c_str()), 0);
    EXPECT_STREQ(domain, "corp") << "the other value survived every failed rewrite";
    free(domain);
}

TEST_F(UserInfoOutOfMemory, ProtectAndRecoverPassword) {
    korvtest::alloc_fail_walk([&](long nth) {
        int rc = ldap_password_set("key", "s3cret", 6, path_.c_str());
        EXPECT_TRUE(rc == 0 || allowed(rc)) << nth << " " << rc;
    });
    korvtest::alloc_fail_walk([&](long nth) {
        char *pw = nullptr;
        int len = -1;
        int rc = ldap_password_get("key", &pw, &len, path_.c_str());
        if (rc == 0) {
            EXPECT_STREQ(pw, "s3cret");
            EXPECT_EQ(len, 6);
        } else {
            EXPECT_TRUE(allowed(rc)) << nth << " " << rc;
            EXPECT_EQ(pw, nullptr);
        }
        free(pw);
    });
}

} // namespace
