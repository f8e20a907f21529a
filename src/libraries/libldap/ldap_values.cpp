// Attribute values of a search entry. Each fetch walks a copy of the entry's decoding state, so
// the entry can be read any number of times; the arrays handed out are independent copies.
#include "ldap_values.h"

#include <stdlib.h>

int ldap_count_values(char **values) {
    int n = 0;
    if (values != nullptr)
        while (values[n] != nullptr)
            n++;
    return n;
}

int ldap_count_values_len(struct berval **values) {
    int n = 0;
    if (values != nullptr)
        while (values[n] != nullptr)
            n++;
    return n;
}

void ldap_value_free(char **values) {
    if (values == nullptr)
        return;
    for (char **p = values; *p != nullptr; p++)
        free(*p);
    free(values);
}

void ldap_value_free_len(struct berval **values) {
    if (values == nullptr)
        return;
    for (struct berval **p = values; *p != nullptr; p++) {
        free((*p)->bv_val);
        free(*p);
    }
    free(values);
}
