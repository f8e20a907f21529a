// The classic BER decoder (tags of up to four octets, lengths checked at the header) and the
// berval functions. The classic primitives also work on fast elements: both families read
// only ber_buf, ber_ptr and ber_end and the two option copies.
#ifndef KORV_DECODE_H
#define KORV_DECODE_H

#include "ldap_int.h"

uint32_t ber_get_tag(BerElement *ber);
uint32_t ber_skip_tag(BerElement *ber, uint32_t *len);
uint32_t ber_peek_tag(BerElement *ber, uint32_t *len);
int ber_getnint(BerElement *ber, int32_t *num, int count);
uint32_t ber_get_int(BerElement *ber, int32_t *num);
uint32_t ber_get_boolean(BerElement *ber, int *value);
uint32_t ber_get_null(BerElement *ber);
// The strings, bervals and bit data below are new and the caller's.
uint32_t ber_get_stringa(BerElement *ber, char **out);
uint32_t ber_get_stringa_w(BerElement *ber, char **out);
uint32_t ber_get_stringa_INTERNAL(BerElement *ber, char **out, int xlate);
uint32_t ber_get_stringb(BerElement *ber, char *buf, uint32_t *len);
uint32_t ber_get_stringb_w(BerElement *ber, char *buf, uint32_t *len);
uint32_t ber_get_stringb_INTERNAL(BerElement *ber, char *buf, uint32_t *len, int xlate);
uint32_t ber_get_stringal(BerElement *ber, struct berval **out);
uint32_t ber_get_stringal_w(BerElement *ber, struct berval **out);
uint32_t ber_get_stringal_INTERNAL(BerElement *ber, struct berval **out, int xlate);
uint32_t ber_get_bitstringa(BerElement *ber, char **out, int *nbits);
int ber_skip_element(BerElement *ber);
// *len is the length of the SEQUENCE or SET, *end one past its contents; the result is the
// first member's tag, LBER_ERROR when the element is empty or unreadable.
uint32_t ber_first_element(BerElement *ber, uint32_t *len, char **end);
uint32_t ber_next_element(BerElement *ber, uint32_t *len, char *end);

// The letters and arguments of fber_scanf.
uint32_t ber_scanf(BerElement *ber, const char *fmt, ...);
uint32_t ber_scanf_w(BerElement *ber, const char *fmt, ...);

// berval records: allocated with malloc, released with ber_bvfree / ber_bvecfree.
struct berval *ber_alloc_berval(void);
struct berval *ber_bvdup(const struct berval *bv);
void ber_bvfree(struct berval *bv);
void ber_bvecfree(struct berval **bv);

#endif
