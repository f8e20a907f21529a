// Converters between UCS-2 and the EBCDIC code sets: double-byte with shift-out and shift-in
// (type 4) and single-byte (type 8); home of the built-in tables of the invariant characters.
#ifndef KORV_UCX_EBCDIC_UCS2_H
#define KORV_UCX_EBCDIC_UCS2_H

struct UcxCodeSet;

int ebcdic_dbcs_to_ucs2_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                          unsigned short **out, unsigned short *oend);
int ebcdic_dbcs_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                            unsigned char **out, unsigned char *oend);
int ebcdic_sbcs_to_ucs2_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                          unsigned short **out, unsigned short *oend);
int ebcdic_sbcs_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                            unsigned char **out, unsigned char *oend);

#endif
