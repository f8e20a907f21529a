// The fast BER encoder and the format engine shared with the classic encoder. Fast items
// use fixed length forms (one octet up to 127, else 0x84 and four octets; always the long
// form for constructed elements), so an open element's length is patched in place when it
// closes and nothing is ever moved.
#include "fencode.h"

#include "debug.h"
#include "fber_io.h"
#include "lber_int.h"
#include "ldap_xlate.h"

#include <stdlib.h>
#include <string.h>

// Writes LDAP values as BER into a growable buffer. The printf-style entry points decide once per
// call whether strings are translated, then the engine walks the format and calls one primitive
// per value through a table of functions. Each fast primitive reserves room before it writes at
// ber_ptr. Opening and closing a constructed element share the element's nesting stack, so closes
// must pair with opens, innermost first. The translation table held here is process-wide, and
// strings pass through it on their way into the buffer.
static std::atomic<const BerXlateOps *> ber_xlate_ops{&ldap_xlate_ber_ops};

void ber_set_xlate_ops(const BerXlateOps *ops) {
    // The release store pairs with the acquire load in ber_get_xlate_ops, so a thread that sees
    // the new pointer also sees the table contents written before this call.
    ber_xlate_ops.store(ops, std::memory_order_release);
}

const BerXlateOps *ber_get_xlate_ops(void) {
    return ber_xlate_ops.load(std::memory_order_acquire);
}

// A negative cache means not read yet. The variable's presence alone turns the mode on, whatever
// its text. Threads that race on the first call may each read the environment, and later changes
// to it go unnoticed.
int ber_legacy_xlate_mode(std::atomic<int> *cache) {
    int mode = cache->load(std::memory_order_relaxed);
    if (mode < 0) {
        char *value = ldap_getenv("LDAP_LEGACY_UTF8_XLATE_MODE");
        mode = value != nullptr;
        free(value);
        LDAP_TRACE(LDAP_TRC_BER, mode ? "LDAP_LEGACY_UTF8_XLATE_MODE = true\n"
                                      : "LDAP_LEGACY_UTF8_XLATE_MODE = false\n");
        cache->store(mode, std::memory_order_relaxed);
    }
    return mode;
}

int ber_xlate_out(const BerElement *ber, const char **data, uint32_t *len, char **xbuf) {
    const BerXlateOps *ops = ber_get_xlate_ops();
    int (*fn)(char **, uint32_t *, int) = nullptr;
    if (ops != nullptr)
        fn = ber->ber_version > 2 ? ops->bx_local_to_utf8 : ops->bx_local_to_ascii;
    char *out = (char *)*data;
    uint32_t olen = *len;
    // The release flag is 0 because the input still belongs to the caller. The outputs are
    // assigned only after success, so a failure leaves *data, *len and *xbuf untouched.
    if (fn == nullptr || fn(&out, &olen, 0) != 0)
        return -1;
    *xbuf = out;
    *data = out;
    *len = olen;
    return 0;
}

// Room for n more octets: the buffer grows unless ber_ptr + n < ber_end.
static inline int fber_room(BerElement *ber, size_t n) {
    if ((size_t)(ber->ber_end - ber->ber_ptr) > n)
        return 0;
    // Keeps the request within 31 bits, so the cast below cannot cut it.
    if (n > 0x7fffffffu)
        return -1;
    return fber_extend(ber, (uint32_t)n);
}

static inline void fber_put_be32(char *p, uint32_t v) {
    p[0] = (char)(v >> 24);
    p[1] = (char)(v >> 16);
    p[2] = (char)(v >> 8);
    p[3] = (char)v;
}

// Must agree with fber_put_len, since callers reserve room by this count: 127 takes one octet, 128
// takes five.
static inline size_t fber_lenlen(size_t len) {
    return len <= 127 ? 1 : 5;
}

static inline void fber_put_len(BerElement *ber, uint32_t len) {
    if (len <= 127) {
        *ber->ber_ptr++ = (char)len;
    } else {
        *ber->ber_ptr++ = (char)0x84;
        // A length of 300 becomes 84 00 00 01 2c.
        fber_put_be32(ber->ber_ptr, len);
        ber->ber_ptr += 4;
    }
}

int fber_put_int_or_enum(BerElement *ber, uint32_t value, uint32_t tag, uint32_t deftag) {
    if (tag == LBER_DEFAULT)
        tag = deftag;
    // One octet holds only 0 to 127, because BER integers are signed and a lone 0x80 would read
    // back as -128. So 128 is written as 04 00 00 00 80, and -1, which arrives as 0xffffffff, as
    // 04 ff ff ff ff.
    if (value < 128) {
        if (fber_room(ber, 3) != 0)
            return -1;
        ber->ber_ptr[0] = (char)tag;
        ber->ber_ptr[1] = 0x01;
        ber->ber_ptr[2] = (char)value;
        ber->ber_ptr += 3;
    } else {
        if (fber_room(ber, 6) != 0)
            return -1;
        ber->ber_ptr[0] = (char)tag;
        ber->ber_ptr[1] = 0x04;
        fber_put_be32(ber->ber_ptr + 2, value);
        ber->ber_ptr += 6;
    }
    return 0;
}

int fber_put_ostring_INTERNAL(BerElement *ber, const char *data, uint32_t len, uint32_t tag,
                              int xlate) {
    if (tag == LBER_DEFAULT)
        tag = 0x04;
    if (fber_room(ber, 1 + fber_lenlen(len) + (size_t)len) != 0)
        return -1;
    *ber->ber_ptr++ = (char)tag;
    char *xbuf = nullptr;
    // An empty string skips translation, so it can be written even when no translation functions
    // are installed.
    if (xlate && len != 0) {
        if (ber_xlate_out(ber, &data, &len, &xbuf) != 0)
            return -1;
        // Translation may lengthen the string, so room is checked again with the new length. The
        // tag is already written and no longer counted.
        if (fber_room(ber, fber_lenlen(len) + (size_t)len) != 0) {
            free(xbuf);
            return -1;
        }
    }
    fber_put_len(ber, len);
    if (len > 0)
        memcpy(ber->ber_ptr, data, len);
    ber->ber_ptr += len;
    free(xbuf);
    return 0;
}

int fber_put_ostring(BerElement *ber, const char *data, uint32_t len, uint32_t tag) {
    return fber_put_ostring_INTERNAL(ber, data, len, tag, 1);
}

int fber_put_ostring_w(BerElement *ber, const char *data, uint32_t len, uint32_t tag) {
    return fber_put_ostring_INTERNAL(ber, data, len, tag, 0);
}

int fber_put_bitstring(BerElement *ber, const char *bits, uint32_t nbits, uint32_t tag) {
    if (tag == LBER_DEFAULT)
        tag = 0x03;
    // Widened before adding 7 so that a bit count near the 32-bit limit cannot wrap. Twelve bits
    // give n = 2, a length of 3 and 16 - 12 = 4 unused bits; zero bits give a length of 1 and a
    // lone zero octet.
    size_t n = ((size_t)nbits + 7) / 8;
    if (n + 1 > 0x7fffffffu || fber_room(ber, 1 + fber_lenlen(n + 1) + n + 1) != 0)
        return -1;
    *ber->ber_ptr++ = (char)tag;
    fber_put_len(ber, (uint32_t)(n + 1));
    *ber->ber_ptr++ = (char)(n * 8 - nbits);
    if (n > 0)
        memcpy(ber->ber_ptr, bits, n);
    ber->ber_ptr += n;
    return 0;
}

int fber_put_null(BerElement *ber, uint32_t tag) {
    if (fber_room(ber, 2) != 0)
        return -1;
    ber->ber_ptr[0] = (char)(tag == LBER_DEFAULT ? 0x05 : tag);
    ber->ber_ptr[1] = 0x00;
    ber->ber_ptr += 2;
    return 0;
}

int fber_put_boolean(BerElement *ber, int value, uint32_t tag) {
    if (fber_room(ber, 3) != 0)
        return -1;
    ber->ber_ptr[0] = (char)(tag == LBER_DEFAULT ? 0x01 : tag);
    ber->ber_ptr[1] = 0x01;
    // DER requires 0xff for true, so any nonzero value is normalised to it.
    ber->ber_ptr[2] = (char)(value ? 0xff : 0x00);
    ber->ber_ptr += 3;
    return 0;
}

int fber_start_seqorset(BerElement *ber, uint32_t tag, uint32_t deftag) {
    if (!ber_is_fast(ber))
        return -1;
    FberStack *stack = fber_stack(ber);
    // The stack is checked before room is made, so a refused open leaves the buffer alone. The six
    // octets are the tag, 0x84 and the four length octets that fber_put_seqorset fills in.
    if (stack == nullptr || stack->fs_count >= FBER_STACK_DEPTH || fber_room(ber, 6) != 0)
        return -1;
    *ber->ber_ptr++ = (char)(tag == LBER_DEFAULT ? deftag : tag);
    *ber->ber_ptr++ = (char)0x84;
    stack->fs_slot[stack->fs_count++] = (uint32_t)(ber->ber_ptr - ber->ber_buf);
    ber->ber_ptr += 4;
    return 0;
}

int fber_put_seqorset(BerElement *ber) {
    if (!ber_is_fast(ber))
        return -1;
    FberStack *stack = fber_stack(ber);
    if (stack == nullptr || stack->fs_count == 0)
        return -1;
    char *lenp = ber->ber_buf + stack->fs_slot[--stack->fs_count];
    // The content starts right after the four length octets. A sequence at offset 0 holding the
    // integer 5 has slot 2 and ber_ptr at offset 9, so the length is 9 - (2 + 4) = 3.
    fber_put_be32(lenp, (uint32_t)(ber->ber_ptr - (lenp + 4)));
    return 0;
}

// Stops at the first letter that fails; what earlier letters wrote stays in the buffer. Open
// elements are kept in the element and not here, so a '{' may be closed by a later call. With
// classic primitives the result is that of the last letter handled, not a total.
int ber_printf_engine(const BerPrintOps *ops, BerElement *ber, int xlate, const char *fmt,
                      va_list ap) {
    int rc = 0;
    for (const char *p = fmt; *p != '\0' && rc != -1; p++) {
        uint32_t tag = ber->ber_tag;
        switch (*p) {
        case 'b':
            rc = ops->bpo_boolean(ber, va_arg(ap, int), tag);
            break;
        case 'i':
            rc = ops->bpo_int_or_enum(ber, (uint32_t)va_arg(ap, int), tag, 0x02);
            break;
        case 'e':
            rc = ops->bpo_int_or_enum(ber, (uint32_t)va_arg(ap, int), tag, 0x0a);
            break;
        case 'n':
            rc = ops->bpo_null(ber, tag);
            break;
        case 'o': {
            const char *data = va_arg(ap, const char *);
            int len = va_arg(ap, int);
            // A null pointer is accepted with length 0 and writes an empty string.
            rc = len < 0 || (data == nullptr && len > 0)
                     ? -1
                     : ops->bpo_ostring(ber, data, (uint32_t)len, tag, xlate);
            break;
        }
        case 's': {
            const char *s = va_arg(ap, const char *);
            rc = s == nullptr ? -1 : ops->bpo_ostring(ber, s, (uint32_t)strlen(s), tag, xlate);
            break;
        }
        case 'B': {
            const char *bits = va_arg(ap, const char *);
            int nbits = va_arg(ap, int);
            rc = nbits < 0 ? -1 : ops->bpo_bitstring(ber, bits, (uint32_t)nbits, tag);
            break;
        }
        case 't':
            ber->ber_tag = va_arg(ap, unsigned int);
            ber->ber_usertag = 0;
            // Skips the reset below the switch, which would otherwise drop the tag before the next
            // letter could use it.
            continue;
        case 'v': {
            char **v = va_arg(ap, char **);
            rc = 0;
            // Each string gets the same tag. A null or empty array writes nothing and succeeds,
            // but still uses up a tag set by 't'.
            for (; v != nullptr && *v != nullptr && rc != -1; v++)
                rc = ops->bpo_ostring(ber, *v, (uint32_t)strlen(*v), tag, xlate);
            break;
        }
        case 'V': {
            struct berval **v = va_arg(ap, struct berval **);
            rc = 0;
            for (; v != nullptr && *v != nullptr && rc != -1; v++)
                rc = (*v)->bv_val == nullptr && (*v)->bv_len > 0
                         ? -1
                         : ops->bpo_ostring(ber, (*v)->bv_val, (*v)->bv_len, tag, xlate);
            break;
        }
        case '{':
            rc = ops->bpo_start(ber, tag, 0x30);
            break;
        case '[':
            rc = ops->bpo_start(ber, tag, 0x31);
            break;
        case '}':
        case ']':
            rc = ops->bpo_close(ber);
            break;
        default:
            LDAP_TRACE(LDAP_TRC_BER, "unknown fmt %c\n", *p);
            rc = -1;
            break;
        }
        // A tag normally lasts for one letter. If ber_usertag is nonzero here, only the flag is
        // cleared and ber_tag also applies to the next letter.
        if (ber->ber_usertag)
            ber->ber_usertag = 0;
        else
            ber->ber_tag = LBER_DEFAULT;
    }
    // Counts from the start of the buffer, so it covers what earlier calls wrote too.
    if (ops->bpo_fast && rc == 0)
        ber->ber_len = (uint32_t)(ber->ber_ptr - ber->ber_buf);
    return rc;
}

// The entries are positional and must follow the member order of BerPrintOps; the final 1 is
// bpo_fast.
const BerPrintOps fber_print_ops = {
    fber_put_int_or_enum, fber_put_ostring_INTERNAL, fber_put_bitstring, fber_put_null,
    fber_put_boolean,     fber_start_seqorset,       fber_put_seqorset,  1,
};

int fber_printf_xlate(int mode, BerElement *ber, const char *fmt, va_list ap) {
    static std::atomic<int> legacy{-1};
    // With mode -1 the element decides: ber_xlate_opt of 0 translates, any other value does not.
    // The legacy mode then overrides every choice, including mode 1.
    int xlate = mode == 1 || (mode != 0 && ber->ber_xlate_opt == 0);
    if (ber_legacy_xlate_mode(&legacy))
        xlate = 0;
    if (!ber_is_fast(ber)) {
        LDAP_TRACE(LDAP_TRC_BER, "BerElement %p is not an FBER!!!\n", (void *)ber);
        return 0;
    }
    return ber_printf_engine(&fber_print_ops, ber, xlate, fmt, ap);
}

int fber_printf(BerElement *ber, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Mode -1 leaves the choice to the element, while fber_printf_w passes 0 to write strings as
    // they are.
    int rc = fber_printf_xlate(-1, ber, fmt, ap);
    va_end(ap);
    return rc;
}

int fber_printf_w(BerElement *ber, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = fber_printf_xlate(0, ber, fmt, ap);
    va_end(ap);
    return rc;
}
