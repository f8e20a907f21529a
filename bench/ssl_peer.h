// OpenLDAP's libldap over ldap:// and ldaps://, behind names of its own.
#ifndef KORV_SSL_PEER_H
#define KORV_SSL_PEER_H

#include <string>

// Trusts the CA certificate in ca_file for every later ldaps session (peer_search_walk of
// search_peer.h then walks ldaps:// URLs as well), and offers the key-exchange groups in the
// library's order (X25519, P-256, P-384, P-521), so that both negotiate the same group.
void peer_tls_trust(const char *ca_file);
// What one session to url negotiates: "TLSv1.3 TLS_AES_256_GCM_SHA384", or "?".
std::string peer_negotiated(const char *url);
// One session that only connects (and handshakes) and binds anonymously; 0 or -1.
int peer_session_bind(const char *url);

#endif
