// Attribute values of a search entry. Each fetch walks a copy of the entry's decoding state, so
// the entry can be read any number of times; the arrays handed out are independent copies.
#include "ldap_values.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "debug.h"
#include "fdecode.h"
#include "ldap_error.h"
#include "ldap_getattr.h"
#include "ldap_init.h"
#include "ldap_message.h"

namespace {

// The walk "{x{{s" then "x}{s" per attribute, done with the decoder's primitives when the
// element's strings go untranslated: the types are then compared where they lie instead of
// being copied out by the format engine.
int find_attribute_untranslated(BerElement *copy, const char *type) {
    if (fber_scanf(copy, "{x{") == LBER_ERROR)
        return LDAP_DECODING_ERROR;
    size_t want = strlen(type);
    for (;;) {
        uint32_t len = 0;
        // Each attribute is a SEQUENCE; anything else (the entry's controls) ends the list.
        if (fber_skip_tag(copy, &len) != 0x30 || fber_skip_tag(copy, &len) == LBER_ERROR ||
            len > LDAP_MAX_ATTR_LEN || len > static_cast<uint32_t>(copy->ber_end - copy->ber_ptr))
            return LDAP_DECODING_ERROR;
        bool match = len == want && strncasecmp(copy->ber_ptr, type, len) == 0;
        copy->ber_ptr += len;
        if (match)
            return 0;
        if (fber_skip_element(copy) == -1)
            return LDAP_DECODING_ERROR;
    }
}

// Positions copy on the values of the attribute named type (any letter case): 0, or 89/84.
int find_attribute(LDAPMessage *entry, const char *type, BerElement *copy) {
    if (entry == nullptr || type == nullptr || entry->msg_ber == nullptr)
        return LDAP_PARAM_ERROR;
    *copy = *entry->msg_ber;
    if (copy->ber_xlate_opt != nullptr && *copy->ber_xlate_opt != 0)
        return find_attribute_untranslated(copy, type);
    char name[LDAP_MAX_ATTR_LEN + 1];
    uint32_t size = sizeof(name);
    if (fber_scanf(copy, "{x{{s", name, &size) == LBER_ERROR)
        return LDAP_DECODING_ERROR;
    while (strcasecmp(name, type) != 0) {
        size = sizeof(name);
        if (fber_scanf(copy, "x}{s", name, &size) == LBER_ERROR)
            return LDAP_DECODING_ERROR;
    }
    return 0;
}

} // namespace

char **ldap_get_values_direct(LDAP *ld, LDAPMessage *entry, const char *type) {
    BerElement copy;
    int rc = find_attribute(entry, type, &copy);
    char **values = nullptr;
    if (rc == 0 && fber_scanf(&copy, "[v]", &values) == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
        ldap_value_free(values);
        values = nullptr;
    }
    if (rc != 0)
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    return values;
}

// Values are counted byte strings and never translated.
struct berval **ldap_get_values_len_direct(LDAP *ld, LDAPMessage *entry, const char *type) {
    BerElement copy;
    int rc = find_attribute(entry, type, &copy);
    struct berval **values = nullptr;
    int untranslated = 1;
    copy.ber_xlate_opt = &untranslated;
    if (rc == 0 && fber_scanf(&copy, "[V]", &values) == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
        ldap_value_free_len(values);
        values = nullptr;
    }
    if (rc != 0)
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    return values;
}

char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *type) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_get_values\n");
    if (ldap_start_operation(ld) != 0)
        return nullptr;
    ldap_set_lderrno_direct(ld, 0, nullptr, nullptr);
    char **values = ldap_get_values_direct(ld, entry, type);
    ldap_end_operation(ld);
    return values;
}

struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *type) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_get_values_len\n");
    if (ldap_start_operation(ld) != 0)
        return nullptr;
    ldap_set_lderrno_direct(ld, 0, nullptr, nullptr);
    struct berval **values = ldap_get_values_len_direct(ld, entry, type);
    ldap_end_operation(ld);
    return values;
}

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
