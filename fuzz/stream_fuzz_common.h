// A socket pair whose reading end holds a fuzzed byte stream, for the targets that play a
// server's bytes into the library's readers.
#ifndef KORV_STREAM_FUZZ_COMMON_H
#define KORV_STREAM_FUZZ_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

// Writes data into sv[1] and shuts its writing side, so that a reader of sv[0] meets end of
// file after the stream rather than blocking (libFuzzer's inputs fit the socket's buffers).
// sv[1] stays open for the library's own writes. false when no socket pair could be made.
static inline bool fuzz_stream_socket(const uint8_t *data, size_t size, int sv[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return false;
    int sndbuf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(sv[1], data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
    shutdown(sv[1], SHUT_WR);
    return true;
}

#endif
