// Attribute walk. The iterator is a bare copy of the entry's BerElement record: it reads the
// entry's buffer with a position of its own and never owns or frees that buffer.
#include "ldap_getattr.h"

#include <stdlib.h>

#include "debug.h"
#include "fdecode.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_message.h"

namespace {

// The next type, or null with *code 0 at the end of the attributes. The attribute's start is
// left on the entry, where a lookup of the values of this type begins (ldap_values).
char *next_attribute(LDAPMessage *entry, BerElement *ber, int *code) {
    *code = 0;
    uint32_t len = 0;
    if (ber->ber_ptr >= ber->ber_end || fber_peek_tag(ber, &len) == 0xa0)
        return nullptr;
    char *start = ber->ber_ptr;
    char *name = static_cast<char *>(malloc(LDAP_MAX_ATTR_LEN + 1));
    if (name == nullptr) {
        *code = LDAP_NO_MEMORY;
        return nullptr;
    }
    uint32_t size = LDAP_MAX_ATTR_LEN + 1;
    // "{sx}"; with untranslated strings through the decoder's primitives directly.
    bool failed;
    if (ber->ber_xlate_opt != 0)
        failed = fber_skip_tag(ber, &len) == LBER_ERROR ||
                 fber_get_stringb_w(ber, name, &size) == LBER_ERROR || fber_skip_element(ber) == -1;
    else
        failed = fber_scanf(ber, "{sx}", name, &size) == LBER_ERROR;
    if (failed) {
        free(name);
        *code = LDAP_DECODING_ERROR;
        return nullptr;
    }
    // An iterator of another entry must not point this one into a foreign buffer.
    const BerElement *own = entry->msg_ber;
    if (own != nullptr && start >= own->ber_buf && start < own->ber_end)
        __atomic_store_n(&entry->msg_attr_hint, start, __ATOMIC_RELAXED);
    return name;
}

} // namespace

char *ldap_next_attribute_direct(LDAP *ld, LDAPMessage *entry, BerElement *ber) {
    if (ber == nullptr || entry == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return nullptr;
    }
    int code = 0;
    char *name = next_attribute(entry, ber, &code);
    if (code != 0)
        ldap_set_lderrno_direct(ld, code, nullptr, nullptr);
    return name;
}

char *ldap_first_attribute_direct(LDAP *ld, LDAPMessage *entry, BerElement **ber) {
    if (entry == nullptr || ber == nullptr || entry->msg_ber == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return nullptr;
    }
    BerElement *it = static_cast<BerElement *>(malloc(sizeof(BerElement)));
    *ber = it;
    if (it == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return nullptr;
    }
    *it = *entry->msg_ber;
    int code = 0;
    char *name = nullptr;
    if (fber_scanf(it, "{x{") == LBER_ERROR)
        code = LDAP_DECODING_ERROR;
    else
        name = next_attribute(entry, it, &code);
    if (code != 0) {
        ldap_set_lderrno_direct(ld, code, nullptr, nullptr);
        free(it);
        *ber = nullptr;
    }
    return name;
}

char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_first_attribute: ld(%p) entry(%p) ber(%p)\n",
               static_cast<void *>(ld), static_cast<void *>(entry), static_cast<void *>(ber));
    if (ldap_start_operation(ld) != 0)
        return nullptr;
    ldap_set_lderrno_direct(ld, 0, nullptr, nullptr);
    char *name = ldap_first_attribute_direct(ld, entry, ber);
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_first_attribute: returning (%s)\n",
               name != nullptr ? name : "NULL");
    return name;
}

char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_next_attribute: ld(%p) entry(%p) ber(%p)\n",
               static_cast<void *>(ld), static_cast<void *>(entry), static_cast<void *>(ber));
    if (ldap_start_operation(ld) != 0)
        return nullptr;
    ldap_set_lderrno_direct(ld, 0, nullptr, nullptr);
    char *name = ldap_next_attribute_direct(ld, entry, ber);
    ldap_end_operation(ld);
    return name;
}

int ldap_count_attributes(LDAP *ld, LDAPMessage *entry) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_count_attributes, ld(%p), entry(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(entry));
    if (ldap_start_operation(ld) != 0)
        return -1;
    ldap_set_lderrno_direct(ld, 0, nullptr, nullptr);
    int n = 0;
    if (entry == nullptr || entry->msg_ber == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    } else {
        BerElement copy = *entry->msg_ber;
        uint32_t len = 0;
        if (fber_scanf(&copy, "{x{") == LBER_ERROR)
            ldap_set_lderrno_direct(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
        else
            while (fber_peek_tag(&copy, &len) != 0xa0 && fber_scanf(&copy, "x") != LBER_ERROR)
                n++;
    }
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_count_attributes: returning (%d)\n", n);
    return n;
}
