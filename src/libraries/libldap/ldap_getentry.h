// Walking a result chain: its search entries and search references, and the referral URLs of
// a reference.
#ifndef KORV_LDAP_GETENTRY_H
#define KORV_LDAP_GETENTRY_H

#include "ldap_int.h"

LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_first_entry_direct(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry);
LDAPMessage *ldap_next_entry_direct(LDAP *ld, LDAPMessage *entry);
int ldap_count_entries(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_first_reference(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_first_reference_direct(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_next_reference(LDAP *ld, LDAPMessage *ref);
LDAPMessage *ldap_next_reference_direct(LDAP *ld, LDAPMessage *ref);
int ldap_count_references(LDAP *ld, LDAPMessage *chain);
// *referrals (ldap_value_free) and *serverctrls (ldap_controls_free) are the caller's.
int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referrals, LDAPControl ***serverctrls,
                         int freeit);
int ldap_parse_reference_np(LDAP *ld, LDAPMessage *ref, char ***referrals,
                            LDAPControl ***serverctrls, int freeit);

#endif
