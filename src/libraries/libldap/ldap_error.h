// Result codes with their texts and the per-thread error state of a session handle.
#ifndef KORV_LDAP_ERROR_H
#define KORV_LDAP_ERROR_H

#include "ldap_int.h"

const char *ldap_err2string(int code);
const char *ldap_pwdpolicy_err2string(int code);
// Records the calling thread's error on the handle: 0, 90 or 129. A leaf lock: callable while
// ld_mutex or a connection lock is held.
int ldap_set_lderrno_direct(LDAP *ld, int code, const char *matched, const char *text);
int ldap_set_lderrno(LDAP *ld, int code, const char *matched, const char *text);
// The copies in *matched and *text are the caller's, released with ldap_memfree.
int ldap_get_lderrno_direct(LDAP *ld, char **matched, char **text);
int ldap_get_lderrno(LDAP *ld, char **matched, char **text);
int ldap_get_errno_direct(LDAP *ld);
int ldap_get_errno(LDAP *ld);
int ldap_set_exterror_direct(LDAP *ld, int value);
int ldap_get_exterror_direct(LDAP *ld);
int ldap_get_exterror(LDAP *ld);
int ldap_result2error(LDAP *ld, LDAPMessage *res, int freeit);

#endif
