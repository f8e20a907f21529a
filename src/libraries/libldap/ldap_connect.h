// Connections: walking a host list, resolving and connecting each host (TCP or a local stream
// socket for hosts beginning with "/") with an optional time-out, the per-thread default
// connection, and the extra connections referral chasing opens and drops.
#ifndef KORV_LDAP_CONNECT_H
#define KORV_LDAP_CONNECT_H

#include "ldap_int.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

struct LDAPDeadline;

// lc_sock_error is written by whichever thread reads or writes and read by all without a common
// lock: accessed atomically.
static inline int conn_failed(const LDAPConn *conn) {
    return __atomic_load_n(&conn->lc_sock_error, __ATOMIC_ACQUIRE) == 1;
}
static inline void set_conn_failed(LDAPConn *conn, int failed) {
    __atomic_store_n(&conn->lc_sock_error, failed, __ATOMIC_RELEASE);
}

// lc_connected goes from 0 to 1 under lc_write_mutex; a writer looks at it before taking the
// lock, to read the connect settings first when the connection is still to be opened.
static inline int conn_open(const LDAPConn *conn) {
    return __atomic_load_n(&conn->lc_connected, __ATOMIC_ACQUIRE) == 1;
}
static inline void set_conn_open(LDAPConn *conn, int open) {
    __atomic_store_n(&conn->lc_connected, open, __ATOMIC_RELEASE);
}

// What opening a connection reads from its handle. It is read under ld_mutex before the
// connection's own locks or ld_conn_mutex are taken, since ld_mutex comes first in the lock
// order (a StartTLS holds ld_mutex across its handshake).
struct LDAPConnectSettings {
    struct timeval cs_timeout; // bound on each connect when cs_has_timeout is 1
    int cs_has_timeout;        // 0: connect without limit
    int cs_ssl;                // the handle is secure (ld_ssl_in_use)
    int cs_keepalive_idle;     // option 0x7003: TCP keepalive idle seconds, 0 the system's
};
typedef struct LDAPConnectSettings LDAPConnectSettings;

// Reads the connect time-out (option 70) and the secure flag of ld into *cs: 0, or 129
// (recorded on ld) when ld_mutex cannot be taken. A null ld gives no time-out, not secure.
int ldap_connect_settings(LDAP *ld, LDAPConnectSettings *cs);
// A request with `time_left` (null: none) connects for no longer than that.
void ldap_connect_settings_bound(LDAPConnectSettings *cs, const struct timeval *time_left);
// Opens conn on the first host of its list that accepts; the socket is left non-blocking.
// 0 (also when the host string is empty), else the failure code of the last host tried.
// Called with at most lc_write_mutex held (never ld_mutex's inner locks before it is read).
int open_ldap_connection(LDAP *ld, LDAPConn *conn, const LDAPConnectSettings *cs);
int open_default_connection(LDAP *ld);
// Connects one host: 0 with sb_sd set, 81, 91, or a code of nuv_getaddrinfo.
int open_connection(struct Sockbuf *sb, const char *host, int port, struct timeval *timeout);
// connect() bounded by timeout (null: blocking): 0 or -1.
int pxo_connect(int sd, const struct sockaddr *addr, socklen_t len, struct timeval *timeout);
// The calling thread's default connection, else ld_defconn; null when the lock fails.
LDAPConn *get_default_connection(LDAP *ld);
// Sets (null: clears) the calling thread's default connection: 0, 90 or 129.
int set_default_connection(LDAP *ld, LDAPConn *conn);
// Finds a connection to host:port in the chain (from ld_defconn when from_default is 1, else
// after it), creating and opening one when create is 1, for no longer than time_left (null:
// the connect time-out alone bounds it). Names are looked up, for comparing by address, and the
// connect runs without ld_conn_mutex; the look-ups take together no longer than the connect
// time-out, and a wanted host that does not resolve within it is not connected (81). A
// connection another thread made meanwhile is taken in place of the new one. A connection found
// failed is unlinked. The connection given is held: the caller gives it back with
// ldap_conn_release. *rc gets the failure code.
LDAPConn *find_ldap_connection(LDAP *ld, const char *host, int port, int create, int *rc,
                               int from_default, const struct timeval *time_left);
// Takes one more reference to conn, which the caller knows alive (a row of its table is in
// use): 0, or 129 (recorded).
int ldap_conn_hold(LDAP *ld, LDAPConn *conn);
// Gives a reference back. The last reference to an unlinked connection whose table holds no
// request frees it; otherwise ldap_unbind does.
void ldap_conn_release(LDAP *ld, LDAPConn *conn);
// 1 when a connection to conn_host:conn_port goes to the server host:port: the same host
// string and port, or the same first address. host's addresses are looked up at most once into
// *cache (*cache_valid 0 before, then 1, or LDAP_COMPARE_FAILED or LDAP_COMPARE_TIMED_OUT, after
// which every comparison by address gives 0). Look-ups take together no longer than deadline
// allows (none once it has passed); one that fails or runs out gives 0. Called without
// ld_conn_mutex: the caller passes a copy of the connection's host.
enum { LDAP_COMPARE_FAILED = -1, LDAP_COMPARE_TIMED_OUT = -2 };
int compare_connection(const char *conn_host, int conn_port, const char *host, int port,
                       struct addrinfo **cache, int *cache_valid,
                       const struct LDAPDeadline *deadline);
// 1 when the two addresses (port, address and family) are equal.
int compare_sockaddr(const struct sockaddr *a, const struct sockaddr *b, int len);
// Unlinks a referral connection (the default connection stays); it is freed at once when
// nobody holds it and its table holds no request, else by the last release or by ldap_unbind.
void remove_connection_from_list(LDAP *ld, LDAPConn *conn);
// A copy of the canonical name of the default connection's peer (*name is the caller's, free).
int get_remote_canonical_hostname(LDAP *ld, char **name);
// The host name of sb's peer (the caller's, free), or null.
char *host_connected_to(struct Sockbuf *sb);

// Staying connected (options 0x7002 to 0x7004). With 0x7002 off every function below leaves the
// connection as it is: a broken connection stays broken and every request on it gets 81.

// Why a connection broke, for the traces of its reconnect.
enum { LDAP_BREAK_IO = 0, LDAP_BREAK_DEAD = 1 };

// A request was written on conn: it is stamped with the connection's generation, and the
// dead-server clock starts unless it runs already. lc_write_mutex held.
void ldap_conn_sent(LDAPConn *conn, LDAPMessage *request);
// Something arrived on conn: the dead-server clock stops.
void ldap_conn_received(LDAPConn *conn);
// The reader's wait `wait` (null: none) bounded by what is left of the dead-server time-out;
// the bounded pair is written into *bounded when it is the shorter.
struct timeval *ldap_conn_dead_bound(LDAPConn *conn, struct timeval *wait, struct timeval *bounded);
// After a wait that timed out: 1 when a request has waited the dead-server time-out with nothing
// received, and conn is now marked broken.
int ldap_conn_check_dead(LDAPConn *conn);
// conn is broken and a request of protocol type `type` is to be written on it: with 0x7002 on,
// the default connection is opened again (one thread does it, the others wait for it and find
// it open), trying the hosts in order, and bound with the handle's last successful bind. A bind
// does not wait for another thread's reconnect (a SASL exchange holds lc_sasl_mutex, which that
// reconnect's rebind may need). 0 when conn is open again, else 81 (not recorded).
int ldap_conn_reopen(LDAP *ld, LDAPConn *conn, int type);
// The waiter of row id, mt_lock held: when the row's request went out on a connection that
// broke (failed: the caller's read has just failed), a search, compare or extended request that
// has received nothing is written again once on the reopened connection (1, mt_lock taken again),
// any other gets 81 (-1, recorded). 0: nothing to do (0x7002 off, the request is current, not
// the default connection, or the calling thread is the one reconnecting).
int ldap_conn_recover_row(LDAP *ld, LDAPMsgTable *table, int id, int failed);
// lc_read_mutex held: 1 when conn was opened again since the calling thread's last
// ldap_conn_recover_row found its request current (its answer cannot come on this socket).
int ldap_conn_reader_stale(LDAPConn *conn);
// The write of request has just failed on its broken connection: 1 when it is to be written
// once more on the reopened connection (a request that only reads, or one of which nothing went
// out), 0 when it fails with 81.
int ldap_conn_write_again(LDAP *ld, LDAPMessage *request);
// The bind a reconnect replays (kind LDAP_REBIND_*): a simple bind's DN and password of `len`
// octets, or a SASL bind's DN (through the plug-in of the handle's mechanism and credentials
// again). Any earlier one is wiped first; LDAP_REBIND_NONE only wipes.
void ldap_rebind_keep(LDAP *ld, int kind, const char *dn, const char *password, size_t len);
// Wipes and releases the kept bind (a new bind begins, or the handle is released).
void ldap_rebind_forget(LDAP *ld);

#endif
