// Small BER helpers of the tools: writing an element from its contents, and reading elements
// in place from a buffer (controls' values, the BER of an entry) without the decoder's copies.
#ifndef KORVTOOLS_TOOL_BER_H
#define KORVTOOLS_TOOL_BER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ldap_int.h"

// A BER element of tag and contents (definite length, shortest form).
std::string ber_tlv(unsigned char tag, const std::string &contents);

// A cursor over the contents [at, at + len) of an element read from outer.
inline BerElement inner(const BerElement &outer, const char *at, uint32_t len) {
    BerElement in = outer;
    in.ber_ptr = const_cast<char *>(at);
    in.ber_end = const_cast<char *>(at) + len;
    return in;
}

// The header of the element at it's position: its tag, with it moved past the header and
// *len the length of the contents; LBER_ERROR when the header is not one an entry holds (a tag
// of one octet, a definite length of at most four octets) or the contents do not fit in what is
// left. Read here rather than by the decoder, since it runs for every value of every entry.
// Inlined: it runs for every element of every entry.
[[gnu::always_inline]] inline uint32_t element_header(BerElement &it, uint32_t *len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(it.ber_ptr);
    const unsigned char *end = reinterpret_cast<const unsigned char *>(it.ber_end);
    if (end - p < 2 || (p[0] & 0x1f) == 0x1f)
        return LBER_ERROR;
    uint32_t tag = p[0];
    size_t n = p[1];
    p += 2;
    if (n & 0x80) {
        size_t octets = n & 0x7f;
        if (octets == 0 || octets > 4 || static_cast<size_t>(end - p) < octets)
            return LBER_ERROR;
        n = 0;
        for (size_t i = 0; i < octets; i++)
            n = n << 8 | p[i];
        p += octets;
    }
    if (n > static_cast<size_t>(end - p))
        return LBER_ERROR;
    it.ber_ptr = reinterpret_cast<char *>(const_cast<unsigned char *>(p));
    *len = static_cast<uint32_t>(n);
    return tag;
}

// The next element of it: its tag, with its contents in [*at, *at + *len), it moved past it;
// LBER_ERROR as element_header.
[[gnu::always_inline]] inline uint32_t next_element(BerElement &it, const char **at,
                                                    uint32_t *len) {
    uint32_t tag = element_header(it, len);
    if (tag == LBER_ERROR)
        return LBER_ERROR;
    *at = it.ber_ptr;
    it.ber_ptr += *len;
    return tag;
}

#endif
