// The read path of a SASL security layer (fber_get_next_nb over the layer's records) on a server
// stream the input chooses: record lengths of any size, records that do not unwrap, messages cut
// across records, an end of stream anywhere. The stand-in codec checks that it is handed whole
// records and unwraps by XOR; a record whose first clear octet is 0xff "fails its integrity
// check". Whatever the stream, the reader gives whole messages, refuses, or waits; the record
// block never exceeds 4 octets plus the size agreed.
//
// Input: two octets of the agreed record size (big-endian, 0 read as 1), then the stream.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fber_io.h"
#include "fdecode.h"
#include "lber_int.h"
#include "stream_fuzz_common.h"

namespace {

struct XorOut {
    unsigned char buf[65540];
};
XorOut clear;

int xor_wrap(void *, const char *, unsigned, const char **, unsigned *) {
    return -1; // nothing is written here
}

int xor_unwrap(void *ctx, const char *in, unsigned len, const char **out, unsigned *outlen) {
    const uint32_t agreed = *static_cast<const uint32_t *>(ctx);
    const unsigned char *h = (const unsigned char *)in;
    uint32_t n = (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3];
    if (len < 5 || n != len - 4 || n > agreed)
        __builtin_trap(); // the layer hands whole records of the agreed size only
    for (uint32_t i = 0; i < n; i++)
        clear.buf[i] = (unsigned char)(in[4 + i] ^ 0x5a);
    if (clear.buf[0] == 0xff)
        return -1;
    *out = (const char *)clear.buf;
    *outlen = n;
    return 0;
}

const BerSaslCodec codec = {xor_wrap, xor_unwrap, nullptr};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    static uint32_t agreed;
    agreed = (uint32_t)data[0] << 8 | data[1];
    if (agreed == 0)
        agreed = 1;
    int sv[2];
    if (!fuzz_stream_socket(data + 2, size - 2, sv))
        return 0;
    Sockbuf sb;
    memset(&sb, 0, sizeof sb);
    sb.sb_sd = sv[0];
    if (ber_sasl_layer_install(&sb, &codec, &agreed, 16, agreed) != 0)
        __builtin_trap();
    for (int n = 0; n < 1024; n++) {
        BerElement *ber = fber_alloc_reader();
        int state = 0;
        uint32_t tag = ber != nullptr ? fber_get_next_nb(&sb, ber, &state) : LBER_ERROR;
        if (tag != LBER_ERROR && tag != LBER_WOULDBLOCK) {
            int id = 0;
            fber_scanf(ber, "i", &id);
        }
        fber_free(ber);
        if (tag == LBER_ERROR || tag == LBER_WOULDBLOCK)
            break;
    }
    ber_sasl_layer_free(&sb);
    fber_readahead_free(&sb);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
