// Opening connections and managing the connection chain of a handle. A connection is opened on
// its first request (ldap_write_msg) or by ldap_open; every open socket is non-blocking, and the
// request and result layers wait for readiness themselves.
#include "ldap_connect.h"

#include "debug.h"
#include "ldap_bind.h"
#include "ldap_clientosutils.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_init.h"
#include "ldap_load.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_queue.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_ssl.h"
#include "ldap_table.h"
#include "ldap_utils.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

// Turns a handle's host list into a connected socket and keeps the resulting connections on a
// chain that threads share. Settings are first copied out under ld_mutex; then each host, and each
// address of that host, is tried until one connects and, for a secure session, completes its SSL
// setup. The chain, the dropped list and the reference counts change under ld_conn_mutex, which is
// released while a connect is running. A connection taken off the chain waits on the dropped list
// until it has no holders and no requests, and is freed after the lock is released.
static const char CONNECT_SRC[] = "src/libraries/libldap/ldap_connect";

enum { HOST_TOKEN_SIZE = 512 };

// Connects with an optional limit. Without one this is a plain connect. With one the socket is
// made non-blocking, the connect is started and poll waits for its outcome. Returns 0 when
// connected, -1 when the connect failed or timed out, and a positive errno when the mode could not
// be changed, so callers must test for 0 rather than for -1.
int pxo_connect(int sd, const struct sockaddr *addr, socklen_t len, struct timeval *timeout) {
    LDAP_TRACE(LDAP_TRC_API,
               "pxo_connect: socket(%d), address(%p), address_len(%d), "
               "connect_to(%p)\n",
               sd, (const void *)addr, (int)len, (void *)timeout);
    if (timeout == nullptr)
        return connect(sd, addr, len);
    int err = set_socket_nb_sd(sd);
    if (err != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "pxo_connect: failed to set socket to non blocking\n");
        return err;
    }
    int rc = connect(sd, addr, len);
    // Only EINPROGRESS leads to a wait. A connect that finishes or fails at once, as on a local
    // socket, goes straight to the end with its own result.
    if (rc == -1 && errno == EINPROGRESS) {
        LDAP_TRACE(LDAP_TRC_API, "pxo_connect - connect rc = %d\n", rc);
        int n = ldap_poll_sd(sd, POLLOUT, timeout);
        if (n < 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - pxo_connect: select failed errno %d\n", errno);
            rc = -1;
        } else if (n == 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "pxo_connect: select timed out\n");
            rc = -1;
        } else {
            LDAP_TRACE(LDAP_TRC_CONN, "pxo_connect: select rc=%d\n", n);
            // A refused connect also makes the socket writable, so readiness alone does not mean
            // success. SO_ERROR holds the real outcome, 0 when connected.
            int so_error = 0;
            socklen_t so_len = sizeof(so_error);
            if (getsockopt(sd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) {
                LDAP_TRACE(LDAP_TRC_CONN, "pxo_connect: getsockopt FAILED errno=%d\n", errno);
                rc = -1;
            } else {
                LDAP_TRACE(LDAP_TRC_CONN, "pxo_connect: so_error=%d\n", so_error);
                rc = so_error == 0 ? 0 : -1;
            }
        }
    } else {
        LDAP_TRACE(LDAP_TRC_API, "Connect returned rc=%d\n", rc);
    }
    // The socket goes back to blocking mode after success and failure alike; open_ldap_connection
    // switches it to non-blocking again once it takes the socket over.
    set_socket_blocking_sd(sd);
    return rc;
}

// Connects to a Unix-domain socket. sb_sd is set only on success, and the descriptor is closed
// here when the connect fails.
static int open_local_socket(struct Sockbuf *sb, const char *path, struct timeval *timeout) {
    struct sockaddr_un addr;
    size_t n = strlen(path);
    // A path that fills sun_path completely is refused too, which leaves room for the terminating
    // null byte.
    if (n >= sizeof(addr.sun_path))
        return LDAP_CONNECT_ERROR;
    int sd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sd < 0)
        return LDAP_CONNECT_ERROR;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, n);
    // The address length is the 2 bytes of the family plus the path without its terminator: the
    // path "/tmp/s" gives 6 + 2 = 8.
    if (pxo_connect(sd, (struct sockaddr *)&addr, (socklen_t)(n + 2), timeout) != 0) {
        close_socket(sd);
        return LDAP_CONNECT_ERROR;
    }
    sb->sb_sd = sd;
    return 0;
}

int open_connection(struct Sockbuf *sb, const char *host, int port, struct timeval *timeout) {
    LDAP_TRACE(LDAP_TRC_API, "open_connection: entered sb(%p) host(%s) port(%d)\n", (void *)sb,
               host != nullptr ? host : "(null)", port);
    int rc = LDAP_SERVER_DOWN;
    struct addrinfo *list = nullptr;
    if (host == nullptr)
        goto done;
    if (host[0] == '/') {
        rc = open_local_socket(sb, host, timeout);
        goto done;
    }
    rc = nuv_getaddrinfo_timed(host, port, timeout, &list);
    if (rc != 0)
        goto done;
    rc = LDAP_SERVER_DOWN;
    for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        int sd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sd < 0) {
            LDAP_TRACE(LDAP_TRC_API,
                       "Connect_to_host:Return code from socket call s=%i, errno=%i\n", sd, errno);
            rc = LDAP_CONNECT_ERROR;
            continue;
        }
        int on = 1;
        if (setsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0)
            LDAP_TRACE(LDAP_TRC_API, "connect_to_host: setsockopt failed. errno = %d\n", errno);
        if (pxo_connect(sd, ai->ai_addr, ai->ai_addrlen, timeout) == 0) {
            LDAP_TRACE(LDAP_TRC_API, "open_connect: connect successful\n");
            sb->sb_sd = sd;
            if (LDAP_TRACE_ON()) {
                int local = get_local_port(sd);
                if (local < 0)
                    PrintDebug(LDAP_TRC_API, "open_connection: sd=%d, port=ERROR\n", sd);
                else
                    PrintDebug(LDAP_TRC_API, "open_connection: sd=%d, port=%d\n", sd, local);
            }
            rc = 0;
            break;
        }
        LDAP_TRACE(LDAP_TRC_ERROR, "open_connection: [2]connect failed %d\n", errno);
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "Connect_to_host: connect() API failed: sock_desc=%i, errno=%i\n", sd, errno);
        close_socket(sd);
        rc = LDAP_SERVER_DOWN;
    }
done:
    if (list != nullptr)
        freeaddrinfo(list);
    LDAP_TRACE(LDAP_TRC_API, "open_connection: returning rc=%d\n", rc);
    return rc;
}

// Splits one host token into host and port in place. *host points into token.
static void split_host_token(char *token, int defport, char **host, int *port) {
    *host = token;
    *port = defport;
    char *first = strchr(token, ':');
    // Two or more colons mean an IPv6 address. "[::1]:636" gives host "::1" and port 636, while
    // "::1" without brackets is taken whole with the default port, since its last colon cannot be
    // told from a port separator.
    if (first != nullptr && strchr(first + 1, ':') != nullptr) {
        char *close = strchr(token, ']');
        if (close != nullptr) {
            char *open = strchr(token, '[');
            *host = open != nullptr && open < close ? open + 1 : token;
            *close = '\0';
            if (close[1] == ':')
                *port = (int)(strtoul(close + 2, nullptr, 10) & 0xffff);
        }
        return;
    }
    // With a single colon the token is cut there: "ldap1:1389" gives "ldap1" and 1389. The port
    // keeps its low 16 bits, so 70000 becomes 4464, and text without digits gives 0.
    if (first != nullptr) {
        *first = '\0';
        *port = (int)(strtoul(first + 1, nullptr, 10) & 0xffff);
    }
}

int ldap_connect_settings(LDAP *ld, LDAPConnectSettings *cs) {
    memset(cs, 0, sizeof(*cs));
    if (ld == nullptr)
        return 0;
    if (ldap_mutex_lock_traced(&ld->ld_mutex, CONNECT_SRC, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return LDAP_MUTEX_ERROR;
    }
    if (ld->ld_connect_timeout != nullptr) {
        cs->cs_timeout = *ld->ld_connect_timeout;
        cs->cs_has_timeout = 1;
    }
    cs->cs_ssl = ld->ld_ssl_in_use == 1;
    cs->cs_keepalive_idle = ld->ld_keepalive_idle;
    ldap_mutex_unlock_traced(&ld->ld_mutex, CONNECT_SRC, __LINE__);
    return 0;
}

// Lowers the connect time-out to the time the caller has left and never raises it. With 10 s
// configured and 3.5 s left it becomes 3.5 s; with 2 s configured it stays at 2 s. Null means the
// caller has no limit and changes nothing.
void ldap_connect_settings_bound(LDAPConnectSettings *cs, const struct timeval *time_left) {
    if (time_left == nullptr)
        return;
    if (!cs->cs_has_timeout || time_left->tv_sec < cs->cs_timeout.tv_sec ||
        (time_left->tv_sec == cs->cs_timeout.tv_sec &&
         time_left->tv_usec < cs->cs_timeout.tv_usec)) {
        cs->cs_timeout = *time_left;
        cs->cs_has_timeout = 1;
    }
}

// TCP keepalive with `idle` seconds before the first probe, then probes a third of that apart,
// three of them: a peer that vanished is found about twice the idle time after the last traffic.
static void set_keepalive(int sd, int idle) {
    if (idle <= 0)
        return;
    int interval = idle / 3 > 0 ? idle / 3 : 1;
    int count = 3;
    if (setsockopt(sd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        setsockopt(sd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
        setsockopt(sd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0)
        LDAP_TRACE(LDAP_TRC_CONN, "open_ldap_connection: keepalive not set on sd=%d, errno=%d\n",
                   sd, errno);
}

// Opens conn on the first host of its list, from token `first` on, that accepts; *index gets
// the token connected to. As open_ldap_connection otherwise.
static int open_hosts(LDAP *ld, LDAPConn *conn, const LDAPConnectSettings *cs, int first,
                      int *index) {
    LDAP_TRACE(LDAP_TRC_API, "open_ldap_connection: ld(%p), lc(%p)\n", (void *)ld, (void *)conn);
    if (conn == nullptr || cs == nullptr)
        return LDAP_PARAM_ERROR;
    // A secure session never falls back to clear text: without a security environment not
    // even the TCP connection is made.
    if (cs->cs_ssl && (ld == nullptr || ldap_ssl_attach_env(ld) != 0)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "open_ldap_connection: secure session without a security "
                                   "environment (ldap_ssl_client_init)\n");
        return LDAP_CONNECT_ERROR;
    }
    char *hosts = conn->lc_host != nullptr ? strdup(conn->lc_host) : nullptr;
    struct timeval timeout_copy = cs->cs_timeout; // open_connection takes a writable pair
    struct timeval *timeout = cs->cs_has_timeout ? &timeout_copy : nullptr;
    int rc = 0;
    char token[HOST_TOKEN_SIZE];
    int defport = conn->lc_port & 0xffff;
    char *p = hosts;
    for (int at = 0; p != nullptr; at++) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break;
        size_t n = strcspn(p, " ");
        size_t copy = n < sizeof(token) - 1 ? n : sizeof(token) - 1;
        memcpy(token, p, copy);
        token[copy] = '\0';
        p += n;
        if (at < first)
            continue;
        char *host;
        int port;
        split_host_token(token, defport, &host, &port);
        rc = open_connection(&conn->lc_sb, host, port, timeout);
        if (rc != 0) {
            if (first > 0 || __atomic_load_n(&conn->lc_generation, __ATOMIC_RELAXED) > 0)
                LDAP_TRACE(LDAP_TRC_CONN, "open_ldap_connection: failover: %s:%d failed rc=%d\n",
                           host, port, rc);
            continue;
        }
        *index = at;
        if (host[0] != '/')
            set_keepalive(conn->lc_sb.sb_sd, cs->cs_keepalive_idle);
        if (cs->cs_ssl) {
            LDAP_TRACE(LDAP_TRC_CONN,
                       "open_ldap_connection: SSL In use! setting nonBlocking mode\n");
            rc = set_socket_nb(&conn->lc_sb);
            if (rc == 0)
                rc = open_ssl_connection(ld, &conn->lc_sb, host, VTQ_PORT_SECURE);
            if (rc != 0) {
                LDAP_TRACE(LDAP_TRC_ERROR,
                           "open_ldap_connection: open_ssl_connection failed with "
                           "rc=%d\n",
                           rc);
                close_connection(&conn->lc_sb);
                set_conn_open(conn, 0);
                continue;
            }
        }
        rc = set_socket_nb(&conn->lc_sb);
        if (rc == 0) {
            __atomic_add_fetch(&conn->lc_generation, 1, __ATOMIC_RELEASE);
            set_conn_open(conn, 1);
            break;
        }
        ssl_close_direct(&conn->lc_sb);
        close_connection(&conn->lc_sb);
        set_conn_open(conn, 0);
    }
    free(hosts);
    return rc;
}

int open_ldap_connection(LDAP *ld, LDAPConn *conn, const LDAPConnectSettings *cs) {
    int index = 0;
    int rc = open_hosts(ld, conn, cs, 0, &index);
    if (conn != nullptr)
        conn->lc_host_index = index;
    return rc;
}

int open_default_connection(LDAP *ld) {
    LDAPConn *conn = get_default_connection(ld);
    if (conn == nullptr)
        return LDAP_PARAM_ERROR;
    LDAPConnectSettings cs;
    int rc = ldap_connect_settings(ld, &cs);
    return rc != 0 ? rc : open_ldap_connection(ld, conn, &cs);
}

// A thread that bound its own connection with set_default_connection gets that one; other threads
// get ld_defconn. Returns null when the lock fails, so callers must check. No reference is taken:
// a caller that keeps the connection needs ldap_conn_hold.
LDAPConn *get_default_connection(LDAP *ld) {
    if (ld->ld_thread_conns == nullptr)
        return ld->ld_defconn;
    int rc = pthread_mutex_lock(&ld->ld_thread_conn_mutex);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error in pthread_mutex_lock at File %s, Line %d, errno %d\n",
                   CONNECT_SRC, __LINE__, rc);
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "get_default_connection: FATAL ERRRO  - Unable to get lock at File %s, Line "
                   "%d\n",
                   CONNECT_SRC, __LINE__);
        return nullptr;
    }
    LDAPConn *conn = ld->ld_defconn;
    pthread_t self = pthread_self();
    for (LDAPThreadConn *n = ld->ld_thread_conns; n != nullptr; n = n->ltc_next) {
        if (pthread_equal(n->ltc_thread, self)) {
            conn = n->ltc_conn;
            break;
        }
    }
    ldap_mutex_unlock_traced(&ld->ld_thread_conn_mutex, CONNECT_SRC, __LINE__);
    return conn;
}

// Binds conn to the calling thread only; ld_defconn and the reference count stay as they are. A
// thread has at most one node: an existing one is given the new connection, or is unlinked and
// freed when conn is null. Null for a thread without a node changes nothing and returns 0.
int set_default_connection(LDAP *ld, LDAPConn *conn) {
    if (ldap_mutex_lock_traced(&ld->ld_thread_conn_mutex, CONNECT_SRC, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return LDAP_MUTEX_ERROR;
    }
    int rc = 0;
    pthread_t self = pthread_self();
    LDAPThreadConn *node = ld->ld_thread_conns;
    while (node != nullptr && !pthread_equal(node->ltc_thread, self))
        node = node->ltc_next;
    if (node != nullptr && conn != nullptr) {
        node->ltc_conn = conn;
    } else if (node != nullptr) {
        if (node->ltc_prev != nullptr)
            node->ltc_prev->ltc_next = node->ltc_next;
        else
            ld->ld_thread_conns = node->ltc_next;
        if (node->ltc_next != nullptr)
            node->ltc_next->ltc_prev = node->ltc_prev;
        free(node);
    } else if (conn != nullptr) {
        node = (LDAPThreadConn *)calloc(1, sizeof(LDAPThreadConn));
        if (node == nullptr) {
            rc = LDAP_NO_MEMORY;
        } else {
            node->ltc_thread = self;
            node->ltc_conn = conn;
            // New nodes go in at the head, so only the old head needs its back link set; calloc
            // has left the new node's own ltc_prev null.
            node->ltc_next = ld->ld_thread_conns;
            if (node->ltc_next != nullptr)
                node->ltc_next->ltc_prev = node;
            ld->ld_thread_conns = node;
        }
    }
    ldap_mutex_unlock_traced(&ld->ld_thread_conn_mutex, CONNECT_SRC, __LINE__);
    return rc;
}

// Compares the family by its field and the bytes after the first two with memcmp. For IPv4 and
// IPv6 those bytes include the port, so the same host on another port differs. Both addresses must
// be at least len bytes long.
int compare_sockaddr(const struct sockaddr *a, const struct sockaddr *b, int len) {
    if (len <= 2)
        return a->sa_family == b->sa_family;
    return memcmp((const char *)a + 2, (const char *)b + 2, (size_t)len - 2) == 0 &&
           a->sa_family == b->sa_family;
}

// The addresses of host:port for a comparison, looked up for no longer than what is left of
// deadline (nothing is looked up once it has passed): 0, else 1 with *timed_out set when the
// time ran out.
static int compare_lookup(const char *host, int port, const struct LDAPDeadline *deadline,
                          struct addrinfo **res, int *timed_out) {
    struct timeval left;
    const struct timeval *bound = ldap_deadline_left(deadline, &left);
    if (bound != nullptr && left.tv_sec == 0 && left.tv_usec == 0) {
        *timed_out = 1;
        return 1;
    }
    if (nuv_getaddrinfo_timed(host, port, bound, res) == 0)
        return 0;
    *timed_out = errno == ETIMEDOUT;
    return 1;
}

int compare_connection(const char *conn_host, int conn_port, const char *host, int port,
                       struct addrinfo **cache, int *cache_valid,
                       const struct LDAPDeadline *deadline) {
    if (conn_host != nullptr && host != nullptr && strcmp(conn_host, host) == 0 &&
        conn_port == port)
        return 1;
    int timed_out = 0;
    // The wanted host first: when it does not answer, no connection's host is looked up.
    if (*cache_valid == 0) {
        if (compare_lookup(host, port, deadline, cache, &timed_out) != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "nuv_getaddrinfo failed for host/port\n");
            *cache_valid = timed_out ? LDAP_COMPARE_TIMED_OUT : LDAP_COMPARE_FAILED;
            return 0;
        }
        *cache_valid = 1;
    }
    if (*cache_valid != 1)
        return 0;
    struct addrinfo *mine = nullptr;
    if (compare_lookup(conn_host, conn_port, deadline, &mine, &timed_out) != 0) {
        LDAP_TRACE(LDAP_TRC_API, "nuv_getaddrinfo failed for connection\n");
        return 0;
    }
    int same = mine->ai_addrlen == (*cache)->ai_addrlen &&
               compare_sockaddr(mine->ai_addr, (*cache)->ai_addr, (int)mine->ai_addrlen);
    freeaddrinfo(mine);
    return same;
}

// 1 when conn's table holds no request. ld_conn_mutex held (mt_lock comes after it).
static int conn_idle(LDAP *ld, LDAPConn *conn) {
    LDAPMsgTable *table = conn->lc_msgtable;
    if (table == nullptr)
        return 1;
    // When the table cannot be locked the connection counts as busy, so it is kept rather than
    // freed with requests still in it.
    if (ldap_msg_table_lock(table, ld, CONNECT_SRC, __LINE__) != 0)
        return 0;
    // mt_free reaches mt_size only when each slot of the table is free.
    int idle = table->mt_free == (int)table->mt_size;
    ldap_msg_table_unlock(table, ld, CONNECT_SRC, __LINE__);
    return idle;
}

// Moves conn from the chain to the dropped list. ld_conn_mutex held; conn is not ld_defconn.
static void unlink_conn(LDAP *ld, LDAPConn *conn) {
    // The walk looks at successors, so the head of the chain is never moved. A connection that is
    // no longer on the chain is not found and nothing changes.
    for (LDAPConn *prev = ld->ld_servers; prev != nullptr; prev = prev->lc_next) {
        if (prev->lc_next == conn) {
            prev->lc_next = conn->lc_next;
            conn->lc_next = ld->ld_dropped;
            ld->ld_dropped = conn;
            return;
        }
    }
}

// Takes conn off the dropped list when nobody holds it and it is idle: 1 when the caller is
// to free it (after releasing ld_conn_mutex). ld_conn_mutex held.
static int reap_conn(LDAP *ld, LDAPConn *conn) {
    if (conn->lc_refcnt > 0 || !conn_idle(ld, conn))
        return 0;
    // A connection still on the chain is not found here and gives 0. That lets ldap_conn_release
    // call this for live connections as well as dropped ones.
    for (LDAPConn **p = &ld->ld_dropped; *p != nullptr; p = &(*p)->lc_next) {
        if (*p == conn) {
            *p = conn->lc_next;
            conn->lc_next = nullptr;
            return 1;
        }
    }
    return 0;
}

// Searches the chain for a connection to port whose host string is host or alias (null: none),
// unlinking failed referral connections on the way onto *failed (a list for the caller to
// free). With others, the other hosts on that port are copied into *others (null-terminated;
// the caller releases it with free_hosts), for comparing by address without ld_conn_mutex; an
// allocation failure leaves them out. ld_conn_mutex held.
static LDAPConn *search_chain(LDAP *ld, const char *host, const char *alias, int port,
                              int from_default, LDAPConn **failed, char ***others) {
    LDAPConn *found = nullptr;
    size_t count = 0;
    LDAPConn *c = from_default == 1 ? ld->ld_defconn : ld->ld_defconn->lc_next;
    while (c != nullptr && found == nullptr) {
        LDAPConn *next = c->lc_next;
        if (c != ld->ld_defconn && conn_failed(c)) {
            unlink_conn(ld, c);
            if (reap_conn(ld, c)) {
                c->lc_next = *failed;
                *failed = c;
            }
        } else if (c->lc_port == port && c->lc_host != nullptr &&
                   (strcmp(c->lc_host, host) == 0 ||
                    (alias != nullptr && strcmp(c->lc_host, alias) == 0))) {
            found = c;
        } else if (c->lc_port == port && c->lc_host != nullptr && others != nullptr) {
            char **grown = (char **)realloc(*others, (count + 2) * sizeof(char *));
            if (grown != nullptr && (grown[count] = strdup(c->lc_host)) != nullptr)
                grown[++count] = nullptr;
            if (grown != nullptr)
                *others = grown;
        }
        c = next;
    }
    return found;
}

static void free_hosts(char **hosts) {
    for (char **h = hosts; h != nullptr && *h != nullptr; h++)
        free(*h);
    free(hosts);
}

// The first of hosts (each a connection's host on port) that is the same server as host:port
// by address, looked up without ld_conn_mutex and bounded by deadline; null when none is.
// *cache_valid tells how host's own look-up went (compare_connection).
static const char *same_server(char **hosts, const char *host, int port,
                               const struct LDAPDeadline *deadline, int *cache_valid) {
    struct addrinfo *cache = nullptr;
    const char *same = nullptr;
    for (char **h = hosts; h != nullptr && *h != nullptr && same == nullptr; h++)
        if (compare_connection(*h, port, host, port, &cache, cache_valid, deadline))
            same = *h;
    if (cache != nullptr)
        freeaddrinfo(cache);
    return same;
}

LDAPConn *find_ldap_connection(LDAP *ld, const char *host, int port, int create, int *rc,
                               int from_default, const struct timeval *time_left) {
    *rc = 0;
    LDAPConn *found = nullptr;
    LDAPConn *made = nullptr;
    LDAPConn *failed = nullptr;
    char **others = nullptr;
    const char *alias = nullptr;
    int cache_valid = 0;
    LDAPConnectSettings cs = {};
    struct LDAPDeadline limit, lookups;
    struct timeval left;
    if (port == -1 || port == -2)
        port = ld->ld_defconn->lc_sb.sb_ssl != nullptr ? 636 : 389;
    if (host != nullptr && (*rc = ldap_connect_settings(ld, &cs)) != 0)
        return nullptr;
    ldap_connect_settings_bound(&cs, time_left);
    ldap_deadline_set(&limit, time_left);
    // Look-ups of names take no longer together than one connect may.
    ldap_deadline_set(&lookups, cs.cs_has_timeout ? &cs.cs_timeout : nullptr);
    if (ldap_mutex_lock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__) != 0)
        goto lock_failed;
    found = host == nullptr ? ld->ld_defconn
                            : search_chain(ld, host, nullptr, port, from_default, &failed, &others);
    if (found != nullptr)
        found->lc_refcnt++;
    ldap_mutex_unlock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__);
    if (found == nullptr && others != nullptr &&
        (alias = same_server(others, host, port, &lookups, &cache_valid)) != nullptr) {
        if (ldap_mutex_lock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__) != 0)
            goto lock_failed;
        found = search_chain(ld, host, alias, port, from_default, &failed, nullptr);
        if (found != nullptr)
            found->lc_refcnt++;
        ldap_mutex_unlock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__);
    }
    if (found != nullptr || create != 1)
        goto done;
    if (cache_valid == LDAP_COMPARE_TIMED_OUT) {
        // The name did not resolve within the connect time-out: connecting would look it up
        // again for as long.
        *rc = LDAP_SERVER_DOWN;
        goto done;
    }

    // The connect may take as long as its time-out: other threads keep using the chain.
    ldap_connect_settings_bound(&cs, ldap_deadline_left(&limit, &left));
    made = ldap_lc_init(host, port, 8);
    if (made == nullptr) {
        *rc = LDAP_NO_MEMORY;
        ldap_set_lderrno_direct(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        goto done;
    }
    made->lc_ld = ld;
    *rc = open_ldap_connection(ld, made, &cs);
    if (*rc != 0 || !made->lc_connected) {
        if (*rc == 0)
            *rc = LDAP_SERVER_DOWN;
        goto done;
    }
    if (ldap_mutex_lock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__) != 0)
        goto lock_failed;
    found = search_chain(ld, host, nullptr, port, from_default, &failed, nullptr);
    if (found == nullptr) {
        LDAPConn *last = ld->ld_servers;
        while (last->lc_next != nullptr)
            last = last->lc_next;
        last->lc_next = made;
        found = made;
        made = nullptr;
    }
    found->lc_refcnt++;
    ldap_mutex_unlock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__);
    goto done;
lock_failed:
    *rc = LDAP_MUTEX_ERROR;
    ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
done:
    // A connection made while another thread made one to the same server is not needed.
    ldap_lc_free(made);
    ldap_lc_free(failed);
    free_hosts(others);
    return found;
}

// Adds a reference, which keeps conn from being freed even after it has been dropped from the
// chain. Each successful hold needs one ldap_conn_release; after an error no reference was added.
int ldap_conn_hold(LDAP *ld, LDAPConn *conn) {
    if (ldap_mutex_lock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return LDAP_MUTEX_ERROR;
    }
    conn->lc_refcnt++;
    ldap_mutex_unlock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__);
    return 0;
}

// Gives back one reference and frees conn if it was dropped from the chain and is now idle, so the
// caller must not use it afterwards. With requests still in its table it stays on the dropped
// list. If the lock fails the reference remains.
void ldap_conn_release(LDAP *ld, LDAPConn *conn) {
    if (conn == nullptr)
        return;
    if (ldap_mutex_lock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return;
    }
    if (conn->lc_refcnt > 0)
        conn->lc_refcnt--;
    int gone = reap_conn(ld, conn);
    ldap_mutex_unlock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__);
    // Freed outside the lock, so closing the connection does not hold up threads that use the
    // chain.
    if (gone)
        ldap_lc_free(conn);
}

// Takes conn out of reach of new searches. If it is still held or has requests, it waits on the
// dropped list for its last release; otherwise it is freed here. The default connection is left in
// place.
void remove_connection_from_list(LDAP *ld, LDAPConn *conn) {
    if (conn == ld->ld_defconn)
        return;
    if (ldap_mutex_lock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return;
    }
    unlink_conn(ld, conn);
    int gone = reap_conn(ld, conn);
    ldap_mutex_unlock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__);
    if (gone)
        ldap_lc_free(conn);
}

// Asks the socket for its peer and resolves that address, so the result is the name found for the
// peer's address, not the configured one. The string is the caller's to free; null when either
// step fails.
char *host_connected_to(struct Sockbuf *sb) {
    struct sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    if (getpeername(sb->sb_sd, (struct sockaddr *)&addr, &len) != 0)
        return nullptr;
    char *host = nullptr;
    if (nuv_getnameinfo((struct sockaddr *)&addr, len, &host, nullptr) != 0)
        return nullptr;
    return host;
}

int get_remote_canonical_hostname(LDAP *ld, char **name) {
    if (ld == nullptr || name == nullptr)
        return LDAP_PARAM_ERROR;
    *name = nullptr;
    LDAPConn *conn = ld->ld_defconn;
    LDAPConnectSettings cs = {};
    int rc = 0;
    // Opened and named under the write lock, like a first request: one socket, one name.
    if (!conn_open(conn) && (rc = ldap_connect_settings(ld, &cs)) != 0)
        return rc;
    if (ldap_mutex_lock_traced(&conn->lc_write_mutex, CONNECT_SRC, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return LDAP_MUTEX_ERROR;
    }
    // Tested again under the write lock, because another thread may have opened the connection in
    // the meantime.
    if (!conn->lc_connected) {
        rc = open_ldap_connection(ld, conn, &cs);
        if (rc != 0 || !conn->lc_connected) {
            // The handle records LDAP_CONNECT_ERROR for a failed open, while the return value
            // keeps the more exact code if there is one.
            ldap_set_lderrno_direct(ld, LDAP_CONNECT_ERROR, nullptr, nullptr);
            if (rc == 0)
                rc = LDAP_CONNECT_ERROR;
            goto done;
        }
    }
    // The name is looked up once and kept with the connection. The caller gets its own copy, so
    // freeing it does not touch the stored one.
    if (conn->lc_peer_name == nullptr)
        conn->lc_peer_name = host_connected_to(&conn->lc_sb);
    if (conn->lc_peer_name == nullptr) {
        rc = LDAP_LOCAL_ERROR;
    } else {
        *name = strdup(conn->lc_peer_name);
        if (*name == nullptr)
            rc = LDAP_NO_MEMORY;
    }
    // Reached on success too, where it sets the handle's error to 0.
    ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
done:
    ldap_mutex_unlock_traced(&conn->lc_write_mutex, CONNECT_SRC, __LINE__);
    return rc;
}

// ---- Staying connected: dead-server time-out, reconnect, rebind, resend ----

static long long monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int reconnect_on(LDAP *ld) {
    return ld != nullptr && __atomic_load_n(&ld->ld_reconnect, __ATOMIC_RELAXED) == 1;
}

// The connection whose reconnect (its rebind included) the calling thread runs, if any: its own
// requests on it neither reconnect nor are sent again.
static thread_local const LDAPConn *reconnecting = nullptr;

// The connection and generation the calling thread's request went out on, as its last
// ldap_conn_recover_row found them: a reader that takes the read lock after a reconnect finds
// the generation moved.
static thread_local const LDAPConn *awaited_conn = nullptr;
static thread_local unsigned awaited_gen = 0;

int ldap_conn_reader_stale(LDAPConn *conn) {
    return awaited_conn == conn &&
           awaited_gen != __atomic_load_n(&conn->lc_generation, __ATOMIC_ACQUIRE);
}

static int dead_timeout(const LDAPConn *conn) {
    return conn->lc_ld != nullptr ? __atomic_load_n(&conn->lc_ld->ld_dead_timeout, __ATOMIC_RELAXED)
                                  : 0;
}

void ldap_conn_sent(LDAPConn *conn, LDAPMessage *request) {
    request->msg_gen = __atomic_load_n(&conn->lc_generation, __ATOMIC_ACQUIRE);
    // Requests without a response start no clock.
    if (dead_timeout(conn) <= 0 || request->msg_type == LDAP_REQ_ABANDON ||
        request->msg_type == LDAP_REQ_UNBIND)
        return;
    long long none = 0;
    __atomic_compare_exchange_n(&conn->lc_sent_ms, &none, monotonic_ms(), false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
}

void ldap_conn_received(LDAPConn *conn) {
    if (dead_timeout(conn) <= 0)
        return;
    __atomic_store_n(&conn->lc_recv_ms, monotonic_ms(), __ATOMIC_RELAXED);
    __atomic_store_n(&conn->lc_sent_ms, 0, __ATOMIC_RELAXED);
}

// Milliseconds until the dead-server time-out of conn runs out (0 once it has), or -1 when it is
// off. The wait counts from the first request written since the last receive, or, when every
// request so far was followed by a receive, from that receive (a reader waits: some request
// still has no answer).
static long long dead_left_ms(LDAPConn *conn) {
    int seconds = dead_timeout(conn);
    long long since = __atomic_load_n(&conn->lc_sent_ms, __ATOMIC_RELAXED);
    if (since == 0)
        since = __atomic_load_n(&conn->lc_recv_ms, __ATOMIC_RELAXED);
    if (seconds <= 0 || since == 0)
        return -1;
    long long left = since + (long long)seconds * 1000 - monotonic_ms();
    return left > 0 ? left : 0;
}

struct timeval *ldap_conn_dead_bound(LDAPConn *conn, struct timeval *wait,
                                     struct timeval *bounded) {
    long long left = dead_left_ms(conn);
    if (left < 0)
        return wait;
    if (wait != nullptr && (long long)wait->tv_sec * 1000 + wait->tv_usec / 1000 <= left)
        return wait;
    bounded->tv_sec = (time_t)(left / 1000);
    bounded->tv_usec = (suseconds_t)((left % 1000) * 1000);
    return bounded;
}

int ldap_conn_check_dead(LDAPConn *conn) {
    if (dead_left_ms(conn) != 0)
        return 0;
    __atomic_store_n(&conn->lc_break_reason, LDAP_BREAK_DEAD, __ATOMIC_RELAXED);
    LDAP_TRACE(LDAP_TRC_CONN,
               "ldap_conn_check_dead: nothing received on sd=%d for the dead-server time-out, "
               "connection marked broken\n",
               conn->lc_sb.sb_sd);
    set_conn_failed(conn, 1);
    return 1;
}

void ldap_rebind_forget(LDAP *ld) {
    if (ld->ld_rebind_pw.bv_val != nullptr) {
        explicit_bzero(ld->ld_rebind_pw.bv_val, ld->ld_rebind_pw.bv_len);
        free(ld->ld_rebind_pw.bv_val);
    }
    ld->ld_rebind_pw.bv_val = nullptr;
    ld->ld_rebind_pw.bv_len = 0;
    free(ld->ld_rebind_dn);
    ld->ld_rebind_dn = nullptr;
    ld->ld_rebind_kind = LDAP_REBIND_NONE;
}

void ldap_rebind_keep(LDAP *ld, int kind, const char *dn, const char *password, size_t len) {
    if (ldap_mutex_lock_traced(&ld->ld_mutex, CONNECT_SRC, __LINE__) != 0)
        return;
    ldap_rebind_forget(ld);
    if (kind != LDAP_REBIND_NONE) {
        ld->ld_rebind_dn = strdup(dn != nullptr ? dn : "");
        if (password == nullptr)
            len = 0;
        ld->ld_rebind_pw.bv_val = (char *)malloc(len + 1);
        if (ld->ld_rebind_dn != nullptr && ld->ld_rebind_pw.bv_val != nullptr) {
            if (len > 0)
                memcpy(ld->ld_rebind_pw.bv_val, password, len);
            ld->ld_rebind_pw.bv_val[len] = '\0';
            ld->ld_rebind_pw.bv_len = (uint32_t)len;
            ld->ld_rebind_kind = kind;
        } else {
            ldap_rebind_forget(ld); // a reconnect then stays unbound: no half-kept bind
        }
    }
    ldap_mutex_unlock_traced(&ld->ld_mutex, CONNECT_SRC, __LINE__);
}

// Binds conn (the default connection, on which the calling thread's binds go) again as the
// handle's last successful bind: 0 (also when there is none), or the bind's code.
static int rebind(LDAP *ld, LDAPConn *conn) {
    if (ldap_mutex_lock_traced(&ld->ld_mutex, CONNECT_SRC, __LINE__) != 0)
        return LDAP_MUTEX_ERROR;
    int kind = ld->ld_rebind_kind;
    char *dn = kind != LDAP_REBIND_NONE ? strdup(ld->ld_rebind_dn) : nullptr;
    struct berval pw = {0, nullptr};
    char *mech = nullptr;
    struct berval cred = {0, nullptr};
    if (kind == LDAP_REBIND_SIMPLE && (pw.bv_val = (char *)malloc(ld->ld_rebind_pw.bv_len + 1))) {
        memcpy(pw.bv_val, ld->ld_rebind_pw.bv_val, ld->ld_rebind_pw.bv_len + 1);
        pw.bv_len = ld->ld_rebind_pw.bv_len;
    }
    if (kind == LDAP_REBIND_SASL && ld->ld_bind_mech != nullptr)
        mech = strdup(ld->ld_bind_mech);
    if (kind == LDAP_REBIND_SASL && ld->ld_bind_cred != nullptr &&
        (cred.bv_val = (char *)malloc(ld->ld_bind_cred->bv_len + 1)) != nullptr) {
        memcpy(cred.bv_val, ld->ld_bind_cred->bv_val, ld->ld_bind_cred->bv_len);
        cred.bv_val[ld->ld_bind_cred->bv_len] = '\0';
        cred.bv_len = ld->ld_bind_cred->bv_len;
    }
    ldap_mutex_unlock_traced(&ld->ld_mutex, CONNECT_SRC, __LINE__);
    int rc = 0;
    if (kind != LDAP_REBIND_NONE && dn == nullptr) {
        rc = LDAP_NO_MEMORY;
    } else if (kind == LDAP_REBIND_SIMPLE) {
        int id = -1;
        rc = pw.bv_val == nullptr ? LDAP_NO_MEMORY
                                  : ldap_simple_bind_direct(ld, dn, pw.bv_val, nullptr, &id, conn);
        LDAPMessage *res = nullptr;
        if (rc == 0)
            rc = ldap_result_int(ld, id, 1, nullptr, &res) == -1 ? ldap_get_errno_direct(ld)
                                                                 : ldap_result2error(ld, res, 1);
    } else if (kind == LDAP_REBIND_SASL) {
        rc = mech == nullptr ? LDAP_NO_MEMORY
                             : ldap_sasl_bind_call_plugin(ld, dn, mech, &cred, nullptr, nullptr,
                                                          nullptr, 0, nullptr);
    }
    if (pw.bv_val != nullptr) {
        explicit_bzero(pw.bv_val, pw.bv_len);
        free(pw.bv_val);
    }
    if (cred.bv_val != nullptr) {
        explicit_bzero(cred.bv_val, cred.bv_len);
        free(cred.bv_val);
    }
    free(mech);
    if (kind != LDAP_REBIND_NONE)
        LDAP_TRACE(LDAP_TRC_CONN, "ldap_reconnect: rebind as \"%s\" on %s gave rc=%d\n",
                   dn != nullptr ? dn : "", conn->lc_host, rc);
    free(dn);
    return rc;
}

// Closes the broken socket of conn and opens a new one from host token `first` on (*index: the
// token connected to). Keeps conn marked broken, so that no request goes out before the rebind;
// lc_reconnect_mutex held.
static int replace_socket(LDAP *ld, LDAPConn *conn, const LDAPConnectSettings *cs, int first,
                          int *index) {
    // A reader may wait on the old socket: shutting it down wakes it.
    if (ldap_mutex_lock_traced(&conn->lc_write_mutex, CONNECT_SRC, __LINE__) != 0)
        return LDAP_MUTEX_ERROR;
    if (conn_open(conn) && conn->lc_sb.sb_sd >= 0)
        shutdown(conn->lc_sb.sb_sd, SHUT_RDWR);
    ldap_mutex_unlock_traced(&conn->lc_write_mutex, CONNECT_SRC, __LINE__);
    if (ldap_mutex_lock_traced(&conn->lc_read_mutex, CONNECT_SRC, __LINE__) != 0)
        return LDAP_MUTEX_ERROR;
    // A thread may still be sending on the old socket without the write lock: the socket is
    // replaced only once it is done.
    if (ldap_write_lock_idle(conn) != 0) {
        ldap_mutex_unlock_traced(&conn->lc_read_mutex, CONNECT_SRC, __LINE__);
        return LDAP_MUTEX_ERROR;
    }
    LDAPMsgTable *table = conn->lc_msgtable;
    if (conn_open(conn)) {
        ldap_sockbuf_free(&conn->lc_sb);
        set_conn_open(conn, 0);
    }
    free_msg(table->mt_partial_msg, 0);
    table->mt_partial_msg = nullptr;
    table->mt_partial_state = 0;
    // What the old socket delivered is filed before any request is judged by its answers.
    if (ldap_msg_table_lock(table, ld, CONNECT_SRC, __LINE__) == 0) {
        flush_queue(table);
        ldap_msg_table_unlock(table, ld, CONNECT_SRC, __LINE__);
    }
    free(conn->lc_peer_name);
    conn->lc_peer_name = nullptr;
    *index = first;
    int rc = open_hosts(ld, conn, cs, first, index);
    if (rc == 0 && !conn_open(conn))
        rc = LDAP_SERVER_DOWN;
    if (rc == 0) {
        conn->lc_host_index = *index;
        __atomic_store_n(&conn->lc_sent_ms, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&conn->lc_recv_ms, 0, __ATOMIC_RELAXED);
        LDAP_TRACE(LDAP_TRC_CONN, "ldap_reconnect: connected to host %d of \"%s\", sd=%d\n",
                   *index + 1, conn->lc_host, conn->lc_sb.sb_sd);
    }
    ldap_mutex_unlock_traced(&conn->lc_write_mutex, CONNECT_SRC, __LINE__);
    ldap_mutex_unlock_traced(&conn->lc_read_mutex, CONNECT_SRC, __LINE__);
    return rc == 0 ? 0 : LDAP_SERVER_DOWN;
}

// Wakes every thread asleep on a row of the table other than row `except`: each looks at its
// request again, and one of them takes over reading. mt_lock held.
static void wake_waiters_locked(LDAPMsgTable *table, int except) {
    for (unsigned i = 0; i < table->mt_size; i++)
        if (table->mt_rows[i].row_waiter != nullptr && (int)i != except)
            pthread_cond_signal(table->mt_rows[i].row_waiter);
}

static void wake_waiters(LDAP *ld, LDAPMsgTable *table) {
    if (ldap_msg_table_lock(table, ld, CONNECT_SRC, __LINE__) != 0)
        return;
    wake_waiters_locked(table, -1);
    ldap_msg_table_unlock(table, ld, CONNECT_SRC, __LINE__);
}

// The reconnect itself, lc_reconnect_mutex held and conn broken: each host from the first on,
// until one accepts the connection and the rebind; a host that accepts but fails the bind as a
// broken server would (81, or the dead-server time-out) sends the walk on to the next host.
static int reconnect(LDAP *ld, LDAPConn *conn) {
    LDAPConnectSettings cs;
    int rc = ldap_connect_settings(ld, &cs);
    if (rc != 0)
        return LDAP_SERVER_DOWN;
    if (ldap_mutex_lock_traced(&conn->lc_write_mutex, CONNECT_SRC, __LINE__) != 0)
        return LDAP_SERVER_DOWN;
    // A StartTLS running, or a connection StartTLS made secure: opening it again in clear text
    // would lose its protection, so it stays broken.
    int refuse = conn->lc_write_gate || (conn->lc_sb.sb_ssl != nullptr && !cs.cs_ssl);
    int was = conn->lc_host_index;
    ldap_mutex_unlock_traced(&conn->lc_write_mutex, CONNECT_SRC, __LINE__);
    int dead = __atomic_load_n(&conn->lc_break_reason, __ATOMIC_RELAXED) == LDAP_BREAK_DEAD;
    LDAP_TRACE(LDAP_TRC_CONN,
               "ldap_reconnect: connection to host %d of \"%s\" broken (%s), reconnecting\n",
               was + 1, conn->lc_host, dead ? "dead-server time-out" : "closed or failed");
    if (refuse) {
        LDAP_TRACE(LDAP_TRC_CONN, "ldap_reconnect: a StartTLS connection is not reopened\n");
        return LDAP_SERVER_DOWN;
    }
    for (int first = 0;;) {
        // From before the new socket is there to the end of the rebind only this thread writes:
        // a request of another thread would go out unbound.
        if (ldap_write_gate_close(conn) != 0)
            return LDAP_SERVER_DOWN;
        int index = first;
        rc = replace_socket(ld, conn, &cs, first, &index);
        if (rc != 0) {
            ldap_write_gate_open(conn);
            LDAP_TRACE(LDAP_TRC_CONN, "ldap_reconnect: no host of \"%s\" answered\n",
                       conn->lc_host);
            return rc;
        }
        __atomic_store_n(&conn->lc_break_reason, LDAP_BREAK_IO, __ATOMIC_RELAXED);
        set_conn_failed(conn, 0);
        rc = rebind(ld, conn);
        if (rc != 0)
            set_conn_failed(conn, 1);
        ldap_write_gate_open(conn);
        wake_waiters(ld, conn->lc_msgtable);
        if (rc != LDAP_SERVER_DOWN && rc != LDAP_TIMEOUT)
            return rc == 0 ? 0 : LDAP_SERVER_DOWN;
        LDAP_TRACE(LDAP_TRC_CONN, "ldap_reconnect: failover: host %d of \"%s\" failed the bind\n",
                   index + 1, conn->lc_host);
        first = index + 1;
    }
}

int ldap_conn_reopen(LDAP *ld, LDAPConn *conn, int type) {
    if (!reconnect_on(ld) || conn != ld->ld_defconn || reconnecting == conn)
        return LDAP_SERVER_DOWN;
    if (type == LDAP_REQ_BIND
            ? pthread_mutex_trylock(&conn->lc_reconnect_mutex) != 0
            : ldap_mutex_lock_traced(&conn->lc_reconnect_mutex, CONNECT_SRC, __LINE__) != 0)
        return LDAP_SERVER_DOWN;
    // One thread reconnects per break: those that waited for it find the connection open.
    int rc = 0;
    if (conn_failed(conn)) {
        reconnecting = conn;
        rc = reconnect(ld, conn);
        reconnecting = nullptr;
    }
    ldap_mutex_unlock_traced(&conn->lc_reconnect_mutex, CONNECT_SRC, __LINE__);
    return rc;
}

// Requests that only read: sent again when their connection broke before any answer came.
static int resendable(int type) {
    return type == LDAP_REQ_SEARCH || type == LDAP_REQ_COMPARE || type == LDAP_REQ_EXTENDED;
}

int ldap_conn_write_again(LDAP *ld, LDAPMessage *request) {
    LDAPConn *conn = request->msg_conn;
    BerElement *ber = request->msg_ber;
    // ber_rwptr is still null when the write failed before its first octet was offered.
    if (!reconnect_on(ld) || conn != ld->ld_defconn || reconnecting == conn ||
        (request->msg_flags & MSG_RESENT) != 0 || ber->ber_rwptr == nullptr)
        return 0;
    if (!resendable(request->msg_type) && ber->ber_rwptr != ber->ber_buf)
        return 0;
    request->msg_flags |= MSG_RESENT;
    ber->ber_rwptr = nullptr;
    LDAP_TRACE(LDAP_TRC_CONN,
               "ldap_reconnect: request %d (type 0x%x) written again after its write failed\n",
               request->msg_id, request->msg_type);
    return 1;
}

int ldap_conn_recover_row(LDAP *ld, LDAPMsgTable *table, int id, int failed) {
    LDAPConn *conn = table->mt_conn;
    awaited_conn = nullptr;
    if (!reconnect_on(ld) || conn == nullptr || conn != ld->ld_defconn || id <= 0 ||
        reconnecting == conn)
        return 0;
    LDAPMessage *request = table->mt_rows[id].row_request;
    unsigned gen = __atomic_load_n(&conn->lc_generation, __ATOMIC_ACQUIRE);
    if (request == nullptr || request->msg_gen == 0)
        return 0;
    if (request->msg_gen == gen && !failed && !conn_failed(conn)) {
        awaited_conn = conn;
        awaited_gen = gen;
        return 0;
    }
    // The thread reconnecting may sleep in its rebind, waiting for a reader: the thread woken to
    // read may be this one, which now waits for the reconnect or leaves instead.
    wake_waiters_locked(table, id);
    // The request went out on a connection that broke. One that may go out again has the
    // connection reopened first, unless another thread did that already, so that what the old
    // socket delivered is filed before its answers are looked at; any other is lost with it.
    int rc = LDAP_SERVER_DOWN;
    if ((request->msg_flags & MSG_RESENT) == 0 && resendable(request->msg_type)) {
        ldap_msg_table_unlock(table, ld, CONNECT_SRC, __LINE__);
        rc = request->msg_gen == gen ? ldap_conn_reopen(ld, conn, request->msg_type) : 0;
        if (ldap_msg_table_lock(table, ld, CONNECT_SRC, __LINE__) != 0)
            return -1;
    }
    LDAPMsgTableRow *row = &table->mt_rows[id];
    if (row->row_next_unread != nullptr)
        return 1; // an answer of the old connection came in after all
    int again = rc == 0 && !conn_failed(conn) && row->row_chain_head == nullptr &&
                row->row_child == nullptr && (row->row_flags & ROW_DONE) == 0;
    if (!again) {
        LDAP_TRACE(LDAP_TRC_CONN,
                   "ldap_reconnect: request %d (type 0x%x) lost with its connection, not sent "
                   "again\n",
                   id, request->msg_type);
        ldap_set_lderrno_direct(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
        return -1;
    }
    request->msg_flags |= MSG_RESENT;
    ldap_msg_table_unlock(table, ld, CONNECT_SRC, __LINE__);
    LDAP_TRACE(LDAP_TRC_CONN, "ldap_reconnect: request %d (type 0x%x) sent again on \"%s\"\n", id,
               request->msg_type, conn->lc_host);
    request->msg_ber->ber_rwptr = nullptr; // the whole element goes out again
    rc = ldap_write_msg(ld, request, nullptr);
    if (ldap_msg_table_lock(table, ld, CONNECT_SRC, __LINE__) != 0)
        return -1;
    return rc == 0 ? 1 : -1;
}
