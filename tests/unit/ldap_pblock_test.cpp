// Parameter blocks: one pair per id, the last value set wins, and the library's table is found
// by the layout reader that plug-ins use.
#include <gtest/gtest.h>

#include "ldap_bind.h"
#include "ldap_pblock.h"

namespace {

TEST(ParameterBlock, SecondSetOfAnIdReplacesTheFirstValue) {
    LDAPPluginPB *pb = ldap_plugin_pblock_new();
    ASSERT_NE(pb, nullptr);
    // The block stores the pointer and not the text, so the check on value below compares
    // addresses.
    char first[] = "DIGEST-MD5", second[] = "CRAM-MD5";
    EXPECT_EQ(ldap_plugin_pblock_set(pb, LDAP_PB_BIND_MECHANISM, first), 0);
    // A null value is stored as a pair like any other. It is not the same as an absent id, for
    // which the get returns 1.
    EXPECT_EQ(ldap_plugin_pblock_set(pb, LDAP_PB_LD, nullptr), 0);
    EXPECT_EQ(ldap_plugin_pblock_set(pb, LDAP_PB_BIND_MECHANISM, second), 0);
    void *value = nullptr;
    EXPECT_EQ(ldap_plugin_pblock_get(pb, LDAP_PB_BIND_MECHANISM, &value), 0);
    EXPECT_EQ(value, second);
    // Three sets on two ids leave two pairs, because the second mechanism took the place of the
    // first.
    EXPECT_EQ(ldap_link_count(&pb->pb_pairs), 2);
    EXPECT_EQ(ldap_plugin_pblock_get(pb, LDAP_PB_BIND_DN, &value), 1);
    EXPECT_EQ(ldap_plugin_pblock_funcs(pb), nullptr);
    ldap_plugin_pblock_free(pb);
}

TEST(ParameterBlock, NullBlockGives82OnSetAndAbsentOnGet) {
    void *value = nullptr;
    EXPECT_EQ(ldap_plugin_pblock_set(nullptr, LDAP_PB_LD, nullptr), 82);
    // A get on a null block gives the same 1 as a missing id.
    EXPECT_EQ(ldap_plugin_pblock_get(nullptr, LDAP_PB_LD, &value), 1);
    ldap_plugin_pblock_free(nullptr);
}

TEST(ParameterBlock, PluginsFindTheLibraryTableThroughTheLayout) {
    LDAPPluginPB *pb = ldap_plugin_pblock_new();
    ASSERT_NE(pb, nullptr);
    // Puts another pair into the block, so the reader has to pick the table out by its id and
    // cannot rely on it being alone.
    ASSERT_EQ(ldap_plugin_pblock_set(pb, LDAP_PB_PLUGIN_TYPE, nullptr), 0);
    ASSERT_EQ(ldap_plugin_pblock_set(pb, LDAP_PB_KORV_FUNCS,
                                     const_cast<LDAPPluginFuncs *>(ldap_plugin_funcs())),
              0);
    const LDAPPluginFuncs *funcs = ldap_plugin_pblock_funcs(pb);
    ASSERT_EQ(funcs, ldap_plugin_funcs());
    EXPECT_EQ(funcs->pf_version, LDAP_PLUGIN_FUNCS_VERSION);
    char dn[] = "uid=a";
    // A call through the table works on the same block as a direct one: what is set here is read
    // back by the table's own get.
    EXPECT_EQ(funcs->pf_pblock_set(pb, LDAP_PB_BIND_DN, dn), 0);
    void *value = nullptr;
    EXPECT_EQ(funcs->pf_pblock_get(pb, LDAP_PB_BIND_DN, &value), 0);
    EXPECT_EQ(value, dn);
    ldap_plugin_pblock_free(pb);
}

} // namespace
