// Whole-buffer conversions. A negative input length means NUL-terminated input: one unit of
// output is kept for the terminator, which is written and counted in the result. Results are
// the bytes (UCS-2: units) written; an output space of 0 gives 0 at once.
#ifndef KORV_UCX_CONV2_H
#define KORV_UCX_CONV2_H

struct UcxCodeSet;

int ucx_to_utf8(UcxCodeSet *cs, const char *in, int inlen, char *out, int outsize);
int ucx_from_utf8(UcxCodeSet *cs, const char *in, int inlen, char *out, int outsize);
// Never NUL-terminated and without the closing shift-in: *inlen becomes the bytes consumed.
int ucx_from_utf8_new(UcxCodeSet *cs, const char *in, int *inlen, char *out, const int *outsize);
int ucx_to_ucs2(UcxCodeSet *cs, const char *in, int inlen, unsigned short *out, int outsize);
int ucx_from_ucs2(UcxCodeSet *cs, const unsigned short *in, int inlen, char *out, int outsize);
// A new buffer holding in converted to UTF-8 (from UTF-8), its length in *outlen; null with
// *outlen 0 when out of memory or inlen is negative. Released with ucx_free.
char *ucx_tou_alloc(UcxCodeSet *cs, const char *in, int inlen, int *outlen);
char *ucx_fromu_alloc(UcxCodeSet *cs, const char *in, int inlen, int *outlen);
void ucx_free(void *buffer);

#endif
