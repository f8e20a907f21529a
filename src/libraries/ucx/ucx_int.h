// Private to the code-set library: the table file format, the converter signatures and the
// per-character helpers that the UCS-2 and the UTF-8 converter of each family share, so that
// both apply the same rules on the code-set side.
#ifndef KORV_UCX_INT_H
#define KORV_UCX_INT_H

#include "codeset.h"

// Table file image. All numbers are little-endian; offsets count from the start of the image.
//
//   offset  size  content
//   0       4     offset of the mapping area
//   8       3     magic "ucv"
//   16      32    code-set name, NUL-terminated (22 bytes in GB18030 tables)
//   38      2     GB18030 tables: offset of the GB18030 block
//   48      2     type (UCX_TYPE_*)
//   50      2     0x1100 marks an EBCDIC single-byte table, whatever the type says
//   58      2     single-byte tables: the UCS-2 value that really maps to the substitution byte
//   60      1     single-byte tables: the substitution byte (unmapped in the from-UCS pages)
//   224     512   page table: 256 page references, by the high byte of a UCS-2 value
//   736     512   to-UCS table: 256 16-bit entries, by a byte of the code set
//   1248    256   lead-byte length table
//
// Page and node references count 4-byte units from the mapping area. Mapping-area records:
//   single-byte from-UCS page (types 1, 8)  256 bytes, by the low byte of the value
//   double-byte from-UCS page (types 2, 4)  256 x u16 code (below 0x100: one byte), 0xFFFF none
//   to-UCS page (types 2, 4)                256 x u16 UCS-2 value by the last byte, 0xFFFF none
//   multi-byte from-UCS page (type 3)       256 x {u16 prefix record, u16 trailing code}
//   prefix record (type 3)                  16 bytes at area + 16 x number: up to 14 bytes,
//                                           their count as u16 at byte 14
//   to-UCS node (type 3)                    u16 count, u16 first byte, count x u16 entries
//
// To-UCS table: types 1 and 8 the value of each byte; types 2 and 4 entry 0 the single-byte
// page, entry b the page of lead byte b; type 3 the value of single byte b or the root node of
// lead byte b. Lead-byte lengths: type 2: 1 single, 2 lead; type 3: 1 single, n >= 2 lead of
// an n-byte sequence, 255 invalid.
//
// GB18030 block (32 bytes), six u32 offsets counted in 16-bit units from block + 32:
//   0 from-UCS range list   4 from-UCS coarse index   8 from-UCS value list
//   16 to-UCS range list    20 to-UCS coarse index    24 to-UCS value list
// A range record is {u16 start, end, kind, value}; kind 1 takes value-list entry
// value + key - start, kind 2 value + key - start. A coarse index holds for every 512 keys
// the number of the first record to examine; lists are sorted by start.
enum {
    UCX_HDR_MAP = 0,
    UCX_HDR_MAGIC = 8,
    UCX_HDR_NAME = 16,
    UCX_HDR_GB_BLOCK = 38,
    UCX_HDR_TYPE = 48,
    UCX_HDR_EBCDIC_MARK = 50,
    UCX_HDR_SUB_UCS = 58,
    UCX_HDR_SUB_BYTE = 60,
    UCX_HDR_PAGES = 224,
    UCX_HDR_TO_UCS = 736,
    UCX_HDR_LEAD_LEN = 1248,
    UCX_TABLE_MIN = 1760, // smaller files are redirections
    UCX_EBCDIC_SBCS_MARK = 0x1100,
    UCX_NAME_LEN = 32,
    UCX_GB_NAME_LEN = 22,
    UCX_GB_FROM_RANGES = 0,
    UCX_GB_FROM_COARSE = 4,
    UCX_GB_FROM_VALUES = 8,
    UCX_GB_TO_RANGES = 16,
    UCX_GB_TO_COARSE = 20,
    UCX_GB_TO_VALUES = 24,
    UCX_GB_BLOCK_HDR = 32,
    UCX_GB_COARSE_SHIFT = 9, // one coarse entry per 512 keys
};

enum {
    UCX_TYPE_SBCS = 1,
    UCX_TYPE_DBCS = 2,
    UCX_TYPE_MBCS = 3,
    UCX_TYPE_EBCDIC_DBCS = 4,
    UCX_TYPE_UTF8 = 6,
    UCX_TYPE_EBCDIC_SBCS = 8,
    UCX_TYPE_OS = 9,
    UCX_TYPE_GB18030 = 10,
};

#define UCX_NONE 0xFFFFu      // unmapped in every table entry
#define UCX_BAD 0xFFFFFFFFu   // input that decodes to no character at all
#define UCX_SHIFT 0xFFFFFFFEu // a shift byte: consumed, nothing written
#define UCX_EB_SUB 0x6F       // EBCDIC '?'
#define UCX_SO 0x0E
#define UCX_SI 0x0F

typedef int ucx_to_ucs2_fn(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                           unsigned short **out, unsigned short *oend);
typedef int ucx_from_ucs2_fn(UcxCodeSet *cs, const unsigned short **in, const unsigned short *end,
                             unsigned char **out, unsigned char *oend);
typedef int ucx_bytes_fn(UcxCodeSet *cs, const unsigned char **in, const unsigned char *end,
                         unsigned char **out, unsigned char *oend);

static inline unsigned ucx_u16(const unsigned char *p) {
    return (unsigned)p[0] | (unsigned)p[1] << 8;
}
static inline unsigned ucx_u32(const unsigned char *p) {
    return ucx_u16(p) | ucx_u16(p + 2) << 16;
}
static inline const unsigned char *ucx_map(const unsigned char *t) {
    return t + ucx_u32(t + UCX_HDR_MAP);
}
// The from-UCS page of v's high byte.
static inline const unsigned char *ucx_page(const unsigned char *t, const unsigned char *map,
                                            unsigned v) {
    return map + 4u * ucx_u16(t + UCX_HDR_PAGES + 2 * (v >> 8));
}

// Built-in EBCDIC tables for the invariant characters.
extern const unsigned short def_eb_to_ucs[256];
extern const unsigned char def_ucs_to_eb[256];
extern const unsigned char invar_eb_to_ucs[256];
extern const unsigned char invar_ucs_to_eb[256];

// UTF-8 output in shortest form; 1 when it does not fit.
static inline int ucx_put_utf8(unsigned v, unsigned char **out, unsigned char *oend) {
    unsigned char *o = *out;
    if (v < 0x80) {
        if (o >= oend)
            return 1;
        *o++ = (unsigned char)v;
    } else if (v < 0x800) {
        if (oend - o < 2)
            return 1;
        *o++ = (unsigned char)(0xC0 | v >> 6);
        *o++ = (unsigned char)(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        if (oend - o < 3)
            return 1;
        *o++ = (unsigned char)(0xE0 | v >> 12);
        *o++ = (unsigned char)(0x80 | ((v >> 6) & 0x3F));
        *o++ = (unsigned char)(0x80 | (v & 0x3F));
    } else {
        if (oend - o < 4)
            return 1;
        *o++ = (unsigned char)(0xF0 | v >> 18);
        *o++ = (unsigned char)(0x80 | ((v >> 12) & 0x3F));
        *o++ = (unsigned char)(0x80 | ((v >> 6) & 0x3F));
        *o++ = (unsigned char)(0x80 | (v & 0x3F));
    }
    *out = o;
    return 0;
}

// UCS-2 output; values above 0xFFFF as a surrogate pair. 1 when it does not fit.
static inline int ucx_put_ucs2(unsigned v, unsigned short **out, unsigned short *oend) {
    unsigned short *o = *out;
    if (v < 0x10000) {
        if (o >= oend)
            return 1;
        *o++ = (unsigned short)v;
    } else {
        if (oend - o < 2)
            return 1;
        *o++ = (unsigned short)(0xD800 + ((v - 0x10000) >> 10));
        *o++ = (unsigned short)(0xDC00 + (v & 0x3FF));
    }
    *out = o;
    return 0;
}

// Reads one UTF-8 sequence without checking its continuation bytes: the bytes it takes, with
// the value in *v (UCX_BAD for a stray byte), or 0 when the input ends inside it. Lead bytes
// 0xF0-0xF7 take four bytes; the table-driven families have no characters above 0xFFFF and
// substitute for them.
static inline int ucx_get_utf8(const unsigned char *p, const unsigned char *end, unsigned *v) {
    unsigned b = p[0];
    if (b < 0x80) {
        *v = b;
        return 1;
    }
    if (b < 0xC0 || b >= 0xF8) {
        *v = UCX_BAD;
        return 1;
    }
    if (b < 0xE0) {
        if (end - p < 2)
            return 0;
        *v = (b & 0x1F) << 6 | (p[1] & 0x3F);
        return 2;
    }
    if (b < 0xF0) {
        if (end - p < 3)
            return 0;
        *v = (b & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
        return 3;
    }
    if (end - p < 4)
        return 0;
    *v = (b & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    return 4;
}

// Reads one UCS-2 character with the surrogate rules: the units it takes (value in *v,
// UCX_BAD for a broken pair or a lone low surrogate), or 0 for a high surrogate at the end.
static inline int ucx_get_ucs2_pair(const unsigned short *p, const unsigned short *end,
                                    unsigned *v) {
    unsigned u = p[0];
    if (u < 0xD800 || u > 0xDFFF) {
        *v = u;
        return 1;
    }
    if (u >= 0xDC00) {
        *v = UCX_BAD;
        return 1;
    }
    if (end - p < 2)
        return 0;
    unsigned l = p[1];
    *v = (l >= 0xDC00 && l <= 0xDFFF) ? 0x10000 + ((u & 0x3FF) << 10 | (l & 0x3FF)) : UCX_BAD;
    return 2;
}

// Code-set side, single-byte tables: the byte for v, or -1 when unmapped.
static inline int ucx_sbcs_byte(const unsigned char *t, const unsigned char *map, unsigned v) {
    if (v >= UCX_NONE)
        return -1;
    unsigned b = ucx_page(t, map, v)[v & 0xFF];
    if (b == t[UCX_HDR_SUB_BYTE] && v != ucx_u16(t + UCX_HDR_SUB_UCS))
        return -1;
    return (int)b;
}

// Code-set side, double-byte tables (types 2 and 4): the code for v, or UCX_NONE.
static inline unsigned ucx_dbcs_code(const unsigned char *t, const unsigned char *map, unsigned v) {
    if (v >= UCX_NONE)
        return UCX_NONE;
    return ucx_u16(ucx_page(t, map, v) + 2 * (v & 0xFF));
}

// The value of the byte or byte pair at p in a type 2 table (p[0] >= 0x80): the bytes it takes
// with the value in *v (UCX_NONE unmapped), or 0 when the input ends inside the pair.
static inline int ucx_dbcs_get(const unsigned char *t, const unsigned char *map,
                               const unsigned char *p, const unsigned char *end, unsigned *v) {
    unsigned b = p[0];
    unsigned n = t[UCX_HDR_LEAD_LEN + b];
    if (n == 1) {
        *v = ucx_u16(map + 4u * ucx_u16(t + UCX_HDR_TO_UCS) + 2 * b);
        return 1;
    }
    if (n != 2) {
        *v = UCX_NONE;
        return 1;
    }
    if (end - p < 2)
        return 0;
    *v = ucx_u16(map + 4u * ucx_u16(t + UCX_HDR_TO_UCS + 2 * b) + 2 * p[1]);
    return 2;
}

// The value of the sequence at p in a type 3 table (p[0] >= 0x80), as ucx_dbcs_get.
static inline int ucx_mbcs_get(const unsigned char *t, const unsigned char *map,
                               const unsigned char *p, const unsigned char *end, unsigned *v) {
    unsigned b = p[0];
    unsigned n = t[UCX_HDR_LEAD_LEN + b];
    unsigned e = ucx_u16(t + UCX_HDR_TO_UCS + 2 * b);
    if (n == 1) {
        *v = e;
        return 1;
    }
    if (n < 2 || n == 255) {
        *v = UCX_NONE;
        return 1;
    }
    if ((unsigned)(end - p) < n)
        return 0;
    for (unsigned i = 1; i < n && e != UCX_NONE; i++) {
        const unsigned char *node = map + 4u * e;
        unsigned c = p[i] - ucx_u16(node + 2);
        e = c < ucx_u16(node) ? ucx_u16(node + 4 + 2 * c) : UCX_NONE;
    }
    *v = e;
    return (int)n;
}

// Writes v into a type 3 code set: 0, 1 when it does not fit; *sub set for a substitute.
static inline int ucx_mbcs_put(const unsigned char *t, const unsigned char *map, unsigned v,
                               unsigned char **out, unsigned char *oend, int *sub) {
    unsigned char *o = *out;
    unsigned prefix = UCX_NONE, code = UCX_NONE;
    if (v < UCX_NONE) {
        const unsigned char *e = ucx_page(t, map, v) + 4 * (v & 0xFF);
        prefix = ucx_u16(e);
        code = ucx_u16(e + 2);
    }
    if (code >= 0x100 && prefix == UCX_NONE) {
        code = '?';
        *sub = 1;
    }
    if (code < 0x100) {
        if (o >= oend)
            return 1;
        *o++ = (unsigned char)code;
    } else {
        const unsigned char *rec = map + 16u * prefix;
        unsigned n = ucx_u16(rec + 14);
        if ((unsigned)(oend - o) < n + 2)
            return 1;
        for (unsigned i = 0; i < n; i++)
            *o++ = rec[i];
        *o++ = (unsigned char)(code >> 8);
        *o++ = (unsigned char)code;
    }
    *out = o;
    return 0;
}

// Writes a double-byte code (types 2 and 4 below 0x100: one byte): 1 when it does not fit.
static inline int ucx_put_code(unsigned code, unsigned char **out, unsigned char *oend) {
    unsigned char *o = *out;
    if (code < 0x100) {
        if (o >= oend)
            return 1;
        *o++ = (unsigned char)code;
    } else {
        if (oend - o < 2)
            return 1;
        *o++ = (unsigned char)(code >> 8);
        *o++ = (unsigned char)code;
    }
    *out = o;
    return 0;
}

// GB18030: the record of the range list starting at the coarse entry for key that holds key,
// or null. The table check at load time walks every key, so the walk stays inside the image.
static inline const unsigned char *ucx_gb_find(const unsigned char *base, unsigned ranges,
                                               unsigned coarse, unsigned key) {
    const unsigned char *rec =
        base + 2u * ranges + 8u * ucx_u16(base + 2u * coarse + 2 * (key >> UCX_GB_COARSE_SHIFT));
    for (;; rec += 8) {
        unsigned start = ucx_u16(rec);
        if (start > key)
            return nullptr;
        if (key <= ucx_u16(rec + 2))
            return rec;
    }
}

static inline const unsigned char *ucx_gb_base(const unsigned char *t) {
    return t + ucx_u16(t + UCX_HDR_GB_BLOCK);
}

// The value of the GB18030 character at p (p[0] >= 0x80): bytes taken, value in *v (UCX_BAD
// for no character), 0 when the input ends inside it.
static inline int ucx_gb_get(const unsigned char *t, const unsigned char *p,
                             const unsigned char *end, unsigned *v) {
    unsigned b1 = p[0];
    if (b1 == 0x80 || b1 == 0xFF) {
        *v = UCX_BAD;
        return 1;
    }
    if (end - p < 2)
        return 0;
    unsigned b2 = p[1];
    long key;
    int n;
    if (b2 >= 0x30 && b2 <= 0x3F) {
        if (end - p < 4)
            return 0;
        key = ((((long)(b1 & 0x7F) * 10 + b2) * 126 + p[2]) * 10 + p[3]) - 50351;
        n = 4;
    } else {
        key = (long)b1 * 191 + b2 - 24702;
        n = 2;
    }
    *v = UCX_BAD;
    if (key >= 0xFFFF) {
        if (key >= 213067 && key <= 1261642)
            *v = (unsigned)(key - 147531);
    } else if (key >= 0) {
        const unsigned char *blk = ucx_gb_base(t);
        const unsigned char *base = blk + UCX_GB_BLOCK_HDR;
        const unsigned char *rec = ucx_gb_find(base, ucx_u32(blk + UCX_GB_TO_RANGES),
                                               ucx_u32(blk + UCX_GB_TO_COARSE), (unsigned)key);
        if (rec != nullptr) {
            unsigned at = ucx_u16(rec + 6) + (unsigned)key - ucx_u16(rec);
            unsigned kind = ucx_u16(rec + 4);
            if (kind == 1)
                *v = ucx_u16(base + 2u * ucx_u32(blk + UCX_GB_TO_VALUES) + 2 * at);
            else if (kind == 2 && at < UCX_NONE)
                *v = at;
            if (*v == UCX_NONE)
                *v = UCX_BAD;
        }
    }
    return n;
}

// Writes u (>= 0x80) into GB18030: 0, 1 when it does not fit; *sub set for a substitute.
static inline int ucx_gb_put(const unsigned char *t, unsigned u, unsigned char **out,
                             unsigned char *oend, int *sub) {
    unsigned char buf[4];
    unsigned n;
    long k = -1;
    if (u < 0x10000) {
        const unsigned char *blk = ucx_gb_base(t);
        const unsigned char *base = blk + UCX_GB_BLOCK_HDR;
        const unsigned char *rec = ucx_gb_find(base, ucx_u32(blk + UCX_GB_FROM_RANGES),
                                               ucx_u32(blk + UCX_GB_FROM_COARSE), u);
        if (rec != nullptr) {
            unsigned at = ucx_u16(rec + 6) + u - ucx_u16(rec);
            unsigned kind = ucx_u16(rec + 4);
            k = kind == 1   ? ucx_u16(base + 2u * ucx_u32(blk + UCX_GB_FROM_VALUES) + 2 * at)
                : kind == 2 ? at
                            : 0;
            if (k == 0) {
                buf[0] = (unsigned char)at;
                n = 1;
                goto write;
            }
        }
    } else if (u <= 0x10FFFF) {
        k = (long)u - 0x10000 + 189000 + 24067;
    }
    if (k < 0) {
        buf[0] = '?';
        n = 1;
        *sub = 1;
    } else if (k <= 24066) {
        buf[0] = (unsigned char)(0x81 + (k - 1) / 191);
        buf[1] = (unsigned char)(0x40 + (k - 1) % 191);
        n = 2;
    } else {
        long l = k - 24067;
        buf[0] = (unsigned char)(0x81 + l / 12600);
        buf[1] = (unsigned char)(0x30 + (l / 1260) % 10);
        buf[2] = (unsigned char)(0x81 + (l / 10) % 126);
        buf[3] = (unsigned char)(0x30 + l % 10);
        n = 4;
    }
write:
    if ((unsigned)(oend - *out) < n)
        return 1;
    for (unsigned i = 0; i < n; i++)
        *(*out)++ = buf[i];
    return 0;
}

// EBCDIC: the value of the byte or byte pair at p with the to-state of cs (UCX_SHIFT for a
// shift byte, which changes the state): bytes taken, or 0 when the input ends inside a pair.
static inline int ucx_eb_dbcs_get(UcxCodeSet *cs, const unsigned char *map, const unsigned char *p,
                                  const unsigned char *end, unsigned *v) {
    const unsigned char *t = cs->uc_table;
    unsigned b = p[0];
    if (cs->uc_to_state == 0) {
        if (b == UCX_SO) {
            cs->uc_to_state = 1;
            *v = UCX_SHIFT;
        } else if (invar_eb_to_ucs[b]) {
            *v = def_eb_to_ucs[b];
        } else {
            *v = ucx_u16(map + 4u * ucx_u16(t + UCX_HDR_TO_UCS) + 2 * b);
        }
        return 1;
    }
    if (b == UCX_SI) {
        cs->uc_to_state = 0;
        *v = UCX_SHIFT;
        return 1;
    }
    if (b < 0x40 || b == 0xFF) {
        *v = def_eb_to_ucs[b];
        return 1;
    }
    if (end - p < 2)
        return 0;
    *v = ucx_u16(map + 4u * ucx_u16(t + UCX_HDR_TO_UCS + 2 * b) + 2 * p[1]);
    return 2;
}

// EBCDIC double-byte: writes v with the from-state of cs, shifting as needed; 0, or 1 when it
// does not fit (state unchanged). *sub set for a substitute.
static inline int ucx_eb_dbcs_put(UcxCodeSet *cs, const unsigned char *map, unsigned v,
                                  unsigned char **out, unsigned char *oend, int *sub) {
    unsigned char *o = *out;
    long room = oend - o;
    if (v < 0x100 && invar_ucs_to_eb[v]) {
        unsigned char b = def_ucs_to_eb[v];
        if (cs->uc_from_state && v != UCX_SO) {
            if (room < 2)
                return 1;
            *o++ = UCX_SI;
            cs->uc_from_state = 0;
        } else {
            if (room < 1)
                return 1;
            if (v == UCX_SO)
                cs->uc_from_state = 1;
        }
        *o++ = b;
        *out = o;
        return 0;
    }
    unsigned code = ucx_dbcs_code(cs->uc_table, map, v);
    if (code == UCX_NONE) {
        code = UCX_EB_SUB;
        *sub = 1;
    }
    if (cs->uc_from_state == 0) {
        if (code < 0x100) {
            if (room < 1)
                return 1;
        } else {
            if (room < 3)
                return 1;
            *o++ = UCX_SO;
            cs->uc_from_state = 1;
        }
    } else if (code < 0x100) {
        if (room < 2)
            return 1;
        *o++ = UCX_SI;
        cs->uc_from_state = 0;
    } else if (room < 2) {
        return 1;
    }
    if (code >= 0x100)
        *o++ = (unsigned char)(code >> 8);
    *o++ = (unsigned char)code;
    *out = o;
    return 0;
}

// The flush step of EBCDIC double-byte output: 0, or 1 when the shift-in does not fit.
static inline int ucx_eb_dbcs_flush(UcxCodeSet *cs, unsigned char **out, unsigned char *oend) {
    if (cs->uc_from_state) {
        if (out == nullptr || *out == nullptr || *out >= oend)
            return 1;
        *(*out)++ = UCX_SI;
    }
    cs->uc_from_state = 0;
    return 0;
}

// EBCDIC single-byte, to UCS (UCX_NONE unmapped) and from UCS (-1 unmapped).
static inline unsigned ucx_eb_sbcs_value(const unsigned char *t, unsigned b) {
    return invar_eb_to_ucs[b] ? def_eb_to_ucs[b] : ucx_u16(t + UCX_HDR_TO_UCS + 2 * b);
}
static inline int ucx_eb_sbcs_byte(const unsigned char *t, const unsigned char *map, unsigned v) {
    if (v < 0x100 && invar_ucs_to_eb[v])
        return def_ucs_to_eb[v];
    return ucx_sbcs_byte(t, map, v);
}

#endif
