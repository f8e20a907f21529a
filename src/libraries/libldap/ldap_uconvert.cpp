// UTF-8 to and from Unicode code units for the Unicode route of string translation. UTF-8 is
// read and written in its original long form (sequences of up to seven bytes), so every
// 32-bit unit value has a form; results are gathered in chunks and joined at the end.
#include "ldap_uconvert.h"

#include "ldap_int.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

DataChunk *newDataChunk(DataChunk *prev, size_t n) {
    size_t size = n * 55 / 50 + 1;
    DataChunk *c = (DataChunk *)malloc(sizeof(DataChunk) + size);
    if (c == nullptr)
        return nullptr;
    c->dc_used = 0;
    c->dc_size = size;
    c->dc_next = nullptr;
    c->dc_data = (unsigned char *)(c + 1);
    if (prev != nullptr)
        prev->dc_next = c;
    return c;
}

unsigned char *convert_alloc(size_t size) {
    return (unsigned char *)malloc(size != 0 ? size : 1);
}

void convert_free(void *buffer) {
    free(buffer);
}

static void free_chunks(DataChunk *c) {
    while (c != nullptr) {
        DataChunk *next = c->dc_next;
        free(c);
        c = next;
    }
}

// Appends n bytes, starting a chunk for `rest` more input bytes when the last one is full.
static int chunk_put(DataChunk **last, const unsigned char *bytes, size_t n, size_t rest) {
    DataChunk *c = *last;
    if (c->dc_size - c->dc_used < n) {
        if ((c = newDataChunk(c, rest > n ? rest : n)) == nullptr)
            return -1;
        *last = c;
    }
    memcpy(c->dc_data + c->dc_used, bytes, n);
    c->dc_used += n;
    return 0;
}

// Joins the chunks into one buffer: 0, or 90 with *out null.
static int chunks_join(DataChunk *first, unsigned char **out, size_t *outlen) {
    size_t total = 0;
    for (DataChunk *c = first; c != nullptr; c = c->dc_next)
        total += c->dc_used;
    unsigned char *buf = convert_alloc(total);
    if (buf == nullptr)
        return LDAP_NO_MEMORY;
    size_t at = 0;
    for (DataChunk *c = first; c != nullptr; c = c->dc_next) {
        memcpy(buf + at, c->dc_data, c->dc_used);
        at += c->dc_used;
    }
    *out = buf;
    *outlen = total;
    return 0;
}

// The long UTF-8 form of v: one to seven bytes.
static size_t utf8_long_form(uint32_t v, unsigned char *b) {
    static const unsigned char lead[] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    size_t n = v < 0x80          ? 1
               : v < 0x800       ? 2
               : v < 0x10000     ? 3
               : v <= 0x1FFFFF   ? 4
               : v <= 0x3FFFFFF  ? 5
               : v < 0x80000000u ? 6
                                 : 7;
    if (n == 1) {
        b[0] = (unsigned char)v;
        return 1;
    }
    for (size_t i = n - 1; i > 0; i--) {
        b[i] = (unsigned char)(0x80 | (v & 0x3F));
        v >>= 6;
    }
    b[0] = (unsigned char)(lead[n] | v);
    return n;
}

int convert_UniCodetoUTF8(const unsigned char *data, size_t len, int unit_size, unsigned char **out,
                          size_t *outlen) {
    *out = nullptr;
    *outlen = 0;
    if (unit_size <= 0 || unit_size > 4 || len % (size_t)unit_size != 0)
        return LDAP_ENCODING_ERROR;
    DataChunk *first = newDataChunk(nullptr, len), *last = first;
    int rc = LDAP_NO_MEMORY;
    if (first == nullptr)
        return rc;
    for (size_t at = 0; at < len; at += (size_t)unit_size) {
        uint32_t v = 0;
        for (int i = 0; i < unit_size; i++)
            v = v << 8 | data[at + (size_t)i];
        if (unit_size == 2 && v >= 0xD800 && v <= 0xDBFF && at + 4 <= len) {
            uint32_t low = (uint32_t)data[at + 2] << 8 | data[at + 3];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                v = 0x10000 + ((v - 0xD800) << 10 | (low - 0xDC00));
                at += 2;
            }
        }
        unsigned char bytes[7];
        size_t n = utf8_long_form(v, bytes);
        if (chunk_put(&last, bytes, n, len - at) != 0)
            goto done;
    }
    rc = chunks_join(first, out, outlen);
done:
    free_chunks(first);
    return rc;
}

// One UTF-8 sequence of the long form at p: its length, with the value in *v, or 0 when it is
// malformed (a stray continuation byte, a continuation byte missing or cut by the end).
static size_t utf8_long_read(const unsigned char *p, size_t avail, uint32_t *v) {
    unsigned b = p[0];
    if (b < 0x80) {
        *v = b;
        return 1;
    }
    if (b < 0xC0)
        return 0;
    size_t n = 2;
    while (n < 7 && (b << n & 0x80) != 0)
        n++;
    if (n > avail)
        return 0;
    uint32_t value = n == 7 ? 0 : b & (0x7Fu >> n);
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (p[i] & 0x3F);
    }
    *v = value;
    return n;
}

int convert_UTF8toUniCode(const unsigned char *data, size_t len, unsigned char **out,
                          size_t *outlen, int *unit_size) {
    *out = nullptr;
    *outlen = 0;
    *unit_size = 0;
    DataChunk *first = newDataChunk(nullptr, 4 * len), *last = first;
    int rc = LDAP_NO_MEMORY, size = 2;
    size_t count = 0;
    if (first == nullptr)
        return rc;
    for (size_t at = 0; at < len;) {
        uint32_t v;
        size_t n = utf8_long_read(data + at, len - at, &v);
        if (n == 0) {
            rc = LDAP_DECODING_ERROR;
            goto done;
        }
        int need = n <= 3 ? 2 : n == 4 ? 3 : 4;
        size = need > size ? need : size;
        unsigned char be[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16),
                               (unsigned char)(v >> 8), (unsigned char)v};
        if (chunk_put(&last, be, 4, 4 * (len - at)) != 0)
            goto done;
        at += n;
        count++;
    }
    {
        unsigned char *buf = convert_alloc(count * (size_t)size);
        if (buf == nullptr)
            goto done;
        unsigned char *o = buf;
        for (DataChunk *c = first; c != nullptr; c = c->dc_next)
            for (size_t i = 0; i < c->dc_used; i += 4, o += size)
                memcpy(o, c->dc_data + i + (4 - size), (size_t)size);
        *out = buf;
        *outlen = count * (size_t)size;
        *unit_size = size;
        rc = 0;
    }
done:
    free_chunks(first);
    return rc;
}
