// Doubly linked lists of untyped data: the plug-in configuration entries, the table of
// registered plug-ins and the pairs of a parameter block are kept in them.
#ifndef KORV_LDAP_LINK_H
#define KORV_LDAP_LINK_H

// The list records are a stable layout: SASL plug-ins walk a parameter block's pairs through
// them (see ldap_pblock.h).
typedef struct LDAPLinkElem {
    struct LDAPLinkElem *le_next;
    struct LDAPLinkElem *le_prev;
    void *le_data; // owned as the list's owner says
} LDAPLinkElem;

typedef struct LDAPLinkList {
    LDAPLinkElem *ll_first;
    LDAPLinkElem *ll_last;
} LDAPLinkList;

// Accepts an element's data for a key: non-zero when it matches.
typedef int (*LDAPLinkMatch)(const void *data, const void *key);
// Releases one element's data.
typedef void (*LDAPLinkRelease)(void *data);

// Appends data at the end: 0, or 90 when memory runs out (the list is unchanged).
int ldap_link_attach(LDAPLinkList *list, void *data);
// The first element whose data `match` accepts for key: 0 with *data set, 1 when none.
int ldap_link_get(const LDAPLinkList *list, LDAPLinkMatch match, const void *key, void **data);
// Replaces the data of the first matching element (the old data released with `release`
// when that is not null), or appends when none matches: 0 or 90.
int ldap_link_replace(LDAPLinkList *list, LDAPLinkMatch match, const void *key, void *data,
                      LDAPLinkRelease release);
int ldap_link_count(const LDAPLinkList *list);
// Releases every element, and its data with `release` when that is not null; the list is empty
// afterwards.
void ldap_link_free(LDAPLinkList *list, LDAPLinkRelease release);

#endif
