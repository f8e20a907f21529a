// OpenLDAP's libldap for resolve_bench, behind names of its own.
#ifndef KORV_RESOLVE_PEER_H
#define KORV_RESOLVE_PEER_H

// One session to url: connect and anonymous simple bind, then unbind. With timeout_s > 0 the
// connect is bounded by LDAP_OPT_NETWORK_TIMEOUT. The bind's result code.
int peer_resolve_session(const char *url, int timeout_s);

#endif
