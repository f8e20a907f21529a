// Hexadecimal dumps of BER data for the trace. The data are copied, password values are
// overwritten with 'x' in the copy, and the copy goes to the trace's dump; the element or
// buffer given is never changed. Masking parses the BER around each password attribute's name
// and each bind request, so it works in every length form the encoders and servers use.
#include "bprint.h"

#include "debug.h"
#include "lber_int.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Reads the header of a primitive or constructed element at b[i]; gives the header size and
// the content length, clamped to the data (a length past the end, or an indefinite one, masks to
// the end), or 0.
static size_t mask_header(const unsigned char *b, size_t len, size_t i, size_t *clen) {
    if (i + 2 > len || (b[i] & 0x1f) == 0x1f)
        return 0;
    size_t h = 2;
    size_t l = b[i + 1];
    if (l == 0x80) {
        // Indefinite length: the contents end at two zero octets somewhere ahead; masking takes
        // everything to the end of the data.
        *clen = len - i - h;
        return h;
    }
    if (l & 0x80) {
        size_t n = l & 0x7f;
        if (n > 4 || i + 2 + n > len)
            return 0;
        l = 0;
        for (size_t k = 0; k < n; k++)
            l = l << 8 | b[i + 2 + k];
        h += n;
    }
    *clen = l < len - i - h ? l : len - i - h;
    return h;
}

// Masks every primitive value of the element at b[i] (members of a SET of values, the parts
// of a substring assertion); with the structure unreadable, everything from i on.
static void mask_values(unsigned char *b, size_t len, size_t i, int depth) {
    size_t clen;
    size_t h = mask_header(b, len, i, &clen);
    if (h == 0) {
        memset(b + i, 'x', len - i);
        return;
    }
    if (!(b[i] & 0x20)) {
        memset(b + i + h, 'x', clen);
        return;
    }
    size_t end = i + h + clen;
    for (size_t m = i + h; m < end;) {
        size_t mlen;
        size_t mh = mask_header(b, end, m, &mlen);
        if (mh == 0 || depth == 0) {
            memset(b + m, 'x', end - m);
            return;
        }
        mask_values(b, end, m, depth - 1);
        m += mh + mlen;
    }
}

// Attribute types whose values are passwords: by name and by OID.
static const char *const password_types[] = {"userpassword", "2.5.4.35", "authpassword",
                                             "1.3.6.1.4.1.4203.1.3.4"};

int ber_is_password_type(const char *name, size_t len) {
    const char *semi = (const char *)memchr(name, ';', len);
    if (semi != nullptr)
        len = (size_t)(semi - name);
    for (const char *t : password_types)
        if (strlen(t) == len && strncasecmp(name, t, len) == 0)
            return 1;
    return 0;
}

// Values after the attribute description `name` (in any case, with or without options such as
// ";binary").
static void mask_type(unsigned char *b, size_t len, const char *name) {
    const size_t nlen = strlen(name);
    for (size_t p = 0; p + nlen <= len; p++) {
        if (strncasecmp((const char *)b + p, name, nlen) != 0)
            continue;
        size_t q = p + nlen;
        if (p >= 2 && b[p - 1] >= nlen && b[p - 1] < 0x80) {
            q = p + b[p - 1];
        } else if (p >= 6 && b[p - 5] == 0x84) {
            size_t l =
                (size_t)b[p - 4] << 24 | (size_t)b[p - 3] << 16 | (size_t)b[p - 2] << 8 | b[p - 1];
            if (l >= nlen)
                q = l < len - p ? p + l : len;
        }
        if (q > len)
            q = len;
        if (q < len)
            mask_values(b, len, q, 2);
        p = q - 1;
    }
}

// Credentials of bind requests: [APPLICATION 0] { version, name, [0] password } or
// { version, name, [3] { mechanism, credentials } }.
static void mask_bind(unsigned char *b, size_t len) {
    for (size_t i = 0; i + 2 <= len; i++) {
        if (b[i] != 0x60)
            continue;
        size_t clen, flen;
        size_t h = mask_header(b, len, i, &clen);
        if (h == 0)
            continue;
        size_t end = i + h + clen;
        size_t j = i + h;
        size_t fh = mask_header(b, end, j, &flen);
        if (fh == 0 || b[j] != 0x02 || flen < 1 || flen > 4)
            continue;
        j += fh + flen;
        fh = mask_header(b, end, j, &flen);
        if (fh == 0 || b[j] != 0x04)
            continue;
        j += fh + flen;
        if (j >= end)
            continue;
        if (b[j] == 0x80) {
            mask_values(b, end, j, 0);
        } else if (b[j] == 0xa3) {
            fh = mask_header(b, end, j, &flen);
            if (fh == 0)
                continue;
            size_t send = j + fh + flen;
            size_t m = j + fh;
            size_t mlen;
            size_t mh = mask_header(b, send, m, &mlen);
            if (mh != 0 && m + mh + mlen < send)
                mask_values(b, send, m + mh + mlen, 0);
        }
    }
}

void ber_bprint_from(const char *start, uint32_t len, uint32_t from) {
    unsigned char *copy;
    if ((ldap_debug & LBER_BER_MASK) && from <= len &&
        (copy = (unsigned char *)malloc((size_t)len + 1)) != nullptr) {
        if (len > 0)
            memcpy(copy, start, len);
        copy[len] = '\0';
        for (const char *t : password_types)
            mask_type(copy, len, t);
        mask_bind(copy, len);
        PrintDebugDump(copy + from, len - from, nullptr);
        free(copy);
    }
}

void lber_bprint(const char *data, uint32_t len) {
    ber_bprint_from(data, len, 0);
}

void fber_bprint(const char *data, uint32_t len) {
    ber_bprint_from(data, len, 0);
}

// The masking sees the whole element so that a dump starting inside it masks correctly.
static void dump_element(BerElement *ber, int direction) {
    if (ldap_debug & LBER_BER_MASK) {
        int reading = direction == 1;
        char *last = reading ? ber->ber_end : ber->ber_ptr;
        char *first = reading ? ber->ber_ptr : ber->ber_buf;
        PrintDebug(LDAP_TRC_BER, "          current len=%ld, contents:\n", (long)(last - first));
        ber_bprint_from(ber->ber_buf, (uint32_t)(last - ber->ber_buf),
                        (uint32_t)(first - ber->ber_buf));
    }
}

void ber_dump(BerElement *ber, int direction) {
    if (ldap_debug & LBER_BER_MASK) {
        PrintDebug(LDAP_TRC_BER, "ber_dump: buf=%p ptr=%p end=%p\n", (void *)ber->ber_buf,
                   (void *)ber->ber_ptr, (void *)ber->ber_end);
        dump_element(ber, direction);
    }
}

void fber_dump(BerElement *ber, int direction) {
    if (ldap_debug & LBER_BER_MASK) {
        PrintDebug(LDAP_TRC_BER, "fber_dump: buf=%p ptr=%p end=%p\n", (void *)ber->ber_buf,
                   (void *)ber->ber_ptr, (void *)ber->ber_end);
        dump_element(ber, direction);
    }
}

void ber_dump_with_fd(BerElement *ber, int direction, int sd) {
    if (ldap_debug & LBER_BER_MASK) {
        PrintDebug(LDAP_TRC_BER, "ber_dump_with_fd: buf=%p ptr=%p end=%p sd=%d\n",
                   (void *)ber->ber_buf, (void *)ber->ber_ptr, (void *)ber->ber_end, sd);
        dump_element(ber, direction);
    }
}

void fber_dump_with_fd(BerElement *ber, int direction, int sd) {
    if (ldap_debug & LBER_BER_MASK) {
        PrintDebug(LDAP_TRC_BER, "fber_dump_with_fd: buf=%p ptr=%p end=%p sd=%d\n",
                   (void *)ber->ber_buf, (void *)ber->ber_ptr, (void *)ber->ber_end, sd);
        dump_element(ber, direction);
    }
}

void ber_sos_dump(struct Seqorset *sos) {
    if (ldap_debug & LBER_BER_MASK) {
        PrintDebug(LDAP_TRC_BER, "*** sos dump ***\n");
        for (; sos != nullptr; sos = sos->sos_next) {
            PrintDebug(LDAP_TRC_BER, "ber_sos_dump: clen=%ld first=%p ptr=%p\n",
                       (long)sos->sos_clen, (void *)sos->sos_first, (void *)sos->sos_ptr);
            PrintDebug(LDAP_TRC_BER, "              current len=%ld contents:\n",
                       (long)(sos->sos_ptr - sos->sos_first));
            ber_bprint_from(sos->sos_first, (uint32_t)(sos->sos_ptr - sos->sos_first), 0);
        }
        PrintDebug(LDAP_TRC_BER, "*** end dump ***\n");
    }
}
