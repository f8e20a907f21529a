// Result codes with their texts and the per-thread error state of a session handle.
#ifndef KORV_LDAP_ERROR_H
#define KORV_LDAP_ERROR_H

#include "ldap_int.h"

// One thread's error record on a handle; the records form ld_errors, newest first.
struct LDAPError {
    pthread_t le_thread; // the owning thread
    int le_errno;        // last result code, 0 when none was recorded
    int le_exterror;     // extended error from the GSSAPI plug-in, 0 when none
    char *le_matched;    // matched DN or null, owned
    char *le_errmsg;     // error text or null, owned
    struct LDAPError *le_next;
};

// Static texts; "Unknown error" for a code outside the table.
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
// Writes the calling thread's error to standard error, each line starting with the prefix.
void ldap_perror_direct(LDAP *ld, const char *prefix);
void ldap_perror(LDAP *ld, const char *prefix);
// The result code of the final message of res, recorded with its matched DN and text; 89 for a
// chain ending in an entry or reference, 84 when it cannot be decoded. freeit releases res.
int ldap_result2error(LDAP *ld, LDAPMessage *res, int freeit);
int ldap_result2error_direct(LDAP *ld, LDAPMessage *res, int freeit);
// Releases a list of error records with their strings.
void ldap_delete_error_msgs(struct LDAPError *list);

#endif
