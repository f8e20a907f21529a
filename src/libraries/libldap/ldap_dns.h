// Server discovery: finds the directory servers for a naming context through a local
// server-information file and through DNS (SRV, TXT and CNAME answers), queried over UDP or TCP
// with messages built and parsed here. The session layer turns the result into a host list.
#ifndef KORV_LDAP_DNS_H
#define KORV_LDAP_DNS_H

#include <stdio.h>

#include "ldap_int.h"

// Fills *list with the ordered servers (or null). Gives 0, or 134 with a list whose answers were
// truncated, or another result code with *list null. A null request takes the defaults.
// The caller releases the list with ldap_server_free_list.
int ldap_server_locate(const LDAPLocateRequest *request, LDAPServerEntry **list);
int ldap_server_free_list(LDAPServerEntry *list);
// Writes the list as a server-information file that expires ttl seconds from now (0: never),
// creating missing directories of the path. Gives 0 or 82.
int ldap_server_conf_save(const char *file, unsigned long ttl, LDAPServerEntry *list);
// The servers as a blank-separated host list ("host" or "host:port"), leaving out those marked
// plain for a secure request and those marked secure otherwise; null when none were found.
// The caller releases the string with ldap_memfree.
char *auto_server_locate(const LDAPLocateRequest *request, int secure);

// Reads a server-information file from a stream (0, 90 or 137; *list null on failure).
int ldap_server_conf_parse(FILE *f, LDAPServerEntry **list);
// 1 when the suffix lies at or below the DN filter (RDNs compared from the right, blanks around
// them ignored, without regard to case); a null filter passes everything.
int ldap_dns_dn_matches(const char *filter, const char *suffix);
// Reorders each run of equal priority by weight, drawing from rand_r(seed).
void ldap_dns_load_balance(LDAPServerEntry **list, unsigned *seed);
// Parses one DNS answer as the reply to a query of the given type (255: servers for the
// service, 16: the host information of *entries, which must hold one entry) and the given
// message id. Gives 0, -1 (error answer), 133, 134 or 135; servers found are added to *entries.
int ldap_dns_parse_message(const unsigned char *msg, size_t len, unsigned id, int qtype,
                           const char *domain, LDAPServerEntry **entries);

#endif
