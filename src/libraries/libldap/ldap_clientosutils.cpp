// Socket and name-service helpers shared by the connection, request and result layers.
#include "ldap_clientosutils.h"

#include "debug.h"
#include "ldap_utils.h"
#include "nuvsnprintf.h"

#include <arpa/inet.h>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Wraps fcntl, poll, shutdown and the resolver calls for the layers above. The two mode setters
// read the descriptor's flags, change only the O_NONBLOCK bit and write the result back. Waiting
// goes through one poll loop that keeps a single deadline across interrupting signals. The
// host-entry and name lookups fill memory allocated here, which goes to the caller on success and
// is freed on failure. The host-entry copy runs one layout routine twice, first to measure and
// then to fill, so both passes agree on every offset.
int get_socket_flags_sd(int sd) {
    int flags = fcntl(sd, F_GETFL, 0);
    if (flags == -1) {
        LDAP_TRACE(LDAP_TRC_ERROR, "get_socket_flags_sd: failed to get socket state. rc: %d\n",
                   errno);
        return 0;
    }
    return flags;
}

int set_socket_nb_sd(int sd) {
    if (fcntl(sd, F_SETFL, get_socket_flags_sd(sd) | O_NONBLOCK) == -1) {
        // errno is saved at once, since the trace call may change it before the return.
        int err = errno;
        LDAP_TRACE(LDAP_TRC_API, "set_socket_nb_sd: failed to set socket non-blocking, errno=%d\n",
                   err);
        return err;
    }
    return 0;
}

int set_socket_blocking_sd(int sd) {
    if (fcntl(sd, F_SETFL, get_socket_flags_sd(sd) & ~O_NONBLOCK) == -1) {
        int err = errno;
        LDAP_TRACE(LDAP_TRC_API,
                   "set_socket_blocking_sd: failed to set socket non-blocking, errno=%d\n", err);
        return err;
    }
    return 0;
}

int set_socket_nb(struct Sockbuf *sb) {
    return set_socket_nb_sd(sb->sb_sd);
}

void close_socket(int sd) {
    if (sd < 0)
        return;
    // shutdown ends the connection even when another descriptor still refers to the same socket;
    // close alone would then leave it up.
    shutdown(sd, SHUT_RDWR);
    close(sd);
}

// sb_sd becomes -1 so that a second call does nothing, instead of closing a descriptor number the
// system has since given to something else.
void close_connection(struct Sockbuf *sb) {
    close_socket(sb->sb_sd);
    sb->sb_sd = -1;
}

// Milliseconds for poll, rounded up so that a wait shorter than one does not spin.
static int poll_ms(const struct timeval *left) {
    // No limit: poll waits indefinitely on a negative time-out.
    if (left == nullptr)
        return -1;
    // With 0 s and 1500 us left this gives (1500 + 999) / 1000 = 2 ms, and 1 us gives 1 ms. The
    // sum is made in long long and capped at INT_MAX because poll takes an int.
    long long ms = (long long)left->tv_sec * 1000 + (left->tv_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

int ldap_poll_sd(int sd, short events, const struct timeval *timeout) {
    // poll ignores a negative descriptor and would simply sit out the time-out, so the case is
    // refused here.
    if (sd < 0) {
        errno = EBADF;
        return -1;
    }
    struct LDAPDeadline deadline;
    // The deadline is fixed once, before the loop. Each round asks only for the time left, so
    // repeated signals cannot stretch the wait.
    ldap_deadline_set(&deadline, timeout);
    for (;;) {
        struct timeval left;
        struct pollfd p = {sd, events, 0};
        int n = poll(&p, 1, poll_ms(ldap_deadline_left(&deadline, &left)));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

int get_local_port(int sd) {
    struct sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    if (getsockname(sd, (struct sockaddr *)&addr, &len) != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ERROR: getsockname() FAILED for sd=%d, errno=%d\n", sd, errno);
        return -1;
    }
    // The port is stored in network byte order. A socket of another family, such as AF_UNIX, has
    // no port and yields 0, distinct from the -1 of a failure.
    if (addr.ss_family == AF_INET)
        return ntohs(((struct sockaddr_in *)&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(((struct sockaddr_in6 *)&addr)->sin6_port);
    return 0;
}

// A look-up handed to the resolver's threads (getaddrinfo_a), in one block: the thread reads the
// name, service and hints and writes ar_result until the look-up ends, and nothing can stop it
// once it runs, so a block whose caller stopped waiting stays in `abandoned` until then.
// gai_cancel is not used: for a request that has not started yet, glibc frees its own record of
// the request but not the notice list it allocated with it, and one that has started cannot be
// cancelled anyway; an abandoned request runs to its end and is released then.
struct ResolveRequest {
    struct gaicb rr_cb;
    struct addrinfo rr_hints;
    struct ResolveRequest *rr_next; // (abandoned_mutex) in the abandoned list
    // followed in the same block by the name and the service, each with its terminating zero
};

static pthread_mutex_t abandoned_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct ResolveRequest *abandoned;    // (abandoned_mutex)
static std::atomic<int> abandoned_count{0}; // read without the lock to skip the walk

static void free_request(struct ResolveRequest *r) {
    if (r->rr_cb.ar_result != nullptr)
        freeaddrinfo(r->rr_cb.ar_result);
    free(r);
}

// Releases the abandoned look-ups that have ended. With wait set, waits until all have: the
// caller holds the second environment lock exclusively, so no look-up is added meanwhile.
static void reap_abandoned(int wait) {
    if (abandoned_count.load(std::memory_order_acquire) == 0)
        return;
    pthread_mutex_lock(&abandoned_mutex);
    for (;;) {
        const struct gaicb *running[64];
        int n = 0;
        for (struct ResolveRequest **p = &abandoned; *p != nullptr;) {
            struct ResolveRequest *r = *p;
            if (gai_error(&r->rr_cb) != EAI_INPROGRESS) {
                *p = r->rr_next;
                abandoned_count.fetch_sub(1, std::memory_order_release);
                free_request(r);
                continue;
            }
            if (n < 64)
                running[n++] = &r->rr_cb;
            p = &r->rr_next;
        }
        if (!wait || n == 0)
            break;
        struct timespec tick = {1, 0};
        gai_suspend(running, n, &tick);
    }
    pthread_mutex_unlock(&abandoned_mutex);
}

void nuv_getaddrinfo_drain(void) {
    reap_abandoned(1);
}

// ThreadSanitizer cannot follow the resolver's threads (libc starts them itself, past its
// interceptors) and fails in its allocator on them: under it a bounded look-up is a plain one.
#if defined(__SANITIZE_THREAD__)
enum { RESOLVE_ASYNC = 0 };
#else
enum { RESOLVE_ASYNC = 1 };
#endif

// getaddrinfo bounded by the deadline, through the resolver's threads: the resolver's code, or
// EAI_AGAIN with *timed_out set when the deadline passed first. The second environment lock is
// held shared; a look-up left running still counts as holding it (ldap_putenv waits for it).
static int resolve_bounded(const char *name, const char *service, const struct addrinfo *hints,
                           const struct LDAPDeadline *deadline, struct addrinfo **res,
                           int *timed_out) {
    size_t name_size = strlen(name) + 1, service_size = strlen(service) + 1;
    struct ResolveRequest *r =
        (struct ResolveRequest *)calloc(1, sizeof(*r) + name_size + service_size);
    if (r == nullptr)
        return EAI_MEMORY;
    char *strings = (char *)(r + 1);
    memcpy(strings, name, name_size);
    memcpy(strings + name_size, service, service_size);
    r->rr_hints = *hints;
    r->rr_cb.ar_name = strings;
    r->rr_cb.ar_service = strings + name_size;
    r->rr_cb.ar_request = &r->rr_hints;
    struct gaicb *list[1] = {&r->rr_cb};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        // No resolver thread could be started: resolve in this thread, unbounded.
        free(r);
        return getaddrinfo(name, service, hints, res);
    }
    int rc;
    while ((rc = gai_error(&r->rr_cb)) == EAI_INPROGRESS) {
        struct timeval left;
        ldap_deadline_left(deadline, &left);
        if (left.tv_sec == 0 && left.tv_usec == 0)
            break;
        struct timespec wait = {left.tv_sec, (long)left.tv_usec * 1000};
        // glibc reports its own time-out as EAI_SYSTEM: the loop tests the request itself.
        gai_suspend(list, 1, &wait);
    }
    if (rc == EAI_INPROGRESS) {
        pthread_mutex_lock(&abandoned_mutex);
        r->rr_next = abandoned;
        abandoned = r;
        abandoned_count.fetch_add(1, std::memory_order_release);
        pthread_mutex_unlock(&abandoned_mutex);
        *timed_out = 1;
        return EAI_AGAIN;
    }
    *res = r->rr_cb.ar_result;
    r->rr_cb.ar_result = nullptr;
    free(r);
    return rc;
}

int nuv_resolve(const char *name, const char *service, const struct addrinfo *hints,
                const struct timeval *timeout, struct addrinfo **res, int *why) {
    *res = nullptr;
    *why = NUV_RESOLVE_ANSWERED;
    struct LDAPDeadline deadline;
    ldap_deadline_set(&deadline, timeout);
    int err = lock_syscall_mutex2();
    if (err != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "nuv_getaddrinfo: Failed to lock.\n");
        *why = NUV_RESOLVE_LOCK_FAILED;
        errno = err;
        return EAI_SYSTEM;
    }
    reap_abandoned(0);
    // An address literal needs no name server.
    struct addrinfo literal = *hints;
    literal.ai_flags |= AI_NUMERICHOST;
    int rc = getaddrinfo(name, service, &literal, res);
    if (rc == EAI_NONAME && (hints->ai_flags & AI_NUMERICHOST) == 0) {
        int timed_out = 0;
        rc = RESOLVE_ASYNC && timeout != nullptr
                 ? resolve_bounded(name, service, hints, &deadline, res, &timed_out)
                 : getaddrinfo(name, service, hints, res);
        if (timed_out) {
            LDAP_TRACE(LDAP_TRC_ERROR, "nuv_getaddrinfo: no answer for %s within the time-out\n",
                       name);
            *why = NUV_RESOLVE_TIMED_OUT;
        }
    }
    unlock_syscall_mutex2();
    if (rc != 0)
        *res = nullptr;
    if (*why == NUV_RESOLVE_TIMED_OUT)
        errno = ETIMEDOUT;
    return rc;
}

int nuv_getaddrinfo(const char *host, int port, struct addrinfo **res) {
    return nuv_getaddrinfo_timed(host, port, nullptr, res);
}

int nuv_getaddrinfo_timed(const char *host, int port, const struct timeval *timeout,
                          struct addrinfo **res) {
    LDAP_TRACE(LDAP_TRC_API, "nuv_getaddrinfo: host(%s), port(%d), res(%p)\n",
               host != nullptr ? host : "NULL", port, (void *)res);
    *res = nullptr;
    char *name = (char *)calloc(1, 512);
    if (name == nullptr)
        return LDAP_NO_MEMORY;
    if (host != nullptr)
        strncpy(name, host, 511);
    char service[20];
    nuv_snprintf(service, (int)sizeof(service), "%u", (unsigned)(port & 0xffff));
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int why;
    int rc = nuv_resolve(name, service, &hints, timeout, res, &why);
    free(name);
    if (why == NUV_RESOLVE_LOCK_FAILED)
        return LDAP_MUTEX_ERROR;
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_API, "getaddrinfo failed. \n");
        errno = why == NUV_RESOLVE_TIMED_OUT ? ETIMEDOUT : EHOSTUNREACH;
        return LDAP_SERVER_DOWN;
    }
    LDAP_TRACE(LDAP_TRC_API, "nuv_getaddrinfo: rc=%d\n", rc);
    return 0;
}

// Either output may be null when the caller does not want that name, but not both. The outputs are
// written only after success, so on an error the caller has nothing to free.
int nuv_getnameinfo(const struct sockaddr *addr, socklen_t len, char **host, char **service) {
    if (addr == nullptr || len == 0 || (host == nullptr && service == nullptr))
        return LDAP_PARAM_ERROR;
    char *h = host != nullptr ? (char *)calloc(1, 1025) : nullptr;
    char *s = service != nullptr ? (char *)calloc(1, 32) : nullptr;
    if ((host != nullptr && h == nullptr) || (service != nullptr && s == nullptr)) {
        free(h);
        free(s);
        return LDAP_NO_MEMORY;
    }
    // A null buffer with length 0 tells getnameinfo to leave that name out. With flags 0, a host
    // without a name comes back as its numeric address.
    int rc = getnameinfo(addr, len, h, h != nullptr ? 1025 : 0, s, s != nullptr ? 32 : 0, 0);
    if (rc != 0) {
        free(h);
        free(s);
        LDAP_TRACE(LDAP_TRC_ERROR, "nuv_getnameinfo: getnameinfo failed with errno %d\n", errno);
        return 1;
    }
    if (host != nullptr)
        *host = h;
    if (service != nullptr)
        *service = s;
    return 0;
}

enum { HOSTENT_BLOCK = 1024 };

// The hostent sits at the start of the block and the resolver puts its strings and pointer arrays
// in the rest, so one free releases it all. The pointers lead into the block itself; a byte copy
// elsewhere would still point here, which is why copyHostent rebuilds them.
int nuv_gethostbyname(const char *name, char **block, int *size) {
    if (name == nullptr || block == nullptr || size == nullptr)
        return LDAP_PARAM_ERROR;
    *block = nullptr;
    *size = 0;
    char *b = (char *)malloc(HOSTENT_BLOCK);
    if (b == nullptr) {
        LDAP_TRACE(LDAP_TRC_API, "Error - nuv_gethostbyname: malloc failed\n");
        return LDAP_NO_MEMORY;
    }
    struct hostent *result = nullptr;
    int herr = 0;
    int rc = gethostbyname_r(name, (struct hostent *)b, b + sizeof(struct hostent),
                             HOSTENT_BLOCK - sizeof(struct hostent), &result, &herr);
    // A host that is not found can come back with rc 0 and a null result; the reason is then in
    // herr.
    if (rc != 0 || result == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - nuv_gethostbyname: gethostbyname_r failed, errno=%d\n",
                   rc != 0 ? rc : herr);
        free(b);
        return rc != 0 ? rc : herr;
    }
    *block = b;
    *size = HOSTENT_BLOCK;
    return 0;
}

int nuv_gethostbyaddr(const void *addr, int len, int family, char **block, int *size) {
    if (addr == nullptr || block == nullptr || size == nullptr)
        return LDAP_PARAM_ERROR;
    *block = nullptr;
    *size = 0;
    char *b = (char *)malloc(HOSTENT_BLOCK);
    if (b == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - nuv_gethostbyaddr: malloc failed\n");
        return LDAP_NO_MEMORY;
    }
    struct hostent *result = nullptr;
    int herr = 0;
    int rc = gethostbyaddr_r(addr, (socklen_t)len, family, (struct hostent *)b,
                             b + sizeof(struct hostent), HOSTENT_BLOCK - sizeof(struct hostent),
                             &result, &herr);
    if (rc != 0 || result == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - nuv_gethostbyaddr: gethostbyaddr_r failed, errno=%d\n",
                   rc != 0 ? rc : herr);
        free(b);
        return rc != 0 ? rc : herr;
    }
    *block = b;
    *size = HOSTENT_BLOCK;
    return 0;
}

static int count_list(char **list) {
    int n = 0;
    while (list != nullptr && list[n] != nullptr)
        n++;
    return n;
}

// Offsets inside the block of a host entry copy; pointer arrays are aligned for char *.
static size_t align_up(size_t offset) {
    return (offset + sizeof(char *) - 1) & ~(sizeof(char *) - 1);
}

// Lays out the copy of he: with dest null only measures. The size of the block.
static size_t layout_hostent(const struct hostent *he, char *dest) {
    struct hostent *out = (struct hostent *)dest; // null while measuring
    // Example with 8-byte pointers and a 32-byte hostent: the name "ab" ends at 35, aligned to 40;
    // an empty alias array takes 8, up to 48; the array for one address takes 16, up to 64; a
    // 4-byte address ends the block at 68.
    size_t off = sizeof(struct hostent);
    const char *name = he->h_name != nullptr ? he->h_name : "";
    size_t n = strlen(name) + 1;
    if (dest != nullptr) {
        memcpy(dest + off, name, n);
        out->h_name = dest + off;
    }
    off = align_up(off + n);
    int naliases = count_list(he->h_aliases);
    char **aliases = dest != nullptr ? (char **)(dest + off) : nullptr;
    // One slot more than there are entries, for the terminating null.
    off += (size_t)(naliases + 1) * sizeof(char *);
    for (int i = 0; i < naliases; i++) {
        n = strlen(he->h_aliases[i]) + 1;
        if (dest != nullptr) {
            memcpy(dest + off, he->h_aliases[i], n);
            aliases[i] = dest + off;
        }
        off += n;
    }
    off = align_up(off);
    int naddrs = count_list(he->h_addr_list);
    char **addrs = dest != nullptr ? (char **)(dest + off) : nullptr;
    off += (size_t)(naddrs + 1) * sizeof(char *);
    for (int i = 0; i < naddrs; i++) {
        if (dest != nullptr) {
            memcpy(dest + off, he->h_addr_list[i], (size_t)he->h_length);
            addrs[i] = dest + off;
        }
        off += (size_t)he->h_length;
    }
    if (dest != nullptr) {
        aliases[naliases] = nullptr;
        addrs[naddrs] = nullptr;
        out->h_aliases = aliases;
        out->h_addr_list = addrs;
        out->h_addrtype = he->h_addrtype;
        out->h_length = he->h_length;
    }
    return off;
}

int calcHostentSize(const struct hostent *he) {
    return he != nullptr ? (int)layout_hostent(he, nullptr) : 0;
}

// dest must be aligned for pointers (as memory from malloc is) and calcHostentSize(he) long.
int copyHostent(const struct hostent *he, char *dest) {
    if (he == nullptr || dest == nullptr)
        return 1;
    layout_hostent(he, dest);
    return 0;
}

// Probes by binding and closing again, so the port is not reserved for the caller. IPv4 is tried
// only when no IPv6 socket can be created, not when the IPv6 bind fails.
int can_bind_to_port(int port) {
    int sd = socket(AF_INET6, SOCK_STREAM, 0);
    int ok = 0;
    if (sd >= 0) {
        struct sockaddr_in6 a6;
        memset(&a6, 0, sizeof(a6));
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        a6.sin6_port = htons((uint16_t)port);
        ok = bind(sd, (struct sockaddr *)&a6, sizeof(a6)) == 0;
    } else {
        sd = socket(AF_INET, SOCK_STREAM, 0);
        if (sd >= 0) {
            struct sockaddr_in a4;
            memset(&a4, 0, sizeof(a4));
            a4.sin_family = AF_INET;
            a4.sin_addr.s_addr = htonl(INADDR_ANY);
            a4.sin_port = htons((uint16_t)port);
            ok = bind(sd, (struct sockaddr *)&a4, sizeof(a4)) == 0;
        }
    }
    // Traced before the close, which could change errno.
    if (!ok)
        LDAP_TRACE(LDAP_TRC_ERROR, "can_bind_to_port: Failed to bind to port=%d, errno=%d\n", port,
                   errno);
    if (sd >= 0)
        close(sd);
    return ok;
}
