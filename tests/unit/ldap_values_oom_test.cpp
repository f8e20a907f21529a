// The attribute walk and the value fetches of one entry with each of their allocations failing
// in turn: every failure ends in null with a code on the handle and nothing stays allocated.
#include "alloc_fail.h"
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_values.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Walks every attribute of entry and fetches its values in both forms; the number of calls that
// gave a value array. A call that gives null must leave a code on the handle.
int walk(LDAP *ld, LDAPMessage *entry, long nth) {
    int arrays = 0;
    BerElement *it = nullptr;
    for (char *a = ldap_first_attribute(ld, entry, &it); a != nullptr;
         a = ldap_next_attribute(ld, entry, it)) {
        struct berval **bv = ldap_get_values_len(ld, entry, a);
        if (bv == nullptr) {
            EXPECT_NE(ldap_get_errno(ld), 0) << "allocation " << nth << ", " << a;
        }
        char **sv = ldap_get_values(ld, entry, a);
        if (sv == nullptr) {
            EXPECT_NE(ldap_get_errno(ld), 0) << "allocation " << nth << ", " << a;
        }
        arrays += (bv != nullptr) + (sv != nullptr);
        ldap_value_free_len(bv);
        ldap_value_free(sv);
        ldap_memfree(a);
    }
    ldap_ber_free(it);
    return arrays;
}

TEST(ValuesOom, EveryAllocationOfTheWalkFailsCleanly) {
    if (!korvtest::alloc_fail_available())
        GTEST_SKIP() << "the allocation-failure harness is not available in this build";
    korvtest::FakeScript s;
    s.read().send(
        korvtest::search_entry(1, "cn=e,o=x", {{"cn", {"one", "two", "three"}}, {"sn", {"s"}}}) +
        korvtest::search_done(1));
    korvtest::FakeLdapServer srv(s);
    for (long untranslated : {0L, 1L}) {
        korvtest::FakeSession c(srv);
        ldap_set_option(c.ld, LDAP_OPT_UTF8_XLATE, reinterpret_cast<void *>(untranslated));
        LDAPMessage *res = nullptr;
        int id = ldap_search(c.ld, (char *)"o=x", 2, "(objectClass=*)", nullptr, 0);
        ASSERT_EQ(ldap_result(c.ld, id, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
        LDAPMessage *entry = ldap_first_entry(c.ld, res);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(walk(c.ld, entry, 0), 4);
        // The thread's error record is made on its first failure and kept until unbind: a
        // failed lookup makes it before the run, which then counts only the walk's blocks.
        EXPECT_EQ(ldap_get_values(c.ld, entry, "absent"), nullptr);
        long made = korvtest::alloc_fail_walk([&](long nth) { walk(c.ld, entry, nth); });
        EXPECT_GT(made, 10) << "the walk allocates names, arrays and values";
        ldap_msgfree(res);
    }
}

} // namespace

// Value arrays that the caller built itself, one allocation per value, in modification records:
// ldap_mods_free releases every block of them, whatever layout ldap_get_values_len hands out.
TEST(ValuesOom, ModsFreeReleasesCallerBuiltValues) {
    if (!korvtest::alloc_fail_available())
        GTEST_SKIP() << "the allocation-failure harness is not available in this build";
    korvtest::alloc_fail_begin(0);
    LDAPMod **mods = static_cast<LDAPMod **>(calloc(3, sizeof(LDAPMod *)));
    mods[0] = static_cast<LDAPMod *>(calloc(1, sizeof(LDAPMod)));
    mods[0]->mod_op = LDAP_MOD_BVALUES;
    mods[0]->mod_type = strdup("jpegPhoto");
    struct berval **bv = static_cast<struct berval **>(calloc(3, sizeof(struct berval *)));
    for (int i = 0; i < 2; i++) {
        bv[i] = static_cast<struct berval *>(malloc(sizeof(struct berval)));
        bv[i]->bv_val = strdup("bytes");
        bv[i]->bv_len = 5;
    }
    mods[0]->mod_vals.modv_bvals = bv;
    mods[1] = static_cast<LDAPMod *>(calloc(1, sizeof(LDAPMod)));
    mods[1]->mod_type = strdup("cn");
    char **sv = static_cast<char **>(calloc(2, sizeof(char *)));
    sv[0] = strdup("a name");
    mods[1]->mod_vals.modv_strvals = sv;
    ldap_mods_free(mods, 1);
    korvtest::AllocWindow w = korvtest::alloc_fail_end();
    EXPECT_EQ(w.allocations, 12);
    EXPECT_EQ(w.outstanding, 0);
}
