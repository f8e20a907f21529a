// Internals of the BER codec shared by its files only: the fast element's block layout and
// nesting stack, the classic encoder's Seqorset records, and the format engines that the fast
// and classic families share through tables of their primitive functions.
#ifndef KORV_LBER_INT_H
#define KORV_LBER_INT_H

#include "debug.h"
#include "ldap_int.h"

#include <atomic>
#include <stdarg.h>

// Fast element, one allocation:
//
//   offset                         size        contents
//   0                              sizeof rec  struct berelement
//   sizeof rec                     S           inline buffer (S = requested size rounded up
//                                              to a multiple of 4, so the stack is aligned)
//   sizeof rec + S                 404         FberStack: count, then 100 slots
//
// At creation ber_buf = ber_ptr = the inline buffer and ber_end = ber_sos = the stack. Slots
// hold the offset from ber_buf of the four reserved length octets of an open constructed
// element, so they survive the buffer moving to a separate allocation.
//
// A reading element (LBER_OPT_READER) is the bare record: a response's contents always come in
// a block of their own, and decoding never needs the stack, so neither is carried (the record
// is 80 octets against about 500). Its ber_sos is null and the encoder refuses to open a
// constructed element in it.
#define FBER_STACK_DEPTH 100
struct FberStack {
    uint32_t fs_count;                  // open constructed elements
    uint32_t fs_slot[FBER_STACK_DEPTH]; // offsets from ber_buf of their length octets
};
static_assert(sizeof(FberStack) == 4 + 4 * FBER_STACK_DEPTH, "count and 100 slots");

// The inline buffer of a fast element starts right behind the record; a reading element has
// none (null).
static inline char *fber_inline_buf(BerElement *ber) {
    return (ber->ber_options & LBER_OPT_READER) != 0 ? nullptr : (char *)ber + sizeof(*ber);
}
static inline int ber_is_fast(const BerElement *ber) {
    return (ber->ber_options & LBER_OPT_FAST) != 0;
}
// The nesting stack of a fast element; null for a reading element.
static inline FberStack *fber_stack(BerElement *ber) {
    return (FberStack *)ber->ber_sos;
}

// Classic encoder: one record per open constructed element, innermost first.
struct Seqorset {
    BerElement *sos_ber;
    uint32_t sos_clen;         // content octets written so far
    uint32_t sos_tag;          // tag value, 1 to 4 significant octets
    char *sos_first;           // first tag octet of the element
    char *sos_ptr;             // next content octet
    struct Seqorset *sos_next; // enclosing open element, or null
};
typedef struct Seqorset Seqorset;

// Classic constructed elements reserve the tag plus five length octets.
#define BER_SOS_LENROOM 5

// The BER dumps are written when the trace level has the mask of LDAP_TRC_BER.
#define LBER_BER_MASK 0x0010

// Largest content length the readers accept.
#define BER_MAX_LEN 0x7ffffff0u

// Legacy translation mode, read once per engine from the environment; *cache starts at -1.
int ber_legacy_xlate_mode(std::atomic<int> *cache);
// Whether a format engine translates the element's strings: not when its copy of the
// translation option is set, nor in the legacy mode.
static inline int ber_xlate_wanted(const BerElement *ber, std::atomic<int> *legacy) {
    return !ber_legacy_xlate_mode(legacy) && ber->ber_xlate_opt == 0;
}

// The encoder primitives one format engine drives. Fast ones return 0, classic ones the
// octets written; both -1 on failure. A tag of LBER_DEFAULT selects the letter's default.
struct BerPrintOps {
    int (*bpo_int_or_enum)(BerElement *ber, uint32_t value, uint32_t tag, uint32_t deftag);
    int (*bpo_ostring)(BerElement *ber, const char *data, uint32_t len, uint32_t tag, int xlate);
    int (*bpo_bitstring)(BerElement *ber, const char *bits, uint32_t nbits, uint32_t tag);
    int (*bpo_null)(BerElement *ber, uint32_t tag);
    int (*bpo_boolean)(BerElement *ber, int value, uint32_t tag);
    int (*bpo_start)(BerElement *ber, uint32_t tag, uint32_t deftag);
    int (*bpo_close)(BerElement *ber);
    int bpo_fast; // nonzero: set ber_len after a successful format
};
extern const BerPrintOps fber_print_ops;
extern const BerPrintOps ber_print_ops;

// The format engine of Part "encoding": xlate nonzero translates the string letters.
int ber_printf_engine(const BerPrintOps *ops, BerElement *ber, int xlate, const char *fmt,
                      va_list ap);

// The decoder primitives one format engine drives; tags are LBER_ERROR on failure.
struct BerScanOps {
    uint32_t (*bso_skip_tag)(BerElement *ber, uint32_t *len);
    uint32_t (*bso_peek_tag)(BerElement *ber, uint32_t *len);
    uint32_t (*bso_int)(BerElement *ber, int *out);
    uint32_t (*bso_boolean)(BerElement *ber, int *out);
    uint32_t (*bso_null)(BerElement *ber);
    uint32_t (*bso_stringa)(BerElement *ber, char **out, int xlate);
    uint32_t (*bso_stringb)(BerElement *ber, char *buf, uint32_t *len, int xlate);
    uint32_t (*bso_stringal)(BerElement *ber, struct berval **out, int xlate);
    uint32_t (*bso_string_len)(BerElement *ber, char **out, uint32_t *len);
    uint32_t (*bso_bitstringa)(BerElement *ber, char **out, int *nbits);
    uint32_t (*bso_skip_element)(BerElement *ber);
    uint32_t (*bso_first)(BerElement *ber, uint32_t *len, char **end);
    uint32_t (*bso_next)(BerElement *ber, uint32_t *len, char *end);
    void (*bso_dump)(BerElement *ber, int direction);
};
extern const BerScanOps fber_scan_ops;
extern const BerScanOps ber_scan_ops;

// name: the format function named in the traces.
uint32_t ber_scanf_engine(const BerScanOps *ops, BerElement *ber, int xlate, const char *name,
                          const char *fmt, va_list ap);

// Dump of a buffer: the password values are masked in a copy of [start, start + len), and
// the octets from start + from on go to the trace. Masking sees the whole buffer, so a
// partial dump of a request never shows a credential that its tail carries.
void ber_bprint_from(const char *start, uint32_t len, uint32_t from);

// A SASL security layer on a Sockbuf. Records are a 4-octet big-endian length and that many
// octets; the codec unwraps one whole record (length included) and wraps at most sl_maxout clear
// octets into one. The codec's output stays valid until its next call in the same direction.
struct BerSaslLayer {
    const struct BerSaslCodec *sl_codec;
    void *sl_ctx;       // the codec's, released through sc_release with the layer
    uint32_t sl_maxout; // most clear octets per record sent (the peer's buffer)
    uint32_t sl_maxin;  // most octets of a record received (ours, as negotiated)
    // Reading (read lock): octets read before the layer began, a record arriving, and the clear
    // octets of the last record not yet taken.
    char *sl_carry;
    uint32_t sl_carry_len, sl_carry_off;
    char *sl_rec;         // 4 + sl_maxin octets, allocated on the first record
    uint32_t sl_rec_have; // octets of the current record in, its length octets included
    const char *sl_clear; // the codec's output
    uint32_t sl_clear_len, sl_clear_off;
    const char *sl_failure; // why the stream was refused; every later read fails
    char sl_failure_text[160];
    // Writing (the one sending thread): the wrapped record not yet wholly sent.
    char *sl_out;
    uint32_t sl_out_len, sl_out_off, sl_out_cap;
};

// Secure-socket helpers shared by both stream families.
int ber_secure_read(struct Sockbuf *sb, void *buf, int len, int *nread);
int ber_secure_write(struct Sockbuf *sb, const void *buf, int len, int *nwritten);
const char *ber_secure_strerror(int rc);

// The non-blocking socket functions of both families; classic selects the classic twin's
// trace texts.
int ber_socket_read_nb_common(struct Sockbuf *sb, void *dst, int count, int *would_block,
                              int classic);
int ber_read_direct_nb_common(struct Sockbuf *sb, void *dst, int count, int *left, int classic);
int ber_flush_nb_common(struct Sockbuf *sb, BerElement *ber, int classic);
// Start of a flush: the write position set and the octets still to write traced and dumped
// under the flushing function's name.
void ber_flush_start(const char *name, struct Sockbuf *sb, BerElement *ber);

// Shared value readers of both decoders; skip reads the tag and length in the family's way.
typedef uint32_t (*BerSkipTagFn)(BerElement *ber, uint32_t *len);
uint32_t ber_read_value(BerElement *ber, BerSkipTagFn skip, char **out, uint32_t *outlen,
                        int xlate);
uint32_t ber_read_value_into(BerElement *ber, BerSkipTagFn skip, char *buf, uint32_t *size,
                             int xlate);
uint32_t ber_read_berval(BerElement *ber, BerSkipTagFn skip, struct berval **out, int xlate);
uint32_t ber_read_bits(BerElement *ber, BerSkipTagFn skip, char **out, int *nbits);

// Translation of an outgoing string for the encoders: on 0, *data and *len describe the
// octets to write and *xbuf (released by the caller) the block holding them, if any.
int ber_xlate_out(const BerElement *ber, const char **data, uint32_t *len, char **xbuf);

#endif
