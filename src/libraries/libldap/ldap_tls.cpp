// StartTLS. From its request to the end of the handshake only the thread running it writes on
// the connection (the write gate of ldap_request), so no request of another thread reaches the
// server between the two. The handshake holds ld_mutex, as the handle's settings changes do, and
// also the connection's read and write locks: no other thread may read the server's handshake
// records as LDAP messages, and the secure-socket pointer that every reader and writer of the
// connection looks at changes only while both are held.
#include "ldap_tls.h"

#include "debug.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_exops.h"
#include "ldap_init.h"
#include "ldap_load.h"
#include "ldap_lock.h"
#include "ldap_request.h"
#include "ldap_ssl.h"
#include "ldap_unbind.h"

static const char ldap_src[] = "src/libraries/libldap/ldap_tls";

namespace {

// Both socket locks of conn, in the order of ldap_int.h: 0 or 129.
int lock_socket(LDAPConn *conn) {
    if (ldap_mutex_lock_traced(&conn->lc_read_mutex, ldap_src, __LINE__) != 0)
        return LDAP_MUTEX_ERROR;
    if (ldap_write_lock_idle(conn) != 0) {
        ldap_mutex_unlock_traced(&conn->lc_read_mutex, ldap_src, __LINE__);
        return LDAP_MUTEX_ERROR;
    }
    return 0;
}

void unlock_socket(LDAPConn *conn) {
    ldap_mutex_unlock_traced(&conn->lc_write_mutex, ldap_src, __LINE__);
    ldap_mutex_unlock_traced(&conn->lc_read_mutex, ldap_src, __LINE__);
}

// Whether conn already carries TLS; read under the read lock, which its writer holds.
int connection_is_secure(LDAPConn *conn) {
    if (ldap_mutex_lock_traced(&conn->lc_read_mutex, ldap_src, __LINE__) != 0)
        return 0;
    int secure = conn->lc_sb.sb_ssl != nullptr;
    ldap_mutex_unlock_traced(&conn->lc_read_mutex, ldap_src, __LINE__);
    return secure;
}

} // namespace

int doHandshake(LDAP *ld) {
    LDAP_TRACE(LDAP_TRC_API, "In ldap_tls:doHandshake(): from ldap_start_tls_s_np() \n");
    LDAPConn *conn = get_default_connection(ld);
    if (conn == nullptr)
        return LDAP_SERVER_DOWN;
    int rc = lock_socket(conn);
    if (rc != 0)
        return rc;
    if (conn->lc_sb.sb_ssl != nullptr) {
        rc = LDAP_SSL_ALREADY_INITIALIZED;
    } else if (conn->lc_sb.sb_nb_ptr != conn->lc_sb.sb_nb_end) {
        // Octets already read behind the StartTLS response: the server speaks TLS only after the
        // client's hello, so they were slipped in. Read after the handshake, they would pass for
        // part of the secure session; handed to the handshake, they would fail it.
        rc = LDAP_SSL_HANDSHAKE_FAILED;
        set_conn_failed(conn, 1);
    } else if ((rc = ldap_ssl_attach_env(ld)) == 0) {
        char host[256];
        rc = open_ssl_connection(ld, &conn->lc_sb, ssl_conn_first_host(conn, host, sizeof(host)),
                                 VTQ_PORT_STARTTLS);
        // The server now reads TLS records only: nothing more may go out in clear.
        if (rc != 0)
            set_conn_failed(conn, 1);
    }
    unlock_socket(conn);
    return rc;
}

int ldap_start_tls_s_np(LDAP *ld) {
    if (ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    LDAPConn *conn = get_default_connection(ld);
    // Without a security environment the handshake could never follow the server's consent,
    // which would leave a connection that is neither clear nor secure: refuse before asking.
    int rc = conn == nullptr ? LDAP_SERVER_DOWN : ldap_ssl_attach_env(ld);
    if (rc == 0)
        rc = ldap_write_gate_close(conn);
    if (rc != 0) {
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
        ldap_end_operation(ld);
        return rc;
    }
    rc = ldap_extended_operation_s(ld, LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
    if (rc == 0) {
        if (ldap_mutex_lock_traced(&ld->ld_mutex, ldap_src, __LINE__) != 0) {
            rc = LDAP_MUTEX_ERROR;
        } else {
            rc = doHandshake(ld);
            ldap_mutex_unlock_traced(&ld->ld_mutex, ldap_src, __LINE__);
        }
        // The handshake's reason stays with its code.
        if (rc == 0 || ldap_get_errno_direct(ld) != rc)
            ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    } else if (rc == LDAP_TIMEOUT) {
        // The server may still consent and then speak TLS only: the connection can carry
        // neither clear nor secure requests any more.
        set_conn_failed(conn, 1);
    } else if (connection_is_secure(conn)) {
        rc = LDAP_SSL_ALREADY_INITIALIZED;
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    }
    ldap_write_gate_open(conn);
    ldap_end_operation(ld);
    return rc;
}

int ldap_stop_tls_s_np(LDAP *ld) {
    if (ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    LDAPConn *conn = get_default_connection(ld);
    int rc = conn != nullptr ? lock_socket(conn) : LDAP_OTHER;
    if (rc == 0) {
        if (ssl_close_direct(&conn->lc_sb) != 0)
            rc = LDAP_OTHER;
        unlock_socket(conn);
    }
    ldap_end_operation(ld);
    return rc != 0 ? rc : ldap_unbind(ld);
}
