// Attribute walk. The iterator is a bare copy of the entry's BerElement record: it reads the
// entry's buffer with a position of its own and never owns or frees that buffer.
#include "ldap_getattr.h"

#include <stdlib.h>
#include <string.h>

#include "debug.h"
#include "fdecode.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_message.h"

namespace {

// The next type as fber_scanf's "{sx}" reads it, in a block of its own length, or null: with
// *code 0 at the end of the attributes (the iterator stays there), 84 when the attribute cannot be
// read or its type is longer than LDAP_MAX_ATTR_LEN, 90 when memory runs out. With the element's
// strings untranslated the type is copied straight from the buffer; otherwise it goes through the
// format engine, which bounds what translation may grow it to. The attribute's start is left on
// the entry, where a lookup of the values of this type begins (ldap_values).
char *next_attribute(LDAPMessage *entry, BerElement *ber, int *code) {
    *code = 0;
    char *start = ber->ber_ptr;
    if (start >= ber->ber_end)
        return nullptr;
    uint32_t len = 0;
    uint32_t tag = fber_skip_tag(ber, &len);
    if (tag == 0xa0) {
        ber->ber_ptr = start;
        return nullptr;
    }
    char *name = nullptr;
    if (tag == LBER_ERROR) {
        *code = LDAP_DECODING_ERROR;
    } else if (ber->ber_xlate_opt != 0) {
        if (fber_skip_tag(ber, &len) == LBER_ERROR || len > LDAP_MAX_ATTR_LEN ||
            len > static_cast<uint32_t>(ber->ber_end - ber->ber_ptr)) {
            *code = LDAP_DECODING_ERROR;
            return nullptr;
        }
        name = static_cast<char *>(malloc(len + 1));
        if (name == nullptr) {
            *code = LDAP_NO_MEMORY;
            return nullptr;
        }
        memcpy(name, ber->ber_ptr, len);
        name[len] = '\0';
        ber->ber_ptr += len;
        if (fber_skip_element(ber) != 0) {
            free(name);
            name = nullptr;
            *code = LDAP_DECODING_ERROR;
        }
    } else {
        ber->ber_ptr = start;
        char buf[LDAP_MAX_ATTR_LEN + 1];
        uint32_t size = sizeof buf;
        if (fber_scanf(ber, "{sx}", buf, &size) == LBER_ERROR) {
            *code = LDAP_DECODING_ERROR;
        } else {
            name = static_cast<char *>(malloc(size + 1));
            if (name == nullptr)
                *code = LDAP_NO_MEMORY;
            else
                memcpy(name, buf, size + 1);
        }
    }
    // An iterator of another entry must not point this one into a foreign buffer.
    const BerElement *own = entry->msg_ber;
    if (name != nullptr && own != nullptr && start >= own->ber_buf && start < own->ber_end)
        __atomic_store_n(&entry->msg_attr_hint, start, __ATOMIC_RELAXED);
    return name;
}

} // namespace

int ldap_enter_attributes(BerElement *ber) {
    if (LDAP_TRACE_ON())
        fber_scan_trace(ber, "{x{");
    uint32_t len = 0;
    if (fber_skip_tag(ber, &len) == LBER_ERROR || fber_skip_element(ber) != 0 ||
        fber_skip_tag(ber, &len) == LBER_ERROR)
        return -1;
    return 0;
}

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
    if (ldap_enter_attributes(it) != 0)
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
        if (ldap_enter_attributes(&copy) != 0)
            ldap_set_lderrno_direct(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
        else
            while (fber_peek_tag(&copy, &len) != 0xa0 && fber_scanf(&copy, "x") != LBER_ERROR)
                n++;
    }
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_count_attributes: returning (%d)\n", n);
    return n;
}
