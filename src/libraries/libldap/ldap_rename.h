// Modify DN requests: a new RDN for an entry, whether the old RDN's values go, and optionally a
// new superior, sent through the update operations' shared steps (ldap_modify.h).
#ifndef KORV_LDAP_RENAME_H
#define KORV_LDAP_RENAME_H

#include "ldap_int.h"

// newsuperior null keeps the entry under its parent. ldap_rename gives the code and the
// message id in *msgidp; ldap_modrdn2 the message id, or -1 with the code on ld; the
// synchronous forms the server's result code.
int ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior,
                int deleteoldrdn, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior,
                  int deleteoldrdn, LDAPControl **sctrls, LDAPControl **cctrls);
int ldap_modrdn2(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
int ldap_modrdn2_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);

#endif
