// The password modify extended operation (RFC 3062): change a user's password, or have the
// server generate one, on top of the extended operations of ldap_exops.
#ifndef KORV_LDAP_PASSWD_H
#define KORV_LDAP_PASSWD_H

#include "ldap_int.h"

#define LDAP_EXOP_MODIFY_PASSWD "1.3.6.1.4.1.4203.1.11.1"

// user (null: the session's own identity), oldpw and newpw (null: let the server generate one)
// are strings translated as the bind's DN and password are. Sends the request; the response
// comes with ldap_result under *msgidp (-1 on failure). 0 or the code, recorded on ld.
int ldap_passwd(LDAP *ld, const char *user, const char *oldpw, const char *newpw,
                LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
// The password the server generated, from its extended response: *genpw gets a new string
// (ldap_memfree), or null when the server sent none. The server's result code, 84 for a value
// that cannot be decoded, or 89; res is released when freeit is 1.
int ldap_parse_passwd(LDAP *ld, LDAPMessage *res, char **genpw, int freeit);
// Sends and waits without time limit. genpw may be null; otherwise as ldap_parse_passwd.
int ldap_passwd_s(LDAP *ld, const char *user, const char *oldpw, const char *newpw, char **genpw,
                  LDAPControl **sctrls, LDAPControl **cctrls);

#endif
