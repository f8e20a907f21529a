// Walking the attribute types of a search entry with an iterator that is a copy of the entry's
// decoding state.
#ifndef KORV_LDAP_GETATTR_H
#define KORV_LDAP_GETATTR_H

#include "ldap_int.h"

// Longest attribute type the walk decodes, without the terminator.
#define LDAP_MAX_ATTR_LEN 400

// The names are the caller's (ldap_memfree). *ber is the caller's and released with
// ldap_ber_free once the walk ends, also when the first call returned null with code 0.
char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber);
char *ldap_first_attribute_direct(LDAP *ld, LDAPMessage *entry, BerElement **ber);
char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber);
char *ldap_next_attribute_direct(LDAP *ld, LDAPMessage *entry, BerElement *ber);
int ldap_count_attributes(LDAP *ld, LDAPMessage *entry);
// Moves a copy of an entry's decoding state from the entry's start into its attribute list, as
// fber_scanf's "{x{" does (enter the operation, skip the DN, enter the list): 0, or -1.
int ldap_enter_attributes(BerElement *ber);

#endif
