// UTF-8 side of the ASCII-based families: the same code-set helpers as ascii_ucs2.cpp, with
// malformed UTF-8 read as substitutes (ucx_get_utf8) and UTF-8 written in shortest
// form. Runs of ASCII are copied in a tight loop; single-byte code sets have loops of their own
// for speed.
#include "ascii_utf8.h"

#include "ucx_int.h"

// Single-byte to UTF-8. Longer inputs first spread the table into the UTF-8 form of every
// byte (on the stack: the low three bytes, the length in bits 24-25, a substitute in bit 26),
// so that each byte costs one lookup and no branch while four bytes of room are left. The
// bytes stored past a shorter character are overwritten by the next one, or left in the
// unused output space.
int ascii_sbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *touc = cs->uc_table + UCX_HDR_TO_UCS;
    const unsigned char *p = *in;
    unsigned char *o = *out;
    unsigned subs = 0;
    int r = 0;
    if (end - p >= 512 && oend - o >= 4) {
        unsigned enc[256];
        for (unsigned b = 0; b < 256; b++) {
            unsigned v = b < 0x80 ? b : ucx_u16(touc + 2 * b);
            unsigned sub = v == UCX_NONE;
            unsigned char u8[4] = {0, 0, 0, 0}, *q = u8;
            ucx_put_utf8(sub ? '?' : v, &q, u8 + 4);
            enc[b] = u8[0] | u8[1] << 8 | u8[2] << 16 | (unsigned)(q - u8) << 24 | sub << 26;
        }
        while (p < end && oend - o >= 4) {
            unsigned e = enc[*p++];
            o[0] = (unsigned char)e;
            o[1] = (unsigned char)(e >> 8);
            o[2] = (unsigned char)(e >> 16);
            o += (e >> 24) & 3;
            subs += e >> 26;
        }
    }
    for (; p < end; p++) {
        unsigned v = *p;
        if (v >= 0x80)
            v = ucx_u16(touc + 2 * v);
        unsigned sub = v == UCX_NONE;
        if (ucx_put_utf8(sub ? '?' : v, &o, oend)) {
            r = 1;
            break;
        }
        subs += sub;
    }
    cs->uc_count = (unsigned short)(cs->uc_count + subs);
    *in = p;
    *out = o;
    return r;
}

// Whether b, b1, b2 start a well-formed sequence of one to three bytes (continuation bytes
// present, no overlong form), tested without branches.
static inline unsigned utf8_short_ok(unsigned b, unsigned b1, unsigned b2) {
    unsigned cont1 = (b1 & 0xC0) == 0x80, cont2 = (b2 & 0xC0) == 0x80;
    unsigned two = b - 0xC2 < 0x1E, three = b - 0xE0 < 0x10;
    return (b < 0x80) | (two & cont1) | (three & cont1 & cont2 & ((b != 0xE0) | (b1 >= 0xA0)));
}

// UTF-8 to single-byte: runs of ASCII are copied first; well-formed sequences of one to three
// bytes are decoded with selections by mask rather than branches on their length, so mixed
// text costs few mispredictions; malformed input, four-byte sequences and the last two bytes
// of the input take the general path.
int ascii_sbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                           unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table, *map = ucx_map(t);
    const unsigned sub_byte = t[UCX_HDR_SUB_BYTE], sub_ucs = ucx_u16(t + UCX_HDR_SUB_UCS);
    const unsigned char *p = *in;
    unsigned char *o = *out;
    unsigned subs = 0;
    int r = 0;
    while (p < end) {
        ucx_copy_ascii(&p, end, &o, oend);
        if (p >= end)
            break;
        if (o >= oend) {
            r = 1;
            break;
        }
        unsigned b = p[0];
        if (end - p >= 3 && utf8_short_ok(b, p[1], p[2])) {
            unsigned c1 = p[1] & 0x3F, c2 = p[2] & 0x3F;
            unsigned two = b >= 0xC0, three = b >= 0xE0;
            unsigned m2 = 0u - two, m3 = 0u - three;
            unsigned v = (b & ~m2) | ((((b & 0x1F) << 6) | c1) & m2 & ~m3) |
                         ((((b & 0x0F) << 12) | c1 << 6 | c2) & m3);
            unsigned c = ucx_page(t, map, v)[v & 0xFF];
            unsigned ascii = v < 0x80;
            unsigned sub = (((c == sub_byte) & (v != sub_ucs)) | (v == UCX_NONE)) & (ascii ^ 1);
            c = (v & (0u - ascii)) | (c & (ascii - 1));
            c ^= (c ^ '?') & (0u - sub);
            *o++ = (unsigned char)c;
            subs += sub;
            p += 1 + two + three;
            continue;
        }
        unsigned v;
        int n = ucx_get_utf8(p, end, &v);
        if (n == 0) {
            r = 2;
            break;
        }
        int c = v < 0x80 ? (int)v : ucx_sbcs_byte(t, map, v);
        unsigned sub = c < 0;
        *o++ = (unsigned char)(sub ? '?' : c);
        subs += sub;
        p += n;
    }
    cs->uc_count = (unsigned short)(cs->uc_count + subs);
    *in = p;
    *out = o;
    return r;
}

int ascii_dbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_to_utf8(&c, ucx_dbcs_get, 1, in, end, out, oend);
}

int ascii_dbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                           unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_from_utf8(&c, ucx_dbcs_put, 1, in, end, out, oend);
}

int ascii_mbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_to_utf8(&c, ucx_mbcs_get, 1, in, end, out, oend);
}

int ascii_mbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                           unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    return ucx_run_from_utf8(&c, ucx_mbcs_put, 1, in, end, out, oend);
}

int ascii_gb18030_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                            unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    c.gb = ucx_gb_direction(c.t, 1);
    return ucx_run_to_utf8(&c, ucx_gb_get, 1, in, end, out, oend);
}

int ascii_gb18030_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                              unsigned char **out, unsigned char *oend) {
    ucx_ctx c = ucx_ctx_of(cs);
    c.gb = ucx_gb_direction(c.t, 0);
    return ucx_run_from_utf8(&c, ucx_gb_put, 1, in, end, out, oend);
}
