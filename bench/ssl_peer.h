// OpenLDAP's libldap over ldap:// and ldaps://, behind names of its own.
#ifndef KORV_SSL_PEER_H
#define KORV_SSL_PEER_H

// Trusts the CA certificate in ca_file for every later ldaps session.
void peer_tls_trust(const char *ca_file);
// One session: connect (and handshake for ldaps), search base one level deep, walk every entry
// to every value, unbind. The number of entries, or -1; the values seen are added to *values.
long peer_session_walk(const char *url, const char *base, long *values);
// One session that only connects (and handshakes) and binds anonymously; 0 or -1.
int peer_session_bind(const char *url);

#endif
