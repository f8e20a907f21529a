// The classic BER decoder and the berval functions. It shares the value readers and the
// format engine with the fast decoder; what differs is the header: tags of up to four octets
// and a length that must fit in the data.
#include "decode.h"

#include "bprint.h"
#include "debug.h"
#include "lber_int.h"

#include <stdlib.h>
#include <string.h>

// The cast to size_t relies on ber_ptr never passing ber_end. A negative difference would become a
// huge count and defeat each length check below that uses it.
static inline size_t ber_left(const BerElement *ber) {
    return (size_t)(ber->ber_end - ber->ber_ptr);
}

// Packs the tag octets into one number, first octet highest, so 0xbf 0x87 0x08 gives 0xbf8708.
// Five low bits all set in the first octet announce more octets, and a clear top bit marks the
// last one. ber_ptr stays where reading stopped, even on failure.
uint32_t ber_get_tag(BerElement *ber) {
    if (ber_left(ber) < 1)
        return LBER_ERROR;
    unsigned char c = (unsigned char)*ber->ber_ptr++;
    uint32_t tag = c;
    if ((c & 0x1f) != 0x1f)
        return tag;
    for (int i = 0; i < 3; i++) {
        if (ber_left(ber) < 1)
            return LBER_ERROR;
        c = (unsigned char)*ber->ber_ptr++;
        tag = tag << 8 | c;
        if (!(c & 0x80))
            return tag;
    }
    // The fourth octet still announced another one, which a 32-bit tag cannot hold.
    return LBER_ERROR;
}

// Leaves ber_ptr on the first content octet. The length is one octet up to 127; above that the
// first octet gives the number of length octets, so 0x82 0x01 0x00 means 256.
uint32_t ber_skip_tag(BerElement *ber, uint32_t *len) {
    uint32_t tag = ber_get_tag(ber);
    if (tag == LBER_ERROR || ber_left(ber) < 1)
        return LBER_ERROR;
    unsigned char first = (unsigned char)*ber->ber_ptr++;
    uint32_t length = first;
    if (first & 0x80) {
        int n = first & 0x7f;
        if (n > 4 || (size_t)n > ber_left(ber))
            return LBER_ERROR;
        length = 0;
        for (int i = 0; i < n; i++)
            length = length << 8 | (unsigned char)*ber->ber_ptr++;
    }
    // Checking here lets callers move ber_ptr by the length without a check of their own.
    if (length > ber_left(ber))
        return LBER_ERROR;
    if (len != nullptr)
        *len = length;
    return tag;
}

// ber_ptr is put back on failure too, so the same element can be read afterwards.
uint32_t ber_peek_tag(BerElement *ber, uint32_t *len) {
    char *save = ber->ber_ptr;
    uint32_t tag = ber_skip_tag(ber, len);
    ber->ber_ptr = save;
    return tag;
}

// Reads a big-endian two's complement number of up to four octets; no octets give 0. On -1 neither
// ber_ptr nor *num has changed.
int ber_getnint(BerElement *ber, int32_t *num, int count) {
    if (count < 0 || count > 4 || (size_t)count > ber_left(ber))
        return -1;
    const unsigned char *p = (const unsigned char *)ber->ber_ptr;
    // Starting with all ones extends the sign of a short negative number: 0xff 0x7f becomes
    // 0xffffff7f, which is -129.
    uint32_t v = count > 0 && (p[0] & 0x80) ? 0xffffffffu : 0;
    for (int i = 0; i < count; i++)
        v = v << 8 | p[i];
    ber->ber_ptr += count;
    *num = (int32_t)v;
    return count;
}

uint32_t ber_get_int(BerElement *ber, int32_t *num) {
    uint32_t len;
    uint32_t tag = ber_skip_tag(ber, &len);
    // Lengths above 4 are passed as 5, which ber_getnint refuses, so a large length never reaches
    // it as a negative int.
    if (tag == LBER_ERROR || ber_getnint(ber, num, (int)(len > 4 ? 5 : len)) != (int)len)
        return LBER_ERROR;
    return tag;
}

// The octet is read as a signed number, so 0xff arrives as -1. Test for non-zero, not for 1.
uint32_t ber_get_boolean(BerElement *ber, int *value) {
    return ber_get_int(ber, value);
}

uint32_t ber_get_null(BerElement *ber) {
    uint32_t len;
    uint32_t tag = ber_skip_tag(ber, &len);
    return tag == LBER_ERROR || len != 0 ? LBER_ERROR : tag;
}

// Passing ber_skip_tag makes the shared reader parse the classic header. The null argument means
// that no length is reported.
uint32_t ber_get_stringa_INTERNAL(BerElement *ber, char **out, int xlate) {
    return ber_read_value(ber, ber_skip_tag, out, nullptr, xlate);
}

uint32_t ber_get_stringa(BerElement *ber, char **out) {
    return ber_get_stringa_INTERNAL(ber, out, 1);
}

uint32_t ber_get_stringa_w(BerElement *ber, char **out) {
    return ber_get_stringa_INTERNAL(ber, out, 0);
}

uint32_t ber_get_stringb_INTERNAL(BerElement *ber, char *buf, uint32_t *len, int xlate) {
    return ber_read_value_into(ber, ber_skip_tag, buf, len, xlate);
}

uint32_t ber_get_stringb(BerElement *ber, char *buf, uint32_t *len) {
    return ber_get_stringb_INTERNAL(ber, buf, len, 1);
}

uint32_t ber_get_stringb_w(BerElement *ber, char *buf, uint32_t *len) {
    return ber_get_stringb_INTERNAL(ber, buf, len, 0);
}

uint32_t ber_get_stringal_INTERNAL(BerElement *ber, struct berval **out, int xlate) {
    return ber_read_berval(ber, ber_skip_tag, out, xlate);
}

uint32_t ber_get_stringal(BerElement *ber, struct berval **out) {
    return ber_get_stringal_INTERNAL(ber, out, 1);
}

uint32_t ber_get_stringal_w(BerElement *ber, struct berval **out) {
    return ber_get_stringal_INTERNAL(ber, out, 0);
}

uint32_t ber_get_bitstringa(BerElement *ber, char **out, int *nbits) {
    return ber_read_bits(ber, ber_skip_tag, out, nbits);
}

static uint32_t ber_get_string_len(BerElement *ber, char **out, uint32_t *len) {
    return ber_read_value(ber, ber_skip_tag, out, len, 0);
}

// Needs no bounds check because ber_skip_tag has already matched the length against the data.
static uint32_t ber_skip_element_tag(BerElement *ber) {
    uint32_t len;
    uint32_t tag = ber_skip_tag(ber, &len);
    if (tag != LBER_ERROR)
        ber->ber_ptr += len;
    return tag;
}

int ber_skip_element(BerElement *ber) {
    return ber_skip_element_tag(ber) == LBER_ERROR ? -1 : 0;
}

// Enters the constructed element: ber_ptr ends on the first member's tag, ready for the function
// that reads it. len must not be null, and *end is set only when there are contents.
uint32_t ber_first_element(BerElement *ber, uint32_t *len, char **end) {
    if (ber_skip_tag(ber, len) == LBER_ERROR || *len == 0)
        return LBER_ERROR;
    *end = ber->ber_ptr + *len;
    return ber_peek_tag(ber, nullptr);
}

// Only looks ahead, so the caller must read or skip each member before asking for the next;
// otherwise the same tag comes back. *len is the member's own length here.
uint32_t ber_next_element(BerElement *ber, uint32_t *len, char *end) {
    return ber->ber_ptr >= end ? LBER_ERROR : ber_peek_tag(ber, len);
}

// Filled by position, so the order must follow the members of BerScanOps.
const BerScanOps ber_scan_ops = {
    ber_skip_tag,
    ber_peek_tag,
    ber_get_int,
    ber_get_boolean,
    ber_get_null,
    ber_get_stringa_INTERNAL,
    ber_get_stringb_INTERNAL,
    ber_get_stringal_INTERNAL,
    ber_get_string_len,
    ber_get_bitstringa,
    ber_skip_element_tag,
    ber_first_element,
    ber_next_element,
    ber_dump,
};

uint32_t ber_scanf(BerElement *ber, const char *fmt, ...) {
    int xlate = ber->ber_xlate_opt == 0;
    va_list ap;
    va_start(ap, fmt);
    uint32_t rc = ber_scanf_engine(&ber_scan_ops, ber, xlate, "ber_scanf", fmt, ap);
    va_end(ap);
    return rc;
}

uint32_t ber_scanf_w(BerElement *ber, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    uint32_t rc = ber_scanf_engine(&ber_scan_ops, ber, 0, "ber_scanf_w", fmt, ap);
    va_end(ap);
    return rc;
}

// The fields are not set. bv_val needs a value before the record goes to ber_bvfree, which
// releases it.
struct berval *ber_alloc_berval(void) {
    return (struct berval *)malloc(sizeof(struct berval));
}

struct berval *ber_bvdup(const struct berval *bv) {
    struct berval *dup = ber_alloc_berval();
    if (dup == nullptr)
        return nullptr;
    // The extra octet holds a terminating zero that bv_len does not count.
    dup->bv_val = (char *)malloc((size_t)bv->bv_len + 1);
    if (dup->bv_val == nullptr) {
        free(dup);
        return nullptr;
    }
    if (bv->bv_len > 0)
        memcpy(dup->bv_val, bv->bv_val, bv->bv_len);
    dup->bv_val[bv->bv_len] = '\0';
    dup->bv_len = bv->bv_len;
    return dup;
}

void ber_bvfree(struct berval *bv) {
    if (bv == nullptr)
        return;
    free(bv->bv_val);
    free(bv);
}

// The array must end with a null pointer; the records go first, then the array itself.
void ber_bvecfree(struct berval **bv) {
    if (bv == nullptr)
        return;
    for (struct berval **p = bv; *p != nullptr; p++)
        ber_bvfree(*p);
    free(bv);
}
