// UTF-8 side of the ASCII-based families: the same code-set rules as ascii_ucs2.cpp, with
// UTF-8 read by the table-driven rules (continuation bytes unchecked) and written in
// shortest form. Runs of ASCII are copied in a tight loop.
#include "ascii_utf8.h"

#include "ucx_int.h"

// Copies the ASCII bytes at the start of [*in, end) while output space lasts.
static inline void copy_ascii(const unsigned char **in, const unsigned char *end,
                              unsigned char **out, unsigned char *oend) {
    const unsigned char *p = *in;
    unsigned char *o = *out;
    const unsigned char *stop = (end - p) < (oend - o) ? end : p + (oend - o);
    while (p < stop && *p < 0x80)
        *o++ = *p++;
    *in = p;
    *out = o;
}

int ascii_sbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *touc = cs->uc_table + UCX_HDR_TO_UCS;
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        copy_ascii(&p, end, &o, oend);
        if (p >= end)
            break;
        unsigned v = *p;
        if (v >= 0x80)
            v = ucx_u16(touc + 2 * v);
        int sub = v == UCX_NONE;
        if (ucx_put_utf8(sub ? '?' : v, &o, oend)) {
            r = 1;
            break;
        }
        cs->uc_count += sub;
        p++;
    }
    *in = p;
    *out = o;
    return r;
}

int ascii_sbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                           unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table, *map = ucx_map(t);
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        copy_ascii(&p, end, &o, oend);
        if (p >= end)
            break;
        if (o >= oend) {
            r = 1;
            break;
        }
        unsigned v;
        int n = ucx_get_utf8(p, end, &v);
        if (n == 0) {
            r = 2;
            break;
        }
        int b = v < 0x80 ? (int)v : ucx_sbcs_byte(t, map, v);
        if (b < 0) {
            b = '?';
            cs->uc_count++;
        }
        *o++ = (unsigned char)b;
        p += n;
    }
    *in = p;
    *out = o;
    return r;
}

int ascii_dbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table, *map = ucx_map(t);
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        copy_ascii(&p, end, &o, oend);
        if (p >= end)
            break;
        unsigned v = *p;
        int n = 1;
        if (v >= 0x80 && (n = ucx_dbcs_get(t, map, p, end, &v)) == 0) {
            r = 2;
            break;
        }
        int sub = v == UCX_NONE;
        if (ucx_put_utf8(sub ? '?' : v, &o, oend)) {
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

int ascii_dbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                           unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table, *map = ucx_map(t);
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        copy_ascii(&p, end, &o, oend);
        if (p >= end)
            break;
        unsigned v;
        int n = ucx_get_utf8(p, end, &v);
        if (n == 0) {
            r = 2;
            break;
        }
        unsigned code = v < 0x80 ? v : ucx_dbcs_code(t, map, v);
        int sub = code == UCX_NONE;
        if (ucx_put_code(sub ? '?' : code, &o, oend)) {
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

int ascii_mbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table, *map = ucx_map(t);
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        copy_ascii(&p, end, &o, oend);
        if (p >= end)
            break;
        unsigned v = *p;
        int n = 1;
        if (v >= 0x80 && (n = ucx_mbcs_get(t, map, p, end, &v)) == 0) {
            r = 2;
            break;
        }
        int sub = v == UCX_NONE;
        if (ucx_put_utf8(sub ? '?' : v, &o, oend)) {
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

int ascii_mbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                           unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table, *map = ucx_map(t);
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        copy_ascii(&p, end, &o, oend);
        if (p >= end)
            break;
        unsigned v;
        int n = ucx_get_utf8(p, end, &v), sub = 0;
        if (n == 0) {
            r = 2;
            break;
        }
        if (v < 0x80) {
            if (o >= oend) {
                r = 1;
                break;
            }
            *o++ = (unsigned char)v;
        } else if (ucx_mbcs_put(t, map, v, &o, oend, &sub)) {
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

int ascii_gb18030_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                            unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table;
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        copy_ascii(&p, end, &o, oend);
        if (p >= end)
            break;
        unsigned v = *p;
        int n = 1;
        if (v >= 0x80 && (n = ucx_gb_get(t, p, end, &v)) == 0) {
            r = 2;
            break;
        }
        int sub = v == UCX_BAD;
        if (ucx_put_utf8(sub ? '?' : v, &o, oend)) {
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

int ascii_gb18030_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                              unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table;
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        copy_ascii(&p, end, &o, oend);
        if (p >= end)
            break;
        unsigned v;
        int n = ucx_get_utf8(p, end, &v), sub = 0;
        if (n == 0) {
            r = 2;
            break;
        }
        if (v < 0x80) {
            if (o >= oend) {
                r = 1;
                break;
            }
            *o++ = (unsigned char)v;
        } else if (ucx_gb_put(t, v, &o, oend, &sub)) {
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
