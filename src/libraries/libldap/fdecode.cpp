// The fast BER decoder and the format engine shared with the classic decoder. Every reader
// checks an announced length against the octets left before it touches or allocates
// anything, so malformed input from a server fails cleanly with LBER_ERROR.
#include "fdecode.h"

#include "bprint.h"
#include "decode.h"
#include "debug.h"
#include "fencode.h"
#include "lber_int.h"

#include <stdlib.h>
#include <string.h>

// Every length check rests on ber_ptr not passing ber_end. If it did, the negative difference
// would become a huge size_t and the checks would let any length through.
static inline size_t fber_left(const BerElement *ber) {
    return (size_t)(ber->ber_end - ber->ber_ptr);
}

// Joins count octets, most significant first, without reading a tag or length: 01 02 with count 2
// gives 258, and a count of 0 gives 0. On -1 both the position and *value are unchanged.
int fber_read_n_ulong(BerElement *ber, int count, uint32_t *value) {
    if (count < 0 || count > 4 || (size_t)count > fber_left(ber))
        return -1;
    uint32_t v = 0;
    const unsigned char *p = (const unsigned char *)ber->ber_ptr;
    for (int i = 0; i < count; i++)
        v = v << 8 | p[i];
    ber->ber_ptr += count;
    *value = v;
    return 0;
}

// Reads the header through fber_skip_tag and then puts the position back, on failure too. len may
// be null when only the tag matters.
uint32_t fber_peek_tag(BerElement *ber, uint32_t *len) {
    char *save = ber->ber_ptr;
    uint32_t tag = fber_skip_tag(ber, len);
    ber->ber_ptr = save;
    return tag;
}

// Skips a whole element, stopping at ber_end; gives its tag.
static uint32_t fber_skip_element_tag(BerElement *ber) {
    uint32_t len;
    uint32_t tag = fber_skip_tag(ber, &len);
    if (tag == LBER_ERROR)
        return LBER_ERROR;
    // An announced length beyond the octets left is cut down here, not rejected as in the value
    // readers. With 50 octets left, a length of 200 moves to ber_end and the tag is still
    // returned.
    ber->ber_ptr += len < fber_left(ber) ? len : fber_left(ber);
    return tag;
}

int fber_skip_element(BerElement *ber) {
    return fber_skip_element_tag(ber) == LBER_ERROR ? -1 : 0;
}

// On failure *value is untouched, but the position may already be past the header, so a caller
// that wants to try something else must save ber_ptr first.
uint32_t fber_get_long(BerElement *ber, int32_t *value) {
    uint32_t len;
    uint32_t tag = fber_skip_tag(ber, &len);
    if (tag == LBER_ERROR || len > fber_left(ber) || len >= BER_MAX_LEN || len > 4)
        return LBER_ERROR;
    const unsigned char *p = (const unsigned char *)ber->ber_ptr;
    uint32_t v = 0;
    // The value is two's complement, so a set top bit in the first octet fills v with ones before
    // the shifts. FF 7F becomes 0xffffff7f, which is -129, while 00 80 stays 128. A value with no
    // octets gives 0.
    if (len > 0 && (p[0] & 0x80))
        v = 0xffffffffu;
    for (uint32_t i = 0; i < len; i++)
        v = v << 8 | p[i];
    ber->ber_ptr += len;
    *value = (int32_t)v;
    return tag;
}

// Goes through an int32_t so that the caller's int is written only after a successful read.
uint32_t fber_get_int(BerElement *ber, int *value) {
    int32_t v;
    uint32_t tag = fber_get_long(ber, &v);
    if (tag != LBER_ERROR)
        *value = v;
    return tag;
}

// A null carries no contents, so any length other than 0 is an error. Only the header is consumed.
uint32_t fber_get_null(BerElement *ber) {
    uint32_t len;
    uint32_t tag = fber_skip_tag(ber, &len);
    return tag == LBER_ERROR || len != 0 ? LBER_ERROR : tag;
}

// Decoding translation applies when asked and the element speaks protocol version 3.
static inline int fber_wants_xlate(const BerElement *ber, int xlate, uint32_t len) {
    return xlate && len != 0 && ber->ber_version > 2;
}

// Both on entry and on return *len counts the terminating zero. A nonzero release hands the old
// block over to the translation on success; with 0 the input stays the caller's and the result is
// a separate block.
static int fber_xlate_to_local(char **data, uint32_t *len, int release) {
    const BerXlateOps *ops = ber_get_xlate_ops();
    // When no translation is installed the read fails; the caller does not get the untranslated
    // octets instead.
    if (ops == nullptr || ops->bx_utf8_to_local == nullptr)
        return -1;
    return ops->bx_utf8_to_local(data, len, release);
}

// The value of the next element as a new zero-terminated block; *outlen its length. Inline
// where the fast family reads value arrays, so that its skip is known there.
static inline uint32_t read_value(BerElement *ber, BerSkipTagFn skip, char **out, uint32_t *outlen,
                                  int xlate) {
    *out = nullptr;
    uint32_t len;
    uint32_t tag = skip(ber, &len);
    // The check comes before malloc, so a forged length cannot cause a large allocation, and it
    // bounds the memcpy below.
    if (tag == LBER_ERROR || len > fber_left(ber) || len >= BER_MAX_LEN)
        return LBER_ERROR;
    char *s = (char *)malloc((size_t)len + 1);
    if (s == nullptr)
        return LBER_ERROR;
    memcpy(s, ber->ber_ptr, len);
    s[len] = '\0';
    ber->ber_ptr += len;
    if (fber_wants_xlate(ber, xlate, len)) {
        // The terminator is passed along so that the translated text comes back terminated. A
        // two-octet character that becomes one octet goes in as 3 and returns as 2, leaving len at
        // 1.
        uint32_t tlen = len + 1;
        // On failure s is still owned here and must be freed. On success s may point to a
        // different block, so *out is set only afterwards.
        if (fber_xlate_to_local(&s, &tlen, 1) != 0) {
            free(s);
            return LBER_ERROR;
        }
        len = tlen > 0 ? tlen - 1 : 0;
    }
    *out = s;
    if (outlen != nullptr)
        *outlen = len;
    return tag;
}

uint32_t ber_read_value(BerElement *ber, BerSkipTagFn skip, char **out, uint32_t *outlen,
                        int xlate) {
    return read_value(ber, skip, out, outlen, xlate);
}

// *size is the capacity of buf on entry, terminator included, and the length without the
// terminator on success. On failure *size is unchanged, though buf may already have been
// overwritten.
uint32_t ber_read_value_into(BerElement *ber, BerSkipTagFn skip, char *buf, uint32_t *size,
                             int xlate) {
    // A capacity of 0 must be turned away first, because *size - 1 below would wrap to the largest
    // uint32_t and accept any length.
    if (*size == 0)
        return LBER_ERROR;
    uint32_t len;
    uint32_t tag = skip(ber, &len);
    // One octet is kept for the terminator: a capacity of 8 takes at most 7 octets.
    if (tag == LBER_ERROR || len > *size - 1 || len > fber_left(ber))
        return LBER_ERROR;
    memcpy(buf, ber->ber_ptr, len);
    buf[len] = '\0';
    ber->ber_ptr += len;
    if (fber_wants_xlate(ber, xlate, len)) {
        char *t = buf;
        uint32_t tlen = len + 1;
        // release is 0 because buf belongs to the caller and may not come from malloc. The result
        // arrives in t, which is copied back and freed here.
        if (fber_xlate_to_local(&t, &tlen, 0) != 0)
            return LBER_ERROR;
        // Translation can lengthen the text, so the capacity is checked again. tlen includes the
        // terminator and is therefore compared with *size itself. A tlen of 0 would make tlen - 1
        // wrap.
        if (tlen > *size || tlen == 0) {
            free(t);
            return LBER_ERROR;
        }
        memcpy(buf, t, tlen);
        free(t);
        len = tlen - 1;
    }
    *size = len;
    return tag;
}

// Allocates the record first and then lets read_value fill it, so the caller gets either a
// complete berval, to be released with ber_bvfree, or null.
static inline uint32_t read_berval(BerElement *ber, BerSkipTagFn skip, struct berval **out,
                                   int xlate) {
    *out = nullptr;
    struct berval *bv = (struct berval *)malloc(sizeof(*bv));
    if (bv == nullptr)
        return LBER_ERROR;
    uint32_t tag = read_value(ber, skip, &bv->bv_val, &bv->bv_len, xlate);
    // read_value has already released its own block when it fails, so only the record is left to
    // free.
    if (tag == LBER_ERROR) {
        free(bv);
        return LBER_ERROR;
    }
    *out = bv;
    return tag;
}

uint32_t ber_read_berval(BerElement *ber, BerSkipTagFn skip, struct berval **out, int xlate) {
    return read_berval(ber, skip, out, xlate);
}

// The first content octet tells how many bits of the last octet are unused; the rest are the bits.
// With length 3 and a first octet of 4, two octets are copied and *nbits is 16 - 4 = 12. The block
// is not zero-terminated.
uint32_t ber_read_bits(BerElement *ber, BerSkipTagFn skip, char **out, int *nbits) {
    *out = nullptr;
    uint32_t len;
    uint32_t tag = skip(ber, &len);
    // A length of 0 has no unused-bits octet, and len - 1 would wrap, so it is rejected with the
    // oversized ones.
    if (tag == LBER_ERROR || len == 0 || len > fber_left(ber) || len >= BER_MAX_LEN)
        return LBER_ERROR;
    // malloc(0) may return null, which would look like lack of memory, so an empty bit string
    // still gets one octet.
    char *bits = (char *)malloc(len - 1 > 0 ? len - 1 : 1);
    if (bits == nullptr)
        return LBER_ERROR;
    unsigned char unused = (unsigned char)*ber->ber_ptr++;
    memcpy(bits, ber->ber_ptr, len - 1);
    ber->ber_ptr += len - 1;
    *out = bits;
    *nbits = (int)((len - 1) * 8 - unused);
    return tag;
}

// The length is not reported, so a value with a zero octet inside looks shorter to the caller. Use
// fber_get_string_len where that matters.
uint32_t fber_get_stringa_INTERNAL(BerElement *ber, char **out, int xlate) {
    return read_value(ber, fber_skip_tag, out, nullptr, xlate);
}

// The plain names ask for translation to the local character set, which still takes place only for
// a nonempty value on a version 3 element.
uint32_t fber_get_stringa(BerElement *ber, char **out) {
    return fber_get_stringa_INTERNAL(ber, out, 1);
}

// The _w names hand over the octets as received.
uint32_t fber_get_stringa_w(BerElement *ber, char **out) {
    return fber_get_stringa_INTERNAL(ber, out, 0);
}

uint32_t fber_get_stringb_INTERNAL(BerElement *ber, char *buf, uint32_t *size, int xlate) {
    return ber_read_value_into(ber, fber_skip_tag, buf, size, xlate);
}

uint32_t fber_get_stringb(BerElement *ber, char *buf, uint32_t *len) {
    return fber_get_stringb_INTERNAL(ber, buf, len, 1);
}

uint32_t fber_get_stringb_w(BerElement *ber, char *buf, uint32_t *len) {
    return fber_get_stringb_INTERNAL(ber, buf, len, 0);
}

uint32_t fber_get_stringal_INTERNAL(BerElement *ber, struct berval **out, int xlate) {
    return read_berval(ber, fber_skip_tag, out, xlate);
}

uint32_t fber_get_stringal(BerElement *ber, struct berval **out) {
    return fber_get_stringal_INTERNAL(ber, out, 1);
}

uint32_t fber_get_stringal_w(BerElement *ber, struct berval **out) {
    return fber_get_stringal_INTERNAL(ber, out, 0);
}

// Never translates, so *len is the length that was on the wire and binary values come through
// intact.
uint32_t fber_get_string_len(BerElement *ber, char **out, uint32_t *len) {
    return ber_read_value(ber, fber_skip_tag, out, len, 0);
}

uint32_t fber_get_bitstringa(BerElement *ber, char **out, int *nbits) {
    return ber_read_bits(ber, fber_skip_tag, out, nbits);
}

// Returns a pointer into the element's own buffer, without a copy: it must not be freed and lasts
// only as long as that buffer. The string is not yet terminated on return, because the octet after
// it may be the tag of the next element.
uint32_t fber_get_string_alias(BerElement *ber, char **out, uint32_t *len) {
    uint32_t length;
    uint32_t tag = fber_skip_tag(ber, &length);
    if (tag == LBER_ERROR || length > fber_left(ber) || length >= BER_MAX_LEN)
        return LBER_ERROR;
    *out = ber->ber_ptr;
    if (len != nullptr)
        *len = length;
    ber->ber_ptr += length;
    // The previous string gets its terminator only now, after the header that began at that octet
    // has been read. Doing it earlier would destroy the tag. Afterwards the element can no longer
    // be decoded again from an earlier position.
    if (ber->ber_alias_end != nullptr)
        *ber->ber_alias_end = '\0';
    ber->ber_alias_end = ber->ber_ptr;
    return tag;
}

// Terminates the last aliased string, which no later alias read would do. Call it once the
// following tag has been read or is no longer needed, since that octet is overwritten.
BerElement *fber_terminate_string(BerElement *ber) {
    if (ber->ber_alias_end != nullptr) {
        *ber->ber_alias_end = '\0';
        ber->ber_alias_end = nullptr;
    }
    return ber;
}

// Steps into a constructed element and peeks at its first member. LBER_ERROR means no members as
// well as an unreadable header, so callers treat both as empty.
uint32_t fber_first_element(BerElement *ber, uint32_t *len, char **end) {
    uint32_t tag = fber_skip_tag(ber, len);
    if (tag == LBER_ERROR || *len == 0)
        return LBER_ERROR;
    *end = ber->ber_ptr + (*len < fber_left(ber) ? *len : fber_left(ber));
    return fber_peek_tag(ber, nullptr);
}

// The end from fber_first_element stops the walk before it strays into whatever follows the
// sequence. The position does not move.
uint32_t fber_next_element(BerElement *ber, uint32_t *len, char *end) {
    return ber->ber_ptr >= end ? LBER_ERROR : fber_peek_tag(ber, len);
}

// Builds a null-terminated array of aliases: the caller frees the array but not the strings. An
// empty sequence gives 0 with *out null. The last string stays unterminated until the next alias
// read or fber_terminate_string.
int fber_get_string_vector(BerElement *ber, char ***out) {
    *out = nullptr;
    uint32_t len;
    char *end;
    if (fber_first_element(ber, &len, &end) == LBER_ERROR)
        return 0;
    char **v = nullptr;
    size_t n = 0, cap = 0;
    do {
        // Room is kept for the next string and the closing null. A capacity of 16 therefore grows
        // to 32 when n reaches 15; from 1024 on it grows by 1024 at a time.
        if (n + 2 > cap) {
            size_t ncap = cap == 0 ? 16 : cap < 1024 ? cap * 2 : cap + 1024;
            char **nv = (char **)realloc(v, ncap * sizeof(*v));
            if (nv == nullptr) {
                free(v);
                return -1;
            }
            v = nv;
            cap = ncap;
        }
        // The strings live in the element's buffer, so on failure only the array needs freeing.
        if (fber_get_string_alias(ber, &v[n], nullptr) == LBER_ERROR) {
            free(v);
            return -1;
        }
        n++;
    } while (fber_next_element(ber, &len, end) != LBER_ERROR);
    v[n] = nullptr;
    *out = v;
    return 0;
}

// The members of the SEQUENCE OF that ends at end, counted the way the vector reader below reads
// them (each one an octet string that fits the element, up to end or the first unreadable tag):
// their number, or -1 when a member cannot be read. ber is left after the last member.
static inline long ber_count_members(const BerScanOps *ops, BerElement *ber, char *end) {
    long n = 0;
    uint32_t len;
    // The test comes last because ops->bso_first has already found a first member, so a successful
    // count is at least 1.
    do {
        if (ops->bso_skip_tag(ber, &len) == LBER_ERROR || len > fber_left(ber) ||
            len >= BER_MAX_LEN)
            return -1;
        ber->ber_ptr += len;
        n++;
    } while (ops->bso_next(ber, &len, end) != LBER_ERROR);
    return n;
}

// Reads a SEQUENCE OF octet strings into a new null-terminated array: strings ('v') or bervals
// ('V'). With no readable header or no members the array stays null and *rc is kept. A member
// that cannot be read (or no memory) releases the members read so far and the array: the
// array stays null and *rc is LBER_ERROR. The members are counted first, so the array is
// allocated once at its size.
static inline void ber_scan_vector(const BerScanOps *ops, BerElement *ber, void ***out, int bervals,
                                   int xlate, uint32_t *rc) {
    *out = nullptr;
    uint32_t len;
    char *end;
    if (ops->bso_first(ber, &len, &end) == LBER_ERROR)
        return;
    // Counting moves the position, so the start of the first member is kept and restored for the
    // second pass, which does the actual reading.
    char *first = ber->ber_ptr;
    long count = ber_count_members(ops, ber, end);
    if (count < 0) {
        *rc = LBER_ERROR;
        return;
    }
    ber->ber_ptr = first;
    void **v = (void **)malloc(((size_t)count + 1) * sizeof(*v));
    if (v == nullptr) {
        *rc = LBER_ERROR;
        return;
    }
    long n = 0;
    for (; n < count; n++) {
        *rc = bervals ? ops->bso_stringal(ber, (struct berval **)&v[n], xlate)
                      : ops->bso_stringa(ber, (char **)&v[n], xlate);
        // The second pass can still fail after a good count, for lack of memory or in translation.
        if (*rc == LBER_ERROR)
            break;
    }
    if (*rc == LBER_ERROR) {
        // Only the members before n are complete. The one that failed has nothing to release here.
        for (long i = 0; i < n; i++) {
            if (bervals)
                ber_bvfree((struct berval *)v[i]);
            else
                free(v[i]);
        }
        free(v);
        return;
    }
    v[n] = nullptr;
    *out = v;
}

// The trace lines a format engine writes at the BER level before it decodes fmt at ber's
// position.
static void ber_scan_trace(const BerScanOps *ops, BerElement *ber, const char *name,
                           const char *fmt) {
    if (ldap_debug & LBER_BER_MASK) {
        // The full dump is written only at the very start of the element; later calls on the same
        // element log just their offset and the total length.
        if (ber->ber_ptr == ber->ber_buf) {
            PrintDebug(LDAP_TRC_BER, "%s fmt (%s) ber:\n", name, fmt);
            ops->bso_dump(ber, 1);
        } else {
            PrintDebug(LDAP_TRC_BER, "%s fmt (%s) offset=%ld length=%ld\n", name, fmt,
                       (long)(ber->ber_ptr - ber->ber_buf), (long)(ber->ber_end - ber->ber_buf));
        }
    }
}

// Runs one operation per format letter and returns the result of the last one that set rc, or
// LBER_ERROR from the first that failed; later arguments are then left untouched. For "{ia}" it
// skips the sequence header, reads an integer and a string, and returns the string's tag. Values
// stored before a failure remain the caller's to release.
uint32_t ber_scanf_engine(const BerScanOps *ops, BerElement *ber, int xlate, const char *name,
                          const char *fmt, va_list ap) {
    ber_scan_trace(ops, ber, name, fmt);
    uint32_t rc = 0;
    for (const char *p = fmt; *p != '\0' && rc != LBER_ERROR; p++) {
        switch (*p) {
        case 'a':
            rc = ops->bso_stringa(ber, va_arg(ap, char **), xlate);
            break;
        case 's': {
            char *buf = va_arg(ap, char *);
            uint32_t *size = va_arg(ap, uint32_t *);
            rc = ops->bso_stringb(ber, buf, size, xlate);
            break;
        }
        case 'o': {
            struct berval *bv = va_arg(ap, struct berval *);
            // Cleared first so that the caller can free bv_val even when the peek fails.
            bv->bv_val = nullptr;
            // The length comes from this peek, so the string read below passes null for it. The
            // value is not translated, which keeps the two in agreement.
            rc = ops->bso_peek_tag(ber, &bv->bv_len);
            if (rc != LBER_ERROR)
                rc = ops->bso_string_len(ber, &bv->bv_val, nullptr);
            break;
        }
        case 'O':
            rc = ops->bso_stringal(ber, va_arg(ap, struct berval **), xlate);
            break;
        case 'b':
            rc = ops->bso_boolean(ber, va_arg(ap, int *));
            break;
        case 'i':
        case 'e':
            rc = ops->bso_int(ber, va_arg(ap, int *));
            break;
        case 'n':
            rc = ops->bso_null(ber);
            break;
        case 'B': {
            char **bits = va_arg(ap, char **);
            int *nbits = va_arg(ap, int *);
            rc = ops->bso_bitstringa(ber, bits, nbits);
            break;
        }
        case 't': {
            uint32_t *tagp = va_arg(ap, uint32_t *);
            // The tag is stored even when it is LBER_ERROR. The position stays in front of the
            // element, so the next letter reads that same element.
            rc = *tagp = ops->bso_peek_tag(ber, nullptr);
            break;
        }
        case 'T': {
            uint32_t *tagp = va_arg(ap, uint32_t *);
            // Unlike 't', this consumes the header, and the next letter starts at the contents.
            rc = *tagp = ops->bso_skip_tag(ber, nullptr);
            break;
        }
        case 'l':
            rc = ops->bso_peek_tag(ber, va_arg(ap, uint32_t *));
            break;
        case 'v':
            ber_scan_vector(ops, ber, (void ***)va_arg(ap, char ***), 0, xlate, &rc);
            break;
        case 'V':
            ber_scan_vector(ops, ber, (void ***)va_arg(ap, struct berval ***), 1, xlate, &rc);
            break;
        case 'x':
            rc = ops->bso_skip_element(ber);
            break;
        case '{':
        case '[':
            // The vector letters read the sequence header themselves through ops->bso_first. In
            // "{v}" the brace must therefore consume nothing, or the first member would be taken
            // for the sequence.
            if (p[1] != 'v' && p[1] != 'V')
                rc = ops->bso_skip_tag(ber, nullptr);
            break;
        case '}':
        // Closing brackets neither move the position nor change rc. Members left unread are not
        // skipped, so a format must name them, for example with 'x'.
        case ']':
            break;
        default:
            LDAP_TRACE(LDAP_TRC_BER, "unknown fmt %c\n", *p);
            // An unknown letter ends the scan, since the type of its argument, and so the place of
            // all later ones, is not known.
            rc = LBER_ERROR;
            break;
        }
    }
    return rc;
}

// The entries are positional and must keep the order of the fields in BerScanOps. fber_get_int
// serves both booleans and integers, so a boolean sent as FF arrives as -1: test it against zero,
// not against 1.
const BerScanOps fber_scan_ops = {
    fber_skip_tag,
    fber_peek_tag,
    fber_get_int,
    fber_get_int,
    fber_get_null,
    fber_get_stringa_INTERNAL,
    fber_get_stringb_INTERNAL,
    fber_get_stringal_INTERNAL,
    fber_get_string_len,
    fber_get_bitstringa,
    fber_skip_element_tag,
    fber_first_element,
    fber_next_element,
    fber_dump,
};

// The legacy translation mode as fber_scanf and the readers of its letters see it.
static std::atomic<int> fber_legacy{-1};

int fber_scan_xlate(const BerElement *ber) {
    return ber_xlate_wanted(ber, &fber_legacy);
}

void fber_scan_trace(BerElement *ber, const char *fmt) {
    ber_scan_trace(&fber_scan_ops, ber, "fber_scanf", fmt);
}

// Starts rc at 0, so an empty or unreadable sequence returns 0 with *out null. Callers must look
// at *out as well as the result.
uint32_t fber_get_string_array(BerElement *ber, char ***out, int xlate) {
    uint32_t rc = 0;
    ber_scan_vector(&fber_scan_ops, ber, (void ***)out, 0, xlate, &rc);
    return rc;
}

uint32_t fber_scanf(BerElement *ber, const char *fmt, ...) {
    // The translation choice is made once and holds for every letter of the format.
    int xlate = fber_scan_xlate(ber);
    va_list ap;
    va_start(ap, fmt);
    uint32_t rc = ber_scanf_engine(&fber_scan_ops, ber, xlate, "fber_scanf", fmt, ap);
    va_end(ap);
    return rc;
}
