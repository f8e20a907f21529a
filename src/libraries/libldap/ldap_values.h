// Attribute values of a search entry: fetched straight from the entry's BER element as string
// arrays or counted byte strings, counted and released.
#ifndef KORV_LDAP_VALUES_H
#define KORV_LDAP_VALUES_H

#include "ldap_int.h"

// The arrays are the caller's: char** released with ldap_value_free, berval** with
// ldap_value_free_len (a berval** is one block: the array, its bervals and their bytes). Null with 89 (null entry or type), 84 (attribute not present, malformed
// entry) or 90 on the handle.
char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *type);
char **ldap_get_values_direct(LDAP *ld, LDAPMessage *entry, const char *type);
struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *type);
struct berval **ldap_get_values_len_direct(LDAP *ld, LDAPMessage *entry, const char *type);
int ldap_count_values(char **values);
int ldap_count_values_len(struct berval **values);
void ldap_value_free(char **values);
void ldap_value_free_len(struct berval **values);

#endif
