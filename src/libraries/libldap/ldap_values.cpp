// Attribute values of a search entry. Each fetch walks a copy of the entry's decoding state, so
// the entry can be read any number of times; the arrays handed out are independent copies.
#include "ldap_values.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "debug.h"
#include "fdecode.h"
#include "fencode.h"
#include "ldap_error.h"
#include "ldap_getattr.h"
#include "ldap_init.h"
#include "ldap_message.h"

namespace {

// The walk "{x{{s" then "x}{s" per attribute, done with the decoder's primitives: the types
// are compared where they lie, in the form they arrived in, instead of being copied out (and
// translated) by the format engine.
int find_attribute_untranslated(BerElement *copy, const char *type, size_t want) {
    if (fber_scanf(copy, "{x{") == LBER_ERROR)
        return LDAP_DECODING_ERROR;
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
    if ((copy->ber_xlate_opt != nullptr && *copy->ber_xlate_opt != 0) ||
        copy->ber_version == nullptr || *copy->ber_version <= 2)
        return find_attribute_untranslated(copy, type, strlen(type));
    // The types arrive in UTF-8: translating the wanted one once compares the same as
    // translating every type on the way to it.
    const BerXlateOps *ops = ber_get_xlate_ops();
    char *wire = strdup(type);
    uint32_t len = static_cast<uint32_t>(strlen(type));
    if (wire == nullptr)
        return LDAP_NO_MEMORY;
    if (ops == nullptr || ops->bx_local_to_utf8(&wire, &len, 1) != 0) {
        free(wire);
        return LDAP_DECODING_ERROR;
    }
    int rc = find_attribute_untranslated(copy, wire, len);
    free(wire);
    return rc;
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
