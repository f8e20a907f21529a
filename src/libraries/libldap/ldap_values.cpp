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

// Reads the attribute at copy's position up to its values: 1 when its type is the len bytes at
// `type` (any letter case), 0 when it is another, -1 when no attribute can be read there. The
// type is compared where it lies, in the form it arrived in, instead of being copied out (and
// translated) by the format engine; each attribute is a SEQUENCE, and anything else (the
// entry's controls) ends the list. Forced inline: every fetch of a walk passes here once.
inline __attribute__((always_inline)) int read_type(BerElement *copy, const char *type,
                                                    size_t want) {
    uint32_t len = 0;
    if (fber_skip_tag(copy, &len) != 0x30 || fber_skip_tag(copy, &len) == LBER_ERROR ||
        len > LDAP_MAX_ATTR_LEN || len > static_cast<uint32_t>(copy->ber_end - copy->ber_ptr))
        return -1;
    // The walk asks for the type in the spelling it returned: the exact comparison settles that.
    bool match = len == want && (memcmp(copy->ber_ptr, type, len) == 0 ||
                                 strncasecmp(copy->ber_ptr, type, len) == 0);
    copy->ber_ptr += len;
    return match ? 1 : 0;
}

// Positions copy on the values of the attribute named `type` in its wire form (len bytes):
// 0, or 84. The attribute that ldap_next_attribute returned last is tried first, so that
// walking an entry and fetching each attribute's values stays linear in its size; any other
// type is looked for from the start ("{x{{s", then "x}{s" per attribute).
int find_wire_type(LDAPMessage *entry, const char *type, size_t want, BerElement *copy) {
    char *hint = __atomic_load_n(&entry->msg_attr_hint, __ATOMIC_RELAXED);
    if (hint != nullptr) {
        char *start = copy->ber_ptr;
        copy->ber_ptr = hint;
        if (read_type(copy, type, want) == 1)
            return 0;
        copy->ber_ptr = start;
    }
    if (ldap_enter_attributes(copy) != 0)
        return LDAP_DECODING_ERROR;
    for (;;) {
        int found = read_type(copy, type, want);
        if (found < 0)
            return LDAP_DECODING_ERROR;
        if (found == 1)
            return 0;
        if (fber_skip_element(copy) == -1)
            return LDAP_DECODING_ERROR;
    }
}

// Positions copy on the values of the attribute named type: 0, or 89/84/90. When the entry's
// strings are translated, the types arrive in UTF-8: translating the wanted one once compares
// the same as translating every type on the way to it.
int find_attribute(LDAPMessage *entry, const char *type, BerElement *copy) {
    if (entry == nullptr || type == nullptr || entry->msg_ber == nullptr)
        return LDAP_PARAM_ERROR;
    *copy = *entry->msg_ber;
    if (copy->ber_xlate_opt != 0 || copy->ber_version <= 2)
        return find_wire_type(entry, type, strlen(type), copy);
    const BerXlateOps *ops = ber_get_xlate_ops();
    char *wire = strdup(type);
    uint32_t len = static_cast<uint32_t>(strlen(type));
    if (wire == nullptr)
        return LDAP_NO_MEMORY;
    if (ops == nullptr || ops->bx_local_to_utf8(&wire, &len, 1) != 0) {
        free(wire);
        return LDAP_DECODING_ERROR;
    }
    int rc = find_wire_type(entry, wire, len, copy);
    free(wire);
    return rc;
}

// The set of values at copy's position as one block: the array, its bervals, then each value's
// bytes with a zero after them, so that ldap_value_free_len releases it with one free. Members
// are read as "[V]" reads them: no set header or no member gives a null array and 0; a member
// that cannot be read gives LBER_ERROR; no memory gives 90.
int get_berval_block(BerElement *copy, struct berval ***out) {
    *out = nullptr;
    uint32_t len = 0;
    char *end = nullptr;
    if (fber_first_element(copy, &len, &end) == LBER_ERROR)
        return 0;
    char *first = copy->ber_ptr;
    size_t count = 0, bytes = 0;
    do {
        if (fber_skip_tag(copy, &len) == LBER_ERROR ||
            len > static_cast<size_t>(copy->ber_end - copy->ber_ptr))
            return LDAP_DECODING_ERROR;
        copy->ber_ptr += len;
        bytes += len + 1;
        count++;
    } while (fber_next_element(copy, &len, end) != LBER_ERROR);
    size_t head = (count + 1) * sizeof(struct berval *);
    char *block = static_cast<char *>(malloc(head + count * sizeof(struct berval) + bytes));
    if (block == nullptr)
        return LDAP_NO_MEMORY;
    struct berval **values = reinterpret_cast<struct berval **>(block);
    struct berval *bv = reinterpret_cast<struct berval *>(block + head);
    char *data = reinterpret_cast<char *>(bv + count);
    copy->ber_ptr = first;
    for (size_t i = 0; i < count; i++) {
        fber_skip_tag(copy, &len);
        memcpy(data, copy->ber_ptr, len);
        data[len] = '\0';
        copy->ber_ptr += len;
        bv[i].bv_len = len;
        bv[i].bv_val = data;
        values[i] = &bv[i];
        data += len + 1;
    }
    values[count] = nullptr;
    *out = values;
    return 0;
}

} // namespace

// The values are read as fber_scanf's "[v]" and "[V]" read them, straight from the buffer.
char **ldap_get_values_direct(LDAP *ld, LDAPMessage *entry, const char *type) {
    BerElement copy;
    int rc = find_attribute(entry, type, &copy);
    char **values = nullptr;
    if (rc == 0) {
        if (LDAP_TRACE_ON())
            fber_scan_trace(&copy, "[v]");
        if (fber_get_string_array(&copy, &values, fber_scan_xlate(&copy)) == LBER_ERROR)
            rc = LDAP_DECODING_ERROR;
    }
    if (rc != 0)
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    return values;
}

// Values are counted byte strings and never translated; the array, its bervals and their bytes
// are one block.
struct berval **ldap_get_values_len_direct(LDAP *ld, LDAPMessage *entry, const char *type) {
    BerElement copy;
    int rc = find_attribute(entry, type, &copy);
    struct berval **values = nullptr;
    if (rc == 0) {
        if (LDAP_TRACE_ON())
            fber_scan_trace(&copy, "[V]");
        rc = get_berval_block(&copy, &values);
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
    free(values);
}
