// The peer side of ssl_bench: OpenLDAP's libldap.
#include <ldap.h>
#include <string.h>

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
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca_file);
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    // GnuTLS takes the groups in its priority string (and sends a key share for its first
    // group and for the first of another kind); OpenSSL in its curve list.
    char *package = nullptr;
    ldap_get_option(nullptr, LDAP_OPT_X_TLS_PACKAGE, &package);
    if (package != nullptr && strcmp(package, "GnuTLS") == 0)
        ldap_set_option(nullptr, LDAP_OPT_X_TLS_CIPHER_SUITE,
                        "NORMAL:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
                        "+GROUP-SECP521R1");
    else
        ldap_set_option(nullptr, LDAP_OPT_X_TLS_ECNAME, "X25519:P-256:P-384:P-521");
    ldap_memfree(package);
}

std::string peer_negotiated(const char *url) {
    LDAP *ld = open_session(url);
    if (ld == nullptr)
        return "?";
    char *version = nullptr, *cipher = nullptr; // the session's own storage
    ldap_get_option(ld, LDAP_OPT_X_TLS_VERSION, &version);
    ldap_get_option(ld, LDAP_OPT_X_TLS_CIPHER, &cipher);
    std::string text =
        std::string(version != nullptr ? version : "?") + " " + (cipher != nullptr ? cipher : "?");
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return text;
}

int peer_session_bind(const char *url) {
    LDAP *ld = open_session(url);
    if (ld == nullptr)
        return -1;
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return 0;
}
