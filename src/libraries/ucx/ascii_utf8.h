// Converters between UTF-8 and the ASCII-based code sets: single-byte (type 1), double-byte
// (type 2), multi-byte (type 3) and GB18030 (type 10).
#ifndef KORV_UCX_ASCII_UTF8_H
#define KORV_UCX_ASCII_UTF8_H

// Declares one pair of converters for each of four code-set families, all with the same signature,
// because conv.cpp keeps them in tables and calls them through function pointers. Each call takes
// its input and output positions by address and moves them on, which is how the caller learns how
// much was consumed and written.
struct UcxCodeSet;

// Returns 1 when the next character does not fit, with *in left on it so the call can continue
// with more room.
int ascii_sbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned char **out, unsigned char *oend);
int ascii_sbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                           unsigned char **out, unsigned char *oend);
int ascii_dbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned char **out, unsigned char *oend);
int ascii_dbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                           unsigned char **out, unsigned char *oend);
int ascii_mbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned char **out, unsigned char *oend);
int ascii_mbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                           unsigned char **out, unsigned char *oend);
int ascii_gb18030_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                            unsigned char **out, unsigned char *oend);
int ascii_gb18030_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                              unsigned char **out, unsigned char *oend);

#endif
