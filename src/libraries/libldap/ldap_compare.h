// Compare requests: an attribute value assertion on one entry, sent through the update
// operations' shared steps (ldap_modify.h). The server answers 6 (compare true) or 5 (compare
// false) when it could decide, and those are the codes the synchronous forms return.
#ifndef KORV_LDAP_COMPARE_H
#define KORV_LDAP_COMPARE_H

#include "ldap_int.h"

// A string value, translated like every string of the request. The message id, or -1 with the
// code on ld; the synchronous form the server's result code.
int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value);
int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value);
// A berval value, sent as it stands.
int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, const struct berval *value,
                     LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr, const struct berval *value,
                       LDAPControl **sctrls, LDAPControl **cctrls);

#endif
