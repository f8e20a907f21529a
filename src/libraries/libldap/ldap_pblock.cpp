// Parameter blocks: a list of (id, value) pairs, one pair per id.
#include "ldap_pblock.h"

#include <stdlib.h>

// Matcher for ldap_link_get: gives 1 for the pair whose id equals the int that key points to,
// which is why the callers pass &id.
static int pair_has_id(const void *data, const void *key) {
    return static_cast<const LDAPPBPair *>(data)->pp_id == *static_cast<const int *>(key);
}

LDAPPluginPB *ldap_plugin_pblock_new(void) {
    return static_cast<LDAPPluginPB *>(calloc(1, sizeof(LDAPPluginPB)));
}

int ldap_plugin_pblock_set(LDAPPluginPB *pb, int id, void *value) {
    if (pb == nullptr)
        return LDAP_LOCAL_ERROR;
    void *found = nullptr;
    if (ldap_link_get(&pb->pb_pairs, pair_has_id, &id, &found) == 0) {
        // The pair is changed in place, so an id never gets a second pair; the old value is not
        // released.
        static_cast<LDAPPBPair *>(found)->pp_value = value;
        return 0;
    }
    LDAPPBPair *pair = static_cast<LDAPPBPair *>(malloc(sizeof(LDAPPBPair)));
    if (pair == nullptr)
        return LDAP_NO_MEMORY;
    pair->pp_id = id;
    pair->pp_value = value;
    if (ldap_link_attach(&pb->pb_pairs, pair) != 0) {
        // The list did not take the pair, so it still belongs to this function and must be freed
        // here.
        free(pair);
        return LDAP_NO_MEMORY;
    }
    return 0;
}

int ldap_plugin_pblock_get(LDAPPluginPB *pb, int id, void **value) {
    void *found = nullptr;
    if (pb == nullptr || ldap_link_get(&pb->pb_pairs, pair_has_id, &id, &found) != 0)
        return 1;
    *value = static_cast<LDAPPBPair *>(found)->pp_value;
    return 0;
}

void ldap_plugin_pblock_free(LDAPPluginPB *pb) {
    if (pb == nullptr)
        return;
    ldap_link_free(&pb->pb_pairs, free);
    free(pb);
}
