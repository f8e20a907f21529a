// Releasing session handles, connections, sockets and the small structures handed to callers.
#ifndef KORV_LDAP_FREE_H
#define KORV_LDAP_FREE_H

#include "ldap_int.h"

// Marks the handle dead and releases it with everything it owns. Called by ldap_unbind once no
// operation runs; a null or invalid handle is left alone.
void ldap_ld_free(LDAP *ld);
// Releases `lc` and every connection chained after it; gives null.
LDAPConn *ldap_lc_free(LDAPConn *lc);
// Closes the socket and releases its address list.
void ldap_sockbuf_free(Sockbuf *sb);
// Release memory handed to the caller; null is ignored.
void ldap_memfree(void *mem);
void ldap_free_thread_local_memory(void *mem);
// Releases a null-terminated array of modification records with their names and values; the
// array itself too when `free_array` is non-zero.
void ldap_mods_free(LDAPMod **mods, int free_array);
// Releases the attribute iterator record only, never the buffer it shares with its entry.
void ldap_ber_free(BerElement *ber);

#endif
