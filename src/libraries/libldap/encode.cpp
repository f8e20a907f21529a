// The classic BER encoder. While a constructed element is open its contents go to the
// innermost Seqorset record's position, after room for the tag and a five-octet length; the
// element's header is written when it closes, with the DER option in its minimal form.
#include "encode.h"

#include "ber_io.h"
#include "debug.h"
#include "fencode.h"
#include "lber_int.h"

#include <stdlib.h>
#include <string.h>

// The highest non-zero octet decides, so 0x7f21 takes two octets and a tag of 0 still takes one.
int ber_calc_taglen(uint32_t tag) {
    if (tag & 0xff000000u)
        return 4;
    if (tag & 0x00ff0000u)
        return 3;
    if (tag & 0x0000ff00u)
        return 2;
    return 1;
}

// Writes the highest octet first, the reverse of how ber_get_tag collects them. out needs room for
// taglen octets.
static void ber_tag_octets(uint32_t tag, int taglen, unsigned char *out) {
    for (int i = 0; i < taglen; i++)
        out[i] = (unsigned char)(tag >> (8 * (taglen - 1 - i)));
}

int ber_put_tag(BerElement *ber, uint32_t tag, int nosos) {
    unsigned char octets[4];
    int taglen = ber_calc_taglen(tag);
    ber_tag_octets(tag, taglen, octets);
    return ber_write(ber, octets, (uint32_t)taglen, nosos);
}

int ber_calc_lenlen(uint32_t len) {
    if (len <= 0x7f)
        return 1;
    if (len <= 0xff)
        return 2;
    if (len <= 0xffff)
        return 3;
    if (len <= 0xffffff)
        return 4;
    return 5;
}

// The minimal length octets: one up to 127, else 0x80 + k and k octets.
static int ber_len_octets(uint32_t len, unsigned char *out) {
    int lenlen = ber_calc_lenlen(len);
    if (lenlen == 1) {
        out[0] = (unsigned char)len;
        return 1;
    }
    // The low bits count the octets that follow: 300 has a lenlen of 3 and becomes 0x82 0x01 0x2c.
    out[0] = (unsigned char)(0x80 + lenlen - 1);
    for (int i = 1; i < lenlen; i++)
        out[i] = (unsigned char)(len >> (8 * (lenlen - 1 - i)));
    return lenlen;
}

int ber_put_len(BerElement *ber, uint32_t len, int nosos) {
    unsigned char octets[5];
    int lenlen = ber_len_octets(len, octets);
    return ber_write(ber, octets, (uint32_t)lenlen, nosos);
}

// Tag, length and contents of a primitive element; the total or -1.
static int ber_put_primitive(BerElement *ber, uint32_t tag, const void *head, uint32_t headlen,
                             const void *data, uint32_t len) {
    // head and data together form the contents, so the length covers both. The bit string uses
    // head for its leading octet, which saves copying the bits into a joined buffer.
    int taglen = ber_put_tag(ber, tag, 0);
    if (taglen < 0)
        return -1;
    int lenlen = ber_put_len(ber, headlen + len, 0);
    if (lenlen < 0 || (headlen > 0 && ber_write(ber, head, headlen, 0) < 0) ||
        (len > 0 && ber_write(ber, data, len, 0) < 0))
        return -1;
    return taglen + lenlen + (int)(headlen + len);
}

// Writes the shortest two's complement form by dropping leading octets that only repeat the sign.
int ber_put_int_or_enum(BerElement *ber, int value, uint32_t tag) {
    uint32_t v = (uint32_t)value;
    unsigned char skip = value < 0 ? 0xff : 0x00;
    int i = 0;
    // Stopping at 3 keeps at least one octet, so 0 is written as 0x00 and -1 as 0xff.
    while (i < 3 && (unsigned char)(v >> (24 - 8 * i)) == skip)
        i++;
    int len = 4 - i;
    unsigned char first = (unsigned char)(v >> (8 * (len - 1)));
    // The first octet's top bit must show the sign, or the reader gets another number. 128 would
    // be left as 0x80, so it becomes 0x00 0x80; -129 becomes 0xff 0x7f.
    if (((first & 0x80) != 0) != (value < 0))
        len++;
    // A non-negative int has its top bit clear, so len never exceeds 4.
    unsigned char octets[4];
    for (int k = 0; k < len; k++)
        octets[k] = (unsigned char)(v >> (8 * (len - 1 - k)));
    return ber_put_primitive(ber, tag, nullptr, 0, octets, (uint32_t)len);
}

// LBER_DEFAULT selects the universal INTEGER tag; another tag replaces it and leaves the contents
// the same.
int ber_put_int(BerElement *ber, int value, uint32_t tag) {
    return ber_put_int_or_enum(ber, value, tag == LBER_DEFAULT ? 0x02 : tag);
}

int ber_put_enum(BerElement *ber, int value, uint32_t tag) {
    return ber_put_int_or_enum(ber, value, tag == LBER_DEFAULT ? 0x0a : tag);
}

static int ber_put_ostring_INTERNAL(BerElement *ber, const char *data, uint32_t len, uint32_t tag,
                                    int xlate) {
    char *xbuf = nullptr;
    // Translation may change both data and len, so it must come before the header is written. xbuf
    // stays null without translation, which free accepts.
    if (xlate && len != 0 && ber_xlate_out(ber, &data, &len, &xbuf) != 0)
        return -1;
    int rc = ber_put_primitive(ber, tag == LBER_DEFAULT ? 0x04 : tag, nullptr, 0, data, len);
    // Released only after the write, since data may point into this buffer.
    free(xbuf);
    return rc;
}

int ber_put_ostring(BerElement *ber, const char *data, uint32_t len, uint32_t tag) {
    return ber_put_ostring_INTERNAL(ber, data, len, tag, 1);
}

int ber_put_ostring_w(BerElement *ber, const char *data, uint32_t len, uint32_t tag) {
    return ber_put_ostring_INTERNAL(ber, data, len, tag, 0);
}

// s must be a terminated string; its final zero is not encoded.
int ber_put_string(BerElement *ber, const char *s, uint32_t tag) {
    return ber_put_ostring(ber, s, (uint32_t)strlen(s), tag);
}

int ber_put_string_w(BerElement *ber, const char *s, uint32_t tag) {
    return ber_put_ostring_w(ber, s, (uint32_t)strlen(s), tag);
}

int ber_put_bitstring(BerElement *ber, const char *bits, uint32_t nbits, uint32_t tag) {
    // Rounds up in 64 bits so that a count near the 32-bit limit does not wrap. Ten bits need 2
    // octets and leave 6 unused.
    uint32_t n = (uint32_t)(((uint64_t)nbits + 7) / 8);
    unsigned char unused = (unsigned char)(n * 8 - nbits);
    // The count of unused bits is the first content octet, so an empty bit string still has one
    // octet of contents.
    return ber_put_primitive(ber, tag == LBER_DEFAULT ? 0x03 : tag, &unused, 1, bits, n);
}

int ber_put_null(BerElement *ber, uint32_t tag) {
    return ber_put_primitive(ber, tag == LBER_DEFAULT ? 0x05 : tag, nullptr, 0, nullptr, 0);
}

int ber_put_boolean(BerElement *ber, int value, uint32_t tag) {
    // DER requires 0xff for true, so other non-zero values are not passed through.
    unsigned char v = value ? 0xff : 0x00;
    return ber_put_primitive(ber, tag == LBER_DEFAULT ? 0x01 : tag, nullptr, 0, &v, 1);
}

// In a fast element ber_sos does not point to a Seqorset record, so it must not be cast to one.
static inline Seqorset *ber_innermost(BerElement *ber) {
    return ber_is_fast(ber) ? nullptr : (Seqorset *)ber->ber_sos;
}

int ber_start_seqorset(BerElement *ber, uint32_t tag) {
    if (ber_is_fast(ber))
        return -1;
    Seqorset *outer = ber_innermost(ber);
    int taglen = ber_calc_taglen(tag);
    // While an element is open, ber_ptr stays at the start of the outermost one, and the innermost
    // record holds the write position.
    char *pos = outer != nullptr ? outer->sos_ptr : ber->ber_ptr;
    if (ber->ber_buf == nullptr || ber->ber_end - pos < taglen + BER_SOS_LENROOM) {
        if (ber_realloc(ber, 1) != 0)
            return -1;
        // The buffer may have moved, so the position is read again.
        pos = outer != nullptr ? outer->sos_ptr : ber->ber_ptr;
    }
    Seqorset *sos = (Seqorset *)calloc(1, sizeof(*sos));
    if (sos == nullptr)
        return -1;
    sos->sos_ber = ber;
    sos->sos_first = pos;
    sos->sos_tag = tag;
    // Contents start behind the largest possible header, because their length is known only at
    // closing. ber_put_seqorset fills the gap.
    sos->sos_ptr = pos + taglen + BER_SOS_LENROOM;
    sos->sos_next = outer;
    // Linked in only after the steps that can fail, so a failed start leaves the chain as it was.
    ber->ber_sos = sos;
    return 0;
}

int ber_start_seq(BerElement *ber, uint32_t tag) {
    return ber_start_seqorset(ber, tag == LBER_DEFAULT ? 0x30 : tag);
}

int ber_start_set(BerElement *ber, uint32_t tag) {
    return ber_start_seqorset(ber, tag == LBER_DEFAULT ? 0x31 : tag);
}

// Closes the innermost open element, so elements close in the reverse order of their opening.
// Returns -1 when none is open.
int ber_put_seqorset(BerElement *ber) {
    Seqorset *sos = ber_innermost(ber);
    if (sos == nullptr)
        return -1;
    uint32_t len = sos->sos_clen;
    int taglen = ber_calc_taglen(sos->sos_tag);
    int der = (ber->ber_options & LBER_OPT_DER) != 0;
    unsigned char head[4 + 5];
    ber_tag_octets(sos->sos_tag, taglen, head);
    int lenlen;
    if (der) {
        lenlen = ber_len_octets(len, head + taglen);
    } else {
        // The fixed form, 0x84 and four octets, fills the reserved room exactly, so the contents
        // stay in place.
        lenlen = BER_SOS_LENROOM;
        head[taglen] = 0x84;
        for (int i = 0; i < 4; i++)
            head[taglen + 1 + i] = (unsigned char)(len >> (24 - 8 * i));
    }
    // The header goes to sos_first, which for the outermost element is still ber_ptr.
    memcpy(sos->sos_first, head, (size_t)(taglen + lenlen));
    // Closes the gap behind a short header. With a one-octet tag and 10 octets of contents the
    // header takes 2 of the 6 reserved octets, and the contents move down by 4. The ranges can
    // overlap, hence memmove.
    if (lenlen < BER_SOS_LENROOM)
        memmove(sos->sos_first + taglen + lenlen, sos->sos_first + taglen + BER_SOS_LENROOM, len);
    int total = taglen + lenlen + (int)len;
    if (sos->sos_next == nullptr) {
        // Only now does ber_ptr move past the finished element.
        ber->ber_ptr = sos->sos_first + total;
    } else {
        // The closed element counts as contents of its parent, whose write position still stood at
        // this element's start.
        sos->sos_next->sos_clen += (uint32_t)total;
        sos->sos_next->sos_ptr += total;
    }
    ber->ber_sos = sos->sos_next;
    free(sos);
    return total;
}

int ber_put_seq(BerElement *ber) {
    return ber_put_seqorset(ber);
}

int ber_put_set(BerElement *ber) {
    return ber_put_seqorset(ber);
}

// The cast back to int restores negative values, which arrive here as unsigned.
static int ber_print_int(BerElement *ber, uint32_t value, uint32_t tag, uint32_t deftag) {
    return ber_put_int_or_enum(ber, (int)value, tag == LBER_DEFAULT ? deftag : tag);
}

static int ber_print_start(BerElement *ber, uint32_t tag, uint32_t deftag) {
    return ber_start_seqorset(ber, tag == LBER_DEFAULT ? deftag : tag);
}

// Filled by position, so the order must follow the members of BerPrintOps.
const BerPrintOps ber_print_ops = {
    ber_print_int,   ber_put_ostring_INTERNAL, ber_put_bitstring, ber_put_null,
    ber_put_boolean, ber_print_start,          ber_put_seqorset,  0,
};

int ber_printf(BerElement *ber, const char *fmt, ...) {
    // Static, so the value is shared by all calls and threads, which is why it is atomic.
    static std::atomic<int> legacy{-1};
    int xlate = ber_xlate_wanted(ber, &legacy);
    va_list ap;
    va_start(ap, fmt);
    int rc = ber_printf_engine(&ber_print_ops, ber, xlate, fmt, ap);
    va_end(ap);
    return rc;
}

int ber_printf_w(BerElement *ber, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The table must fit the element, since ber_start_seqorset refuses fast ones.
    int rc =
        ber_printf_engine(ber_is_fast(ber) ? &fber_print_ops : &ber_print_ops, ber, 0, fmt, ap);
    va_end(ap);
    return rc;
}
