// Creating session handles and their connection records, recognising a valid handle and the
// operation bracket every public function runs inside.
#ifndef KORV_LDAP_INIT_H
#define KORV_LDAP_INIT_H

#include "ldap_int.h"

// Creates a handle and its first connection without contacting the server. The host is a host,
// a blank-separated host list or an LDAP URL; null means the local machine. The handle is
// released only by ldap_unbind.
LDAP *ldap_init(char *host, int port);
// ldap_init, then the protocol version from "LDAP_VERSION" ("3" gives 3, anything else 2) and
// the default connection opened at once. Null when the handle cannot be made or no host of its
// list answers.
LDAP *ldap_open(char *host, int port);
// A connection record for `host` ("localhost" when null) with a message table of `rows` rows;
// released with ldap_lc_free.
LDAPConn *ldap_lc_init(const char *host, int port, int rows);
// 1 for a live handle, else 0. An invalid non-null handle aborts the process when
// "ZUNLDAP_HANDLE_INVALID_LEVEL" is above 0.
int isValidLDAPdescriptor(LDAP *ld);
// 0 when the operation may run (ldap_end_operation must follow), 89 for an invalid handle or
// one being unbound. Takes no lock.
int ldap_start_operation(LDAP *ld);
// Takes ld_mutex only while an unbind waits, to wake it; 129 is recorded when that fails.
void ldap_end_operation(LDAP *ld);
// Copies the handle's ld_utf8_xlate and ld_version into ber, as they are at this moment.
void ldap_ber_copy_options(LDAP *ld, BerElement *ber);
// A BER element carrying copies of the handle's ld_utf8_xlate and ld_version: for reading (1) a
// reading element (fber_alloc_reader), for writing (0) one with the default inline buffer.
// Released with fber_free; null with 90 recorded on the handle when memory runs out.
BerElement *alloc_ber_with_options(LDAP *ld, int for_reading);
// The same for writing a request expected to take size octets: the inline buffer has that size.
BerElement *alloc_request_ber(LDAP *ld, size_t size);

#endif
