// UCS-2 side of the ASCII-based families. Bytes and values below 0x80 pass through without
// the table; everything else is looked up with the helpers of ucx_int.h, which the UTF-8
// converters share.
#include "ascii_ucs2.h"

#include "ucx_int.h"

int ascii_sbcs_to_ucs2_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned short **out, unsigned short *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *touc = cs->uc_table + UCX_HDR_TO_UCS;
    const unsigned char *p = *in;
    unsigned short *o = *out;
    int r = 0;
    for (; p < end; p++) {
        if (o >= oend) {
            r = 1;
            break;
        }
        unsigned v = *p;
        if (v >= 0x80) {
            v = ucx_u16(touc + 2 * v);
            if (v == UCX_NONE) {
                v = '?';
                cs->uc_count++;
            }
        }
        *o++ = (unsigned short)v;
    }
    *in = p;
    *out = o;
    return r;
}

int ascii_sbcs_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                           unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table, *map = ucx_map(t);
    const unsigned short *p = *in;
    unsigned char *o = *out;
    int r = 0;
    for (; p < end; p++) {
        if (o >= oend) {
            r = 1;
            break;
        }
        int b = *p < 0x80 ? *p : ucx_sbcs_byte(t, map, *p);
        if (b < 0) {
            b = '?';
            cs->uc_count++;
        }
        *o++ = (unsigned char)b;
    }
    *in = p;
    *out = o;
    return r;
}

int ascii_dbcs_to_ucs2_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned short **out, unsigned short *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table, *map = ucx_map(t);
    const unsigned char *p = *in;
    unsigned short *o = *out;
    int r = 0;
    while (p < end) {
        if (o >= oend) {
            r = 1;
            break;
        }
        unsigned v = *p;
        int n = 1;
        if (v >= 0x80 && (n = ucx_dbcs_get(t, map, p, end, &v)) == 0) {
            r = 2;
            break;
        }
        if (v == UCX_NONE) {
            v = '?';
            cs->uc_count++;
        }
        *o++ = (unsigned short)v;
        p += n;
    }
    *in = p;
    *out = o;
    return r;
}

int ascii_dbcs_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                           unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table, *map = ucx_map(t);
    const unsigned short *p = *in;
    unsigned char *o = *out;
    int r = 0;
    for (; p < end; p++) {
        unsigned code = *p < 0x80 ? *p : ucx_dbcs_code(t, map, *p);
        int sub = code == UCX_NONE;
        if (ucx_put_code(sub ? '?' : code, &o, oend)) {
            r = 1;
            break;
        }
        cs->uc_count += sub;
    }
    *in = p;
    *out = o;
    return r;
}

int ascii_mbcs_to_ucs2_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned short **out, unsigned short *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table, *map = ucx_map(t);
    const unsigned char *p = *in;
    unsigned short *o = *out;
    int r = 0;
    while (p < end) {
        if (o >= oend) {
            r = 1;
            break;
        }
        unsigned v = *p;
        int n = 1;
        if (v >= 0x80 && (n = ucx_mbcs_get(t, map, p, end, &v)) == 0) {
            r = 2;
            break;
        }
        if (v == UCX_NONE) {
            v = '?';
            cs->uc_count++;
        }
        *o++ = (unsigned short)v;
        p += n;
    }
    *in = p;
    *out = o;
    return r;
}

int ascii_mbcs_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                           unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table, *map = ucx_map(t);
    const unsigned short *p = *in;
    unsigned char *o = *out;
    int r = 0;
    for (; p < end; p++) {
        int sub = 0;
        if (*p < 0x80) {
            if (o >= oend) {
                r = 1;
                break;
            }
            *o++ = (unsigned char)*p;
        } else if (ucx_mbcs_put(t, map, *p, &o, oend, &sub)) {
            r = 1;
            break;
        }
        cs->uc_count += sub;
    }
    *in = p;
    *out = o;
    return r;
}

int ascii_gb18030_to_ucs2_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                            unsigned short **out, unsigned short *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table;
    const unsigned char *p = *in;
    unsigned short *o = *out;
    int r = 0;
    while (p < end) {
        unsigned v = *p;
        int n = 1;
        if (v >= 0x80 && (n = ucx_gb_get(t, p, end, &v)) == 0) {
            r = 2;
            break;
        }
        int sub = v == UCX_BAD;
        if (ucx_put_ucs2(sub ? '?' : v, &o, oend)) {
            r = 1;
            break;
        }
        cs->uc_count += sub;
        p += n;
    }
    *in = p;
    *out = o;
    return r;
}

int ascii_gb18030_from_ucs2_r(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                              unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table;
    const unsigned short *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        unsigned v = *p;
        int n = 1, sub = 0;
        if (v < 0x80) {
            if (o >= oend) {
                r = 1;
                break;
            }
            *o++ = (unsigned char)v;
        } else {
            if ((n = ucx_get_ucs2_pair(p, end, &v)) == 0) {
                r = 2;
                break;
            }
            if (ucx_gb_put(t, v, &o, oend, &sub)) {
                r = 1;
                break;
            }
        }
        cs->uc_count += sub;
        p += n;
    }
    *in = p;
    *out = o;
    return r;
}
