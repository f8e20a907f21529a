// Out-of-memory paths of the configuration reader and of parameter blocks: 90 with the entries
// read so far kept, nothing else left allocated.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "alloc_fail.h"
#include "ldap_plugin.h"

TEST(PluginOutOfMemory, ConfigurationAndBlocksGive90AndKeepWhatTheyHold) {
    if (!korvtest::alloc_fail_available())
        GTEST_SKIP() << "allocation-failure harness not available in this build";
    // Two plug-in lines with a comment between them, so a complete read gives exactly 2 entries.
    std::string text = "plugin sasl A /a.so\n# comment\nplugin sasl B /b.so init x=1\n";
    long made = korvtest::alloc_fail_walk([&](long nth) {
        FILE *f = fmemopen(text.data(), text.size(), "r");
        if (f == nullptr)
            return; // the stream itself had no memory
        LDAPLinkList conf = {};
        // The result is judged only after everything is released: 0 must come with both entries,
        // anything else must be 90. The list is freed either way, because a failed read may still
        // have left entries in it.
        int rc = ldap_process_conf_data(f, &conf);
        int entries = ldap_link_count(&conf);
        LDAPPluginPB *pb = ldap_plugin_pblock_new();
        // -1 marks a block that could not be created, so the check for 90 applies only to a set
        // that really ran.
        int set = pb != nullptr ? ldap_plugin_pblock_set(pb, LDAP_PB_LD, nullptr) : -1;
        if (set == 0)
            set = ldap_plugin_pblock_set(pb, LDAP_PB_BIND_DN, nullptr);
        // Starts as a non-null address so that the null expected below proves the get wrote the
        // stored value.
        void *value = &conf;
        if (set == 0) {
            EXPECT_EQ(ldap_plugin_pblock_get(pb, LDAP_PB_BIND_DN, &value), 0);
            EXPECT_EQ(value, nullptr);
        } else if (pb != nullptr) {
            EXPECT_EQ(set, 90) << nth;
        }
        // pb may be null here, which this call accepts.
        ldap_plugin_pblock_free(pb);
        ldap_conf_free(&conf);
        fclose(f);
        if (rc == 0)
            EXPECT_EQ(entries, 2) << nth;
        else
            EXPECT_EQ(rc, 90) << nth;
    });
    EXPECT_GT(made, 4);
}
