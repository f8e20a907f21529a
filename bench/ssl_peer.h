// OpenLDAP's libldap over ldap:// and ldaps://, behind names of its own.
#ifndef KORV_SSL_PEER_H
#define KORV_SSL_PEER_H

// Trusts the CA certificate in ca_file for every later ldaps session (peer_search_walk of
// search_peer.h then walks ldaps:// URLs as well).
void peer_tls_trust(const char *ca_file);
// One session that only connects (and handshakes) and binds anonymously; 0 or -1.
int peer_session_bind(const char *url);

#endif
