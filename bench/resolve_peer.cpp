// The peer side of resolve_bench: OpenLDAP's libldap.
#include <ldap.h>
#include <sys/time.h>

#include "resolve_peer.h"

int peer_resolve_session(const char *url, int timeout_s) {
    LDAP *ld = nullptr;
    int rc = ldap_initialize(&ld, url);
    if (rc != LDAP_SUCCESS)
        return rc;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (timeout_s > 0) {
        struct timeval tv = {timeout_s, 0};
        ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    }
    struct berval none = {0, nullptr};
    rc = ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return rc;
}
