// UTF-8 side of the EBCDIC families: the code-set rules of ebcdic_ucs2.cpp with UTF-8 read by
// the table-driven rules and written in shortest form.
#include "ebcdic_utf8.h"

#include "ucx_int.h"

int ebcdic_dbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                          unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr) {
        cs->uc_to_state = 0;
        return 0;
    }
    const unsigned char *map = ucx_map(cs->uc_table);
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        unsigned v;
        int n = ucx_eb_dbcs_get(cs, map, p, end, &v);
        if (n == 0) {
            r = 2;
            break;
        }
        if (v != UCX_SHIFT) {
            int sub = v == UCX_NONE;
            if (ucx_put_utf8(sub ? '?' : v, &o, oend)) {
                r = 1;
                break;
            }
            cs->uc_count += sub;
        }
        p += n;
    }
    *in = p;
    *out = o;
    return r;
}

int ebcdic_dbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                            unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return ucx_eb_dbcs_flush(cs, out, oend);
    const unsigned char *map = ucx_map(cs->uc_table);
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        unsigned v;
        int n = ucx_get_utf8(p, end, &v), sub = 0;
        if (n == 0) {
            r = 2;
            break;
        }
        if (ucx_eb_dbcs_put(cs, map, v, &o, oend, &sub)) {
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

int ebcdic_sbcs_to_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                          unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table;
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    for (; p < end; p++) {
        unsigned v = ucx_eb_sbcs_value(t, *p);
        int sub = v == UCX_NONE;
        if (ucx_put_utf8(sub ? '?' : v, &o, oend)) {
            r = 1;
            break;
        }
        cs->uc_count += sub;
    }
    *in = p;
    *out = o;
    return r;
}

int ebcdic_sbcs_from_utf8_r(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                            unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *t = cs->uc_table, *map = ucx_map(t);
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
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
        int b = ucx_eb_sbcs_byte(t, map, v);
        if (b < 0) {
            b = UCX_EB_SUB;
            cs->uc_count++;
        }
        *o++ = (unsigned char)b;
        p += n;
    }
    *in = p;
    *out = o;
    return r;
}
