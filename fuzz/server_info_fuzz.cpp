// Feeds arbitrary text to the server-information file reader and the parsed suffixes to the DN
// filter in both directions.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "ldap_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    FILE *f = fmemopen((void *)data, size, "r");
    if (f == nullptr)
        return 0;
    LDAPServerEntry *list = nullptr;
    ldap_server_conf_parse(f, &list);
    fclose(f);
    for (LDAPServerEntry *e = list; e != nullptr; e = e->se_next) {
        ldap_dns_dn_matches(e->se_suffix, "ou=a,dc=example,dc=com");
        ldap_dns_dn_matches("dc=example,dc=com", e->se_suffix);
        if (e->se_info != nullptr)
            ldap_dns_dn_matches(e->se_info, e->se_suffix);
    }
    ldap_server_free_list(list);
    return 0;
}
