// The fast BER decoder: one-octet tags, lengths checked against the data, values copied
// exactly once (or not at all, by reference), and the format engine every response is parsed
// with. Tag results are 0 to 255, or LBER_ERROR; no reader goes past ber_end.
#ifndef KORV_FDECODE_H
#define KORV_FDECODE_H

#include "ldap_int.h"

int fber_read_n_ulong(BerElement *ber, int count, uint32_t *value);
// Inline: every decoding step of a walk or a response passes here.
inline uint32_t fber_skip_tag(BerElement *ber, uint32_t *len) {
    if (ber->ber_end - ber->ber_ptr < 2)
        return LBER_ERROR;
    unsigned char tag = (unsigned char)ber->ber_ptr[0];
    if ((tag & 0x1f) == 0x1f)
        return LBER_ERROR;
    unsigned char first = (unsigned char)ber->ber_ptr[1];
    ber->ber_ptr += 2;
    uint32_t length = first;
    if ((first & 0x80) && fber_read_n_ulong(ber, first & 0x7f, &length) != 0)
        return LBER_ERROR;
    if (len != nullptr)
        *len = length;
    return tag;
}
uint32_t fber_peek_tag(BerElement *ber, uint32_t *len);
int fber_skip_element(BerElement *ber);
uint32_t fber_get_long(BerElement *ber, int32_t *value);
uint32_t fber_get_int(BerElement *ber, int *value);
uint32_t fber_get_null(BerElement *ber);
// The strings and bervals below are new and the caller's (free, ber_bvfree).
uint32_t fber_get_stringa(BerElement *ber, char **out);
uint32_t fber_get_stringa_w(BerElement *ber, char **out);
uint32_t fber_get_stringa_INTERNAL(BerElement *ber, char **out, int xlate);
// *len: the buffer size on entry, the string length (without terminator) on return.
uint32_t fber_get_stringb(BerElement *ber, char *buf, uint32_t *len);
uint32_t fber_get_stringb_w(BerElement *ber, char *buf, uint32_t *len);
uint32_t fber_get_stringb_INTERNAL(BerElement *ber, char *buf, uint32_t *len, int xlate);
uint32_t fber_get_stringal(BerElement *ber, struct berval **out);
uint32_t fber_get_stringal_w(BerElement *ber, struct berval **out);
uint32_t fber_get_stringal_INTERNAL(BerElement *ber, struct berval **out, int xlate);
uint32_t fber_get_string_len(BerElement *ber, char **out, uint32_t *len);
uint32_t fber_get_bitstringa(BerElement *ber, char **out, int *nbits);
// *out points into the element's buffer and lives as long as the element; it becomes
// zero-terminated when the next string is taken or at fber_terminate_string.
uint32_t fber_get_string_alias(BerElement *ber, char **out, uint32_t *len);
BerElement *fber_terminate_string(BerElement *ber);
// *out is a new array (the caller frees the array only) of pointers into the buffer.
int fber_get_string_vector(BerElement *ber, char ***out);
uint32_t fber_first_element(BerElement *ber, uint32_t *len, char **end);
// The tag of the next member before end (*len its length), or LBER_ERROR after the last.
uint32_t fber_next_element(BerElement *ber, uint32_t *len, char *end);

// What the letters 'v' and 'V' of fber_scanf read, without the format engine: the SET or
// SEQUENCE OF octet strings at ber as a new null-terminated array, null (result 0) when it has
// no members, LBER_ERROR when a member cannot be read. Strings are translated as xlate says
// (fber_scan_xlate gives fber_scanf's choice). The caller releases the array with
// ldap_value_free.
uint32_t fber_get_string_array(BerElement *ber, char ***out, int xlate);
// Whether fber_scanf translates the string letters of ber (the element's option word and the
// legacy mode).
int fber_scan_xlate(const BerElement *ber);
// The trace lines fber_scanf writes at the BER level before it decodes fmt at ber's position,
// for the readers that decode such a format with the primitives directly.
void fber_scan_trace(BerElement *ber, const char *fmt);

// Format letters and their arguments (all pointers): a (char **), s (char *buf, uint32_t
// *size), o (struct berval *), O (struct berval **), b i e (int *), n, B (char **, int
// *bits), t T (uint32_t *tag), l (uint32_t *len), v (char ***), V (struct berval ***), x,
// { [ } ].
uint32_t fber_scanf(BerElement *ber, const char *fmt, ...);

#endif
