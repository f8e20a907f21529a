// Request writing. lc_write_mutex keeps requests of several threads from interleaving on the
// wire; it is independent of the read lock, so one thread writes while another reads. The
// operations get their message id and element, and file and send their request, through here.
#include "ldap_request.h"

#include "debug.h"
#include "fber_io.h"
#include "ldap_clientosutils.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_lock.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_table.h"
#include "ldap_utils.h"

#include <atomic>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

static const char REQUEST_SRC[] = "src/libraries/libldap/ldap_request";

// Read once: -2 until then. Threads writing for the first time at once may each read the
// variable; they all store the same value.
static std::atomic<int> write_timeout{-2};

int get_write_timeout(void) {
    int seconds = write_timeout.load(std::memory_order_relaxed);
    if (seconds == -2) {
        seconds = -1;
        char *value = ldap_getenv("LDAP_LIB_WRITE_TIMEOUT");
        if (value != nullptr) {
            char *end = nullptr;
            long parsed = strtol(value, &end, 10);
            if (end != value && parsed >= 1 && parsed <= 0x7fffffff)
                seconds = (int)parsed;
            free(value);
        }
        write_timeout.store(seconds, std::memory_order_relaxed);
    }
    return seconds;
}

int waitOnSocket(int sd, struct timeval *timeout) {
    if (LDAP_TRACE_ON()) {
        int port = get_local_port(sd);
        if (port < 0) {
            PrintDebug(LDAP_TRC_API, "waitOnSocket entered for sd=%d, port=ERROR\n", sd);
            PrintDebug(LDAP_TRC_API, "waitOnSocket returning %d\n", -1);
            return -1;
        }
        PrintDebug(LDAP_TRC_API, "waitOnSocket entered for sd=%d, port=%d\n", sd, port);
    }
    struct timeval tv;
    const struct timeval *wait = nullptr;
    int seconds = get_write_timeout();
    if (seconds != -1) {
        tv.tv_sec = seconds;
        tv.tv_usec = 0;
        wait = &tv;
        LDAP_TRACE(LDAP_TRC_API, "waitOnSocket: using timeout sec=%d\n", seconds);
    } else if (timeout != nullptr) {
        wait = timeout;
        LDAP_TRACE(LDAP_TRC_API, "waitOnSocket: using timeout sec=%d\n", (int)timeout->tv_sec);
    } else {
        LDAP_TRACE(LDAP_TRC_API, "waitOnSocket: using NULL timeout.\n");
    }
    int rc = ldap_poll_sd(sd, POLLOUT, wait);
    if (rc == -1)
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - waitOnSocket: select failed errno %d\n", errno);
    else if (rc == 0)
        LDAP_TRACE(LDAP_TRC_API, "waitOnSocket: select timed out\n");
    else
        LDAP_TRACE(LDAP_TRC_CONN, "waitOnSocket: select rc=%d\n", rc);
    LDAP_TRACE(LDAP_TRC_API, "waitOnSocket returning %d\n", rc);
    return rc;
}

static int fail_81(LDAP *ld, LDAPConn *conn) {
    set_conn_failed(conn, 1);
    ldap_set_lderrno_direct(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
    return LDAP_SERVER_DOWN;
}

// The connection whose StartTLS the calling thread runs, if any.
static thread_local const LDAPConn *write_gate_owner = nullptr;

int ldap_write_gate_close(LDAPConn *conn) {
    if (ldap_mutex_lock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__) != 0)
        return LDAP_MUTEX_ERROR;
    conn->lc_write_gate = 1;
    write_gate_owner = conn;
    ldap_mutex_unlock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__);
    return 0;
}

int ldap_write_gate_open(LDAPConn *conn) {
    write_gate_owner = nullptr;
    if (ldap_mutex_lock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__) != 0)
        return LDAP_MUTEX_ERROR;
    conn->lc_write_gate = 0;
    ldap_mutex_unlock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__);
    return 0;
}

// Called with lc_write_mutex held while another thread's StartTLS keeps the gate closed: looks
// again every millisecond, with the lock released in between, until the gate opens. 0 with the
// lock held again; 81 (lock held) when the StartTLS left the connection failed; 129 without it.
static int wait_for_write_gate(LDAP *ld, LDAPConn *conn) {
    while (conn->lc_write_gate) {
        ldap_mutex_unlock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__);
        poll(nullptr, 0, 1);
        if (ldap_mutex_lock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__) != 0) {
            ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
            return LDAP_MUTEX_ERROR;
        }
    }
    if (conn_failed(conn)) {
        ldap_set_lderrno_direct(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
        return LDAP_SERVER_DOWN;
    }
    return 0;
}

// Called with lc_write_mutex held: waits, with the lock released in between, until no thread
// sends for conn. 0 with the lock held again, or 129 without it.
static int wait_for_idle_writer(LDAP *ld, LDAPConn *conn) {
    while (conn->lc_writing) {
        ldap_mutex_unlock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__);
        poll(nullptr, 0, 1);
        if (ldap_mutex_lock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__) != 0) {
            if (ld != nullptr)
                ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
            return LDAP_MUTEX_ERROR;
        }
    }
    return 0;
}

int ldap_write_lock_idle(LDAPConn *conn) {
    if (ldap_mutex_lock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__) != 0)
        return LDAP_MUTEX_ERROR;
    return wait_for_idle_writer(nullptr, conn);
}

// Sends the element's octets from ber_rwptr on, waiting for writability between pieces within
// the deadline; the first wait takes `wait` as it is. 0, or 81 with the connection failed.
static int send_element(LDAP *ld, LDAPConn *conn, BerElement *ber, struct LDAPDeadline *deadline,
                        struct timeval *wait) {
    struct timeval left;
    // The send is tried first: a socket with room in its buffer takes the request at once, and
    // only a send that would block waits for writability.
    for (;;) {
        int w = fber_flush_nb(&conn->lc_sb, ber);
        if (w == -11) {
            if (waitOnSocket(conn->lc_sb.sb_sd, wait) <= 0)
                return fail_81(ld, conn);
            wait = ldap_deadline_left(deadline, &left);
        } else if (w == -1) {
            return fail_81(ld, conn);
        } else if (w <= 0) {
            return w;
        }
    }
}

// Appends the request's octets to the ones left to the sending thread. lc_write_mutex held.
// 0, or 90.
static int leave_to_writer(LDAP *ld, LDAPConn *conn, const BerElement *ber) {
    const char *from = ber->ber_rwptr != nullptr ? ber->ber_rwptr : ber->ber_buf;
    size_t n = (size_t)(ber->ber_ptr - from);
    if (conn->lc_wq_len + n > conn->lc_wq_cap) {
        size_t cap = conn->lc_wq_cap == 0 ? 4096 : conn->lc_wq_cap;
        while (cap < conn->lc_wq_len + n)
            cap *= 2;
        char *grown = (char *)realloc(conn->lc_wq_buf, cap);
        if (grown == nullptr) {
            ldap_set_lderrno_direct(ld, LDAP_NO_MEMORY, nullptr, nullptr);
            return LDAP_NO_MEMORY;
        }
        conn->lc_wq_buf = grown;
        conn->lc_wq_cap = cap;
    }
    memcpy(conn->lc_wq_buf + conn->lc_wq_len, from, n);
    conn->lc_wq_len += n;
    return 0;
}

// The sending thread, after its own request: sends what other threads left meanwhile, one
// batch per turn, until nothing is left, and then gives up sending. Entered with lc_write_mutex
// held, which is released while a batch goes out; 0 with it held again, or 129 without it (the
// connection failed). A failed send fails the connection and drops what is left: the reads of
// the threads that left it report the failure.
static int send_left_requests(LDAP *ld, LDAPConn *conn, struct LDAPDeadline *deadline) {
    struct timeval left;
    while (conn->lc_wq_len > 0 && !conn_failed(conn)) {
        char *batch = conn->lc_wq_buf;
        size_t len = conn->lc_wq_len, cap = conn->lc_wq_cap;
        conn->lc_wq_buf = conn->lc_wq_spare;
        conn->lc_wq_cap = conn->lc_wq_spare_cap;
        conn->lc_wq_len = 0;
        conn->lc_wq_spare = nullptr;
        conn->lc_wq_spare_cap = 0;
        ldap_mutex_unlock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__);
        BerElement out = {};
        out.ber_buf = out.ber_rwptr = batch;
        out.ber_ptr = out.ber_end = batch + len;
        // A failure is the other threads' to see; it is not recorded for this one.
        send_element(nullptr, conn, &out, deadline, ldap_deadline_left(deadline, &left));
        if (ldap_mutex_lock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__) != 0) {
            free(batch);
            set_conn_failed(conn, 1);
            ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
            return LDAP_MUTEX_ERROR;
        }
        if (conn->lc_wq_spare == nullptr) {
            conn->lc_wq_spare = batch;
            conn->lc_wq_spare_cap = cap;
        } else {
            free(batch);
        }
    }
    conn->lc_wq_len = 0;
    conn->lc_writing = 0;
    return 0;
}

int ldap_write_msg(LDAP *ld, LDAPMessage *request, struct timeval *timeout) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_write_msg entered: ld=%p, lm=%p\n", (void *)ld, (void *)request);
    if (request == nullptr || request->msg_conn == nullptr || request->msg_ber == nullptr)
        return LDAP_PARAM_ERROR;
    LDAPConn *conn = request->msg_conn;
    if (conn_failed(conn) && ldap_conn_reopen(ld, conn, request->msg_type) != 0) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_write_msg: Socket connection was closed earlier\n");
        ldap_set_lderrno_direct(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
        return LDAP_SERVER_DOWN;
    }
    // The settings of a connect are read before lc_write_mutex, which comes after ld_mutex.
    LDAPConnectSettings cs = {};
    struct LDAPDeadline deadline;
    struct timeval left;
    struct timeval *wait;
    int rc = 0;
    if (!conn_open(conn) && (rc = ldap_connect_settings(ld, &cs)) != 0)
        return rc;
    if (ldap_mutex_lock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return LDAP_MUTEX_ERROR;
    }
    if (conn->lc_write_gate && write_gate_owner != conn) {
        rc = wait_for_write_gate(ld, conn);
        if (rc == LDAP_MUTEX_ERROR)
            return rc;
        if (rc != 0)
            goto done;
    }
    if (conn->lc_writing) {
        // Another thread sends: it takes this request along, in its turn. The request that
        // starts a StartTLS goes out itself, after everything before it, so that nothing is
        // being sent when its response comes.
        if (write_gate_owner != conn) {
            rc = leave_to_writer(ld, conn, request->msg_ber);
            if (rc == 0)
                ldap_conn_sent(conn, request);
            goto done;
        }
        if (wait_for_idle_writer(ld, conn) != 0)
            return LDAP_MUTEX_ERROR;
    }
    // The time-out bounds the whole write, a connect included; the first wait takes the
    // caller's pair as it is when nothing came before it.
    ldap_deadline_set(&deadline, timeout);
    wait = timeout;
    if (!conn->lc_connected) {
        ldap_connect_settings_bound(&cs, ldap_deadline_left(&deadline, &left));
        int open_rc = open_ldap_connection(ld, conn, &cs);
        if (open_rc != 0 || !conn->lc_connected) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_write_msg: open_ldap_connection returned error!\n");
            set_conn_failed(conn, 1);
            free(conn->lc_peer_name);
            conn->lc_peer_name = nullptr;
            // A failed secure handshake or setting keeps its own code (112 to 120).
            rc = open_rc == LDAP_CONNECT_ERROR || (open_rc >= LDAP_SSL_ALREADY_INITIALIZED &&
                                                   open_rc <= LDAP_SSL_PASSWORD_NOT_SPECIFIED)
                     ? open_rc
                     : LDAP_SERVER_DOWN;
            if (ldap_get_errno_direct(ld) != rc) // a handshake's reason stays with its code
                ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
            goto done;
        }
        LDAP_TRACE(LDAP_TRC_API, "ldap_write_msg: connected to host\n");
        wait = ldap_deadline_left(&deadline, &left);
    }
    conn->lc_writing = 1;
    ldap_mutex_unlock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__);
    rc = send_element(ld, conn, request->msg_ber, &deadline, wait);
    if (ldap_mutex_lock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__) != 0) {
        set_conn_failed(conn, 1);
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return LDAP_MUTEX_ERROR;
    }
    if (rc == 0)
        ldap_conn_sent(conn, request);
    if (send_left_requests(ld, conn, &deadline) != 0)
        return LDAP_MUTEX_ERROR;
done:
    ldap_mutex_unlock_traced(&conn->lc_write_mutex, REQUEST_SRC, __LINE__);
    LDAP_TRACE(LDAP_TRC_API, "ldap_write_msg: returning %d\n", rc);
    return rc == LDAP_SERVER_DOWN && ldap_conn_write_again(ld, request)
               ? ldap_write_msg(ld, request, timeout)
               : rc;
}

int ldap_request_begin(LDAP *ld, LDAPMessage *request, BerElement **berp, size_t size) {
    LDAPMsgTable *table = request->msg_conn->lc_msgtable;
    *berp = nullptr;
    int id = ldap_msg_table_get_next_msgid(table);
    if (id == -1) {
        free_msg(request, 0);
        return LDAP_LOCAL_ERROR;
    }
    request->msg_id = id;
    *berp = alloc_request_ber(ld, size);
    if (*berp == nullptr) {
        ldap_msg_table_release_msgid(table, id);
        free_msg(request, 0);
        return LDAP_NO_MEMORY;
    }
    return 0;
}

int ldap_request_send(LDAP *ld, LDAPMessage *request, BerElement *ber, int rc, int type,
                      struct timeval *timeout, int *msgidp) {
    LDAPMsgTable *table = request->msg_conn->lc_msgtable;
    int id = request->msg_id;
    int stored = 0;
    request->msg_ber = ber;
    if (rc == 0) {
        request->msg_type = type;
        rc = ldap_msg_table_send_message(table, ld, request, &stored, timeout);
        if (rc == 0) {
            *msgidp = id;
            return 0;
        }
    }
    if (stored) {
        ldap_msgdestroy(request);
    } else {
        ldap_msg_table_release_msgid(table, id);
        free_msg(request, 0);
    }
    return rc;
}
