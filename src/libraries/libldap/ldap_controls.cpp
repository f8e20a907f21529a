// Controls. Lists are null-terminated arrays of separately allocated records; editing a list
// replaces its array and moves the controls. Control values are built in a fresh fast element
// (or, for paged results, by a small encoder of their own) and flattened into the record.
#include "ldap_controls.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "ber_io.h"
#include "debug.h"
#include "decode.h"
#include "encode.h"
#include "fber_io.h"
#include "fdecode.h"
#include "fencode.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_request.h"
#include "ldap_search.h"

namespace {

// Passed with __LINE__ to the traced mutex calls and put into the proxy control's error traces, so
// those messages name this module without __FILE__.
const char ldap_src[] = "src/libraries/libldap/ldap_controls";

// Cached answer of using_java_proxied_auth_control_encoding: -1 until the environment has been
// looked at, then 0 (variable unset), 1 (set to YES) or 2 (set to something else).
std::atomic<int> java_proxied_auth{-1};

// Just the capital letter 'T' makes a control critical. 'F', a lower-case 't' and a zero character
// give a control that is not critical, without an error.
bool critical_flag(char c) {
    return c == 'T';
}

// Makes *out a control whose value is what ber holds; the element stays the caller's.
int control_from_ber(BerElement *ber, const char *oid, int critical, LDAPControl **out) {
    // fber_flatten hands back an allocated copy of the encoding and ldap_create_control copies
    // those octets again into the record, so bv is freed here whether or not the record could be
    // built.
    struct berval *bv = nullptr;
    if (fber_flatten(ber, &bv) == -1)
        return LDAP_ENCODING_ERROR;
    int rc = ldap_create_control(out, oid, bv->bv_len, bv->bv_val, critical);
    ber_bvfree(bv);
    return rc;
}

// Makes *out a control whose value fmt encodes in a fresh fast element: 0, LDAP_NO_MEMORY
// without an element, LDAP_ENCODING_ERROR when the encoding fails, else the code of building
// the record. When who is given, the element's failures are traced under that name;
// record_failure, when given, is the trace of a record that could not be built.
int control_from_format(const char *who, const char *record_failure, const char *oid, int critical,
                        LDAPControl **out, const char *fmt, ...) {
    // The element lives for this call alone: format, flatten, free. When anything fails, *out
    // holds no record, which lets callers that ignore the code return their pointer, preset to
    // null, as the result.
    BerElement *ber = fber_alloc();
    if (ber == nullptr) {
        if (who != nullptr)
            LDAP_TRACE(LDAP_TRC_ERROR, "%s: failed in fber_alloc.\n", who);
        return LDAP_NO_MEMORY;
    }
    va_list ap;
    va_start(ap, fmt);
    // The variable arguments go on as a va_list, so their number and types must match fmt exactly;
    // the compiler does not check them here. va_end has to run before the result is acted on, on
    // both outcomes.
    int rc = fber_printf_xlate(-1, ber, fmt, ap) == -1 ? LDAP_ENCODING_ERROR : 0;
    va_end(ap);
    if (rc != 0) {
        if (who != nullptr)
            LDAP_TRACE(LDAP_TRC_ERROR, "%s: failed in fber_printf.\n", who);
    } else {
        rc = control_from_ber(ber, oid, critical, out);
        if (rc != 0 && record_failure != nullptr)
            LDAP_TRACE(LDAP_TRC_ERROR, "%s", record_failure);
    }
    // Reached after success and after both kinds of failure, because control_from_ber leaves the
    // element with its caller.
    fber_free(ber);
    return rc;
}

// Paged-results value encoding: lengths in short form below 128, else 0x82..0x84 forms.
int getLength_len(uint32_t len) {
    // Counts the whole length field, its first octet included: 127 takes 1, 128 takes 3, 65536
    // takes 4. The two-octet 0x81 form is skipped, so 128 is written 82 00 80, which BER permits
    // although it is not the shortest. Buffer sizes computed from this must agree with what
    // encode_len writes.
    if (len < 128)
        return 1;
    if (len <= 0xFFFF)
        return 3;
    if (len <= 0xFFFFFF)
        return 4;
    return 5;
}

// Writes exactly getLength_len(len) octets at p and returns the position after them. There is no
// bound check, so the caller must have reserved that many.
unsigned char *encode_len(unsigned char *p, uint32_t len) {
    int n = getLength_len(len);
    if (n == 1) {
        *p++ = static_cast<unsigned char>(len);
        return p;
    }
    *p++ = static_cast<unsigned char>(0x80 + n - 1);
    // Most significant octet first. For len 300, n is 3: the first octet is 0x80 + 3 - 1 = 0x82,
    // then i = 1 gives 0x01 and i = 0 gives 0x2C.
    for (int i = n - 2; i >= 0; i--)
        *p++ = static_cast<unsigned char>(len >> (8 * i));
    return p;
}

// Reads a length in short or long form at *p, staying before end.
bool decode_len(const unsigned char **p, const unsigned char *end, uint32_t *len) {
    if (*p >= end)
        return false;
    // The first octet is consumed before it is judged, so *p has moved even when the length is
    // then refused; callers give up on false and do not reuse the position.
    unsigned char first = *(*p)++;
    if ((first & 0x80) == 0) {
        *len = first;
        return true;
    }
    int n = first & 0x7f;
    // A count of 0 is BER's indefinite form, which is not accepted. More than 4 octets would not
    // fit the 32-bit result, and the last test keeps the loop below from reading past end.
    if (n == 0 || n > 4 || end - *p < n)
        return false;
    // Octets 82 01 2C leave n = 2: v becomes 1, then 1 * 256 + 0x2C = 300. The 0x81 form is read
    // here as well, although encode_len does not write it.
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | *(*p)++;
    *len = v;
    return true;
}

// An unsigned big-endian integer of 1 to 4 octets.
bool decode_int(const unsigned char *p, uint32_t len, unsigned long *value) {
    // An empty integer is refused, as is one wider than 4 octets even if its leading octets are
    // zero.
    if (len == 0 || len > 4)
        return false;
    // The top bit is not taken as a sign: 01 F4 gives 500 and a single FF gives 255.
    unsigned long v = 0;
    for (uint32_t i = 0; i < len; i++)
        v = (v << 8) | p[i];
    *value = v;
    return true;
}

// Reads the header of an element tagged a or b at *p whose contents must fit before end.
bool element(const unsigned char **p, const unsigned char *end, unsigned char a, unsigned char b,
             uint32_t *len) {
    // Passing the same tag twice asks for that one tag. On success *p stands on the first octet of
    // the contents and the caller has to step over *len octets itself.
    if (*p >= end || (**p != a && **p != b))
        return false;
    (*p)++;
    // The order matters: decode_len moves *p past the length octets, and the announced length is
    // then compared with what is left after them. Whatever follows a true result may read *len
    // octets from *p.
    return decode_len(p, end, len) && *len <= static_cast<uint32_t>(end - *p);
}

// The contents of the SEQUENCE a control's value must be: false when the value is missing,
// not a SEQUENCE, empty, or shorter than it announces.
bool value_sequence(const LDAPControl *c, const unsigned char **p, const unsigned char **end) {
    *p = reinterpret_cast<const unsigned char *>(c->ctl_value.bv_val);
    // A control without a value has a null bv_val, so this test comes before any pointer
    // arithmetic on it.
    if (*p == nullptr)
        return false;
    *end = *p + c->ctl_value.bv_len;
    // After success *end is pulled in to the end of the SEQUENCE's contents. Octets of the value
    // behind the SEQUENCE are therefore ignored, and the readers that follow cannot stray into
    // them.
    uint32_t len = 0;
    if (!element(p, *end, 0x30, 0x30, &len) || len == 0)
        return false;
    *end = *p + len;
    return true;
}

// Octets the value needs in two's complement, sign bit included. 127 fits in 1, but 128 needs 2
// (00 80), since a lone 80 would read back as -128; 500 needs 2 and 32768 needs 3.
int signed_int_len(int v) {
    if (v >= -128 && v <= 127)
        return 1;
    if (v >= -32768 && v <= 32767)
        return 2;
    if (v >= -8388608 && v <= 8388607)
        return 3;
    return 4;
}

// The case of the prefix is ignored, so "DN:cn=a" already counts as prefixed and is kept as
// written.
bool begins_with_dn_prefix(const char *dn) {
    return strncasecmp(dn, "dn:", 3) == 0;
}

// "dn:" put in front of dn unless it is there already.
char *with_dn_prefix(const char *dn) {
    // A copy is made even when nothing has to be added, so the result is a separate allocation in
    // both cases and the caller can free it without knowing which one applied.
    if (begins_with_dn_prefix(dn))
        return strdup(dn);
    size_t len = strlen(dn);
    // Three octets for the prefix and one for the terminator: "cn=a" has length 4 and needs 8. The
    // second copy takes len + 1 octets to bring the terminator along.
    char *s = static_cast<char *>(malloc(len + 4));
    if (s != nullptr) {
        memcpy(s, "dn:", 3);
        memcpy(s + 3, dn, len + 1);
    }
    return s;
}

// Returns the first match. The record still belongs to the list, so it must not be freed while it
// is linked there. A null list and records without an OID are tolerated.
LDAPControl *find_control(LDAPControl **list, const char *oid) {
    for (LDAPControl **p = list; p != nullptr && *p != nullptr; p++)
        if ((*p)->ctl_oid != nullptr && strcmp((*p)->ctl_oid, oid) == 0)
            return *p;
    return nullptr;
}

// A control without value, for the creators that take a handle and an out pointer.
int create_valueless(LDAP *ld, const char *oid, int critical, LDAPControl **out) {
    // Length 0 with a null value leaves bv_val null in the record, and put_ctrls then leaves the
    // value field out of the encoding altogether.
    if (ld == nullptr || out == nullptr)
        return LDAP_PARAM_ERROR;
    return ldap_create_control(out, oid, 0, nullptr, critical);
}

} // namespace

// The record is zero-filled on purpose: ldap_set_control frees the old OID and value before
// storing new ones, which on a fresh record must be null pointers.
int ldap_alloc_control(LDAPControl **out) {
    if (out == nullptr)
        return LDAP_PARAM_ERROR;
    *out = static_cast<LDAPControl *>(calloc(1, sizeof(LDAPControl)));
    return *out == nullptr ? LDAP_NO_MEMORY : 0;
}

// Both copies are made before anything old is freed. A failed allocation therefore leaves the
// record as it was, and oid or value may point into the record being changed. The strings are
// copied, so the caller keeps its own.
int ldap_set_control(LDAPControl *ctrl, const char *oid, uint32_t len, const char *value,
                     int critical) {
    char *o = strdup(oid != nullptr ? oid : "");
    if (o == nullptr)
        return LDAP_NO_MEMORY;
    char *v = nullptr;
    // With len 0 the value pointer is not looked at and bv_val ends up null: an empty value and a
    // missing one are the same thing here.
    if (len > 0) {
        // One octet more than the value for a terminator that bv_len does not count, so text
        // values can be read as C strings. The widening to size_t comes first, so that the
        // addition cannot wrap in 32 bits.
        v = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
        if (v == nullptr) {
            free(o);
            return LDAP_NO_MEMORY;
        }
        memcpy(v, value, len);
        v[len] = '\0';
    }
    free(ctrl->ctl_oid);
    free(ctrl->ctl_value.bv_val);
    ctrl->ctl_oid = o;
    ctrl->ctl_value.bv_val = v;
    ctrl->ctl_value.bv_len = len;
    ctrl->ctl_iscritical = critical;
    return 0;
}

int ldap_create_control(LDAPControl **out, const char *oid, uint32_t len, const char *value,
                        int critical) {
    // A length without octets is refused before anything is allocated; in this case *out is not
    // touched.
    if (out == nullptr || (len > 0 && value == nullptr))
        return LDAP_PARAM_ERROR;
    int rc = ldap_alloc_control(out);
    if (rc != 0)
        return rc;
    rc = ldap_set_control(*out, oid, len, value, critical);
    if (rc != 0) {
        // Freeing the bare record is enough, because a failed ldap_set_control attaches nothing to
        // it. The caller then sees a null pointer beside the code.
        free(*out);
        *out = nullptr;
    }
    return rc;
}

void ldap_control_free(LDAPControl *ctrl) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_control_free: (%p)\n", static_cast<void *>(ctrl));
    if (ctrl == nullptr)
        return;
    free(ctrl->ctl_oid);
    free(ctrl->ctl_value.bv_val);
    free(ctrl);
}

// Frees the records as well as the array. The walk stops at the first null slot, so a list under
// construction must be terminated right after its last record for this to be usable as cleanup.
void ldap_controls_free(LDAPControl **list) {
    if (list == nullptr)
        return;
    for (LDAPControl **p = list; *p != nullptr; p++)
        ldap_control_free(*p);
    free(list);
}

// A null list counts as empty, which is what lets inserting and merging start from a list that
// does not exist yet.
int count_controls(LDAPControl **list) {
    int n = 0;
    if (list != nullptr)
        while (list[n] != nullptr)
            n++;
    return n;
}

int ldap_count_controls(LDAPControl **list) {
    return count_controls(list);
}

// Callers use the result as a flag: it tells that a critical control exists, not which one.
int any_are_critical(LDAPControl **list) {
    for (LDAPControl **p = list; p != nullptr && *p != nullptr; p++)
        if ((*p)->ctl_iscritical)
            return 1;
    return 0;
}

// The number of slots includes the terminator, so room for three controls means asking for four.
// Zero or a negative number still yields one null slot, which is a valid empty list.
int ldap_alloc_empty_control_list(int slots, LDAPControl ***out) {
    *out = static_cast<LDAPControl **>(
        calloc(static_cast<size_t>(slots > 0 ? slots : 1), sizeof(LDAPControl *)));
    return *out == nullptr ? LDAP_NO_MEMORY : 0;
}

// Gives back the array alone. Records still linked in it are not freed, so they must belong to
// someone else by then; ldap_controls_free is the one that takes both.
void ldap_free_empty_control_list(LDAPControl ***list) {
    if (list == nullptr || *list == nullptr) {
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_free_empty_control_list: called with NULL free, skipping ctrl(%p)\n",
                   static_cast<void *>(list));
        return;
    }
    free(*list);
}

// The list takes over ctrl only when 0 is returned. On failure the old array is untouched and ctrl
// is still the caller's. After success, pointers into the old array are stale because the array
// has been replaced.
int ldap_insert_control(LDAPControl *ctrl, LDAPControl ***list) {
    int n = count_controls(*list);
    // Two slots beyond the old count: one for the new control, one for the terminator that calloc
    // leaves null.
    LDAPControl **grown =
        static_cast<LDAPControl **>(calloc(static_cast<size_t>(n) + 2, sizeof(LDAPControl *)));
    if (grown == nullptr)
        return LDAP_NO_MEMORY;
    for (int i = 0; i < n; i++)
        grown[i] = (*list)[i];
    grown[n] = ctrl;
    free(*list);
    *list = grown;
    return 0;
}

int ldap_add_control(const char *oid, uint32_t len, const char *value, int critical,
                     LDAPControl ***list) {
    if (len > 0 && value == nullptr)
        return LDAP_PARAM_ERROR;
    LDAPControl *ctrl = nullptr;
    int rc = ldap_create_control(&ctrl, oid, len, value, critical);
    if (rc != 0)
        return rc;
    // Until the insertion succeeds the record has no owner but this function, hence the free on
    // failure. The caller's list is then unchanged.
    rc = ldap_insert_control(ctrl, list);
    if (rc != 0)
        ldap_control_free(ctrl);
    return rc;
}

// The control is matched by address, not by OID, so another control with the same OID stays in the
// list. With release set, ctrl is freed even if it was not found in the list, so pass just a
// control that is the caller's to give up.
int ldap_remove_control(LDAPControl *ctrl, LDAPControl ***list, int release) {
    int n = count_controls(*list);
    // Sized for the case that ctrl is absent and all n controls are kept, plus the terminator. If
    // this fails, the list and ctrl are both left as they were.
    LDAPControl **rest =
        static_cast<LDAPControl **>(calloc(static_cast<size_t>(n) + 1, sizeof(LDAPControl *)));
    if (rest == nullptr)
        return LDAP_NO_MEMORY;
    int j = 0;
    for (int i = 0; i < n; i++)
        if ((*list)[i] != ctrl)
            rest[j++] = (*list)[i];
    free(*list);
    *list = rest;
    if (release)
        ldap_control_free(ctrl);
    return 0;
}

// Moves the records of *input in front of those of *dest. Controls with equal OIDs are not
// combined. dest itself may not be null when there is input to merge, though *dest may.
int ldap_merge_control_lists(LDAPControl ***dest, LDAPControl ***input) {
    LDAP_TRACE(LDAP_TRC_API,
               "ldap_merge_control_lists: dest_ctrls(%p), *dest_ctrls(%p), input_ctrls(%p), "
               "*input_ctrls(%p)\n",
               static_cast<void *>(dest), dest != nullptr ? static_cast<void *>(*dest) : nullptr,
               static_cast<void *>(input),
               input != nullptr ? static_cast<void *>(*input) : nullptr);
    if (input == nullptr || count_controls(*input) == 0)
        return 0;
    int ni = count_controls(*input);
    int nd = count_controls(*dest);
    LDAPControl **merged = static_cast<LDAPControl **>(
        calloc(static_cast<size_t>(ni + nd) + 2, sizeof(LDAPControl *)));
    if (merged == nullptr)
        return LDAP_NO_MEMORY;
    // With two input and three destination controls, slots 0 and 1 take the input, 2 to 4 the
    // destination, and the zeroed slots after them terminate the list.
    for (int i = 0; i < ni; i++)
        merged[i] = (*input)[i];
    for (int i = 0; i < nd; i++)
        merged[ni + i] = (*dest)[i];
    // Only the arrays are freed, since the records now belong to the merged one. Clearing *input
    // keeps the caller from freeing those records a second time.
    free(*input);
    *input = nullptr;
    free(*dest);
    *dest = merged;
    return 0;
}

// A deep copy: records, OIDs and values are all duplicated. A null or empty list gives a null *out
// and 0, so callers must not take a null result for a failure.
int ldap_copy_controls(LDAPControl ***out, LDAPControl **list) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_copy_controls\n");
    if (out == nullptr) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_copy_controls: Invalid input to_here(%x)\n", 0u);
        return LDAP_PARAM_ERROR;
    }
    *out = nullptr;
    int n = count_controls(list);
    if (n == 0)
        return 0;
    // Zero-filled so that the array is a terminated list at each stage. That is what allows
    // ldap_controls_free to undo a copy that stopped halfway.
    LDAPControl **copy =
        static_cast<LDAPControl **>(calloc(static_cast<size_t>(n) + 1, sizeof(LDAPControl *)));
    if (copy == nullptr)
        return LDAP_NO_MEMORY;
    int rc = 0;
    for (int i = 0; i < n && rc == 0; i++) {
        const LDAPControl *c = list[i];
        if (c->ctl_oid == nullptr) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_copy_controls: OID is missing in control\n");
            rc = LDAP_PARAM_ERROR;
            break;
        }
        // A length beside a null value pointer is disregarded, and the copy then has neither.
        uint32_t len = c->ctl_value.bv_val != nullptr ? c->ctl_value.bv_len : 0;
        copy[i] = static_cast<LDAPControl *>(calloc(1, sizeof(LDAPControl)));
        if (copy[i] == nullptr) {
            rc = LDAP_NO_MEMORY;
            break;
        }
        copy[i]->ctl_iscritical = c->ctl_iscritical;
        copy[i]->ctl_oid = strdup(c->ctl_oid);
        if (copy[i]->ctl_oid == nullptr)
            rc = LDAP_NO_MEMORY;
        if (rc == 0 && len > 0) {
            // Exactly len octets, with no terminator behind them, unlike a value stored by
            // ldap_set_control. Readers of copied controls must go by bv_len.
            copy[i]->ctl_value.bv_val = static_cast<char *>(malloc(len));
            if (copy[i]->ctl_value.bv_val == nullptr) {
                rc = LDAP_NO_MEMORY;
            } else {
                memcpy(copy[i]->ctl_value.bv_val, c->ctl_value.bv_val, len);
                copy[i]->ctl_value.bv_len = len;
            }
        }
    }
    if (rc != 0) {
        ldap_controls_free(copy);
        return rc;
    }
    *out = copy;
    return 0;
}

namespace {

// The encoder's format function for the structure and OIDs, and its untranslated twin.
typedef int (*ber_format_fn)(BerElement *ber, const char *fmt, ...);

// Control values are opaque octets and go untranslated; only the OID follows the element.
int put_ctrls(BerElement *ber, LDAPControl **list, ber_format_fn put, ber_format_fn put_w) {
    // An empty list writes nothing at all, not even an empty wrapper, because the controls field
    // of an LDAP message is optional.
    if (count_controls(list) == 0)
        return 0;
    // 0xA0 is the constructed context tag [0] that LDAP gives the controls of a message;
    // get_ctrls_from_ber looks for the same tag when reading.
    if (put(ber, "t{", 0xA0u) == -1)
        return LDAP_ENCODING_ERROR;
    for (LDAPControl **p = list; *p != nullptr; p++) {
        LDAPControl *c = *p;
        // The fragments must be written in this order, and the || chain stops at the first
        // failure. The criticality is written even when false. A non-null value of length 0 is
        // sent as an empty octet string, while a null one is left out. After an error the element
        // holds a partial encoding and is of no further use.
        if (put(ber, "{sb", c->ctl_oid, c->ctl_iscritical) == -1 ||
            (c->ctl_value.bv_val != nullptr &&
             put_w(ber, "o", c->ctl_value.bv_val, static_cast<int>(c->ctl_value.bv_len)) == -1) ||
            put(ber, "}") == -1)
            return LDAP_ENCODING_ERROR;
    }
    return put(ber, "}") == -1 ? LDAP_ENCODING_ERROR : 0;
}

} // namespace

int put_ctrls_into_ber(BerElement *ber, LDAPControl **list) {
    LDAP_TRACE(LDAP_TRC_API, "put_ctrls_into_ber: ctrls=%p\n", static_cast<void *>(list));
    int rc = put_ctrls(ber, list, fber_printf, fber_printf_w);
    LDAP_TRACE(LDAP_TRC_API, "put_ctrls_into_ber: return(rc=%d)\n", rc);
    return rc;
}

// An upper bound for sizing a buffer, not the exact size. Where ldap_request_strlen gives 22 for
// the OID and the value has 10 octets, one control counts 6 + 5 + 22 + 3 + 5 + 10 = 51, and the
// wrapper brings it to 57. No controls give 0, matching put_ctrls.
size_t ctrls_encoded_size(LDAPControl **list) {
    size_t n = 0;
    // Each control: its SEQUENCE, the OID and the value with long-form headers, the criticality.
    for (; list != nullptr && *list != nullptr; list++)
        n += 6 + 5 + ldap_request_strlen((*list)->ctl_oid) + 3 + 5 + (*list)->ctl_value.bv_len;
    return n == 0 ? 0 : n + 6;
}

// Same encoding as put_ctrls_into_ber, for elements driven by the ber_printf family. The two
// families must not be mixed on one element, so the caller picks the function that fits how it
// made the element.
int put_ctrls_into_ber_old(BerElement *ber, LDAPControl **list) {
    LDAP_TRACE(LDAP_TRC_API, "put_ctrls_into_ber_old: ctrls=%p\n", static_cast<void *>(list));
    int rc = put_ctrls(ber, list, ber_printf, ber_printf_w);
    LDAP_TRACE(LDAP_TRC_API, "put_ctrls_into_ber_old: return(rc=%d)\n", rc);
    return rc;
}

int get_ctrls_from_ber(BerElement *ber, LDAPControl ***out) {
    LDAP_TRACE(LDAP_TRC_API, "get_ctrls_from_ber: ctrls_p=%p\n", static_cast<void *>(out));
    // Without a place for the result nothing is read, and the element's position does not move.
    if (out == nullptr)
        return 0;
    *out = nullptr;
    uint32_t len = 0;
    // Peeking leaves the position alone, so an element with no controls is left where it was.
    // Absent controls are not an error: the result is 0 with a null list.
    if (fber_peek_tag(ber, &len) != 0xA0u)
        return 0;
    if (fber_skip_tag(ber, &len) == LBER_ERROR || len == 0)
        return 0;
    // Everything below is bounded by the announced length of the wrapper; whatever follows it in
    // the element is left unread.
    char *end = ber->ber_ptr + len;
    LDAPControl **list = nullptr;
    int n = 0;
    size_t cap = 0; // slots of list, the terminator's included
    int rc = 0;
    while (rc == 0 && ber->ber_ptr < end) {
        uint32_t clen = 0;
        if (fber_peek_tag(ber, &clen) == LBER_ERROR)
            break;
        // A server may send any number of controls: the array doubles, so that their count does
        // not make the copying quadratic.
        if (static_cast<size_t>(n) + 2 > cap) {
            // Capacity goes 0, 4, 8, 16. Four slots hold three controls and the terminator: when
            // the fourth control comes, n is 3, 3 + 2 exceeds 4, and the array grows to 8.
            size_t ncap = cap == 0 ? 4 : cap * 2;
            LDAPControl **grown =
                static_cast<LDAPControl **>(realloc(list, sizeof(LDAPControl *) * ncap));
            if (grown == nullptr) {
                LDAP_TRACE(LDAP_TRC_ERROR,
                           "get_ctrls_from_ber: No memory to (re)allocate controls array\n");
                rc = LDAP_NO_MEMORY;
                break;
            }
            list = grown;
            cap = ncap;
        }
        list[n] = static_cast<LDAPControl *>(calloc(1, sizeof(LDAPControl)));
        // The terminator is set before the new record is filled or even checked, so the cleanup at
        // the end finds a proper list wherever the loop stops.
        list[n + 1] = nullptr;
        if (list[n] == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERROR, "get_ctrls_from_ber: No memory for LDAPControl structure\n");
            rc = LDAP_NO_MEMORY;
            break;
        }
        // n counts the record from here on, before its fields are read, so a half-decoded control
        // is freed along with the others.
        LDAPControl *c = list[n++];
        if (fber_skip_tag(ber, &clen) == LBER_ERROR) {
            rc = LDAP_DECODING_ERROR;
            break;
        }
        char *cend = ber->ber_ptr + clen;
        if (fber_scanf(ber, "a", &c->ctl_oid) == LBER_ERROR) {
            LDAP_TRACE(LDAP_TRC_ERROR, "get_ctrls_from_ber: Error decoding a control OID\n");
            rc = LDAP_DECODING_ERROR;
            break;
        }
        // The OID may be followed by a criticality and then a value, each optional and at most
        // once. A repeated field, a criticality after the value or another tag is a decoding
        // error. A missing criticality stays 0 from calloc, which is the protocol's default of
        // false.
        bool have_bool = false;
        bool have_value = false;
        while (rc == 0 && ber->ber_ptr < cend) {
            uint32_t tag = fber_peek_tag(ber, &clen);
            if (tag == 0x01 && !have_bool && !have_value) {
                have_bool = true;
                if (fber_scanf(ber, "b", &c->ctl_iscritical) == LBER_ERROR)
                    rc = LDAP_DECODING_ERROR;
            } else if (tag == 0x04 && !have_value) {
                have_value = true;
                if (fber_scanf(ber, "o", &c->ctl_value) == LBER_ERROR)
                    rc = LDAP_DECODING_ERROR;
            } else {
                rc = LDAP_DECODING_ERROR;
            }
        }
        if (rc != 0)
            break;
        LDAP_TRACE(LDAP_TRC_API,
                   "get_ctrls_from_ber: Control OID = %s, critical = %s, value follows\n",
                   c->ctl_oid, c->ctl_iscritical ? "Yes" : "No");
        // The dump is made only when all bits of the mask are on, and the test spares the work of
        // formatting the value otherwise.
        if ((ldap_debug & LDAP_TRC_API) == LDAP_TRC_API) {
            if (c->ctl_value.bv_val != nullptr)
                PrintDebugDump(reinterpret_cast<const unsigned char *>(c->ctl_value.bv_val),
                               c->ctl_value.bv_len, "get_ctrls_from_ber: control value:");
            else
                PrintDebug(LDAP_TRC_API, "get_ctrls_from_ber: control value is NULL. \n");
        }
    }
    // A failure discards the controls already decoded as well: the caller gets a null list with
    // the code, not a partial result.
    if (rc != 0) {
        ldap_controls_free(list);
        list = nullptr;
        n = 0;
    }
    LDAP_TRACE(LDAP_TRC_API, "get_ctrls_from_ber: return(%d), ctrls=%p, %d controls returned\n", rc,
               static_cast<void *>(list), n);
    *out = list;
    return rc;
}

// Carries the controls of one message over to another, dropping the paged-results control on the
// way. Reading advances src.
int ber_copy_controls(BerElement *dst, BerElement *src) {
    LDAPControl **list = nullptr;
    int rc = get_ctrls_from_ber(src, &list);
    if (rc != 0 || list == nullptr)
        return rc;
    LDAPControl *paged = find_control(list, LDAP_CONTROL_PAGEDRESULTS);
    // Removal fails only for want of memory and then leaves the list whole, so freeing the list
    // releases the paged control too. If it was the only control, the remaining empty list makes
    // the encoder write nothing.
    if (paged != nullptr && ldap_remove_control(paged, &list, 1) != 0) {
        ldap_controls_free(list);
        return LDAP_ENCODING_ERROR;
    }
    rc = put_ctrls_into_ber(dst, list) != 0 ? LDAP_ENCODING_ERROR : 0;
    ldap_controls_free(list);
    return rc;
}

// A critical client control is refused, since none is carried out here, while others are let
// through without effect. A server list given by the caller replaces the handle's default
// entirely; the two are not merged.
int verify_and_set_controls(LDAP *ld, LDAPControl ***server, LDAPControl **client, int *taken) {
    *taken = 0;
    if (any_are_critical(client)) {
        LDAP_TRACE(LDAP_TRC_API, "Critical client controls not supported\n");
        ldap_set_lderrno_direct(ld, LDAP_UNAVAILABLE_CRITICAL_EXTENSION, nullptr, nullptr);
        return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    }
    if (*server != nullptr)
        return 0;
    // *taken becomes 1 just when *server was filled from the handle, so that the caller can tell
    // that list from one it passed in itself.
    int rc = ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, server);
    if (rc == 0)
        *taken = 1;
    return rc;
}

int ldap_get_entry_controls_direct(LDAP *ld, LDAPMessage *entry, LDAPControl ***out) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_get_entry_controls:\n ");
    int rc = 0;
    if (entry == nullptr || entry->msg_type != LDAP_RES_SEARCH_ENTRY || out == nullptr ||
        entry->msg_ber == nullptr) {
        rc = LDAP_PARAM_ERROR;
    } else {
        // A copy of the element's bookkeeping, not of its data: only the copy's read position
        // moves, so the entry can still be parsed from the same place afterwards and this function
        // may be called on it repeatedly.
        BerElement copy = *entry->msg_ber;
        // Steps over one element, so that the controls, which come after the operation in an LDAP
        // message, are next to be read.
        if (fber_scanf(&copy, "x") == LBER_ERROR)
            rc = LDAP_DECODING_ERROR;
        else
            rc = get_ctrls_from_ber(&copy, out);
    }
    LDAP_TRACE(LDAP_TRC_API, "ldap_get_entry_controls: return( %d )\n", rc);
    ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    return rc;
}

int ldap_get_entry_controls_np(LDAP *ld, LDAPMessage *entry, LDAPControl ***out) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_get_entry_controls_np: ld(%p) entry(%p) serverctrlsp(%p)\n",
               static_cast<void *>(ld), static_cast<void *>(entry), static_cast<void *>(out));
    return ldap_get_entry_controls(ld, entry, out);
}

int ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry, LDAPControl ***out) {
    // A handle that cannot start an operation gives a parameter error, whatever the cause. The
    // direct variant skips this bracket and is for callers already inside one.
    if (ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    int rc = ldap_get_entry_controls_direct(ld, entry, out);
    ldap_end_operation(ld);
    return rc;
}

// The bind controls belong to the connection, not to the handle: they go to the calling thread's
// default connection if it has one, so threads with different defaults do not see each other's.
int ldap_set_bind_controls_direct(LDAP *ld, LDAPControl **list) {
    struct LDAPConn *lc = get_default_connection(ld);
    if (lc == nullptr)
        return LDAP_PARAM_ERROR;
    if (ldap_mutex_lock_traced(&lc->lc_bind_mutex, ldap_src, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return LDAP_MUTEX_ERROR;
    }
    // The old list is freed before the new one is copied. A failed copy leaves a null pointer
    // behind, so the connection then has no bind controls rather than a dangling list. A null or
    // empty list simply clears them.
    ldap_controls_free(lc->lc_bind_controls);
    lc->lc_bind_controls = nullptr;
    int rc = ldap_copy_controls(&lc->lc_bind_controls, list);
    ldap_mutex_unlock_traced(&lc->lc_bind_mutex, ldap_src, __LINE__);
    return rc;
}

int ldap_get_bind_controls_direct(LDAP *ld, LDAPControl ***out) {
    struct LDAPConn *lc = get_default_connection(ld);
    if (lc == nullptr)
        return LDAP_PARAM_ERROR;
    if (ldap_mutex_lock_traced(&lc->lc_bind_mutex, ldap_src, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return LDAP_MUTEX_ERROR;
    }
    // Copied while the lock is held, because another thread may free and replace the list as soon
    // as it is released. The copy is the caller's, to be freed with ldap_controls_free.
    int rc = ldap_copy_controls(out, lc->lc_bind_controls);
    ldap_mutex_unlock_traced(&lc->lc_bind_mutex, ldap_src, __LINE__);
    return rc;
}

int ldap_get_bind_controls(LDAP *ld, LDAPControl ***out) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_get_bind_controls\n");
    if (ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    int rc = LDAP_PARAM_ERROR;
    // The null check waits until the operation has started, so that the error can also be recorded
    // on the handle.
    if (out == nullptr)
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    else
        rc = ldap_get_bind_controls_direct(ld, out);
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_get_bind_controls: returning rc=%d\n", rc);
    return rc;
}

int ldap_create_page_control(LDAP *ld, int page_size, struct berval *cookie, char critical,
                             LDAPControl **out) {
    if (ld == nullptr || out == nullptr)
        return LDAP_PARAM_ERROR;
    // A null cookie, or one without octets, counts as length 0 and is encoded as an empty string,
    // which is how the first page is requested.
    uint32_t cookie_len = cookie != nullptr && cookie->bv_val != nullptr ? cookie->bv_len : 0;
    int int_len = signed_int_len(page_size);
    // The sizes are worked out from the inside so that the buffer fits exactly. Page size 500
    // without a cookie: content 2 + 2 + 1 + 1 + 0 = 6, total 1 + 1 + 6 = 8, giving 30 06 02 02 01
    // F4 04 00. With a cookie of 200 octets the content is 208 and the total 212.
    uint32_t content = 2 + static_cast<uint32_t>(int_len) + 1 +
                       static_cast<uint32_t>(getLength_len(cookie_len)) + cookie_len;
    uint32_t total = 1 + static_cast<uint32_t>(getLength_len(content)) + content;
    unsigned char *buf = static_cast<unsigned char *>(malloc(total));
    if (buf == nullptr)
        return LDAP_NO_MEMORY;
    unsigned char *p = buf;
    *p++ = 0x30;
    p = encode_len(p, content);
    *p++ = 0x02;
    *p++ = static_cast<unsigned char>(int_len);
    // Most significant octet first; the cast to unsigned keeps the shift well defined for negative
    // values too. 500 in two octets gives 01, then F4.
    for (int i = int_len - 1; i >= 0; i--)
        *p++ = static_cast<unsigned char>(static_cast<uint32_t>(page_size) >> (8 * i));
    *p++ = 0x04;
    p = encode_len(p, cookie_len);
    if (cookie_len > 0)
        memcpy(p, cookie->bv_val, cookie_len);
    int rc = ldap_create_control(out, LDAP_CONTROL_PAGEDRESULTS, total,
                                 reinterpret_cast<char *>(buf), critical_flag(critical));
    // The record has its own copy by now, or none was made; either way the buffer is done with.
    free(buf);
    return rc;
}

// Returns 0 with the size and cookie of the last paged-results control in the list. *cookie is the
// caller's, to be freed with ber_bvfree, and stays null when the control has none or parsing
// fails.
int ldap_parse_page_control(LDAP *ld, LDAPControl **list, int *size, struct berval **cookie) {
    if (ld == nullptr || list == nullptr || size == nullptr || cookie == nullptr)
        return LDAP_PARAM_ERROR;
    *cookie = nullptr;
    int rc = LDAP_CONTROL_NOT_FOUND;
    for (LDAPControl **c = list; *c != nullptr; c++) {
        if ((*c)->ctl_oid == nullptr || strcmp((*c)->ctl_oid, LDAP_CONTROL_PAGEDRESULTS) != 0)
            continue;
        // An earlier control of the same kind may have left a cookie; it is released before this
        // one is parsed, so that a repeated control does not leak.
        ber_bvfree(*cookie);
        *cookie = nullptr;
        // Assumed bad until the whole control has been read, so that each break below leaves the
        // right code without setting it.
        rc = LDAP_DECODING_ERROR;
        const unsigned char *p = nullptr;
        const unsigned char *end = nullptr;
        uint32_t ilen = 0;
        unsigned long value = 0;
        // On 30 06 02 02 01 F4 04 00 this strips the SEQUENCE, finds an INTEGER of two octets and
        // decodes 500. The tests run left to right, each relying on the position the one before it
        // left.
        if (!value_sequence(*c, &p, &end) || !element(&p, end, 0x02, 0x02, &ilen) || ilen == 0 ||
            !decode_int(p, ilen, &value))
            break;
        p += ilen;
        *size = static_cast<int>(value);
        // Octets left in the SEQUENCE must be the cookie. An empty cookie gives a berval of length
        // 0, not a null pointer: in a response it means that no page follows.
        if (p < end) {
            uint32_t clen = 0;
            if (!element(&p, end, 0x04, 0x04, &clen))
                break;
            *cookie = static_cast<struct berval *>(calloc(1, sizeof(struct berval)));
            // The extra octet holds a terminator not counted in bv_len, and also keeps the request
            // above zero for an empty cookie, so a null result does mean failure.
            char *bytes = static_cast<char *>(malloc(static_cast<size_t>(clen) + 1));
            if (*cookie == nullptr || bytes == nullptr) {
                free(bytes);
                free(*cookie);
                *cookie = nullptr;
                rc = LDAP_NO_MEMORY;
                break;
            }
            memcpy(bytes, p, clen);
            bytes[clen] = '\0';
            (*cookie)->bv_val = bytes;
            (*cookie)->bv_len = clen;
        }
        rc = 0;
    }
    if (rc != 0 && rc != LDAP_CONTROL_NOT_FOUND) {
        ber_bvfree(*cookie);
        *cookie = nullptr;
    }
    return rc;
}

int ldap_create_sort_keylist(LDAPsortkey ***out, const char *keys_text) {
    if (out == nullptr)
        return LDAP_PARAM_ERROR;
    *out = nullptr;
    if (keys_text == nullptr)
        return LDAP_PARAM_ERROR;
    // strtok_r and the split at the colon write zero octets into the text, so they work on a copy
    // and the caller's string stays intact.
    char *copy = strdup(keys_text);
    if (copy == nullptr)
        return LDAP_NO_MEMORY;
    int n = 0;
    int rc = 0;
    LDAPsortkey **keys = nullptr;
    char *save = nullptr;
    for (char *tok = strtok_r(copy, " ", &save); tok != nullptr;
         tok = strtok_r(nullptr, " ", &save)) {
        // Room for this key and a terminator. Growing by one each time is enough for the short
        // lists typed as sort keys.
        LDAPsortkey **grown = static_cast<LDAPsortkey **>(
            realloc(keys, sizeof(LDAPsortkey *) * (static_cast<size_t>(n) + 2)));
        if (grown == nullptr) {
            rc = LDAP_NO_MEMORY;
            break;
        }
        keys = grown;
        // Terminated before the key is allocated, so that ldap_free_sort_keylist can clean up from
        // this point on.
        keys[n + 1] = nullptr;
        keys[n] = static_cast<LDAPsortkey *>(calloc(1, sizeof(LDAPsortkey)));
        if (keys[n] == nullptr) {
            rc = LDAP_NO_MEMORY;
            break;
        }
        // The key is counted before its strings are set. If a copy fails later, the key is already
        // in the list and is freed with it.
        LDAPsortkey *k = keys[n++];
        if (*tok == '-') {
            k->sk_reverse = 1;
            tok++;
        }
        char *colon = strchr(tok, ':');
        if (colon != nullptr) {
            *colon = '\0';
            k->sk_matchrule = strdup(colon + 1);
            if (k->sk_matchrule == nullptr) {
                rc = LDAP_NO_MEMORY;
                break;
            }
        }
        k->sk_attrtype = strdup(tok);
        if (k->sk_attrtype == nullptr) {
            rc = LDAP_NO_MEMORY;
            break;
        }
    }
    free(copy);
    // A text that is empty or all spaces yields no token and is rejected, so a successful result
    // has at least one key.
    if (rc == 0 && n == 0)
        rc = LDAP_PARAM_ERROR;
    if (rc != 0) {
        ldap_free_sort_keylist(keys);
        return rc;
    }
    *out = keys;
    return 0;
}

void ldap_free_sort_keylist(LDAPsortkey **keys) {
    if (keys == nullptr)
        return;
    for (LDAPsortkey **k = keys; *k != nullptr; k++) {
        free((*k)->sk_attrtype);
        free((*k)->sk_matchrule);
        free(*k);
    }
    free(keys);
}

int ldap_create_sort_control(LDAP *ld, LDAPsortkey **keys, char critical, LDAPControl **out) {
    int rc = ldap_start_operation(ld);
    if (rc != 0)
        return LDAP_PARAM_ERROR;
    // Declared ahead of the first goto, because C++ does not let a jump to done pass over an
    // initialised declaration.
    BerElement *ber = nullptr;
    if (keys == nullptr || out == nullptr) {
        rc = LDAP_PARAM_ERROR;
        goto done;
    }
    ber = alloc_ber_with_options(ld, 0);
    if (ber == nullptr) {
        rc = LDAP_NO_MEMORY;
        goto done;
    }
    if (fber_printf(ber, "{") == -1) {
        rc = LDAP_ENCODING_ERROR;
        goto done;
    }
    for (LDAPsortkey **k = keys; *k != nullptr; k++) {
        // Tag 0x80 carries the matching rule and 0x81 the reverse flag. Both are optional in the
        // sort request and are written only when set; leaving the reverse flag out means ascending
        // order. A key "-cn" is thus a SEQUENCE of the name and the flag.
        if (fber_printf(ber, "{s", (*k)->sk_attrtype) == -1 ||
            ((*k)->sk_matchrule != nullptr &&
             fber_printf(ber, "ts", 0x80u, (*k)->sk_matchrule) == -1) ||
            ((*k)->sk_reverse && fber_printf(ber, "tb", 0x81u, 1) == -1) ||
            fber_printf(ber, "}") == -1) {
            rc = LDAP_ENCODING_ERROR;
            goto done;
        }
    }
    if (fber_printf(ber, "}") == -1) {
        rc = LDAP_ENCODING_ERROR;
        goto done;
    }
    rc = control_from_ber(ber, LDAP_CONTROL_SORTREQUEST, critical_flag(critical), out);
    if (rc == LDAP_ENCODING_ERROR)
        LDAP_TRACE(LDAP_TRC_ERROR, "Error: ber_flatten failed for sortkey (NULL)\n");
// Success comes through here too: the code is recorded while the operation is still open, and the
// operation must be ended exactly once after a successful start.
done:
    fber_free(ber);
    ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    ldap_end_operation(ld);
    return rc;
}

// The return code tells whether the response could be parsed; the server's own sorting outcome is
// in *result and has to be checked separately. *attribute, if set, is the caller's to free.
int ldap_parse_sort_control(LDAP *ld, LDAPControl **list, unsigned long *result, char **attribute) {
    if (ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    int rc = LDAP_CONTROL_NOT_FOUND;
    if (list == nullptr || result == nullptr || attribute == nullptr) {
        rc = LDAP_PARAM_ERROR;
        goto done;
    }
    *result = 0;
    *attribute = nullptr;
    for (LDAPControl **c = list; *c != nullptr; c++) {
        if ((*c)->ctl_oid == nullptr || strcmp((*c)->ctl_oid, LDAP_CONTROL_SORTRESPONSE) != 0)
            continue;
        // As with paged results, the last matching control counts, so a name left by an earlier
        // one is freed first.
        free(*attribute);
        *attribute = nullptr;
        rc = LDAP_DECODING_ERROR;
        const unsigned char *p = nullptr;
        const unsigned char *end = nullptr;
        uint32_t ilen = 0;
        // The sort result is an ENUMERATED (0x0A) in the standard; an INTEGER (0x02) is accepted
        // as well.
        if (!value_sequence(*c, &p, &end) || !element(&p, end, 0x02, 0x0A, &ilen) || ilen == 0 ||
            !decode_int(p, ilen, result))
            break;
        p += ilen;
        if (p < end) {
            uint32_t alen = 0;
            if (!element(&p, end, 0x04, 0x04, &alen))
                break;
            // An empty name leaves *attribute null, so callers have one test for no attribute. The
            // bytes in the value are not terminated, which is why strndup gets the length.
            if (alen >= 1) {
                *attribute = strndup(reinterpret_cast<const char *>(p), alen);
                if (*attribute == nullptr) {
                    rc = LDAP_NO_MEMORY;
                    break;
                }
            }
        }
        rc = 0;
    }
    if (rc != 0 && rc != LDAP_CONTROL_NOT_FOUND) {
        free(*attribute);
        *attribute = nullptr;
    }
done:
    ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    ldap_end_operation(ld);
    return rc;
}

int ldap_create_persistentsearch_control(LDAP *ld, int change_types, int changes_only,
                                         int return_ecs, char critical, LDAPControl **out) {
    if (ld == nullptr || out == nullptr)
        return LDAP_PARAM_ERROR;
    // Either a single change type or all four together (1 + 2 + 4 + 8 = 15). Other sums, such as 3
    // for two types, are refused.
    if ((change_types != 1 && change_types != 2 && change_types != 4 && change_types != 8 &&
         change_types != 15) ||
        (changes_only != 0 && changes_only != 1))
        return LDAP_PARAM_ERROR;
    return control_from_format(nullptr, nullptr, LDAP_CONTROL_PERSISTENTSEARCH,
                               critical_flag(critical), out, "{iii}", change_types, changes_only,
                               return_ecs);
}

int ldap_parse_entrychange_control(LDAP *ld, LDAPControl **list, int *change_type,
                                   char **previous_dn, int *has_change_number, int *change_number) {
    if (list == nullptr)
        return LDAP_PARAM_ERROR;
    // An empty list succeeds without setting any output, whereas a list with other controls but
    // not this one gives LDAP_CONTROL_NOT_FOUND. Callers should preset their variables.
    if (list[0] == nullptr)
        return 0;
    LDAPControl *c = find_control(list, LDAP_CONTROL_ENTRYCHANGE);
    if (c == nullptr)
        return LDAP_CONTROL_NOT_FOUND;
    if (c->ctl_value.bv_val == nullptr || c->ctl_value.bv_len == 0)
        return LDAP_DECODING_ERROR;
    BerElement *ber = fber_init2(&c->ctl_value);
    if (ber == nullptr)
        return LDAP_NO_MEMORY;
    int rc = 0;
    int type = 0;
    int number = 0;
    char *prev = nullptr;
    // The order of the tests is the order of the fields. A previous DN is expected only for type
    // 8, a rename, and the change number only if octets remain. With type 1 and nothing after it,
    // the first scan is the only one done.
    if (fber_scanf(ber, "{i", &type) == LBER_ERROR ||
        (type == 8 && fber_scanf(ber, "a", &prev) == LBER_ERROR) ||
        (ber->ber_ptr < ber->ber_end && fber_scanf(ber, "i", &number) == LBER_ERROR)) {
        rc = LDAP_DECODING_ERROR;
        // The DN may already have been allocated when the change number fails to decode.
        free(prev);
        prev = nullptr;
    }
    fber_free(ber);
    if (rc != 0)
        return rc;
    if (change_type != nullptr)
        *change_type = type;
    // Ownership of the DN passes to a caller who asked for it; otherwise it has to be freed here.
    // It is null for types other than 8.
    if (previous_dn != nullptr)
        *previous_dn = prev;
    else
        free(prev);
    if (has_change_number != nullptr)
        *has_change_number = number > 0 ? 1 : 0;
    // Without a positive number the output is left as it was, so *has_change_number is to be
    // looked at before *change_number.
    if (change_number != nullptr && number > 0)
        *change_number = number;
    return 0;
}

int using_java_proxied_auth_control_encoding(void) {
    // Relaxed order is enough: threads racing here work out the same value from the environment,
    // and no other data is published by it. Once stored, later changes to the environment are not
    // seen.
    int v = java_proxied_auth.load(std::memory_order_relaxed);
    if (v >= 0)
        return v;
    char *env = ldap_getenv("USE_JAVA_PROXIED_AUTH_CONTROL_ENCODING");
    // YES in any case gives 1. A variable set to something else gives 2, which differs from unset
    // (0), yet the proxy control uses its plain form for both.
    v = env == nullptr ? 0 : strcasecmp(env, "YES") == 0 ? 1 : 2;
    free(env);
    java_proxied_auth.store(v, std::memory_order_relaxed);
    return v;
}

int ldap_create_proxyauth_control(LDAP *ld, const char *dn, int critical, LDAPControl **out) {
    LDAP_TRACE(LDAP_TRC_API,
               "ldap_create_proxyauth_control ld(%p) proxyDN(%s), isCritical(%d), controlp(%p)\n",
               static_cast<void *>(ld), dn != nullptr ? dn : "<NULL>", critical,
               static_cast<void *>(out));
    // A non-critical request is refused: a server that ignored the control would carry out the
    // operation under the wrong identity.
    if (dn == nullptr || out == nullptr || critical == 0)
        return LDAP_PARAM_ERROR;
    // The value is the authorization identity itself (RFC 4370): a terminating zero octet
    // would make it a different identity, which servers refuse.
    if (using_java_proxied_auth_control_encoding() != 1)
        return ldap_create_control(out, LDAP_CONTROL_PROXYAUTH, static_cast<uint32_t>(strlen(dn)),
                                   dn, critical);
    // The Java form wraps the identity in a SEQUENCE, so the value is a BER encoding instead of
    // the bare string.
    BerElement *ber = ber_alloc_t(LBER_OPT_DER);
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error: ber_alloc_t failed in file %s near line %d\n", ldap_src,
                   __LINE__);
        return LDAP_NO_MEMORY;
    }
    // Preset for a failed ber_printf; the other branches replace it.
    int rc = LDAP_OPERATIONS_ERROR;
    struct berval *bv = nullptr;
    if (ber_printf(ber, "{s}", dn) == -1) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error: ber_printf failed in file %s near line %d\n", ldap_src,
                   __LINE__);
    } else if (ber_flatten(ber, &bv) == -1) {
        rc = LDAP_NO_MEMORY;
    } else {
        rc = ldap_create_control(out, LDAP_CONTROL_PROXYAUTH, bv->bv_len, bv->bv_val, critical);
    }
    ber_bvfree(bv);
    ber_free(ber, 1);
    return rc;
}

// *out is a new string even when dn already had its prefix, so the caller frees it in either case.
int ldap_proxy_dn_prefix(char **out, const char *dn) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_proxy_dn_prefix\n");
    if (out == nullptr || dn == nullptr) {
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_proxy_dn_prefix: Bad Parameters passed proxyDN(%x) parm(%x)\n",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(dn)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(out)));
        return LDAP_PARAM_ERROR;
    }
    *out = with_dn_prefix(dn);
    return *out == nullptr ? LDAP_NO_MEMORY : 0;
}

int ldap_proxy_control(char **dn_out, const char *dn, LDAPControl ***list) {
    if (dn == nullptr || dn_out == nullptr || list == nullptr)
        return LDAP_PARAM_ERROR;
    *dn_out = with_dn_prefix(dn);
    if (*dn_out == nullptr)
        return LDAP_NO_MEMORY;
    // The control takes its own copy of the text, so *dn_out and the list are freed independently.
    // If adding fails, the string is freed and *dn_out is null again.
    int rc = ldap_add_control(LDAP_CONTROL_PROXYAUTH, static_cast<uint32_t>(strlen(*dn_out)),
                              *dn_out, 0, list);
    if (rc != 0) {
        free(*dn_out);
        *dn_out = nullptr;
    }
    return rc;
}

int ldap_create_assertion_control(LDAP *ld, const char *filter, int critical, LDAPControl **out) {
    LDAP_TRACE(LDAP_TRC_API,
               "ldap_create_assertion_control ld(%p), filter(%s), isCritical(%d), controlp(%p)\n",
               static_cast<void *>(ld), filter != nullptr ? filter : "<NULL>", critical,
               static_cast<void *>(out));
    if (filter == nullptr || out == nullptr)
        return LDAP_PARAM_ERROR;
    // A handle is optional here: with one the element takes its options, without one it is a plain
    // fast element.
    BerElement *ber = ld != nullptr ? alloc_ber_with_options(ld, 0) : fber_alloc();
    if (ber == nullptr)
        return LDAP_NO_MEMORY;
    int rc = 0;
    ber->ber_xlate_opt = 1;
    // A filter that cannot be encoded has its own code, so callers can tell bad filter text from a
    // failure to build the control.
    if (put_filter(ber, filter, 0) == -1)
        rc = LDAP_FILTER_ERROR;
    else
        rc = control_from_ber(ber, LDAP_CONTROL_ASSERT, critical, out);
    fber_free(ber);
    return rc;
}

// The assertion value and the context identifier are counted octets, written untranslated.
int ldap_create_vlv_control(LDAP *ld, LDAPVLVInfo *info, LDAPControl **out) {
    if (ld == nullptr || info == nullptr || out == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_create_vlv_control: Param error - ld(%p), vlvinfop(%p), ctrlp(%p)\n",
                   static_cast<void *>(ld), static_cast<void *>(info), static_cast<void *>(out));
        return LDAP_PARAM_ERROR;
    }
    // The target is given either by value or by position. Positions count from 1, so 0 is valid
    // only when a value is given, and then the offset is not used at all.
    if (info->vlv_attrvalue == nullptr && info->vlv_offset == 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_create_vlv_control: offset=0 not allowed.\n");
        return LDAP_PARAM_ERROR;
    }
    BerElement *ber = fber_alloc();
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_create_vlv_control: Failed to allocate ber.\n");
        return LDAP_NO_MEMORY;
    }
    // Stays 0 while all goes well, which lets the next fragment be written; otherwise it names the
    // failed fragment in the trace. The fragments depend on each other, so none may be written
    // after a failure.
    int step = 0;
    int rc = 0;
    if (fber_printf(ber, "{ii", info->vlv_before_count, info->vlv_after_count) == -1) {
        // Tag 0xA0 wraps offset and list size for a target by position; tag 0x81 holds the
        // assertion value for a target by value. Just one of them is written.
        step = 1;
    } else if (info->vlv_attrvalue == nullptr) {
        if (fber_printf(ber, "t{ii}", 0xA0u, info->vlv_offset, info->vlv_count) == -1)
            step = 2;
    } else if (fber_printf_w(ber, "to", 0x81u, info->vlv_attrvalue->bv_val,
                             static_cast<int>(info->vlv_attrvalue->bv_len)) == -1) {
        step = 3;
    }
    if (step == 0 && info->vlv_context != nullptr &&
        fber_printf_w(ber, "o", info->vlv_context->bv_val,
                      static_cast<int>(info->vlv_context->bv_len)) == -1)
        step = 4;
    if (step == 0 && fber_printf(ber, "}") == -1)
        step = 5;
    if (step != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_create_vlv_control: failed in fber_printf - %d\n", step);
        rc = LDAP_ENCODING_ERROR;
    } else {
        // The control is created critical, so a server that cannot do list views has to refuse the
        // search instead of returning all entries.
        rc = control_from_ber(ber, LDAP_CONTROL_VLVREQUEST, 1, out);
        if (rc == LDAP_ENCODING_ERROR)
            LDAP_TRACE(LDAP_TRC_ERROR, "ldap_create_vlv_control: failed in fber_flatten.\n");
    }
    fber_free(ber);
    return rc;
}

int ldap_parse_vlv_control(LDAP *ld, LDAPControl **list, unsigned long *target_pos,
                           unsigned long *list_count, struct berval **context, int *result) {
    if (ld == nullptr || list == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_vlv_control: Bad Param - ld(%p), ctrls(%p)\n",
                   static_cast<void *>(ld), static_cast<void *>(list));
        return LDAP_PARAM_ERROR;
    }
    if (context != nullptr)
        *context = nullptr;
    LDAPControl *c = find_control(list, LDAP_CONTROL_VLVRESPONSE);
    if (c == nullptr)
        return LDAP_CONTROL_NOT_FOUND;
    if (c->ctl_value.bv_val == nullptr || c->ctl_value.bv_len == 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_vlv_control: Incorrect bv_len.\n");
        return LDAP_DECODING_ERROR;
    }
    BerElement *ber = fber_init2(&c->ctl_value);
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_vlv_control: fber_init2 failed.\n");
        return LDAP_DECODING_ERROR;
    }
    int pos = 0;
    int count = 0;
    int err = 0;
    int rc = 0;
    struct berval ctx = {0, nullptr};
    uint32_t len = 0;
    // Target position, list size and the server's view result come first and are required. They
    // are kept in locals so that the caller's variables change only if the whole value decodes.
    if (fber_scanf(ber, "{iie", &pos, &count, &err) == LBER_ERROR) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_parse_vlv_control: failed to get pos, count, error from ber.\n");
        // A context identifier is optional and read only when octets remain.
        rc = LDAP_DECODING_ERROR;
    } else if (ber->ber_ptr < ber->ber_end && fber_peek_tag(ber, &len) != LBER_ERROR) {
        if (fber_scanf(ber, "o}", &ctx) == LBER_ERROR) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_vlv_control: contextID\n");
            rc = LDAP_DECODING_ERROR;
        } else if (context != nullptr) {
            *context = static_cast<struct berval *>(malloc(sizeof(struct berval)));
            if (*context == nullptr) {
                LDAP_TRACE(LDAP_TRC_API, "ldap_parse_vlv_control: failed to allocate.\n");
                rc = LDAP_NO_MEMORY;
            } else {
                **context = ctx;
                // The octets now belong to *context; clearing the pointer keeps the free below
                // from releasing them. In the other cases, such as a caller that did not ask for
                // the context, that free is what disposes of them.
                ctx.bv_val = nullptr;
            }
        }
    }
    free(ctx.bv_val);
    fber_free(ber);
    // Each output may be null. The server's view result in *result is separate from the return
    // code, which speaks only of the parsing.
    if (rc == 0) {
        if (target_pos != nullptr)
            *target_pos = static_cast<unsigned long>(pos);
        if (list_count != nullptr)
            *list_count = static_cast<unsigned long>(count);
        if (result != nullptr)
            *result = err;
    }
    return rc;
}

LDAPControl *ldap_create_chaining_audit_control(char **list, const char *s, int critical) {
    if (list == nullptr || s == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_create_chaining_audit_control: NULL parameter.\n");
        return nullptr;
    }
    LDAPControl *ctrl = nullptr;
    // The code is dropped because ctrl already tells the outcome: it stays null on failure. The
    // value is a SEQUENCE holding a SEQUENCE of the strings in list, followed by s; list must end
    // with a null pointer.
    control_from_format("ldap_create_chaining_audit_control",
                        "ldap_create_chainging_audit_control: failed to allocate memory\n",
                        LDAP_CONTROL_CHAINING_AUDIT, critical, &ctrl, "{{v}s}", list, s);
    return ctrl;
}

LDAPControl *ldap_create_group_control_from_list(char **groups, int normalized) {
    // The flag goes out as an enumerated value, so anything but 0 or 1 is stopped before it
    // reaches the wire.
    if (normalized != 0 && normalized != 1) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_create_group_control_from_list: failed. Invalid Normalized Value:%i.\n",
                   normalized);
        return nullptr;
    }
    LDAPControl *ctrl = nullptr;
    control_from_format("ldap_create_group_control_from_list",
                        "ldap_create_group_contol_from_list: failed to allocate memory\n",
                        LDAP_CONTROL_GROUP, 1, &ctrl, "{e{v}}", normalized, groups);
    return ctrl;
}

// Takes a value that is already encoded and copies it unchanged, where
// ldap_create_group_control_from_list builds one from names. A null value, or one without octets,
// gives a control with no value.
LDAPControl *ldap_create_group_control(struct berval *value) {
    LDAPControl *ctrl = nullptr;
    uint32_t len = value != nullptr && value->bv_val != nullptr ? value->bv_len : 0;
    int rc = ldap_create_control(&ctrl, LDAP_CONTROL_GROUP, len,
                                 value != nullptr ? value->bv_val : nullptr, 1);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_create_group_control: failed in ldap_alloc_control. rc=%i.\n", rc);
    return ctrl;
}

int ldap_create_modify_groups_only_control(LDAP *ld, LDAPControl **out) {
    return create_valueless(ld, LDAP_CONTROL_MODIFY_GROUPS_ONLY, 1, out);
}

int ldap_create_omit_group_referential_integrity_control(LDAP *ld, LDAPControl **out) {
    return create_valueless(ld, LDAP_CONTROL_OMIT_GROUP_RI, 1, out);
}

LDAPControl *ldap_create_transaction_control(const char *id) {
    if (id == nullptr)
        return nullptr;
    LDAPControl *ctrl = nullptr;
    // The identifier is sent as bare octets without its terminator and without a BER wrapper.
    int rc = ldap_create_control(&ctrl, LDAP_CONTROL_TRANSACTION, static_cast<uint32_t>(strlen(id)),
                                 id, 1);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_create_transaction_control: ldap_alloc_control failed: rc=%i.\n", rc);
    return ctrl;
}

int ldap_create_limit_num_values_control(LDAP *ld, int max_values, int max_entry_values, int flag,
                                         int critical, LDAPControl **out) {
    if (ld == nullptr || out == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_create_limit_num_values_control: NULL parameter.\n");
        return LDAP_PARAM_ERROR;
    }
    // Zero passes for either limit; only negative numbers are refused.
    if (max_values < 0 || max_entry_values < 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_create_limit_num_values_control: negative value!\n");
        return LDAP_PARAM_ERROR;
    }
    return control_from_format("ldap_create_limit_num_values_control", nullptr,
                               LDAP_CONTROL_LIMIT_NUM_VALUES, critical, out, "{iib}", max_values,
                               max_entry_values, flag);
}

// Frees the attribute chain, the DN and the response, then clears the caller's pointer, so that a
// second call does nothing.
void ldap_free_limit_num_values_response(struct LDAPNumValuesResponse **response) {
    if (response == nullptr || *response == nullptr)
        return;
    struct LDAPNumValuesAttr *a = (*response)->nv_attrs;
    while (a != nullptr) {
        // The link is read before its node is freed, since the node may not be touched afterwards.
        struct LDAPNumValuesAttr *next = a->nva_next;
        free(a->nva_attr);
        free(a);
        a = next;
    }
    free((*response)->nv_dn);
    free(*response);
    *response = nullptr;
}

int ldap_parse_limit_num_values_response(LDAP *ld, LDAPControl **list,
                                         struct LDAPNumValuesResponse **out) {
    if (ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    // These stand before the first goto for the language's sake: a jump to done may not cross
    // their initialisation.
    int rc = 0;
    BerElement *ber = nullptr;
    LDAPControl *c = nullptr;
    uint32_t len = 0;
    if (list == nullptr || out == nullptr) {
        rc = LDAP_PARAM_ERROR;
        goto done;
    }
    *out = nullptr;
    // An empty list succeeds with a null *out, so callers must test the pointer and not just the
    // code.
    if (list[0] == nullptr)
        goto done;
    c = find_control(list, LDAP_CONTROL_LIMIT_NUM_VALUES);
    if (c == nullptr) {
        rc = LDAP_CONTROL_NOT_FOUND;
        goto done;
    }
    if (c->ctl_value.bv_val == nullptr || c->ctl_value.bv_len == 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_limit_num_values_response: Incorrect bv_len.\n");
        rc = LDAP_DECODING_ERROR;
        goto done;
    }
    ber = fber_init2(&c->ctl_value);
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_limit_num_values_response: failed in fber_init2.\n");
        rc = LDAP_DECODING_ERROR;
        goto done;
    }
    *out = static_cast<struct LDAPNumValuesResponse *>(
        calloc(1, sizeof(struct LDAPNumValuesResponse)));
    if (*out == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_parse_limit_num_values_response: failed in malloc of numValuesAttr.\n");
        rc = LDAP_NO_MEMORY;
        goto done;
    }
    if (fber_scanf(ber, "{a", &(*out)->nv_dn) == LBER_ERROR) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_parse_limit_num_values_response: failed in scan for dn..\n");
        rc = LDAP_DECODING_ERROR;
        goto done;
    }
    // Attributes are read until the next element is not a SEQUENCE. Each is put at the head of the
    // chain, so a response naming a, b, c comes out as c, b, a.
    while (fber_peek_tag(ber, &len) == 0x30) {
        struct LDAPNumValuesAttr *a =
            static_cast<struct LDAPNumValuesAttr *>(calloc(1, sizeof(struct LDAPNumValuesAttr)));
        if (a == nullptr ||
            fber_scanf(ber, "{aii}", &a->nva_attr, &a->nva_limit, &a->nva_count) == LBER_ERROR) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_limit_num_values_response: failed in scan of "
                                       "one attrs response.\n");
            // This node is not linked into the response yet, so the cleanup at done would miss it.
            if (a != nullptr)
                free(a->nva_attr);
            free(a);
            rc = LDAP_NO_MEMORY;
            goto done;
        }
        a->nva_next = (*out)->nv_attrs;
        (*out)->nv_attrs = a;
    }
done:
    if (rc != 0 && out != nullptr)
        ldap_free_limit_num_values_response(out);
    fber_free(ber);
    // Recorded like the other parsers that bracket themselves.
    ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    ldap_end_operation(ld);
    return rc;
}

// A non-zero flag of any value becomes criticality 1; with 0 the control is still created, only
// not critical.
int ldap_create_return_deleted_objects_control(LDAP *ld, int flag, LDAPControl **out) {
    return create_valueless(ld, LDAP_CONTROL_RETURN_DELETED, flag != 0 ? 1 : 0, out);
}
