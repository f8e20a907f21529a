// The step functions: pick the converters of the handle's family from a table, run them over
// the caller's buffers and account for what they consumed and wrote. Also the converters of
// the two built-in code sets, UTF-8 (type 6) and the "OS" pass-through (type 9).
#include "conv.h"

#include "ascii_ucs2.h"
#include "ascii_utf8.h"
#include "ebcdic_ucs2.h"
#include "ebcdic_utf8.h"
#include "init.h"
#include "ucx_int.h"

#include <string.h>

// Routes each public conversion step to one of four functions chosen by the handle's uc_type. A
// step resolves the handle, converters_of finds the table of its family, and UCX_STEP turns the
// caller's pointers and counts into begin and end pointers, calls the converter and writes back
// how far both sides moved. The converter's result is passed on unchanged: the converters written
// out here give 1 when output room runs out and 2 when the input ends inside a UTF-8 sequence. The
// UTF-8 and "OS" families need no code-set table.
struct ucx_converters {
    ucx_to_ucs2_fn *to_ucs2;
    ucx_from_ucs2_fn *from_ucs2;
    // The two UTF-8 slots have the same function type and the tables below are filled by position,
    // so swapping these entries would compile without complaint and reverse the direction.
    ucx_bytes_fn *to_utf8;
    ucx_bytes_fn *from_utf8;
};

// Checks the UTF-8 sequence at p of which avail bytes are present: 0 valid, 1 overlong,
// 2 malformed, 3 valid so far but cut by the end of the input.
static int utf8_check(const unsigned char *p, long avail) {
    unsigned b = p[0];
    int n;
    // These leads could only encode values below 0x80, so the answer is 1 whatever follows. ASCII
    // bytes end in result 2 further down, which is why utf8_to_ucs2_r handles them before calling.
    if (b == 0xC0 || b == 0xC1)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
        n = 2;
    else if (b >= 0xE0 && b <= 0xEF)
        n = 3;
    else if (b >= 0xF0 && b <= 0xF7)
        n = 4;
    else
        return 2;
    for (int i = 1; i < n; i++) {
        // The bound is tested before p[i] is read. E2 82 with two bytes present gives 3, but E2 41
        // gives 2, since a wrong byte is found before the cut.
        if (i >= avail)
            return 3;
        if ((p[i] & 0xC0) != 0x80)
            return 2;
        // The second byte alone settles this: E0 9F BF would be 0x7FF, which fits in two bytes,
        // and F0 8F BF BF would be 0xFFFF, which fits in three.
        if (i == 1 && ((b == 0xE0 && p[1] < 0xA0) || (b == 0xF0 && p[1] < 0x90)))
            return 1;
    }
    // Only the form has been checked. ED A0 80, a surrogate, and F4 90 80 80, which is 0x110000,
    // also get 0, so a caller that cares about the range must test the decoded value.
    return 0;
}

// No sequence is longer than four bytes, so result 3 cannot occur here. Reading stops at the first
// byte that is not a continuation, so a terminating NUL is never passed.
int validate_utf8(const unsigned char *lead) {
    return utf8_check(lead, 4);
}

// UTF-8 into UCS-2 stops, with result 0, at overlong or malformed input and at values beyond
// U+10FFFF, which have no UCS-2 form.
static int utf8_to_ucs2_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                          unsigned short **out, unsigned short *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *p = *in;
    unsigned short *o = *out;
    int r = 0;
    while (p < end) {
        unsigned v = *p;
        int n = 1;
        if (v >= 0x80) {
            int check = utf8_check(p, end - p);
            // p stays on the lead byte, so the caller can present the same bytes again followed by
            // the rest.
            if (check == 3) {
                r = 2;
                break;
            }
            // r is still 0, so only the input left over tells this stop from a completed run.
            if (check != 0)
                break;
            n = ucx_get_utf8(p, end, &v);
            if (v > 0x10FFFF)
                break;
        }
        // p moves on only after the write succeeded; a character that does not fit is therefore
        // converted again by the next call.
        if (ucx_put_ucs2(v, &o, oend)) {
            r = 1;
            break;
        }
        p += n;
    }
    *in = p;
    *out = o;
    return r;
}

// UTF-8 output of any value, '?' for what UTF-8 cannot hold (broken surrogate pairs, values
// beyond U+10FFFF).
static inline int utf8_put(const ucx_ctx *c, unsigned v, unsigned char **out, unsigned char *oend,
                           int *sub) {
    *sub = v > 0x10FFFF;
    return ucx_put_utf8(*sub ? '?' : v, out, oend);
}

static int utf8_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                            unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_from_ucs2(&c, utf8_put, 0, 1, in, end, out, oend);
}

// Decodes and writes again in shortest form: overlong forms come out shortened, stray bytes
// and values beyond U+10FFFF as '?'.
static int utf8_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                          unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_from_utf8(&c, utf8_put, 1, in, end, out, oend);
}

// Copies bytes without looking at them, so the output is UTF-8 only if the input was. With 10
// bytes of input and room for 4 it copies 4 and returns 1, possibly in the middle of a character.
static int os_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                        unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    size_t n = (size_t)(end - *in), room = (size_t)(oend - *out);
    int r = 0;
    if (n > room) {
        n = room;
        r = 1;
    }
    // Without an output buffer UCX_STEP passes null for both bounds, which makes n 0; memcpy must
    // not be given null pointers even for a length of 0.
    if (n > 0)
        memcpy(*out, *in, n);
    *in += n;
    *out += n;
    return r;
}

static int os_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                          unsigned char **out, unsigned char *oend) {
    return os_to_utf8_r(cs, in, end, out, oend);
}

// Gives each byte the value of the same number, E9 becoming U+00E9. It does not look at end, so at
// least one byte must be left.
static inline int os_get(const ucx_ctx *c, const unsigned char *p, const unsigned char *end,
                         unsigned *v) {
    *v = p[0];
    return 1;
}

// The reverse of os_get: U+00E9 becomes E9, while U+20AC has no byte and becomes '?' with *sub
// set.
static inline int os_put(const ucx_ctx *c, unsigned v, unsigned char **out, unsigned char *oend,
                         int *sub) {
    *sub = v >= 0x100;
    return ucx_put_byte(*sub ? '?' : v, out, oend);
}

// Unlike the UTF-8 direction this decodes nothing: C3 A9 comes out as the two units 00C3 and 00A9.
static int os_to_ucs2_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                        unsigned short **out, unsigned short *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_to_ucs2(&c, os_get, 0, in, end, out, oend);
}

static int os_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                          unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_from_ucs2(&c, os_put, 0, 0, in, end, out, oend);
}

static const ucx_converters sbcs_conv = {ascii_sbcs_to_ucs2_r, ascii_sbcs_from_ucs2_r,
                                         ascii_sbcs_to_utf8_r, ascii_sbcs_from_utf8_r};
static const ucx_converters dbcs_conv = {ascii_dbcs_to_ucs2_r, ascii_dbcs_from_ucs2_r,
                                         ascii_dbcs_to_utf8_r, ascii_dbcs_from_utf8_r};
static const ucx_converters mbcs_conv = {ascii_mbcs_to_ucs2_r, ascii_mbcs_from_ucs2_r,
                                         ascii_mbcs_to_utf8_r, ascii_mbcs_from_utf8_r};
static const ucx_converters eb_dbcs_conv = {ebcdic_dbcs_to_ucs2_r, ebcdic_dbcs_from_ucs2_r,
                                            ebcdic_dbcs_to_utf8_r, ebcdic_dbcs_from_utf8_r};
// Both sides are UTF-8 for this family, so one function fills both slots and either direction
// rewrites its input in shortest form.
static const ucx_converters utf8_conv = {utf8_to_ucs2_r, utf8_from_ucs2_r, utf8_to_utf8_r,
                                         utf8_to_utf8_r};
static const ucx_converters eb_sbcs_conv = {ebcdic_sbcs_to_ucs2_r, ebcdic_sbcs_from_ucs2_r,
                                            ebcdic_sbcs_to_utf8_r, ebcdic_sbcs_from_utf8_r};
static const ucx_converters gb18030_conv = {ascii_gb18030_to_ucs2_r, ascii_gb18030_from_ucs2_r,
                                            ascii_gb18030_to_utf8_r, ascii_gb18030_from_utf8_r};
static const ucx_converters os_conv = {os_to_ucs2_r, os_from_ucs2_r, os_to_utf8_r, os_from_utf8_r};

static const ucx_converters *converters_of(unsigned type) {
    switch (type) {
    case UCX_TYPE_SBCS:
        return &sbcs_conv;
    case UCX_TYPE_DBCS:
        return &dbcs_conv;
    case UCX_TYPE_MBCS:
        return &mbcs_conv;
    case UCX_TYPE_EBCDIC_DBCS:
        return &eb_dbcs_conv;
    case UCX_TYPE_UTF8:
        return &utf8_conv;
    case UCX_TYPE_EBCDIC_SBCS:
        return &eb_sbcs_conv;
    case UCX_TYPE_GB18030:
        return &gb18030_conv;
    // Also reached by type numbers not listed above. table_ok in codeset.cpp accepts those without
    // checking their pages, so this case must keep leading to converters that index no table.
    default:
        return &os_conv;
    }
}

// The input and output bounds of one step call; a null input pointer stays null, which makes
// the converter reset its shift state.
#define UCX_STEP(fn, in_t, out_t, in_pub, out_pub)                                                 \
    do {                                                                                           \
        const in_t *p = (in != nullptr && *in != nullptr) ? (const in_t *)*in : nullptr;           \
        const in_t *end = p != nullptr ? p + (inleft != nullptr ? *inleft : 0) : nullptr;          \
        out_t *o = (out != nullptr && outleft != nullptr) ? (out_t *)*out : nullptr;               \
        out_t *oend = o != nullptr ? o + *outleft : nullptr;                                       \
        out_t *ostart = o;                                                                         \
        const in_t *start = p;                                                                     \
        int r = (fn)(cs, &p, end, &o, oend);                                                       \
        if (start != nullptr) {                                                                    \
            *inleft -= (size_t)(p - start);                                                        \
            *in = (const in_pub *)p;                                                               \
        }                                                                                          \
        if (ostart != nullptr) {                                                                   \
            *outleft -= (size_t)(o - ostart);                                                      \
            *out = (out_pub *)o;                                                                   \
        }                                                                                          \
        return r;                                                                                  \
    } while (0)

int ucx_to_utf8_r(UcxCodeSet *cs, const char **in, size_t *inleft, char **out, size_t *outleft) {
    // Must come before the macro, which reads uc_type and passes cs on; a null cs stands for the
    // default code set.
    cs = ucx_resolve_cs(cs);
    // The macro uses cs, in, inleft, out and outleft by name and returns from the function, so the
    // parameters must keep these names and nothing placed after it would run.
    UCX_STEP(converters_of(cs->uc_type)->to_utf8, unsigned char, unsigned char, char, char);
}

int ucx_from_utf8_r(UcxCodeSet *cs, const char **in, size_t *inleft, char **out, size_t *outleft) {
    cs = ucx_resolve_cs(cs);
    UCX_STEP(converters_of(cs->uc_type)->from_utf8, unsigned char, unsigned char, char, char);
}

// *outleft counts UCS-2 units, not bytes, because the end is computed on an unsigned short
// pointer: a 512-byte buffer is passed as 256. *inleft counts bytes.
int ucx_to_ucs2_r(UcxCodeSet *cs, const char **in, size_t *inleft, unsigned short **out,
                  size_t *outleft) {
    cs = ucx_resolve_cs(cs);
    UCX_STEP(converters_of(cs->uc_type)->to_ucs2, unsigned char, unsigned short, char,
             unsigned short);
}

// Here the units are on the input side: *inleft counts UCS-2 units and *outleft counts bytes.
int ucx_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, size_t *inleft, char **out,
                    size_t *outleft) {
    cs = ucx_resolve_cs(cs);
    UCX_STEP(converters_of(cs->uc_type)->from_ucs2, unsigned short, unsigned char, unsigned short,
             char);
}
