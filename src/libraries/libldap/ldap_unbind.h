// Ending a session, and the default configuration path.
#ifndef KORV_LDAP_UNBIND_H
#define KORV_LDAP_UNBIND_H

#include "ldap_int.h"

// Refuses new operations on the handle, waits until the running ones have ended, then releases
// the handle and all its connections. Nothing is sent to the server. 0, 89 (null or invalid
// handle) or 129 (lock or wait failure). Must not be called from inside an operation on `ld`.
int ldap_unbind(LDAP *ld);
int ldap_unbind_s(LDAP *ld);
// The controls are ignored.
int ldap_unbind_ext(LDAP *ld, LDAPControl **server_controls, LDAPControl **client_controls);
// "<installation directory><separator>etc"; the caller releases it with ldap_memfree.
char *ldap_get_default_config_path(char separator);

#endif
