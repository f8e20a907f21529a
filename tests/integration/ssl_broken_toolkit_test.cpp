// A toolkit whose main library lacks an operation counts as not loaded, and every later
// initialisation tries to load it again. A program of its own: the toolkit version is read once.
#include <gtest/gtest.h>

#include "korvldap/korvldap.h"
#include "trace_capture.h"

#include "ldap_load.h"

#include <stdlib.h>

namespace {

const bool environment_set = [] {
    setenv("VTQKIT_LOCAL_INSTALL_MODE", "1", 1);
    setenv("VTQKIT_CLIENT_VERSION", "9", 1); // tests/vtqkit's libvtq9ssl.so
    return true;
}();

TEST(BrokenToolkit, MissingOperationLeavesItUnloadedAndTheNextCallTriesAgain) {
    ASSERT_TRUE(environment_set);
    for (int attempt = 0; attempt < 2; attempt++) {
        SCOPED_TRACE(attempt);
        korvtest::TraceCapture trace;
        int reason = -1;
        EXPECT_EQ(korv_ldap_ssl_client_init(nullptr, const_cast<char *>("x"), 0, &reason), 118);
        EXPECT_EQ(reason, 118);
        EXPECT_TRUE(trace.has_line(
            "loadVtqkitShared: symbol vtq_environment_close not found in the VTQkit library\n"))
            << trace.text();
        EXPECT_EQ(g_pLoadVTQkit.load(), nullptr);
        EXPECT_STREQ(getVtqError(0), "VTQkit not loaded");
        EXPECT_EQ(korv_ldap_ssl_init(const_cast<char *>("127.0.0.1"), 636, nullptr), nullptr);
    }
}

} // namespace
