// Out-of-memory paths of the path and argument helpers: null or 90, nothing left allocated.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "alloc_fail.h"
#include "ldap_free.h"
#include "ldap_utils.h"

// Runs the helpers inside alloc_fail_walk and labels a failing run with nth. The three path
// results go straight to ldap_memfree, null or not; the splitter is judged by its return code, and
// its outputs must match that code.
TEST(UtilsOutOfMemory, HelpersGiveNullOr90) {
    if (!korvtest::alloc_fail_available())
        GTEST_SKIP() << "allocation-failure harness not available in this build";
    const char *const parts[] = {"lib", "ldap", nullptr};
    long made = korvtest::alloc_fail_walk([&](long nth) {
        ldap_memfree(ldap_change_extension("a/b.c", '.', "d"));
        ldap_memfree(ldap_change_extension("a/b.c", '\0', "d"));
        ldap_memfree(ldap_construct_fullpath("/opt", parts, "x.so"));
        // Three arguments at most, plus the closing null.
        char *args[4];
        int count = -1;
        int rc = ldap_convert_to_arg(" x y ", 3, &count, args);
        if (rc == 0) {
            EXPECT_EQ(count, 2);
            // Freeing args[0] releases both strings.
            ldap_memfree(args[0]);
        } else {
            EXPECT_EQ(rc, 90) << nth;
            EXPECT_EQ(count, 0);
            EXPECT_EQ(args[0], nullptr);
        }
    });
    EXPECT_EQ(made, 5);
}
