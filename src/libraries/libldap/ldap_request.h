// Writing one encoded request on its connection: the connection is opened on first use, the
// non-blocking socket is written in as many pieces as it accepts, waiting for writability
// between them, under the connection's write lock.
#ifndef KORV_LDAP_REQUEST_H
#define KORV_LDAP_REQUEST_H

#include "ldap_int.h"

#include <stddef.h>
#include <string.h>
#include <sys/time.h>

// The process-wide write time-out from LDAP_LIB_WRITE_TIMEOUT in seconds, or -1 for none.
int get_write_timeout(void);
// select for writability of sd: > 0 writable, 0 timed out, -1 failed. The environment's write
// time-out, when set, replaces timeout.
int waitOnSocket(int sd, struct timeval *timeout);
// 0, or a result code also recorded on ld. The request stays owned by its table row. A thread
// that finds another one sending on the connection leaves a copy of its request to that one,
// which sends it after its own and those left before (one send per batch), and gets 0 at
// once; should that send fail, the connection fails and the request's read reports 81.
int ldap_write_msg(LDAP *ld, LDAPMessage *request, struct timeval *timeout);
// Takes lc_write_mutex once no thread is sending for conn, for work on the socket that no
// request may cross (a handshake, a close): 0 with the lock held, or 129 without it.
int ldap_write_lock_idle(LDAPConn *conn);

// From a StartTLS request to the end of its handshake only the thread running it writes on
// conn (RFC 4511, 4.14.1): requests of other threads wait in ldap_write_msg until the gate opens
// again. Both give 0 or 129.
int ldap_write_gate_close(LDAPConn *conn);
int ldap_write_gate_open(LDAPConn *conn);

// Room for a request's envelope (outer SEQUENCE, message id, operation tag, the small integers
// and booleans of an operation) beside the strings an estimate adds up.
#define LDAP_REQUEST_ENVELOPE 64
// The octets of a string with the longest header the encoder writes; 0 for null.
static inline size_t ldap_request_strlen(const char *s) {
    return s != nullptr ? strlen(s) + 5 : 0;
}

// The steps around the encoding of every operation's request. ldap_request_begin gives request,
// fresh from ldap_msginit on a connection with a message table, a message id and *berp an empty
// element to encode into. ldap_request_send takes over both, files the request under its id and
// writes it, *msgidp receiving the id; when rc (the encoding's outcome) is not 0, or the request
// cannot be sent, nothing of it stays behind. Both return the code without recording it on ld,
// and on failure the request is released.
// size: the octets the encoded request is expected to take (the envelope, LDAP_REQUEST_ENVELOPE,
// included); a short estimate costs the element a copy as it grows, nothing else.
int ldap_request_begin(LDAP *ld, LDAPMessage *request, BerElement **berp, size_t size);
int ldap_request_send(LDAP *ld, LDAPMessage *request, BerElement *ber, int rc, int type,
                      struct timeval *timeout, int *msgidp);

#endif
