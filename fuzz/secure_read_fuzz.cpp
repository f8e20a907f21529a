// The secure read path of a connection (wait_for_message over fber_get_next_nb and fber_select)
// against a scripted toolkit whose every answer the input chooses: octets of the record stream
// in pieces of any size, "would block", I/O errors, an end of stream, and counts of octets
// waiting that may be true or false. Once the script runs out the toolkit keeps saying "would
// block" and keeps its last count, as a peer that stopped in the middle of a record does: every
// wait must still end at its time-out instead of spinning on the count.
//
// Input: one octet N, N script octets, then the octets the toolkit delivers.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fber_io.h"
#include "fdecode.h"
#include "ldap_result.h"
#include "ldap_table.h"

namespace {

struct Script {
    const uint8_t *ops;
    size_t nops, op;
    const uint8_t *data;
    size_t size, pos;
    int pending; // the last count chosen, kept once the script is over
    long calls;  // toolkit calls of one wait
};
Script script;

int next_op(int *value) {
    if (script.op == script.nops)
        return -1;
    uint8_t b = script.ops[script.op++];
    *value = b >> 2;
    return b & 3;
}

int script_read(void *, void *buf, int len, int *nread) {
    script.calls++;
    int value = 0;
    if (buf == nullptr) {
        // The count of octets waiting: whatever the script says, true or not.
        if (next_op(&value) >= 0)
            script.pending = value & 1 ? value : (int)(script.size - script.pos);
        *nread = script.pending;
        return 0;
    }
    switch (next_op(&value)) {
    case 0: {
        size_t n = (size_t)value + 1;
        if (n > (size_t)len)
            n = (size_t)len;
        if (n > script.size - script.pos)
            n = script.size - script.pos;
        if (n == 0)
            return BER_SECURE_WOULDBLOCK;
        memcpy(buf, script.data + script.pos, n);
        script.pos += n;
        *nread = (int)n;
        return 0;
    }
    case 2:
        return BER_SECURE_IOERROR;
    case 3:
        *nread = 0; // the peer's close_notify
        return 0;
    default: // 1, and the end of the script: a record that does not complete
        return BER_SECURE_WOULDBLOCK;
    }
}

int script_write(void *, const void *, int len, int *nwritten) {
    *nwritten = len;
    return 0;
}

const char *script_strerror(int) {
    return "scripted toolkit";
}

const BerSecureIo script_io = {script_read, script_write, script_strerror};

// A socket that never becomes readable: what the toolkit holds is all there is.
int quiet_socket() {
    static int sd = [] {
        int sv[2];
        return socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 ? sv[0] : -1;
    }();
    return sd;
}

} // namespace

extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    size_t nops = data[0] < size - 1 ? data[0] : size - 1;
    script = {data + 1, nops, 0, data + 1 + nops, size - 1 - nops, 0, 0, 0};
    ber_set_secure_io(&script_io);
    LDAPMsgTable table;
    memset(&table, 0, sizeof table);
    LDAPConn conn;
    memset(&conn, 0, sizeof conn);
    conn.lc_msgtable = &table;
    conn.lc_sb.sb_sd = quiet_socket();
    conn.lc_sb.sb_ssl = &script;
    BerElement *ber = fber_alloc_reader();
    for (int waits = 0; ber != nullptr && waits < 256; waits++) {
        struct timeval none = {0, 0};
        script.calls = 0;
        int rc = wait_for_message(&conn, &ber, &none);
        // A wait makes a bounded number of toolkit calls: at most one per script octet, one per
        // delivered octet, and a few more to find that nothing moves.
        if (script.calls > (long)(script.nops + script.size) + 8)
            __builtin_trap();
        if (rc == -1)
            break;
        if (rc == 1) {
            int id = 0;
            uint32_t op = 0;
            fber_scanf(ber, "it", &id, &op);
            fber_free(ber);
            ber = fber_alloc_reader();
        }
    }
    fber_free(ber);
    fber_readahead_free(&conn.lc_sb);
    ber_set_secure_io(nullptr);
    return 0;
}
