// UCS-2 side of the ASCII-based families: the drivers of ucx_int.h with each family's
// code-set helpers. Bytes and values below 0x80 pass through without the table.
#include "ascii_ucs2.h"

#include "ucx_int.h"

// Converts text between a code set's bytes and UCS-2, with one pair of functions for each of four
// code-set families. A call builds a fresh ucx_ctx from the code set and hands it, with a get or
// put helper for the family, to the shared driver of that direction, whose result is returned
// unchanged. No state is kept here between calls. The cursors in and out are passed on by address
// together with their end pointers, so the driver works on the caller's own positions.
int ascii_sbcs_to_ucs2_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned short **out, unsigned short *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_to_ucs2(&c, ucx_sbcs_get, 1, in, end, out, oend);
}

int ascii_sbcs_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                           unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_from_ucs2(&c, ucx_sbcs_put, 1, 0, in, end, out, oend);
}

int ascii_dbcs_to_ucs2_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned short **out, unsigned short *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_to_ucs2(&c, ucx_dbcs_get, 1, in, end, out, oend);
}

int ascii_dbcs_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                           unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_from_ucs2(&c, ucx_dbcs_put, 1, 0, in, end, out, oend);
}

int ascii_mbcs_to_ucs2_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned short **out, unsigned short *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_to_ucs2(&c, ucx_mbcs_get, 1, in, end, out, oend);
}

int ascii_mbcs_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                           unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_from_ucs2(&c, ucx_mbcs_put, 1, 0, in, end, out, oend);
}

int ascii_gb18030_to_ucs2_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                            unsigned short **out, unsigned short *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    // gb is chosen from the context's t, so this must come after ucx_ctx_of and before the driver
    // runs. The second argument is 1 towards UCS-2 and 0 in the opposite function.
    c.gb = ucx_gb_direction(c.t, 1);
    return ucx_run_to_ucs2(&c, ucx_gb_get, 1, in, end, out, oend);
}

int ascii_gb18030_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                              unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    c.gb = ucx_gb_direction(c.t, 0);
    // Unlike the other three families, this one passes 1 rather than 0 as the driver's fourth
    // argument.
    return ucx_run_from_ucs2(&c, ucx_gb_put, 1, 1, in, end, out, oend);
}
