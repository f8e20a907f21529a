// The fast BER encoder: fixed-size lengths (five octets for constructed elements, filled in
// when they close) so that nothing is ever moved, and the format engine every request,
// control value and extended-operation value is built with. Functions return 0 or -1.
#ifndef KORV_FENCODE_H
#define KORV_FENCODE_H

#include "ldap_int.h"

#include <stdarg.h>

// String translation between the local code page and UTF-8, used by the string letters of
// the format engines (encoders and decoders, fast and classic) when an element asks for
// translation. The character-set layer's functions (ldap_xlate) are installed from the start;
// with none installed, a translation that is asked for fails and so does the letter. Each function
// takes a pointer to the data pointer and to the length, and a release-input flag; on 0 the data
// pointer holds a new block (the caller releases it) and the length its octet count.
//   bx_local_to_utf8: encoding, protocol version 3.
//   bx_local_to_ascii: encoding, version 2 or lower: a plain copy plus a zero octet.
//   bx_utf8_to_local: decoding; the length passed and returned counts the zero octet.
struct BerXlateOps {
    int (*bx_local_to_utf8)(char **data, uint32_t *len, int release);
    int (*bx_local_to_ascii)(char **data, uint32_t *len, int release);
    int (*bx_utf8_to_local)(char **data, uint32_t *len, int release);
};
// ops stays in use until replaced; null uninstalls them.
void ber_set_xlate_ops(const BerXlateOps *ops);
const BerXlateOps *ber_get_xlate_ops(void);

int fber_put_int_or_enum(BerElement *ber, uint32_t value, uint32_t tag, uint32_t deftag);
int fber_put_ostring(BerElement *ber, const char *data, uint32_t len, uint32_t tag);
int fber_put_ostring_w(BerElement *ber, const char *data, uint32_t len, uint32_t tag);
int fber_put_ostring_INTERNAL(BerElement *ber, const char *data, uint32_t len, uint32_t tag,
                              int xlate);
int fber_put_bitstring(BerElement *ber, const char *bits, uint32_t nbits, uint32_t tag);
int fber_put_null(BerElement *ber, uint32_t tag);
int fber_put_boolean(BerElement *ber, int value, uint32_t tag);
int fber_start_seqorset(BerElement *ber, uint32_t tag, uint32_t deftag);
int fber_put_seqorset(BerElement *ber);

// Format letters and their arguments: b i e (int), n, o (const char *, int length),
// s (const char *), B (const char *bits, int number of bits), t (unsigned tag for the next
// letter), v (char ** null-terminated), V (struct berval ** null-terminated), { } [ ].
int fber_printf(BerElement *ber, const char *fmt, ...);
int fber_printf_w(BerElement *ber, const char *fmt, ...);
// mode 1 always translates, 0 never, any other value follows the element's ber_xlate_opt.
int fber_printf_xlate(int mode, BerElement *ber, const char *fmt, va_list ap);

#endif
