// The "Who am I?" extended operation (RFC 4532): the authorization identity the server holds
// for the session, on top of the extended operations of ldap_exops.
#ifndef KORV_LDAP_WHOAMI_H
#define KORV_LDAP_WHOAMI_H

#include "ldap_int.h"

#define LDAP_EXOP_WHO_AM_I "1.3.6.1.4.1.4203.1.11.3"

// Sends the request; the response comes with ldap_result under *msgidp (-1 on failure). 0 or
// the code, recorded on ld.
int ldap_whoami(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
// *authzid gets the identity as the server sent it ("dn:...", "u:..." or empty for an anonymous
// session), a new berval (ber_bvfree), or null when the response carried no value. The server's
// result code, 84 or 89; res is released when freeit is 1.
int ldap_parse_whoami(LDAP *ld, LDAPMessage *res, struct berval **authzid, int freeit);
// Sends and waits without time limit; *authzid as for ldap_parse_whoami.
int ldap_whoami_s(LDAP *ld, struct berval **authzid, LDAPControl **sctrls, LDAPControl **cctrls);

#endif
