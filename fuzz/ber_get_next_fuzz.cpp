// Feeds a fuzzed byte stream to the classic blocking element reader (ber_get_next) through a
// socket pair, reading elements until the stream ends or one is refused; each element read is
// decoded a little.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ber_io.h"
#include "decode.h"
#include "ldap_free.h"
#include "lber_int.h"
#include "stream_fuzz_common.h"

// Lengths up to 2 GB are valid, and poisoning that much shadow memory per input would make the
// run crawl: large blocks fail instead, which walks the reader's out-of-memory path.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int sv[2];
    if (!fuzz_stream_socket(data, size, sv))
        return 0;
    close(sv[1]);
    Sockbuf sb;
    memset(&sb, 0, sizeof sb);
    sb.sb_sd = sv[0];
    // Each element consumes at least two octets of the stream: bounded by its size.
    for (size_t i = 0; i <= size; i++) {
        BerElement *ber = ber_alloc_t(0);
        if (ber == nullptr)
            break;
        uint32_t len = 0;
        uint32_t tag = ber_get_next(&sb, &len, ber);
        if (tag != LBER_ERROR) {
            int id = 0;
            uint32_t op = 0;
            ber_scanf(ber, "it", &id, &op);
        }
        ber_free(ber, 1);
        if (tag == LBER_ERROR)
            break;
    }
    ldap_sockbuf_free(&sb);
    return 0;
}
