// Writing one encoded request on its connection: the connection is opened on first use, the
// non-blocking socket is written in as many pieces as it accepts, waiting for writability
// between them, under the connection's write lock.
#ifndef KORV_LDAP_REQUEST_H
#define KORV_LDAP_REQUEST_H

#include "ldap_int.h"

#include <sys/time.h>

// The process-wide write time-out from LDAP_LIB_WRITE_TIMEOUT in seconds, or -1 for none.
int get_write_timeout(void);
// select for writability of sd: > 0 writable, 0 timed out, -1 failed. The environment's write
// time-out, when set, replaces timeout.
int waitOnSocket(int sd, struct timeval *timeout);
// 0, or a result code also recorded on ld. The request stays owned by its table row.
int ldap_write_msg(LDAP *ld, LDAPMessage *request, struct timeval *timeout);

#endif
