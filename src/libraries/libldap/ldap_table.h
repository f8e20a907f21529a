// The per-connection message table: message ids as row indexes, the receive queue, row
// ownership and the parent/child links of referral chasing.
#ifndef KORV_LDAP_TABLE_H
#define KORV_LDAP_TABLE_H

#include "ldap_int.h"

// A table of `rows` rows (256 for a session's first connection, 8 for referral connections);
// released with ldap_msg_table_free.
LDAPMsgTable *ldap_msg_table_init(int rows);
void ldap_msg_table_free(LDAPMsgTable *table);

#endif
