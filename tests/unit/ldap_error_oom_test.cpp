// Out-of-memory paths of the error records and the environment helpers.
#include "alloc_fail.h"
#include "debug.h"
#include "ldap_error.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The error tests here touch a handle through its record list and one lock, so a zero-filled
// handle with that mutex set up is enough. It is allocated before a walk starts, so no denied
// allocation can hit the fixture itself.
class OutOfMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!korvtest::alloc_fail_available())
            GTEST_SKIP() << "allocation-failure harness not available in this build";
        ld = (LDAP *)calloc(1, sizeof(LDAP));
        pthread_mutex_init(&ld->ld_err_mutex, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped the test before the handle was allocated.
        if (ld == nullptr)
            return;
        ldap_delete_error_msgs(ld->ld_errors);
        pthread_mutex_destroy(&ld->ld_err_mutex);
        free(ld);
    }
    LDAP *ld = nullptr;
};

TEST_F(OutOfMemory, NewRecordIsAllOrNothing) {
    long made = korvtest::alloc_fail_walk([&](long nth) {
        int rc = ldap_set_lderrno_direct(ld, 32, "dc=example", "missing");
        if (rc == LDAP_NO_MEMORY) {
            EXPECT_EQ(nullptr, ld->ld_errors) << nth;
        } else {
            EXPECT_EQ(LDAP_SUCCESS, rc) << nth;
            EXPECT_EQ(32, ldap_get_errno_direct(ld));
        }
        ldap_delete_error_msgs(ld->ld_errors);
        // The freed list must not stay in the handle: the next round has to start with no record
        // so that creation is walked again, and TearDown would free the same list twice.
        ld->ld_errors = nullptr;
    });
    // The walk must report three for a new record with both strings, so a change in what this path
    // allocates shows up here.
    EXPECT_EQ(3, made);
}

TEST_F(OutOfMemory, ExistingRecordStaysUnchanged) {
    ASSERT_EQ(0, ldap_set_lderrno_direct(ld, 49, "dc=old", "old text"));
    korvtest::alloc_fail_walk([&](long nth) {
        int rc = ldap_set_lderrno_direct(ld, 32, "dc=new", "new text");
        if (rc == LDAP_NO_MEMORY) {
            ASSERT_EQ(49, ldap_get_errno_direct(ld)) << nth;
            EXPECT_STREQ("dc=old", ld->ld_errors->le_matched);
            EXPECT_STREQ("old text", ld->ld_errors->le_errmsg);
        } else {
            ASSERT_EQ(LDAP_SUCCESS, rc);
            EXPECT_EQ(32, ld->ld_errors->le_errno);
            EXPECT_STREQ("dc=new", ld->ld_errors->le_matched);
            EXPECT_STREQ("new text", ld->ld_errors->le_errmsg);
            // release the strings of this run without allocating
            ASSERT_EQ(0, ldap_set_lderrno_direct(ld, 49, nullptr, nullptr));
        }
    });
    // The handle already has a record at this point, so setting the extended error has to succeed
    // whichever allocation is denied.
    korvtest::alloc_fail_walk([&](long nth) {
        int rc = ldap_set_exterror_direct(ld, 5);
        EXPECT_EQ(LDAP_SUCCESS, rc) << nth;
    });
}

TEST_F(OutOfMemory, ExtendedErrorOnFreshHandle) {
    korvtest::alloc_fail_walk([&](long nth) {
        int rc = ldap_set_exterror_direct(ld, 210);
        EXPECT_EQ(rc == LDAP_NO_MEMORY ? 0 : 210, ldap_get_exterror_direct(ld)) << nth;
        ldap_delete_error_msgs(ld->ld_errors);
        ld->ld_errors = nullptr;
    });
}

TEST_F(OutOfMemory, EnvironmentHelpers) {
    setenv("KORV_OOM_PATH", "/a:/b", 1);
    korvtest::alloc_fail_walk([&](long nth) {
        char *value = ldap_getenv("KORV_OOM_PATH");
        if (value != nullptr) {
            EXPECT_STREQ("/a:/b", value);
        }
        free(value);
        // "/B" has to be found although the path holds "/b", so case is ignored. 90 is the
        // out-of-memory code.
        int found = ldap_path_is_found(':', "/a:/b", "/B");
        EXPECT_TRUE(found == 1 || found == 90) << nth;
    });
    korvtest::alloc_fail_walk([&](long nth) {
        const char *before = getenv("KORV_OOM_PATH");
        int rc = ldap_change_env_var(1, "KORV_OOM_PATH", ':', "/c");
        char *now = getenv("KORV_OOM_PATH");
        if (rc == 90) {
            // Comparing the pointers, not the text, shows that the environment still holds the
            // very same string.
            EXPECT_EQ(before, now) << nth;
        } else {
            ASSERT_EQ(0, rc) << nth;
            ASSERT_STREQ("/a:/b:/c", now);
            // the environment holds the library's assignment: take it back (replacing an
            // existing variable with putenv allocates nothing)
            static char restore[] = "KORV_OOM_PATH=/a:/b";
            // getenv points just past the "=", so stepping back over the 14 characters of the name
            // and "=" gives the start of the block. putenv keeps the pointer it is given: restore
            // is static for that reason, and the old block is freed only after it has been
            // replaced.
            char *assignment = now - strlen("KORV_OOM_PATH=");
            putenv(restore);
            free(assignment);
        }
    });
    unsetenv("KORV_OOM_PATH");
}

} // namespace
