// The exported layer hands its arguments to the internal functions unchanged and gives back
// their results unchanged.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "korvldap/korvldap.h"
#include "ldap_int.h"
#include "ldap_message.h"

// Drives the exported functions and then reads the handle's own fields through the internal
// headers, so a changed argument or a lost return code shows up directly. Handles run from
// korv_ldap_init to korv_ldap_unbind, while messages, strings and value arrays are built here and
// handed to the matching release function.
TEST(Korvldap, SessionLifecycleThroughTheExportedLayer) {
    ldap *ld = korv_ldap_init(const_cast<char *>("ldap://dir.example:1636"), 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_STREQ(ld->ld_defhost, "dir.example");
    EXPECT_EQ(ld->ld_defport, 1636);

    int limit = 25;
    EXPECT_EQ(korv_ldap_set_option(ld, 0, &limit), 0);
    EXPECT_EQ(ld->ld_sizelimit, 25);
    // Option 2 takes its value in the pointer itself, where option 0 reads an int through it. A
    // null pointer is therefore a valid zero here and leaves bit 2 clear, while for option 3 a
    // null is a bad parameter.
    EXPECT_EQ(korv_ldap_set_option(ld, 2, reinterpret_cast<const void *>(0)), 0);
    EXPECT_EQ(ld->ld_options & 2u, 0u);
    EXPECT_EQ(korv_ldap_set_option(ld, 3, nullptr), 89);
    EXPECT_EQ(korv_ldap_get_errno(ld), 89);
    EXPECT_EQ(korv_ldap_unbind(ld), 0);
    EXPECT_EQ(korv_ldap_get_errno(ld), -1);

    EXPECT_EQ(korv_ldap_init(const_cast<char *>("localhost"), -1), nullptr);
    EXPECT_EQ(korv_ldap_unbind(nullptr), 89);
    EXPECT_EQ(korv_ldap_set_option(nullptr, 1, &limit), 0); // the process-wide record
}

TEST(Korvldap, ReleaseFunctionsAcceptNull) {
    korv_ldap_memfree(nullptr);
    korv_ldap_ber_free(nullptr);
    korv_ldap_value_free(nullptr);
    EXPECT_EQ(korv_ldap_msgfree(nullptr), 0);

    ldap *ld = korv_ldap_init(const_cast<char *>("localhost"), 0);
    ASSERT_NE(ld, nullptr);
    LDAPMessage *msg = ldap_msginit(ld->ld_defconn);
    ASSERT_NE(msg, nullptr);
    msg->msg_type = 0x65;
    EXPECT_EQ(korv_ldap_msgfree(msg), 0x65); // the type of the last message released
    EXPECT_EQ(korv_ldap_unbind(ld), 0);
    korv_ldap_memfree(static_cast<char *>(malloc(16)));
    korv_ldap_ber_free(static_cast<berelement *>(calloc(1, sizeof(berelement))));
}

TEST(Korvldap, ErrorTextsAndValueCounts) {
    EXPECT_STREQ(korv_ldap_err2string(0), "Success");
    EXPECT_STREQ(korv_ldap_err2string(89), "Bad parameter to an ldap routine");
    EXPECT_STREQ(korv_ldap_err2string(15), "Unknown error");

    // Three zeroed slots for two values leave the last one as the null terminator, which is how
    // "a", "b", null counts as 2.
    char **vals = static_cast<char **>(calloc(3, sizeof(char *)));
    vals[0] = strdup("a");
    vals[1] = strdup("b");
    EXPECT_EQ(korv_ldap_count_values(vals), 2);
    korv_ldap_value_free(vals);
}
