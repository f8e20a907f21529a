// StartTLS: the extended operation that turns the plain default connection of a session into a
// TLS connection inside the process-wide security environment, and the end of such a session.
#ifndef KORV_LDAP_TLS_H
#define KORV_LDAP_TLS_H

#include "ldap_int.h"

// Sends StartTLS on the default connection and, when the server agrees, runs the handshake on
// it: 0, the server's code when it refused, 112 (the connection is already secure; the
// server's response has been read), 114 (no security environment), 113, 115, 116 (handshake
// failed), 118, 129 or a toolkit code. After a failed handshake the connection is marked failed,
// so that nothing more is sent on it in clear; the session can only be unbound.
int ldap_start_tls_s_np(LDAP *ld);
// The handshake on the default connection; ld_mutex held.
int doHandshake(LDAP *ld);
// Closes the secure socket of the default connection and unbinds the session: the result of
// ldap_unbind, 80 when the secure socket cannot be closed (the session then stays), or 89.
int ldap_stop_tls_s_np(LDAP *ld);

#endif
