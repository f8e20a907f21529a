// Delete requests: the DN of the entry to remove, sent through the update operations' shared
// steps (ldap_modify.h).
#ifndef KORV_LDAP_DELETE_H
#define KORV_LDAP_DELETE_H

#include "ldap_int.h"

// The plain form returns the message id, or -1 with the code on ld; the others the code, and
// the synchronous ones the server's result code (66 for an entry that has entries below it).
int ldap_delete(LDAP *ld, const char *dn);
int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls,
                    int *msgidp);
int ldap_delete_s(LDAP *ld, const char *dn);
int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls);

#endif
