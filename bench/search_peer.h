// OpenLDAP's libldap doing the benchmarks' walk, behind names of its own.
#ifndef KORV_SEARCH_PEER_H
#define KORV_SEARCH_PEER_H

// Searches base one level deep on the server at url, walks every entry to every value and
// frees the result: with ldap_first_attribute/ldap_next_attribute/ldap_get_values_len, or with
// cursor set, in one pass with libldap's BER cursor (ldap_get_dn_ber/ldap_get_attribute_ber).
// Gives the number of entries (-1 on failure), adds the values seen to *values and, when
// walk_ms is given, the milliseconds of the walk alone (after the search has returned) to it;
// when heap_held is given, sets it to the bytes of the heap in use right after the search.
long peer_search_walk(const char *url, const char *base, long *values, double *walk_ms = nullptr,
                      bool cursor = false, long *heap_held = nullptr);

#endif
