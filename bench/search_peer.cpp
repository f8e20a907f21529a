// The peer side of search_bench: OpenLDAP's libldap.
#include <ldap.h>

#include "search_peer.h"

long peer_search_walk(const char *url, const char *base, long *values) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url) != LDAP_SUCCESS)
        return -1;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0,
                               nullptr, nullptr, nullptr, 0, &res);
    long entries = -1;
    if (rc == LDAP_SUCCESS) {
        entries = 0;
        for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
            entries++;
            BerElement *ber = nullptr;
            for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr;
                 a = ldap_next_attribute(ld, e, ber)) {
                struct berval **v = ldap_get_values_len(ld, e, a);
                *values += ldap_count_values_len(v);
                ldap_value_free_len(v);
                ldap_memfree(a);
            }
            ber_free(ber, 0);
        }
    }
    ldap_msgfree(res);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return entries;
}
