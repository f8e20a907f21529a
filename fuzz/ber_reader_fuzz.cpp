// Feeds a fuzzed byte stream to the non-blocking element reader through the secure-socket
// function table, in pieces whose sizes the input chooses, with "would block" between them.
// The first octet seeds the piece sizes; every element read is decoded a little.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fber_io.h"
#include "fdecode.h"

namespace {

struct Feed {
    const uint8_t *data;
    size_t size, pos;
    uint32_t seed;
    int blocked;
};
Feed feed;

int feed_read(void *soc, void *buf, int len, int *nread) {
    if (buf == nullptr) {
        *nread = (int)(feed.size - feed.pos);
        return 0;
    }
    if (feed.pos == feed.size)
        return 406; // end of the stream
    if (!feed.blocked) {
        feed.blocked = 1;
        return 502;
    }
    feed.blocked = 0;
    feed.seed = feed.seed * 1103515245u + 12345u;
    size_t piece = 1 + (feed.seed >> 16) % 9;
    size_t n = piece < (size_t)len ? piece : (size_t)len;
    if (n > feed.size - feed.pos)
        n = feed.size - feed.pos;
    memcpy(buf, feed.data + feed.pos, n);
    feed.pos += n;
    *nread = (int)n;
    return 0;
}

int feed_write(void *, const void *, int len, int *nwritten) {
    *nwritten = len;
    return 0;
}

const char *feed_strerror(int) {
    return "fuzz feed";
}

const BerSecureIo feed_io = {feed_read, feed_write, feed_strerror};

} // namespace

// Lengths up to 2 GB are valid, and poisoning that much shadow memory per input would make the
// run crawl: large blocks fail instead, which walks the reader's out-of-memory path.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    feed = {data + 1, size - 1, 0, data[0], 0};
    ber_set_secure_io(&feed_io);
    Sockbuf sb;
    memset(&sb, 0, sizeof sb);
    sb.sb_sd = -1;
    sb.sb_ssl = &feed;
    for (int messages = 0; messages < 64; messages++) {
        BerElement *ber = fber_alloc();
        if (ber == nullptr)
            break;
        int state = 0;
        uint32_t tag;
        int calls = 0;
        // Each call either moves at least one octet or blocks once, so this ends.
        while ((tag = fber_get_next_nb(&sb, ber, &state)) == 11 && calls++ < 100000)
            ;
        if (tag != LBER_ERROR && tag != 11) {
            int id = 0;
            uint32_t op = 0;
            fber_scanf(ber, "it", &id, &op);
        }
        fber_free(ber);
        if (tag == LBER_ERROR || tag == 11)
            break;
    }
    fber_readahead_free(&sb);
    ber_set_secure_io(nullptr);
    return 0;
}
