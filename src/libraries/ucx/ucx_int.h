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

// Reads one UTF-8 sequence: the bytes it takes, with the value in *v, or 0 when the input ends
// inside it. Malformed input (a stray continuation byte, a lead byte C0, C1 or F8-FF, an
// overlong three- or four-byte form, a continuation byte missing) gives UCX_BAD for the lead
// byte and the continuation bytes that were valid, so the byte that broke the sequence is read
// again as the next character: "C3 27" is a substitute and a quote. Lead bytes 0xF0-0xF7 take
// four bytes; the table-driven families have no characters above 0xFFFF and substitute for
// them.
static inline int ucx_get_utf8(const unsigned char *p, const unsigned char *end, unsigned *v) {
    unsigned b = p[0];
    if (b < 0x80) {
        *v = b;
        return 1;
    }
    if (b < 0xC2 || b >= 0xF8) {
        *v = UCX_BAD;
        return 1;
    }
    int n = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The first continuation byte of E0 and F0 excludes the overlong forms.
    unsigned lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    unsigned value = b & (0x7Fu >> n);
    for (int i = 1; i < n; i++) {
        if (end - p <= i)
            return 0;
        unsigned c = p[i];
        if (c < (i == 1 ? lo : 0x80) || c > 0xBF) {
            *v = UCX_BAD;
            return i;
        }
        value = value << 6 | (c & 0x3F);
    }
    *v = value;
    return n;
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

// GB18030: the three lists of one direction.
struct ucx_gb_lists {
    const unsigned char *ranges, *coarse, *values;
};

// What the per-character helpers of one call read, found once per call.
struct ucx_ctx {
    UcxCodeSet *cs;
    const unsigned char *t, *map;
    ucx_gb_lists gb; // GB18030 tables only
};

static inline ucx_ctx ucx_ctx_of(UcxCodeSet *cs) {
    const unsigned char *t = cs->uc_table;
    return {cs, t, t != nullptr ? ucx_map(t) : nullptr, {nullptr, nullptr, nullptr}};
}

static inline ucx_gb_lists ucx_gb_direction(const unsigned char *t, int to_ucs) {
    const unsigned char *blk = t + ucx_u16(t + UCX_HDR_GB_BLOCK);
    const unsigned char *base = blk + UCX_GB_BLOCK_HDR;
    int at = to_ucs ? UCX_GB_TO_RANGES : UCX_GB_FROM_RANGES;
    return {base + 2u * ucx_u32(blk + at), base + 2u * ucx_u32(blk + at + 4),
            base + 2u * ucx_u32(blk + at + 8)};
}

// Code-set side of every family, in two shapes the drivers below take:
//   get: the value of the character at p in *v (UCX_NONE or UCX_BAD: a substitute; UCX_SHIFT:
//        a shift byte, nothing to write) and the bytes it takes, or 0 when the input ends
//        inside it. The ASCII-based families are asked only for bytes from 0x80.
//   put: writes v, setting *sub for a substitute; 0, or 1 when it does not fit.
typedef int ucx_get_fn(const ucx_ctx *c, const unsigned char *p, const unsigned char *end,
                       unsigned *v);
typedef int ucx_put_fn(const ucx_ctx *c, unsigned v, unsigned char **out, unsigned char *oend,
                       int *sub);

static inline int ucx_put_byte(unsigned b, unsigned char **out, unsigned char *oend) {
    if (*out >= oend)
        return 1;
    *(*out)++ = (unsigned char)b;
    return 0;
}

// A double-byte code (types 2 and 4): below 0x100 one byte, else high byte first.
static inline int ucx_put_code(unsigned code, unsigned char **out, unsigned char *oend) {
    if (code < 0x100)
        return ucx_put_byte(code, out, oend);
    if (oend - *out < 2)
        return 1;
    (*out)[0] = (unsigned char)(code >> 8);
    (*out)[1] = (unsigned char)code;
    *out += 2;
    return 0;
}

// Single-byte tables: the byte for v, or -1 when unmapped (the substitution byte of the pages
// stands for "unmapped" unless v is the value that really maps to it).
static inline int ucx_sbcs_byte(const unsigned char *t, const unsigned char *map, unsigned v) {
    if (v >= UCX_NONE)
        return -1;
    unsigned b = ucx_page(t, map, v)[v & 0xFF];
    if (b == t[UCX_HDR_SUB_BYTE] && v != ucx_u16(t + UCX_HDR_SUB_UCS))
        return -1;
    return (int)b;
}

// Double-byte from-UCS pages (types 2 and 4): the code for v, or UCX_NONE.
static inline unsigned ucx_dbcs_code(const unsigned char *t, const unsigned char *map, unsigned v) {
    if (v >= UCX_NONE)
        return UCX_NONE;
    return ucx_u16(ucx_page(t, map, v) + 2 * (v & 0xFF));
}

// Type 1.
static inline int ucx_sbcs_get(const ucx_ctx *c, const unsigned char *p, const unsigned char *end,
                               unsigned *v) {
    *v = ucx_u16(c->t + UCX_HDR_TO_UCS + 2 * p[0]);
    return 1;
}
static inline int ucx_sbcs_put(const ucx_ctx *c, unsigned v, unsigned char **out,
                               unsigned char *oend, int *sub) {
    int b = ucx_sbcs_byte(c->t, c->map, v);
    *sub = b < 0;
    return ucx_put_byte(b < 0 ? '?' : (unsigned)b, out, oend);
}

// Type 2: a single byte or a lead byte and one more.
static inline int ucx_dbcs_get(const ucx_ctx *c, const unsigned char *p, const unsigned char *end,
                               unsigned *v) {
    unsigned b = p[0];
    unsigned n = c->t[UCX_HDR_LEAD_LEN + b];
    if (n == 1) {
        *v = ucx_u16(c->map + 4u * ucx_u16(c->t + UCX_HDR_TO_UCS) + 2 * b);
        return 1;
    }
    if (n != 2) {
        *v = UCX_NONE;
        return 1;
    }
    if (end - p < 2)
        return 0;
    *v = ucx_u16(c->map + 4u * ucx_u16(c->t + UCX_HDR_TO_UCS + 2 * b) + 2 * p[1]);
    // An ASCII byte that is no trail byte of this lead is a character of its own: the lead
    // alone is the substitute, and a ')' or the closing NUL after it survives.
    return *v == UCX_NONE && p[1] < 0x80 ? 1 : 2;
}
static inline int ucx_dbcs_put(const ucx_ctx *c, unsigned v, unsigned char **out,
                               unsigned char *oend, int *sub) {
    unsigned code = ucx_dbcs_code(c->t, c->map, v);
    *sub = code == UCX_NONE;
    return ucx_put_code(*sub ? '?' : code, out, oend);
}

// Type 3: sequences walked through the to-UCS nodes; all n bytes are taken, mapped or not,
// unless one of them is ASCII, which no sequence of these (EUC) code sets holds: the bytes
// before it are the substitute and it is read again as a character of its own.
static inline int ucx_mbcs_get(const ucx_ctx *c, const unsigned char *p, const unsigned char *end,
                               unsigned *v) {
    unsigned b = p[0];
    unsigned n = c->t[UCX_HDR_LEAD_LEN + b];
    unsigned e = ucx_u16(c->t + UCX_HDR_TO_UCS + 2 * b);
    if (n == 1) {
        *v = e;
        return 1;
    }
    if (n < 2 || n == 255) {
        *v = UCX_NONE;
        return 1;
    }
    unsigned avail = (unsigned)(end - p) < n ? (unsigned)(end - p) : n;
    for (unsigned i = 1; i < avail; i++) {
        if (p[i] < 0x80) {
            *v = UCX_NONE;
            return (int)i;
        }
    }
    if (avail < n)
        return 0;
    if (n == 2 && e != UCX_NONE) { // the common case without the loop
        const unsigned char *node = c->map + 4u * e;
        unsigned at = p[1] - ucx_u16(node + 2);
        *v = at < ucx_u16(node) ? ucx_u16(node + 4 + 2 * at) : UCX_NONE;
        return 2;
    }
    for (unsigned i = 1; i < n && e != UCX_NONE; i++) {
        const unsigned char *node = c->map + 4u * e;
        unsigned at = p[i] - ucx_u16(node + 2);
        e = at < ucx_u16(node) ? ucx_u16(node + 4 + 2 * at) : UCX_NONE;
    }
    *v = e;
    return (int)n;
}
static inline int ucx_mbcs_put(const ucx_ctx *c, unsigned v, unsigned char **out,
                               unsigned char *oend, int *sub) {
    unsigned prefix = UCX_NONE, code = UCX_NONE;
    if (v < UCX_NONE) {
        const unsigned char *e = ucx_page(c->t, c->map, v) + 4 * (v & 0xFF);
        prefix = ucx_u16(e);
        code = ucx_u16(e + 2);
    }
    *sub = code >= 0x100 && prefix == UCX_NONE;
    if (*sub || code < 0x100)
        return ucx_put_byte(*sub ? '?' : code, out, oend);
    const unsigned char *rec = c->map + 16u * prefix;
    unsigned n = ucx_u16(rec + 14);
    unsigned char *o = *out;
    if ((unsigned)(oend - o) < n + 2)
        return 1;
    for (unsigned i = 0; i < n; i++)
        *o++ = rec[i];
    *o++ = (unsigned char)(code >> 8);
    *o++ = (unsigned char)code;
    *out = o;
    return 0;
}

// GB18030: the record holding key, walked to from its coarse entry, or null. The table check
// at load time walks every key, so the walk stays inside the image.
static inline const unsigned char *ucx_gb_find(const ucx_gb_lists *g, unsigned key) {
    const unsigned char *rec =
        g->ranges + 8u * ucx_u16(g->coarse + 2 * (key >> UCX_GB_COARSE_SHIFT));
    for (;; rec += 8) {
        if (ucx_u16(rec) > key)
            return nullptr;
        if (key <= ucx_u16(rec + 2))
            return rec;
    }
}

// Type 10, with c->gb holding the to-UCS lists.
static inline int ucx_gb_get(const ucx_ctx *c, const unsigned char *p, const unsigned char *end,
                             unsigned *v) {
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
    // Trail bytes outside their ranges are refused rather than folded into a key: a broken
    // four-byte form is a substitute for its first byte alone, a broken two-byte form for both
    // bytes unless the second is ASCII, which is then read again.
    *v = UCX_BAD;
    if (b2 >= 0x30 && b2 <= 0x39) {
        if (end - p >= 3 && (p[2] < 0x81 || p[2] == 0xFF))
            return 1;
        if (end - p < 4)
            return 0;
        if (p[3] < 0x30 || p[3] > 0x39)
            return 1;
        key = ((((long)(b1 & 0x7F) * 10 + b2) * 126 + p[2]) * 10 + p[3]) - 50351;
        n = 4;
    } else if ((b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0x80 && b2 <= 0xFE)) {
        key = (long)b1 * 191 + b2 - 24702;
        n = 2;
    } else {
        return b2 < 0x80 ? 1 : 2;
    }
    if (key >= 0xFFFF) {
        if (key >= 213067 && key <= 1261642)
            *v = (unsigned)(key - 147531);
    } else if (key >= 0) {
        const unsigned char *rec = ucx_gb_find(&c->gb, (unsigned)key);
        if (rec != nullptr) {
            unsigned at = ucx_u16(rec + 6) + (unsigned)key - ucx_u16(rec);
            unsigned kind = ucx_u16(rec + 4);
            if (kind == 1)
                *v = ucx_u16(c->gb.values + 2 * at);
            else if (kind == 2 && at < UCX_NONE)
                *v = at;
        }
    }
    return n == 2 && *v == UCX_BAD && b2 < 0x80 ? 1 : n;
}

// Type 10, with c->gb holding the from-UCS lists; u >= 0x80.
static inline int ucx_gb_put(const ucx_ctx *c, unsigned u, unsigned char **out, unsigned char *oend,
                             int *sub) {
    unsigned char *o = *out;
    long k = -1;
    if (u < 0x10000) {
        const unsigned char *rec = ucx_gb_find(&c->gb, u);
        if (rec != nullptr) {
            unsigned at = ucx_u16(rec + 6) + u - ucx_u16(rec);
            unsigned kind = ucx_u16(rec + 4);
            k = kind == 1 ? ucx_u16(c->gb.values + 2 * at) : kind == 2 ? at : 0;
            if (k == 0)
                return ucx_put_byte(at & 0xFF, out, oend);
        }
    } else if (u <= 0x10FFFF) {
        k = (long)u - 0x10000 + 189000 + 24067;
    }
    *sub = k < 0;
    if (k < 0)
        return ucx_put_byte('?', out, oend);
    if (k <= 24066)
        return ucx_put_code(
            (unsigned)(0x81 + (k - 1) / 191) << 8 | (unsigned)(0x40 + (k - 1) % 191), out, oend);
    if (oend - o < 4)
        return 1;
    unsigned long l = (unsigned long)(k - 24067);
    o[0] = (unsigned char)(0x81 + l / 12600);
    o[1] = (unsigned char)(0x30 + (l / 1260) % 10);
    o[2] = (unsigned char)(0x81 + (l / 10) % 126);
    o[3] = (unsigned char)(0x30 + l % 10);
    *out = o + 4;
    return 0;
}

// Type 4, with the to-state of c->cs; a shift byte changes the state and writes nothing.
static inline int ucx_eb_dbcs_get(const ucx_ctx *c, const unsigned char *p,
                                  const unsigned char *end, unsigned *v) {
    UcxCodeSet *cs = c->cs;
    unsigned b = p[0];
    if (cs->uc_to_state == 0) {
        if (b == UCX_SO) {
            cs->uc_to_state = 1;
            *v = UCX_SHIFT;
        } else if (invar_eb_to_ucs[b]) {
            *v = def_eb_to_ucs[b];
        } else {
            *v = ucx_u16(c->map + 4u * ucx_u16(c->t + UCX_HDR_TO_UCS) + 2 * b);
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
    *v = ucx_u16(c->map + 4u * ucx_u16(c->t + UCX_HDR_TO_UCS + 2 * b) + 2 * p[1]);
    return 2;
}

// Type 4, with the from-state of c->cs: shifts as needed, the state unchanged when the
// character does not fit.
static inline int ucx_eb_dbcs_put(const ucx_ctx *c, unsigned v, unsigned char **out,
                                  unsigned char *oend, int *sub) {
    UcxCodeSet *cs = c->cs;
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
    unsigned code = ucx_dbcs_code(c->t, c->map, v);
    *sub = code == UCX_NONE;
    if (*sub)
        code = UCX_EB_SUB;
    int shift = cs->uc_from_state ? code < 0x100 : code >= 0x100;
    if (room < (code < 0x100 ? 1 : 2) + shift)
        return 1;
    if (shift) {
        *o++ = cs->uc_from_state ? UCX_SI : UCX_SO;
        cs->uc_from_state ^= 1;
    }
    *out = o;
    return ucx_put_code(code, out, oend);
}

// The flush step of type 4 output: 0, or 1 when the shift-in does not fit.
static inline int ucx_eb_dbcs_flush(UcxCodeSet *cs, unsigned char **out, unsigned char *oend) {
    if (cs->uc_from_state) {
        if (out == nullptr || *out == nullptr || *out >= oend)
            return 1;
        *(*out)++ = UCX_SI;
    }
    cs->uc_from_state = 0;
    return 0;
}

// Type 8: the invariant characters by the built-in tables, the others by the table.
static inline int ucx_eb_sbcs_get(const ucx_ctx *c, const unsigned char *p,
                                  const unsigned char *end, unsigned *v) {
    unsigned b = p[0];
    *v = invar_eb_to_ucs[b] ? def_eb_to_ucs[b] : ucx_u16(c->t + UCX_HDR_TO_UCS + 2 * b);
    return 1;
}
static inline int ucx_eb_sbcs_put(const ucx_ctx *c, unsigned v, unsigned char **out,
                                  unsigned char *oend, int *sub) {
    int b = v < 0x100 && invar_ucs_to_eb[v] ? def_ucs_to_eb[v] : ucx_sbcs_byte(c->t, c->map, v);
    *sub = b < 0;
    return ucx_put_byte(b < 0 ? UCX_EB_SUB : (unsigned)b, out, oend);
}

// Copies the ASCII bytes at the start of [*in, end) while output space lasts.
static inline void ucx_copy_ascii(const unsigned char **in, const unsigned char *end,
                                  unsigned char **out, unsigned char *oend) {
    const unsigned char *p = *in;
    unsigned char *o = *out;
    const unsigned char *stop = (end - p) < (oend - o) ? end : p + (oend - o);
    while (p < stop && *p < 0x80)
        *o++ = *p++;
    *in = p;
    *out = o;
}

// The drivers: one loop per Unicode side, run with a family's get or put, which the compiler
// inlines at each call. `ascii` passes bytes and values below 0x80 through without the family;
// `pairs` reads UCS-2 surrogate pairs as one character. A substitute is counted once written.
#define UCX_DRIVER static inline __attribute__((always_inline)) int

UCX_DRIVER ucx_run_to_ucs2(const ucx_ctx *c, ucx_get_fn *get, int ascii, const unsigned char **in,
                           const unsigned char *end, unsigned short **out, unsigned short *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *p = *in;
    unsigned short *o = *out;
    int r = 0;
    while (p < end) {
        unsigned v = *p;
        int n = 1;
        if ((!ascii || v >= 0x80) && (n = get(c, p, end, &v)) == 0) {
            r = 2;
            break;
        }
        if (v != UCX_SHIFT) {
            int sub = v == UCX_NONE || v == UCX_BAD;
            if (ucx_put_ucs2(sub ? '?' : v, &o, oend)) {
                r = 1;
                break;
            }
            c->cs->uc_count += sub;
        }
        p += n;
    }
    *in = p;
    *out = o;
    return r;
}

UCX_DRIVER ucx_run_to_utf8(const ucx_ctx *c, ucx_get_fn *get, int ascii, const unsigned char **in,
                           const unsigned char *end, unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        if (ascii) {
            ucx_copy_ascii(&p, end, &o, oend);
            if (p >= end)
                break;
        }
        unsigned v = *p;
        int n = 1;
        if ((!ascii || v >= 0x80) && (n = get(c, p, end, &v)) == 0) {
            r = 2;
            break;
        }
        if (v != UCX_SHIFT) {
            int sub = v == UCX_NONE || v == UCX_BAD;
            if (ucx_put_utf8(sub ? '?' : v, &o, oend)) {
                r = 1;
                break;
            }
            c->cs->uc_count += sub;
        }
        p += n;
    }
    *in = p;
    *out = o;
    return r;
}

UCX_DRIVER ucx_run_from_ucs2(const ucx_ctx *c, ucx_put_fn *put, int ascii, int pairs,
                             const unsigned short **in, const unsigned short *end,
                             unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned short *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        unsigned v = *p;
        int n = 1, sub = 0;
        if (ascii && v < 0x80) {
            if (ucx_put_byte(v, &o, oend)) {
                r = 1;
                break;
            }
        } else {
            if (pairs && (n = ucx_get_ucs2_pair(p, end, &v)) == 0) {
                r = 2;
                break;
            }
            if (put(c, v, &o, oend, &sub)) {
                r = 1;
                break;
            }
        }
        c->cs->uc_count += sub;
        p += n;
    }
    *in = p;
    *out = o;
    return r;
}

UCX_DRIVER ucx_run_from_utf8(const ucx_ctx *c, ucx_put_fn *put, int ascii, const unsigned char **in,
                             const unsigned char *end, unsigned char **out, unsigned char *oend) {
    if (in == nullptr || *in == nullptr)
        return 0;
    const unsigned char *p = *in;
    unsigned char *o = *out;
    int r = 0;
    while (p < end) {
        if (ascii) {
            ucx_copy_ascii(&p, end, &o, oend);
            if (p >= end)
                break;
        }
        unsigned v;
        int n = ucx_get_utf8(p, end, &v), sub = 0;
        if (n == 0) {
            r = 2;
            break;
        }
        if (ascii && v < 0x80 ? ucx_put_byte(v, &o, oend) : put(c, v, &o, oend, &sub)) {
            r = 1;
            break;
        }
        c->cs->uc_count += sub;
        p += n;
    }
    *in = p;
    *out = o;
    return r;
}

#endif
