// The classic BER encoder: minimal integer and primitive lengths, and with the DER option
// minimal lengths for constructed elements too (their contents move down when they close).
// Functions return the number of octets written, or -1.
#ifndef KORV_ENCODE_H
#define KORV_ENCODE_H

#include "ldap_int.h"

struct Seqorset;

int ber_calc_taglen(uint32_t tag);
int ber_put_tag(BerElement *ber, uint32_t tag, int nosos);
int ber_calc_lenlen(uint32_t len);
int ber_put_len(BerElement *ber, uint32_t len, int nosos);
int ber_put_int_or_enum(BerElement *ber, int value, uint32_t tag);
int ber_put_int(BerElement *ber, int value, uint32_t tag);
int ber_put_enum(BerElement *ber, int value, uint32_t tag);
int ber_put_ostring(BerElement *ber, const char *data, uint32_t len, uint32_t tag);
int ber_put_ostring_w(BerElement *ber, const char *data, uint32_t len, uint32_t tag);
int ber_put_string(BerElement *ber, const char *s, uint32_t tag);
int ber_put_string_w(BerElement *ber, const char *s, uint32_t tag);
int ber_put_bitstring(BerElement *ber, const char *bits, uint32_t nbits, uint32_t tag);
int ber_put_null(BerElement *ber, uint32_t tag);
int ber_put_boolean(BerElement *ber, int value, uint32_t tag);
// 0 or -1.
int ber_start_seqorset(BerElement *ber, uint32_t tag);
int ber_start_seq(BerElement *ber, uint32_t tag);
int ber_start_set(BerElement *ber, uint32_t tag);
// Total octets of the closed element (tag, length and contents), or -1.
int ber_put_seqorset(BerElement *ber);
int ber_put_seq(BerElement *ber);
int ber_put_set(BerElement *ber);

// The letters and arguments of fber_printf. The result is the last item's octet count.
int ber_printf(BerElement *ber, const char *fmt, ...);
// Never translates; a fast element is encoded with the fast encoder.
int ber_printf_w(BerElement *ber, const char *fmt, ...);

#endif
