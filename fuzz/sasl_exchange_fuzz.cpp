// A SASL bind exchange through the plug-in interface: this program plays the plug-in, driving
// the library's bind step of the function table plug-ins get (ldap_plugin_funcs) the way the
// SASL bridge does, and a loopback server plays back the input as the server's answers: bind
// responses with any result code, challenges of any size, wrong message ids, controls, malformed
// BER, an end in the middle. Each step's challenge is the next step's credentials.
//
// Input: one octet (its low three bits: steps allowed after the first, 1 to 8), one octet L, L
// octets of first credentials, then the server's octets, written at once and followed by the end
// of the stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ldap_bind.h"
#include "ldap_init.h"
#include "ldap_options.h"
#include "ldap_pblock.h"
#include "ldap_unbind.h"

namespace {

// The server's listening socket. ldap_open connects before the exchange starts, so the
// connection is accepted here and the answers are in its socket before the first request.
int listen_fd = -1;
int port = 0;

bool start_server() {
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (listen_fd < 0 || bind(listen_fd, (struct sockaddr *)&a, sizeof a) != 0 ||
        listen(listen_fd, 8) != 0 || getsockname(listen_fd, (struct sockaddr *)&a, &alen) != 0)
        return false;
    port = ntohs(a.sin_port);
    return true;
}

// Writes the answer on the accepted connection and ends its stream; -1 when nothing came.
int answer(const uint8_t *data, size_t len) {
    struct pollfd p = {listen_fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0)
        return -1;
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0)
        return -1;
    for (size_t off = 0; off < len;) {
        ssize_t n = send(fd, data + off, len - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
    shutdown(fd, SHUT_WR);
    return fd;
}

} // namespace

extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = start_server();
    if (!started || size < 2 || (size_t)data[1] > size - 2)
        return 0;
    int steps = 1 + (data[0] & 7);
    struct berval cred = {data[1], (char *)(data + 2)};
    char host[] = "127.0.0.1";
    LDAP *ld = ldap_open(host, port);
    if (ld == nullptr)
        return 0;
    int fd = answer(data + 2 + data[1], size - 2 - data[1]);
    if (fd < 0) {
        ldap_unbind(ld);
        return 0;
    }
    int version = 3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    const LDAPPluginFuncs *funcs = ldap_plugin_funcs();
    struct berval *challenge = nullptr;
    struct berval *next = &cred;
    for (int step = 0; step < steps; step++) {
        int code = funcs->pf_sasl_bind_step(ld, "", "FUZZ", next, nullptr, &challenge);
        funcs->pf_bvfree(next != &cred ? next : nullptr);
        next = challenge;
        challenge = nullptr;
        if (code != LDAP_SASL_BIND_IN_PROGRESS)
            break;
    }
    if (next != &cred)
        funcs->pf_bvfree(next);
    ldap_unbind(ld);
    close(fd);
    return 0;
}
