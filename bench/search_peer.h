// OpenLDAP's libldap doing the benchmark's walk, behind names of its own.
#ifndef KORV_SEARCH_PEER_H
#define KORV_SEARCH_PEER_H

// Searches base one level deep on the server at url, walks every entry to every value with
// ldap_first_attribute/ldap_next_attribute/ldap_get_values_len and frees the result. Gives the
// number of entries (-1 on failure) and adds the values seen to *values.
long peer_search_walk(const char *url, const char *base, long *values);

#endif
