// The fast BER decoder: one-octet tags, lengths checked against the data, values copied
// exactly once (or not at all, by reference), and the format engine every response is parsed
// with. Tag results are 0 to 255, or LBER_ERROR; no reader goes past ber_end.
#ifndef KORV_FDECODE_H
#define KORV_FDECODE_H

#include "ldap_int.h"

uint32_t fber_skip_tag(BerElement *ber, uint32_t *len);
uint32_t fber_peek_tag(BerElement *ber, uint32_t *len);
int fber_read_n_ulong(BerElement *ber, int count, uint32_t *value);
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

// Format letters and their arguments (all pointers): a (char **), s (char *buf, uint32_t
// *size), o (struct berval *), O (struct berval **), b i e (int *), n, B (char **, int
// *bits), t T (uint32_t *tag), l (uint32_t *len), v (char ***), V (struct berval ***), x,
// { [ } ].
uint32_t fber_scanf(BerElement *ber, const char *fmt, ...);

#endif
