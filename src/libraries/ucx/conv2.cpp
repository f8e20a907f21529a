// Whole-buffer and allocating conversions on top of the step functions: they clear the shift
// state, close an open double-byte run where the call promises complete output, and add the
// terminator of NUL-terminated input.
#include "conv2.h"

#include "codeset.h"
#include "conv.h"
#include "init.h"
#include "wcs.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

// The input length to convert and the output room, keeping one unit for the terminator of
// NUL-terminated input (a negative inlen).
static size_t input_len(const void *in, int inlen, size_t units) {
    if (in == nullptr)
        return 0;
    if (inlen >= 0)
        return (size_t)inlen;
    return units == 1 ? strlen((const char *)in) : ucx_wcslen((const unsigned short *)in);
}

typedef int ucx_step_fn(UcxCodeSet *cs, const char **in, size_t *inleft, char **out,
                        size_t *outleft);

// A whole-buffer conversion of bytes into bytes by one step call. The shift state of its
// direction starts clear; a to-direction state ends cleared, a from-direction one closed by
// the flush call, which shifts back from an open double-byte run.
static int convert_bytes(ucx_step_fn *step, int from, UcxCodeSet *cs, const char *in, int inlen,
                         char *out, int outsize) {
    if (outsize <= 0)
        return 0;
    cs = ucx_resolve_cs(cs);
    size_t left = input_len(in, inlen, 1), room = (size_t)outsize - (inlen < 0);
    const char *p = in != nullptr ? in : "";
    char *o = out;
    unsigned char *state = from ? &cs->uc_from_state : &cs->uc_to_state;
    *state = 0;
    step(cs, &p, &left, &o, &room);
    if (from)
        step(cs, nullptr, nullptr, &o, &room);
    else
        *state = 0;
    if (inlen < 0)
        *o++ = '\0';
    return (int)(o - out);
}

int ucx_to_utf8(UcxCodeSet *cs, const char *in, int inlen, char *out, int outsize) {
    return convert_bytes(ucx_to_utf8_r, 0, cs, in, inlen, out, outsize);
}

int ucx_from_utf8(UcxCodeSet *cs, const char *in, int inlen, char *out, int outsize) {
    return convert_bytes(ucx_from_utf8_r, 1, cs, in, inlen, out, outsize);
}

int ucx_from_utf8_new(UcxCodeSet *cs, const char *in, int *inlen, char *out, const int *outsize) {
    if (outsize == nullptr || *outsize <= 0 || inlen == nullptr) {
        if (inlen != nullptr)
            *inlen = 0;
        return 0;
    }
    cs = ucx_resolve_cs(cs);
    size_t total = in != nullptr && *inlen > 0 ? (size_t)*inlen : 0;
    size_t left = total, room = (size_t)*outsize;
    const char *p = in != nullptr ? in : "";
    char *o = out;
    cs->uc_from_state = 0;
    ucx_from_utf8_r(cs, &p, &left, &o, &room);
    *inlen = (int)(total - left);
    return (int)(o - out);
}

int ucx_to_ucs2(UcxCodeSet *cs, const char *in, int inlen, unsigned short *out, int outsize) {
    if (outsize <= 0)
        return 0;
    cs = ucx_resolve_cs(cs);
    size_t left = input_len(in, inlen, 1), room = (size_t)outsize - (inlen < 0);
    const char *p = in != nullptr ? in : "";
    unsigned short *o = out;
    cs->uc_to_state = 0;
    ucx_to_ucs2_r(cs, &p, &left, &o, &room);
    cs->uc_to_state = 0;
    if (inlen < 0)
        *o++ = 0;
    return (int)(o - out);
}

int ucx_from_ucs2(UcxCodeSet *cs, const unsigned short *in, int inlen, char *out, int outsize) {
    static const unsigned short empty[1] = {0};
    if (outsize <= 0)
        return 0;
    cs = ucx_resolve_cs(cs);
    size_t left = input_len(in, inlen, 2), room = (size_t)outsize - (inlen < 0);
    const unsigned short *p = in != nullptr ? in : empty;
    char *o = out;
    cs->uc_from_state = 0;
    ucx_from_ucs2_r(cs, &p, &left, &o, &room);
    ucx_from_ucs2_r(cs, nullptr, nullptr, &o, &room);
    if (inlen < 0)
        *o++ = '\0';
    return (int)(o - out);
}

// Allocates factor x inlen + 1 bytes and converts into them; the result is NUL-terminated
// after the bytes counted in *outlen.
static char *convert_alloc(int (*conv)(UcxCodeSet *, const char *, int, char *, int),
                           UcxCodeSet *cs, const char *in, int inlen, int factor, int *outlen) {
    if (outlen != nullptr)
        *outlen = 0;
    if (inlen < 0 || inlen > (INT_MAX - 1) / factor)
        return nullptr;
    int size = factor * inlen + 1;
    char *buf = (char *)malloc((size_t)size);
    if (buf == nullptr)
        return nullptr;
    int n = conv(cs, in, inlen, buf, size);
    buf[n < size ? n : size - 1] = '\0';
    if (outlen != nullptr)
        *outlen = n;
    return buf;
}

char *ucx_tou_alloc(UcxCodeSet *cs, const char *in, int inlen, int *outlen) {
    return convert_alloc(ucx_to_utf8, cs, in, inlen, 3, outlen);
}

char *ucx_fromu_alloc(UcxCodeSet *cs, const char *in, int inlen, int *outlen) {
    return convert_alloc(ucx_from_utf8, cs, in, inlen, 2, outlen);
}

void ucx_free(void *buffer) {
    free(buffer);
}
