// Doubly linked lists with a head record holding the first and the last element.
#include "ldap_link.h"

#include <stdlib.h>

#include "ldap_int.h"

// Appends at the tail and searches from the front, so elements keep their insertion order and the
// earliest of several matches wins. Lookup and replacement share one scan, and a replacement
// without a match becomes an append. An empty list has both head pointers null, so a zeroed head
// record is ready for use.
int ldap_link_attach(LDAPLinkList *list, void *data) {
    LDAPLinkElem *elem = static_cast<LDAPLinkElem *>(calloc(1, sizeof(LDAPLinkElem)));
    if (elem == nullptr)
        return LDAP_NO_MEMORY;
    elem->le_data = data;
    elem->le_prev = list->ll_last;
    if (list->ll_last != nullptr)
        list->ll_last->le_next = elem;
    else
        list->ll_first = elem;
    list->ll_last = elem;
    return 0;
}

static LDAPLinkElem *find(const LDAPLinkList *list, LDAPLinkMatch match, const void *key) {
    for (LDAPLinkElem *e = list->ll_first; e != nullptr; e = e->le_next)
        if (match(e->le_data, key))
            return e;
    return nullptr;
}

int ldap_link_get(const LDAPLinkList *list, LDAPLinkMatch match, const void *key, void **data) {
    LDAPLinkElem *e = find(list, match, key);
    if (e == nullptr)
        return 1;
    *data = e->le_data;
    return 0;
}

int ldap_link_replace(LDAPLinkList *list, LDAPLinkMatch match, const void *key, void *data,
                      LDAPLinkRelease release) {
    LDAPLinkElem *e = find(list, match, key);
    if (e == nullptr)
        return ldap_link_attach(list, data);
    // When the caller stores the pointer the element already holds, releasing it would leave the
    // element with freed data.
    if (release != nullptr && e->le_data != data)
        release(e->le_data);
    e->le_data = data;
    return 0;
}

int ldap_link_count(const LDAPLinkList *list) {
    int n = 0;
    for (LDAPLinkElem *e = list->ll_first; e != nullptr; e = e->le_next)
        n++;
    return n;
}

void ldap_link_free(LDAPLinkList *list, LDAPLinkRelease release) {
    for (LDAPLinkElem *e = list->ll_first; e != nullptr;) {
        // The successor is read first because the element no longer exists after free.
        LDAPLinkElem *next = e->le_next;
        if (release != nullptr)
            release(e->le_data);
        free(e);
        e = next;
    }
    list->ll_first = list->ll_last = nullptr;
}
