// The benchmark's peer: glibc iconv doing the same conversions as the code-set library.
#include <iconv.h>

#include <cstddef>

void *ucx_peer_open(const char *to, const char *from) {
    iconv_t cd = iconv_open(to, from);
    return cd == (iconv_t)-1 ? nullptr : (void *)cd;
}

// Converts the whole input; the bytes written.
size_t ucx_peer_convert(void *peer, const char *in, size_t len, char *out, size_t room) {
    iconv_t cd = (iconv_t)peer;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *p = (char *)in, *o = out;
    size_t left = len, oleft = room;
    iconv(cd, &p, &left, &o, &oleft);
    iconv(cd, nullptr, nullptr, &o, &oleft);
    return room - oleft;
}

void ucx_peer_close(void *peer) {
    iconv_close((iconv_t)peer);
}
