// Converters between UTF-8 and the EBCDIC code sets: double-byte with shift-out and shift-in
// (type 4) and single-byte (type 8).
#ifndef KORV_UCX_EBCDIC_UTF8_H
#define KORV_UCX_EBCDIC_UTF8_H

struct UcxCodeSet;

int ebcdic_dbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                          unsigned char **out, unsigned char *oend);
int ebcdic_dbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                            unsigned char **out, unsigned char *oend);
int ebcdic_sbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                          unsigned char **out, unsigned char *oend);
int ebcdic_sbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                            unsigned char **out, unsigned char *oend);

#endif
