// The peer side of ssl_bench: OpenLDAP's libldap.
#include <ldap.h>

#include "ssl_peer.h"

namespace {

// Opens, anonymously binds and closes libldap sessions, with the trust settings kept as
// process-wide defaults that later handles inherit.
LDAP *open_session(const char *url) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url) != LDAP_SUCCESS)
        return nullptr;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // An empty password with a null DN makes the simple bind anonymous.
    struct berval none = {0, nullptr};
    if (ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr) !=
        LDAP_SUCCESS) {
        // The handle exists even when the bind fails, so it must be released here.
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

} // namespace

void peer_tls_trust(const char *ca_file) {
    // A null handle changes the global defaults, so this must run before the sessions are created.
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca_file);
    int never = LDAP_OPT_X_TLS_DEMAND;
    // The value is LDAP_OPT_X_TLS_DEMAND: a server certificate that does not verify ends the
    // handshake.
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &never);
}

int peer_session_bind(const char *url) {
    LDAP *ld = open_session(url);
    if (ld == nullptr)
        return -1;
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return 0;
}
