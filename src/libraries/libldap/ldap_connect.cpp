// Opening connections and managing the connection chain of a handle. A connection is opened on
// its first request (ldap_write_msg) or by ldap_open; every open socket is non-blocking, and the
// request and result layers wait for readiness themselves.
#include "ldap_connect.h"

#include "debug.h"
#include "ldap_clientosutils.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_init.h"
#include "ldap_load.h"
#include "ldap_lock.h"
#include "ldap_options.h"
#include "ldap_ssl.h"
#include "ldap_table.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/un.h>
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

// Opens one host. A name beginning with a slash is taken as the path of a local socket and port is
// not used; other names are resolved and their addresses tried in the resolver's order. Each
// address gets the full time-out. When none connects, the code returned is that of the last
// address tried: LDAP_CONNECT_ERROR if its socket could not be created, LDAP_SERVER_DOWN if it did
// not connect.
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
    rc = nuv_getaddrinfo(host, port, &list);
    if (rc != 0)
        goto done;
    // rc is 0 after the lookup, so it must go back to a failure for the case that no address
    // connects.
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
        // Keep-alive is an extra: when it cannot be set, that is traced and the connect goes
        // ahead.
        if (setsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0)
            LDAP_TRACE(LDAP_TRC_API, "connect_to_host: setsockopt failed. errno = %d\n", errno);
        if (pxo_connect(sd, ai->ai_addr, ai->ai_addrlen, timeout) == 0) {
            LDAP_TRACE(LDAP_TRC_API, "open_connect: connect successful\n");
            // From here the descriptor belongs to sb; descriptors of failed attempts are closed in
            // the loop.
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

// Copies what a connect needs while holding ld_mutex, so that the connect itself, which may take
// long, runs without that lock. A null ld gives zeroed settings: no time-out and no SSL.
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

// Walks the blank-separated hosts of lc_host until one is fully set up. On failure the error of
// the last host is returned. A null or blank lc_host returns 0 without opening anything, which is
// why find_ldap_connection and get_remote_canonical_hostname test lc_connected besides the result.
int open_ldap_connection(LDAP *ld, LDAPConn *conn, const LDAPConnectSettings *cs) {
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
    // The walk uses a private copy of the list, released after the loop.
    char *hosts = conn->lc_host != nullptr ? strdup(conn->lc_host) : nullptr;
    struct timeval timeout_copy = cs->cs_timeout; // open_connection takes a writable pair
    struct timeval *timeout = cs->cs_has_timeout ? &timeout_copy : nullptr;
    int rc = 0;
    char token[HOST_TOKEN_SIZE];
    int defport = conn->lc_port & 0xffff;
    char *p = hosts;
    while (p != nullptr) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break;
        size_t n = strcspn(p, " ");
        size_t copy = n < sizeof(token) - 1 ? n : sizeof(token) - 1;
        memcpy(token, p, copy);
        token[copy] = '\0';
        // Moves by the full length of the word, not by the copied one, so the tail of a word too
        // long for token is not read as another host.
        p += n;
        char *host;
        int port;
        split_host_token(token, defport, &host, &port);
        rc = open_connection(&conn->lc_sb, host, port, timeout);
        if (rc != 0)
            continue;
        if (cs->cs_ssl) {
            LDAP_TRACE(LDAP_TRC_CONN,
                       "open_ldap_connection: SSL In use! setting nonBlocking mode\n");
            // The SSL setup is given a socket that is already non-blocking, whereas pxo_connect
            // leaves it blocking after a timed connect.
            rc = set_socket_nb(&conn->lc_sb);
            if (rc == 0)
                rc = open_ssl_connection(ld, &conn->lc_sb, host, VTQ_PORT_SECURE);
            if (rc != 0) {
                LDAP_TRACE(LDAP_TRC_ERROR,
                           "open_ldap_connection: open_ssl_connection failed with "
                           "rc=%d\n",
                           rc);
                // The socket is closed and the connection marked as not open before the next host
                // is tried, so the next attempt starts with an empty sb_sd.
                close_connection(&conn->lc_sb);
                set_conn_open(conn, 0);
                continue;
            }
        }
        // A clear-text socket gets its non-blocking mode here. Only after this step is the
        // connection marked open, so other code does not see it as open while it is still being
        // set up.
        rc = set_socket_nb(&conn->lc_sb);
        if (rc == 0) {
            set_conn_open(conn, 1);
            break;
        }
        // SSL is closed first, while its socket still exists.
        ssl_close_direct(&conn->lc_sb);
        close_connection(&conn->lc_sb);
        set_conn_open(conn, 0);
    }
    free(hosts);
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

// Returns 1 when conn goes to host and port. Equal names and ports settle it without a lookup;
// otherwise the first resolved address of each side is compared. A failed lookup counts as
// different. The lookup of host is kept in *cache for the next connections of the same search, and
// the caller frees it.
int compare_connection(LDAPConn *conn, const char *host, int port, struct addrinfo **cache,
                       int *cache_valid) {
    if (conn->lc_host != nullptr && host != nullptr && strcmp(conn->lc_host, host) == 0 &&
        conn->lc_port == port)
        return 1;
    struct addrinfo *mine = nullptr;
    if (nuv_getaddrinfo(conn->lc_host, conn->lc_port, &mine) != 0) {
        LDAP_TRACE(LDAP_TRC_API, "nuv_getaddrinfo failed for connection\n");
        return 0;
    }
    if (!*cache_valid) {
        if (nuv_getaddrinfo(host, port, cache) != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "nuv_getaddrinfo failed for host/port\n");
            freeaddrinfo(mine);
            return 0;
        }
        *cache_valid = 1;
    }
    // The lengths are compared first, so an IPv4 address is never read with the length of an IPv6
    // one.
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

// Searches the chain for host:port, unlinking failed referral connections on the way onto
// *failed (a list for the caller to free). ld_conn_mutex held.
static LDAPConn *search_chain(LDAP *ld, const char *host, int port, int from_default,
                              LDAPConn **failed) {
    struct addrinfo *cache = nullptr;
    int cache_valid = 0;
    LDAPConn *found = nullptr;
    LDAPConn *c = from_default == 1 ? ld->ld_defconn : ld->ld_defconn->lc_next;
    while (c != nullptr && found == nullptr) {
        // The successor is read before anything else, because unlink_conn points lc_next into the
        // dropped list.
        LDAPConn *next = c->lc_next;
        if (c != ld->ld_defconn && conn_failed(c)) {
            unlink_conn(ld, c);
            // A failed connection that still has holders or requests stays on the dropped list; a
            // later ldap_conn_release frees it.
            if (reap_conn(ld, c)) {
                c->lc_next = *failed;
                *failed = c;
            }
        } else if (c->lc_port == port && compare_connection(c, host, port, &cache, &cache_valid)) {
            found = c;
        }
        c = next;
    }
    if (cache != nullptr)
        freeaddrinfo(cache);
    return found;
}

// Returns a connection with one reference added, which the caller gives back with
// ldap_conn_release. A null host means ld_defconn. Null with *rc 0 means nothing matched and
// create was not 1; after a failure *rc holds the error. The chain is searched, the lock released
// for the connect, and the chain searched again before the new connection is added.
LDAPConn *find_ldap_connection(LDAP *ld, const char *host, int port, int create, int *rc,
                               int from_default, const struct timeval *time_left) {
    *rc = 0;
    LDAPConn *found = nullptr;
    LDAPConn *made = nullptr;
    LDAPConn *failed = nullptr;
    LDAPConnectSettings cs = {};
    // Ports -1 and -2 become 636 when the default connection has SSL, otherwise 389, so the search
    // below compares real port numbers.
    if (port == -1 || port == -2)
        port = ld->ld_defconn->lc_sb.sb_ssl != nullptr ? 636 : 389;
    // Settings are read before ld_conn_mutex is taken, so ld_mutex is not acquired while holding
    // it. They are needed only when a connection may have to be made.
    if (host != nullptr && create == 1 && (*rc = ldap_connect_settings(ld, &cs)) != 0)
        return nullptr;
    ldap_connect_settings_bound(&cs, time_left);
    if (ldap_mutex_lock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__) != 0)
        goto lock_failed;
    found = host == nullptr ? ld->ld_defconn : search_chain(ld, host, port, from_default, &failed);
    if (found != nullptr)
        found->lc_refcnt++;
    ldap_mutex_unlock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__);
    if (found != nullptr || create != 1)
        goto done;

    // The connect may take as long as its time-out: other threads keep using the chain.
    made = ldap_lc_init(host, port, 8);
    if (made == nullptr) {
        *rc = LDAP_NO_MEMORY;
        ldap_set_lderrno_direct(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        goto done;
    }
    made->lc_ld = ld;
    *rc = open_ldap_connection(ld, made, &cs);
    // A result of 0 without an open connection, as from a blank host list, is turned into
    // LDAP_SERVER_DOWN so the caller never gets null with success.
    if (*rc != 0 || !made->lc_connected) {
        if (*rc == 0)
            *rc = LDAP_SERVER_DOWN;
        goto done;
    }
    if (ldap_mutex_lock_traced(&ld->ld_conn_mutex, CONNECT_SRC, __LINE__) != 0)
        goto lock_failed;
    // The chain may have changed while the lock was released, so it is searched again. If another
    // thread has added a match, that one is used.
    found = search_chain(ld, host, port, from_default, &failed);
    if (found == nullptr) {
        LDAPConn *last = ld->ld_servers;
        while (last->lc_next != nullptr)
            last = last->lc_next;
        last->lc_next = made;
        found = made;
        // Once on the chain the connection must not reach the cleanup at done, which frees
        // whatever made still points to.
        made = nullptr;
    }
    // Counted before the unlock; otherwise another thread could drop and free the connection
    // before the caller uses it.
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
