// The peer side of ssl_bench: OpenLDAP's libldap.
#include <ldap.h>

#include "ssl_peer.h"

namespace {

LDAP *open_session(const char *url) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url) != LDAP_SUCCESS)
        return nullptr;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    struct berval none = {0, nullptr};
    if (ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr) !=
        LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

} // namespace

void peer_tls_trust(const char *ca_file) {
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca_file);
    int never = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &never);
}

long peer_session_walk(const char *url, const char *base, long *values) {
    LDAP *ld = open_session(url);
    if (ld == nullptr)
        return -1;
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

int peer_session_bind(const char *url) {
    LDAP *ld = open_session(url);
    if (ld == nullptr)
        return -1;
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return 0;
}
