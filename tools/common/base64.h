// Base64 (RFC 4648) as the tools write it: values in LDIF, controls and responses.
#ifndef KORVTOOLS_BASE64_H
#define KORVTOOLS_BASE64_H

#include <cstddef>
#include <string>

inline constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the base64 of n octets at o; the end of what was written.
inline char *put_base64(char *o, const unsigned char *p, size_t n) {
    const char *t = kBase64;
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        unsigned v = static_cast<unsigned>(p[i] << 16 | p[i + 1] << 8 | p[i + 2]);
        *o++ = t[v >> 18];
        *o++ = t[(v >> 12) & 63];
        *o++ = t[(v >> 6) & 63];
        *o++ = t[v & 63];
    }
    if (i < n) {
        unsigned v = static_cast<unsigned>(p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0));
        *o++ = t[v >> 18];
        *o++ = t[(v >> 12) & 63];
        *o++ = i + 1 < n ? t[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return o;
}

// Standard base64 of len octets.
inline std::string ldif_base64(const unsigned char *p, size_t n) {
    std::string out((n + 2) / 3 * 4, '\0');
    put_base64(out.data(), p, n);
    return out;
}

#endif
