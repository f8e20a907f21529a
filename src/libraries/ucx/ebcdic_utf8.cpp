// UTF-8 side of the EBCDIC families: the code-set helpers of ebcdic_ucs2.cpp with UTF-8 read
// by the table-driven rules and written in shortest form.
#include "ebcdic_utf8.h"

#include "ucx_int.h"

// Each converter binds a family's per-character helper to a shared driver loop; the double-byte
// pair also keeps its shift state in the code set between calls.
int ebcdic_dbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                          unsigned char **out, unsigned char *oend) {
    // The driver returns 0 on null input without touching the shift state, so the reset happens
    // here.
    if (in == nullptr || *in == nullptr) {
        cs->uc_to_state = 0;
        return 0;
    }
    ucx_ctx c = ucx_ctx_of(cs);
    // The 0 keeps bytes below 0x80 off the ASCII shortcut: 0x0E must reach the helper as a shift.
    return ucx_run_to_utf8(&c, ucx_eb_dbcs_get, 0, in, end, out, oend);
}

int ebcdic_dbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                            unsigned char **out, unsigned char *oend) {
    // Without room for the shift-in this gives 1 and leaves the run open, so the flush can be
    // repeated.
    if (in == nullptr || *in == nullptr)
        return ucx_eb_dbcs_flush(cs, out, oend);
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_from_utf8(&c, ucx_eb_dbcs_put, 0, in, end, out, oend);
}

int ebcdic_sbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                          unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_to_utf8(&c, ucx_eb_sbcs_get, 0, in, end, out, oend);
}

int ebcdic_sbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                            unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    // A value above 0xFFFF comes out as a single 0x6F and is counted.
    return ucx_run_from_utf8(&c, ucx_eb_sbcs_put, 0, in, end, out, oend);
}
