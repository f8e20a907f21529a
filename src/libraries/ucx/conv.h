// Step conversions in the manner of iconv: each call converts as much of the input as fits,
// advances both pointers and reduces both counts. Results: 0 converted, 1 output space ran
// out (input left at the first character not written), 2 input ends inside a character.
// A null input pointer converts nothing and resets that direction's shift state, first
// closing an open double-byte run of an EBCDIC code set in the from-direction.
#ifndef KORV_UCX_CONV_H
#define KORV_UCX_CONV_H

#include <stddef.h>

struct UcxCodeSet;

int ucx_to_utf8_r(UcxCodeSet *cs, const char **in, size_t *inleft, char **out, size_t *outleft);
int ucx_from_utf8_r(UcxCodeSet *cs, const char **in, size_t *inleft, char **out, size_t *outleft);
// UCS-2 lengths count 16-bit units.
int ucx_to_ucs2_r(UcxCodeSet *cs, const char **in, size_t *inleft, unsigned short **out,
                  size_t *outleft);
int ucx_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, size_t *inleft, char **out,
                    size_t *outleft);
// 0 valid, 1 overlong, 2 malformed, for the UTF-8 sequence starting at lead (whose
// continuation bytes the caller has made sure are present).
int validate_utf8(const unsigned char *lead);

#endif
