// Add requests: a new entry's DN and attributes, sent through the update operations' shared
// steps (ldap_modify.h).
#ifndef KORV_LDAP_ADD_H
#define KORV_LDAP_ADD_H

#include "ldap_int.h"

// attrs: the entry's attributes, one modification record each (the operation code is not
// sent; LDAP_MOD_BVALUES marks berval values, sent as they stand, while string values are
// translated like every string of the request). The plain form returns the message id, or -1
// with the code on ld; the others the code, and the synchronous ones the server's result code.
int ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs);
int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls,
                 LDAPControl **cctrls, int *msgidp);
int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs);
int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls,
                   LDAPControl **cctrls);

#endif
