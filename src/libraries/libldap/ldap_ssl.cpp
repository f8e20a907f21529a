// Secure connections on the toolkit: the handshake on a connected socket, the I/O callbacks
// with their time-out policy, the certificate and cipher getters, and the protocol and cipher
// settings (read once from the environment, applied to the environment and to single sockets,
// weak ciphers filtered out on their way to the toolkit).
#include "ldap_ssl.h"

#include <atomic>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "debug.h"
#include "ldap_clientosutils.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_load.h"
#include "ldap_lock.h"
#include "ldap_utils.h"

// Drives client TLS through the toolkit's function table g_vtq. Settings flow from
// loadClientControlEnvVars into process-wide variables, and setClientProtocols and
// setClientCipherSpecs turn them into attributes of the environment or of one socket.
// open_ssl_connection allocates the toolkit handle, stores it in sb_ssl, sets its attributes and a
// VtqUserData record, and then runs the handshake. The read and write callbacks take their time
// limits from that record, which starts in handshake state and is switched to data state once the
// handshake succeeds. ssl_close_direct ends the session and releases the handle.
static const char ldap_src[] = "src/libraries/libldap/ldap_ssl";

// Process-wide client settings, written once under ssl_mutex by loadClientControlEnvVars and
// read afterwards without a lock (every reader got there through ssl_mutex first).
static int g_ClientSecurityInitialized;
static char *g_ClientSecurityProtocol;
// TLS 1.2 and 1.3 unless a list names others: TLS 1.0 and 1.1 are deprecated (RFC 8996) and
// SSL V3 broken. Without a TLS 1.2 list of the caller's the toolkit's own suites (ECDHE with
// AEAD) go out.
static const char g_ClientDefaultSecurityProtocol[] = "TLS12,TLS13";
static const char g_ClientDefaultSecurityProtocol_7[] = "SSLV3,TLS10";
static char *g_sslV3Ciphers;
static char *g_tls11Ciphers;
static char *g_tls12Ciphers;
static const char g_SSL_TLS11_default_ciphers[] =
    "TLS_RSA_WITH_3DES_EDE_CBC_SHA,TLS_RSA_WITH_AES_128_CBC_SHA,TLS_RSA_WITH_AES_256_CBC_SHA";
// Codes of two digits each, run together; hex_filter looks up one pair at a time in this string.
static const char weak_codes[] = "00010203040506096264";
static const char weak_names[] =
    "TLS_RSA_WITH_NULL_NULL, TLS_RSA_WITH_NULL_MD5,TLS_RSA_WITH_NULL_SHA,"
    "TLS_RSA_EXPORT_WITH_RC4_40_MD5,TLS_RSA_WITH_RC4_128_MD5,TLS_RSA_WITH_RC4_128_SHA,"
    "TLS_RSA_EXPORT_WITH_RC2_CBC_40_MD5,TLS_RSA_WITH_DES_CBC_SHA,"
    "TLS_RSA_EXPORT1024_WITH_RC4_56_SHA,TLS_RSA_EXPORT1024_WITH_DES_CBC_SHA,"
    "TLS_RSA_WITH_RC4_128_SHA,TLS_ECDHE_RSA_WITH_RC4_128_SHA,TLS_ECDHE_ECDSA_WITH_RC4_128_SHA";
// Used twice by list_filter: to find where a name ends, and to trim separators left at the end of
// the filtered list.
static const char name_separators[] = ",; \t\n";

// I/O settings of the callbacks, read by every thread without a lock.
static std::atomic<int> sslWouldblockMax{2};
// Wait limits for callbacks that are given no VtqUserData record. They hold 1 second until
// fill_record builds the server record and overwrites them.
static std::atomic<int> g_SSLhandshakeTimeout_sec{1};
static std::atomic<int> g_SSLhandshakeTimeout_usec{0};
// Templates that initVtqUserData copies into a connection's record. The environment is read when a
// template is filled, so later changes to those variables have no effect on new connections.
static VtqUserData cached_record[2]; // client, server; filled once each
static pthread_once_t cached_once[2] = {PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT};

// Gives the address of the handle, which the close call needs; other callers dereference it.
// sb_ssl must not be null when the result is dereferenced.
static vtq_handle *soc_cell(Sockbuf *sb) {
    return (vtq_handle *)sb->sb_ssl;
}

// ---- secure sessions ----

LDAP *ldap_ssl_init(char *host, int port, const char *cert_label) {
    // Debugging is set up before the first trace, so that even a refused call can be logged.
    InitDebug();
    LDAP_TRACE(LDAP_TRC_API, "ldap_ssl_init: host=%s, port=%d, label=%s\n",
               host != nullptr ? host : "(null)", port,
               cert_label != nullptr ? cert_label : "(null)");
    if (g_initialized_vtqkit.load() == 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_ssl_init: ldap_ssl_client_init has not been called\n");
        return nullptr;
    }
    // The label is copied before the session exists, so running out of memory here leaves nothing
    // else to undo.
    char *label = nullptr;
    if (cert_label != nullptr && (label = strdup(cert_label)) == nullptr)
        return nullptr;
    LDAP *ld = ldap_init(host, port);
    if (ld == nullptr) {
        free(label);
        return nullptr;
    }
    // The session takes ownership of the copy, and a label it may already hold is released first.
    free(ld->ssl_cert_label);
    ld->ssl_cert_label = label;
    ld->ld_ssl_in_use = 1;
    // The result is not passed on here. A session that has no environment is turned away later by
    // open_ssl_connection, which checks ld_ssl_env.
    ldap_ssl_attach_env(ld);
    return ld;
}

// Wraps the direct form in a start and end of operation. Once the start has succeeded, the end
// must run whatever the direct form returns.
int ldap_ssl_start(LDAP *ld, const char *keyring, const char *keyring_pw, const char *cert_label) {
    LDAP_TRACE(LDAP_TRC_API, "In ldap_ssl_start(): this is a deprecated function.\n");
    int rc = ldap_start_operation(ld);
    if (rc != 0)
        return LDAP_PARAM_ERROR;
    rc = ldap_ssl_start_direct(ld, keyring, keyring_pw, cert_label);
    ldap_end_operation(ld);
    return rc;
}

// Performs the three steps in the order they depend on each other: process-wide initialisation,
// attaching the environment to the session, then the handshake on the default connection.
int ldap_ssl_start_direct(LDAP *ld, const char *keyring, const char *keyring_pw,
                          const char *cert_label) {
    if (ld == nullptr)
        return -1;
    int reason = 0;
    int rc = ldap_ssl_client_init(keyring, keyring_pw, ld->ld_ssl_timeout, &reason);
    // An earlier initialisation counts as success, so a second session in the same process goes on
    // with the existing environment.
    if (rc != 0 && rc != LDAP_SSL_ALREADY_INITIALIZED)
        return rc;
    rc = ldap_ssl_attach_env(ld);
    if (rc != 0)
        return rc;
    return ssl_connection_direct(ld, cert_label);
}

// Replaces the session's certificate label if one is given, then opens TLS on the default
// connection. A null label keeps the stored one. ld_defconn must already be set, because it is
// used without a check.
int ssl_connection_direct(LDAP *ld, const char *cert_label) {
    if (cert_label != nullptr) {
        // The copy is made before the old label is freed, so a failed allocation leaves the
        // session as it was.
        char *copy = strdup(cert_label);
        if (copy == nullptr) {
            ldap_set_lderrno_direct(ld, LDAP_NO_MEMORY, nullptr, nullptr);
            return LDAP_NO_MEMORY;
        }
        free(ld->ssl_cert_label);
        ld->ssl_cert_label = copy;
    }
    LDAPConn *conn = ld->ld_defconn;
    char host[256];
    return open_ssl_connection(ld, &conn->lc_sb, ssl_conn_first_host(conn, host, sizeof(host)),
                               VTQ_PORT_SECURE);
}

// The certificate must name the first host of the connection's list: "host", "host:port",
// "[v6]:port" or a bare IPv6 address.
const char *ssl_conn_first_host(const LDAPConn *conn, char *buf, size_t size) {
    // "ldap1:636 ldap2" gives "ldap1", "[::1]:636" gives "::1", and a bare "::1" is left whole
    // because a second colon marks it as an address. The result points into buf, possibly at its
    // second byte, so it is valid only as long as buf is. A null host list gives an empty name.
    buf[0] = '\0';
    if (conn->lc_host != nullptr)
        snprintf(buf, size, "%.*s", (int)strcspn(conn->lc_host, " "), conn->lc_host);
    char *name = buf;
    char *colon = strchr(buf, ':');
    if (buf[0] == '[') {
        name = buf + 1;
        name[strcspn(name, "]")] = '\0';
    } else if (colon != nullptr && strchr(colon + 1, ':') == nullptr) {
        *colon = '\0';
    }
    return name;
}

// The check stays on unless the variable reads TRUE in upper, lower or mixed case. It is read anew
// for each connection, and the string from ldap_getenv belongs to this function.
static int host_check_off(void) {
    char *v = ldap_getenv("KORV_LDAP_SSL_NO_HOST_CHECK");
    int off = v != nullptr && strcasecmp(v, "TRUE") == 0;
    free(v);
    return off;
}

int open_ssl_connection(LDAP *ld, Sockbuf *sb, const char *host, int port_kind) {
    if (g_pLoadVTQkit.load() == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): Could not open ssl connection "
                                   "because VTQkit was not loaded\n");
        return LDAP_SSL_NOT_AVAILABLE;
    }
    if (ld == nullptr || ld->ld_ssl_env == nullptr)
        return LDAP_SSL_NOT_INITIALIZED;
    vtq_handle *cell = (vtq_handle *)calloc(1, sizeof(vtq_handle));
    if (cell == nullptr)
        return LDAP_NO_MEMORY;
    // StartTLS writes the trace lines of its own steps.
    const bool tls = port_kind == VTQ_PORT_STARTTLS;
    int rc = g_vtq.vt_soc_open(ld->ld_ssl_env->vr_env, cell);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   tls ? "In ldap_start_tls_s_np(): vtq_secure_soc_open() rc=%d %s\n"
                       : "open_ssl_connection: vtq_secure_soc_open() rc=%d %s\n",
                   rc, getVtqError(rc));
        free(cell);
        return LDAP_SSL_INITIALIZE_FAILED;
    }
    sb->sb_ssl = cell;
    int result = 0;
    if ((rc = g_vtq.vt_set_numeric(*cell, VTQ_NUM_FD, sb->sb_sd)) != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   tls ? "In ldap_start_tls_s_np(): vtq_attribute_set_numeric() rc=%d %s\n"
                       : "open_ssl_connection: vtq_attribute_set_numeric() rc=%d %s\n",
                   rc, getVtqError(rc));
        result = LDAP_SSL_PARAM_ERROR;
        goto done;
    }
    if (!host_check_off()) {
        if (host == nullptr || (rc = g_vtq.vt_set_buffer(*cell, VTQ_BUF_PEER_NAME, host, 0)) != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "open_ssl_connection: no host name to check the server's "
                                       "certificate against\n");
            result = LDAP_SSL_HANDSHAKE_FAILED;
            goto done;
        }
    }
    if (tls && ld->ssl_cert_label != nullptr)
        LDAP_TRACE(LDAP_TRC_API, "In ldap_start_tls_s_np(): ld->ssl_cert_label == <%s>.\n",
                   ld->ssl_cert_label);
    if (ld->ssl_cert_label != nullptr &&
        (rc = g_vtq.vt_set_buffer(*cell, VTQ_BUF_CERT_LABEL, ld->ssl_cert_label, 0)) != 0) {
        if (tls)
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "In ldap_start_tls_s_np(): vtq_attribute_set_buffer(...certlabel...) "
                       "rc=%d.\n",
                       rc);
        else
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "open_ssl_connection: certificate label %s refused rc=%d %s\n",
                       ld->ssl_cert_label, rc, getVtqError(rc));
        // A bare toolkit code would read as an LDAP result (6 is compareTrue): the session
        // error is 115 and the toolkit's code the extended error.
        ldap_set_lderrno_direct(ld, LDAP_SSL_PARAM_ERROR, nullptr, nullptr);
        ldap_set_exterror_direct(ld, rc);
        result = LDAP_SSL_PARAM_ERROR;
        goto done;
    }
    if (g_SSL_SuiteB_mode.load() == 0) {
        if (tls && ld->ld_ssl_protocol != nullptr)
            LDAP_TRACE(LDAP_TRC_API,
                       "In ldap_start_tls_s_np(): set protocol to caller specified [%s] on vtq "
                       "socket\n",
                       ld->ld_ssl_protocol);
        if (ld->ld_ssl_protocol != nullptr)
            setClientProtocols(*cell, port_kind == VTQ_PORT_STARTTLS ? 1 : 2, ld->ld_ssl_protocol,
                               ld->ld_ssl_cipher, nullptr, ld->ld_ssl_cipher_ex);
        if ((rc = g_vtq.vt_set_enum(*cell, VTQ_ENUM_SSLV2, VTQ_SSLV2_OFF)) != 0)
            LDAP_TRACE(LDAP_TRC_ERROR, "open_ssl_connection: SSLV2 OFF rc=%d %s\n", rc,
                       getVtqError(rc));
        if ((rc = setVtqUserData(sb, nullptr, 1, port_kind, VTQ_TYPE_CLIENT)) != 0) {
            if (tls)
                LDAP_TRACE(LDAP_TRC_CONN,
                           "ERROR - ldap_start_tls_s_np: setVtqUserData failed. rc: %d \n", rc);
            else
                LDAP_TRACE(LDAP_TRC_ERROR, "open_ssl_connection: setVtqUserData rc=%d %s\n", rc,
                           getVtqError(rc));
            result = LDAP_SSL_PARAM_ERROR;
            goto done;
        }
    }
    if (tls)
        LDAP_TRACE(LDAP_TRC_ERROR, "In ldap_start_tls_s_np(): starting vtq_secure_soc_init() \n");
    if ((rc = g_vtq.vt_soc_init(*cell)) != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   tls ? "In ldap_start_tls_s_np(): vtq_secure_soc_init() rc=%d %s\n"
                       : "open_ssl_connection: vtq_secure_soc_init() rc=%d %s\n",
                   rc, getVtqError(rc));
        // The toolkit's reason (which certificate was refused and why) is the session's error
        // text; without one, its code's text.
        char *why = nullptr;
        int whylen = 0;
        if (g_vtq.vt_get_buffer(*cell, VTQ_BUF_FAILURE, &why, &whylen) != 0 || why == nullptr)
            why = (char *)getVtqError(rc);
        ldap_set_lderrno_direct(ld, LDAP_SSL_HANDSHAKE_FAILED, nullptr, why);
        ldap_set_exterror_direct(ld, LDAP_SSL_HANDSHAKE_FAILED);
        result = LDAP_SSL_HANDSHAKE_FAILED;
        goto done;
    }
    ldap_ssl_TraceProtocolUsed(*cell, port_kind == VTQ_PORT_STARTTLS ? "ldap_start_tls_s_np()"
                                                                     : "open_ssl_connection()");
    if (g_SSL_SuiteB_mode.load() == 0 && (rc = setVtqUserDataHandshakeMode(sb, nullptr, 0)) != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   tls ? "Error -  ldap_start_tls_s_np: setVtqUserDatahandshakeMode OFF failed. "
                         "rc: %d \n"
                       : "open_ssl_connection: setVtqUserDataHandshakeMode rc=%d\n",
                   rc);
        result = rc;
    }
done:
    if (result != 0)
        ssl_close_direct(sb);
    return result;
}

// Calling it on a socket buffer without a session does nothing and returns 0, so repeated calls
// are harmless. If the toolkit refuses to close, the cell stays in sb_ssl and a later call can try
// again.
int ssl_close_direct(Sockbuf *sb) {
    if (sb == nullptr || sb->sb_ssl == nullptr)
        return 0;
    int rc = g_vtq.vt_soc_close(soc_cell(sb));
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ssl_close_direct: vtq_secure_soc_close() rc=%d %s\n", rc,
                   getVtqError(rc));
        return rc;
    }
    free(sb->sb_ssl);
    sb->sb_ssl = nullptr;
    return 0;
}

// The PEM client identity and the peer check, changed and read under ssl_mutex.
static char *g_client_cert_file;
static char *g_client_key_file;
static int g_peer_check = 1;

void ldap_ssl_set_peer_check(int on) {
    ldap_init_all_global_mutex();
    ldap_lock_ssl_mutex();
    g_peer_check = on != 0;
    ldap_unlock_ssl_mutex();
}

int ldap_ssl_set_client_pem(const char *cert_file, const char *key_file) {
    if (cert_file == nullptr && key_file != nullptr)
        return LDAP_PARAM_ERROR;
    char *cert = cert_file != nullptr ? strdup(cert_file) : nullptr;
    char *key = key_file != nullptr ? strdup(key_file) : nullptr;
    if ((cert_file != nullptr && cert == nullptr) || (key_file != nullptr && key == nullptr)) {
        free(cert);
        free(key);
        return LDAP_NO_MEMORY;
    }
    ldap_init_all_global_mutex();
    ldap_lock_ssl_mutex();
    free(g_client_cert_file);
    free(g_client_key_file);
    g_client_cert_file = cert;
    g_client_key_file = key;
    ldap_unlock_ssl_mutex();
    return 0;
}

int ldap_ssl_apply_client_settings(vtq_handle env) {
    int rc = g_peer_check ? 0 : g_vtq.vt_set_enum(env, VTQ_ENUM_VERIFY_PEER, 0);
    if (rc == 0 && g_client_cert_file != nullptr)
        rc = g_vtq.vt_set_buffer(env, VTQ_BUF_CERT_FILE, g_client_cert_file, 0);
    if (rc == 0 && g_client_key_file != nullptr)
        rc = g_vtq.vt_set_buffer(env, VTQ_BUF_KEY_FILE, g_client_key_file, 0);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_ssl_apply_client_settings: rc=%d %s\n", rc,
                   getVtqError(rc));
    return rc;
}

int ldap_ssl_set_cert_label(LDAP *ld, const char *label) {
    char *copy = label != nullptr ? strdup(label) : nullptr;
    if (label != nullptr && copy == nullptr)
        return LDAP_NO_MEMORY;
    if (ldap_mutex_lock_traced(&ld->ld_mutex, ldap_src, __LINE__) != 0) {
        free(copy);
        return LDAP_MUTEX_ERROR;
    }
    free(ld->ssl_cert_label);
    ld->ssl_cert_label = copy;
    ldap_mutex_unlock_traced(&ld->ld_mutex, ldap_src, __LINE__);
    return 0;
}

int ldap_ssl_conn_strength(LDAP *ld, LDAPConn *conn) {
    if (conn == nullptr || ldap_mutex_lock_traced(&conn->lc_read_mutex, ldap_src, __LINE__) != 0)
        return 0;
    int bits = conn->lc_sb.sb_ssl == nullptr && !conn_open(conn) && ld->ld_ssl_in_use ? 128 : 0;
    if (conn->lc_sb.sb_ssl != nullptr &&
        (g_vtq.vt_get_numeric(*soc_cell(&conn->lc_sb), VTQ_NUM_CIPHER_BITS, &bits) != 0 ||
         bits < 1))
        bits = 1;
    ldap_mutex_unlock_traced(&conn->lc_read_mutex, ldap_src, __LINE__);
    return bits;
}

int ldap_ssl_conn_endpoint(LDAPConn *conn, unsigned char *out, int size) {
    if (conn == nullptr || ldap_mutex_lock_traced(&conn->lc_read_mutex, ldap_src, __LINE__) != 0)
        return 0;
    char *data = nullptr;
    int len = 0;
    if (conn->lc_sb.sb_ssl == nullptr ||
        g_vtq.vt_get_buffer(*soc_cell(&conn->lc_sb), VTQ_BUF_TLS_ENDPOINT, &data, &len) != 0 ||
        len < 1 || len > size)
        len = 0;
    else
        memcpy(out, data, (size_t)len);
    ldap_mutex_unlock_traced(&conn->lc_read_mutex, ldap_src, __LINE__);
    return len;
}

// ---- the I/O record and the callbacks ----

// A decimal environment value; `bad` when it does not parse, `unset` when it is not set.
static long env_number(const char *name, long unset, long bad) {
    char *v = ldap_getenv(name);
    if (v == nullptr)
        return unset;
    // The whole text must be a number: "12" gives 12, while "12x" and an empty value give bad.
    // Separate results for unset and bad let callers keep a default in one case and change it in
    // the other.
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    int ok = end != v && *end == '\0';
    free(v);
    return ok ? n : bad;
}

// Splits a millisecond setting into seconds and microseconds: 2500 becomes 2 and 500000. An unset
// variable keeps the values already in the record. A negative or unreadable one gives -1 seconds,
// which ssl_io treats as waiting without a limit.
static void milliseconds_timeout(const char *name, VtqUserData *ud) {
    // The value -2 stands for an unset variable, so a setting of exactly -2 is handled as if it
    // were absent.
    long ms = env_number(name, -2, -1);
    if (ms == -2)
        return;
    if (ms < 0) {
        ud->ud_timeout_sec = -1;
        ud->ud_timeout_usec = 0;
        return;
    }
    ud->ud_timeout_sec = (int32_t)(ms / 1000);
    ud->ud_timeout_usec = (int32_t)(ms % 1000 * 1000);
}

// Builds one template from the environment. Besides filling the record it may change the shared
// I/O settings: sslWouldblockMax for both types, and the two handshake time-out variables for the
// server type.
static void fill_record(VtqUserData *ud, int type) {
    memset(ud, 0, sizeof(*ud));
    // This value is the mark by which record_of recognises a record.
    ud->ud_key = -1;
    ud->ud_state = VTQ_STATE_HANDSHAKE;
    ud->ud_block_sec = 1;
    ud->ud_type = type;
    // An unset variable gives -1 and changes nothing, while an unreadable one gives 0. Zero
    // selects single-attempt data I/O in ssl_io, and once stored it stays, because a later
    // template does not overwrite it.
    long data = env_number("NUV_SSL_DATA_TIMEOUT", -1, 0);
    if (data >= 0 && sslWouldblockMax.load() != 0)
        sslWouldblockMax.store((int)data);
    if (type == VTQ_TYPE_CLIENT) {
        ud->ud_timeout_sec = 5;
        // Seconds take precedence over milliseconds. The millisecond variable is consulted when
        // the seconds are unset or 0, and if it is unset too the 5 seconds above remain. An
        // unreadable number of seconds gives -1, meaning no limit.
        long s = env_number("NUV_SSL_CLIENT_HANDSHAKE_TIMEOUT", 0, -1);
        if (s != 0)
            ud->ud_timeout_sec = (int32_t)s;
        else
            milliseconds_timeout("NUV_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", ud);
    } else {
        ud->ud_timeout_sec = 1;
        milliseconds_timeout("SSL_TIMEOUT_MILLISEC", ud);
        // Publishes the server limits for callbacks that receive no record.
        g_SSLhandshakeTimeout_sec.store(ud->ud_timeout_sec);
        g_SSLhandshakeTimeout_usec.store(ud->ud_timeout_usec);
    }
    // The remaining time starts as the full limit; ssl_io counts it down over the waits of a
    // handshake.
    ud->ud_remain_sec = ud->ud_timeout_sec;
    ud->ud_remain_usec = ud->ud_timeout_usec;
    long bits = env_number("NUV_SSL_CLIENT_TRACELEVEL", 0, 0);
    ud->ud_trace = (int32_t)bits;
}

static void fill_client_cache(void) {
    fill_record(&cached_record[0], VTQ_TYPE_CLIENT);
}
static void fill_server_cache(void) {
    fill_record(&cached_record[1], VTQ_TYPE_SERVER);
}

// Copies the template for the given type, filling it on first use. pthread_once makes threads that
// arrive at the same moment wait until the template is complete.
void initVtqUserData(VtqUserData *ud, int type) {
    int server = type == VTQ_TYPE_SERVER;
    pthread_once(&cached_once[server], server ? fill_server_cache : fill_client_cache);
    // The copy overwrites the whole record, so the port kind set by the caller is kept aside and
    // put back.
    int32_t kind = ud->ud_port_kind;
    *ud = cached_record[server];
    ud->ud_port_kind = kind;
}

struct timeval *ldap_ssl_handshake_timeout(struct timeval *out) {
    VtqUserData ud;
    memset(&ud, 0, sizeof(ud));
    initVtqUserData(&ud, VTQ_TYPE_CLIENT);
    if (ud.ud_timeout_sec <= 0 && ud.ud_timeout_usec <= 0)
        return nullptr;
    out->tv_sec = ud.ud_timeout_sec > 0 ? ud.ud_timeout_sec : 0;
    out->tv_usec = ud.ud_timeout_usec > 0 ? ud.ud_timeout_usec : 0;
    return out;
}

// Stores a record as the user data of the connection's handle. With a null record a zeroed local
// one is used and filling it from the template is forced; otherwise reinit decides whether the
// caller's values survive. Returns the toolkit's code.
int setVtqUserData(Sockbuf *sb, VtqUserData *ud, int reinit, int port_kind, int type) {
    VtqUserData local;
    if (ud == nullptr) {
        memset(&local, 0, sizeof(local));
        ud = &local;
        reinit = 1;
    }
    ud->ud_port_kind = port_kind;
    if (reinit)
        initVtqUserData(ud, type);
    ud->ud_type = type;
    return g_vtq.vt_set_buffer(*soc_cell(sb), VTQ_BUF_USER_DATA, (const char *)ud,
                               (int)sizeof(*ud));
}

// Returns the record's length, or 0 on failure. The code is written only when the toolkit call
// itself fails, so the caller has to preset it to cover a record of the wrong length.
int getVtqUserData(Sockbuf *sb, VtqUserData **ud, int *code) {
    char *data = nullptr;
    int len = 0;
    int rc = g_vtq.vt_get_buffer(*soc_cell(sb), VTQ_BUF_USER_DATA, &data, &len);
    if (rc != 0) {
        *code = rc;
        return 0;
    }
    // A length other than that of the structure means the data cannot be read as a VtqUserData, so
    // no pointer is handed out.
    if (len != (int)sizeof(VtqUserData)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "getVtqUserData: record of %d bytes\n", len);
        return 0;
    }
    *ud = (VtqUserData *)data;
    return len;
}

// Changes the state in the record returned by the toolkit, without setting the attribute again.
// Mode 1 selects the handshake state and other values the data state; both restore the full time
// budget.
int setVtqUserDataHandshakeMode(Sockbuf *sb, VtqUserData **out, int mode) {
    VtqUserData *ud = nullptr;
    // Preset so that a record of the wrong size still yields an error, as getVtqUserData leaves
    // the code alone in that case.
    int code = VTQ_INVALID_LENGTH;
    if (getVtqUserData(sb, &ud, &code) == 0)
        return code;
    ud->ud_state = mode == 1 ? VTQ_STATE_HANDSHAKE : VTQ_STATE_DATA;
    ud->ud_remain_sec = ud->ud_timeout_sec;
    ud->ud_remain_usec = ud->ud_timeout_usec;
    if (out != nullptr)
        *out = ud;
    return 0;
}

// User data reaches the callbacks either as a record or as a short text such as "900". The key
// tells them apart, and null means the caller must use the text or the shared settings.
static VtqUserData *record_of(void *user_data) {
    VtqUserData *ud = (VtqUserData *)user_data;
    return ud != nullptr && ud->ud_key == -1 ? ud : nullptr;
}

// Charges the time since *start to the record's remaining handshake time and restarts *start;
// 1 once it is used up. A used-up time is kept below zero, so that a later call does not take it
// for the unset time of a fresh record.
static int charge_handshake(VtqUserData *ud, struct timeval *start) {
    if (ud->ud_remain_sec < 0)
        return 1;
    struct timeval left = {ud->ud_remain_sec, ud->ud_remain_usec};
    int over = timed_out(start, &left) || (left.tv_sec == 0 && left.tv_usec == 0);
    ud->ud_remain_sec = over ? -1 : (int32_t)left.tv_sec;
    ud->ud_remain_usec = over ? 0 : (int32_t)left.tv_usec;
    return over;
}

// The loop of both callbacks. Returns the count, 0 at the end of the stream, -1 (errno set),
// -2 (a wait expired in handshake mode) or -3 (the handshake time is used up); *done receives
// the bytes moved. In handshake mode with a record the remaining time bounds the handshake as a
// whole: every call is charged its time, waits included, and no wait outlasts what is left.
static int ssl_io_loop(int fd, char *buf, int count, VtqUserData *ud, int writing, int *done,
                       int handshake, int limited, const struct timeval *tmo,
                       struct timeval *start) {
    int wbmax = sslWouldblockMax.load();
    int whole = handshake && limited && ud != nullptr;
    if (whole && ud->ud_remain_sec < 0) {
        errno = EIO;
        return -3;
    }
    *done = 0;
    for (;;) {
        ssize_t n = writing ? send(fd, buf + *done, (size_t)(count - *done), MSG_NOSIGNAL)
                            : recv(fd, buf + *done, (size_t)(count - *done), 0);
        if (n == 0)
            return *done; // the peer closed; what came before it is still delivered
        if (!handshake && wbmax == 0) {
            if (n > 0)
                *done += (int)n;
            return n > 0 ? *done : -1;
        }
        if (n > 0) {
            *done += (int)n;
            if (*done == count)
                return count;
            if (ud != nullptr)
                (writing ? ud->ud_write_loops : ud->ud_read_loops)++;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            int err = errno;
            LDAP_TRACE(LDAP_TRC_ERROR, "%s: fd %d errno %d\n",
                       writing ? "client_ssl_write" : "client_ssl_read", fd, err);
            errno = err;
            return -1;
        }
        if (ud != nullptr) {
            (writing ? ud->ud_write_count : ud->ud_read_count)[1]++;
            (writing ? ud->ud_write_waits : ud->ud_read_waits)++;
        }
        long long ms = limited ? (long long)tmo->tv_sec * 1000 + tmo->tv_usec / 1000 : -1;
        if (whole) {
            if (charge_handshake(ud, start)) {
                errno = EIO;
                return -3;
            }
            long long rest =
                (long long)ud->ud_remain_sec * 1000 + (ud->ud_remain_usec + 999) / 1000;
            if (rest < ms)
                ms = rest;
        }
        if (limited && ms == 0)
            ms = 1;
        struct pollfd p = {fd, (short)(writing ? POLLOUT : POLLIN), 0};
        int r = poll(&p, 1, ms > INT_MAX ? INT_MAX : (int)ms);
        if (r < 0) {
            errno = EAGAIN;
            return -1;
        }
        if (r > 0)
            continue;
        if (ud != nullptr && (ud->ud_trace & 0x4) != 0)
            LDAP_TRACE(LDAP_TRC_CONN, "%s: wait of %d ms expired after %d of %d bytes\n",
                       writing ? "client_ssl_write" : "client_ssl_read", (int)ms, *done, count);
        if (handshake) {
            errno = EIO;
            return whole && charge_handshake(ud, start) ? -3 : -2;
        }
        errno = EAGAIN;
        return -1;
    }
}

static int ssl_io(int fd, char *buf, int count, void *user_data, int writing, int *done) {
    VtqUserData *ud = record_of(user_data);
    int handshake;
    struct timeval tmo;
    int limited;
    int wbmax = sslWouldblockMax.load();
    if (ud != nullptr) {
        handshake = ud->ud_state == VTQ_STATE_HANDSHAKE;
        limited = ud->ud_timeout_sec > 0 || ud->ud_timeout_usec > 0;
        tmo.tv_sec = ud->ud_timeout_sec;
        tmo.tv_usec = ud->ud_timeout_usec;
        if (!handshake && limited && wbmax != 0)
            tmo.tv_sec = wbmax;
        int32_t *c = writing ? ud->ud_write_count : ud->ud_read_count;
        c[0] = c[1] = c[2] = 0;
    } else {
        tmo.tv_sec = g_SSLhandshakeTimeout_sec.load();
        tmo.tv_usec = g_SSLhandshakeTimeout_usec.load();
        limited = 1;
        handshake = user_data != nullptr && strncmp((const char *)user_data, "900", 4) == 0;
    }
    struct timeval start = {0, 0};
    if (limited) {
        ldap_gettime(&start);
        if (ud != nullptr && ud->ud_remain_sec == 0 && ud->ud_remain_usec == 0) {
            ud->ud_remain_sec = (int32_t)tmo.tv_sec;
            ud->ud_remain_usec = (int32_t)tmo.tv_usec;
        }
    }
    int r = ssl_io_loop(fd, buf, count, ud, writing, done, handshake, limited, &tmo, &start);
    if (r == -3) {
        int err = errno;
        LDAP_TRACE(LDAP_TRC_ERROR, "%s: the handshake time-out of %d.%06d s is used up\n",
                   writing ? "client_ssl_write" : "client_ssl_read", (int)tmo.tv_sec,
                   (int)tmo.tv_usec);
        errno = err;
    }
    if (handshake && limited && ud != nullptr && r >= 0) {
        int errno_saved = errno;
        charge_handshake(ud, &start); // the next call finds the time used up
        errno = errno_saved;
    }
    return r;
}

// Translates ssl_io's private codes into what a read or write function returns. Both handshake
// expiries become -1 with EIO, even if some bytes were moved. If 300 of 500 bytes were moved when
// a data wait expired, the result is 300, so those bytes are not lost; with none moved it is -1
// with EAGAIN.
static int ssl_io_result(int r, int done) {
    int err = errno;
    if (r == -2 || r == -3) {
        errno = EIO;
        return -1;
    }
    if (r == -1 && (err == EAGAIN || err == EWOULDBLOCK) && done > 0) {
        errno = err;
        return done;
    }
    errno = err;
    return r;
}

int client_ssl_read(int fd, void *buf, int count, void *user_data) {
    int done = 0;
    int r = ssl_io(fd, (char *)buf, count, user_data, 0, &done);
    return ssl_io_result(r, done);
}

int client_ssl_write(int fd, void *buf, int count, void *user_data) {
    // Answered before the loop, so no system call is made for an empty write.
    if (count == 0) {
        LDAP_TRACE(LDAP_TRC_CONN, "client_ssl_write: asked to write 0 bytes\n");
        return 0;
    }
    int done = 0;
    int r = ssl_io(fd, (char *)buf, count, user_data, 1, &done);
    if (r == -1 && done > 0)
        LDAP_TRACE(LDAP_TRC_CONN,
                   "client_ssl_write: <-- Leaving. EWOULDBLOCK timeout after %d of %d bytes sent "
                   "returning %d\n",
                   done, count, done);
    return ssl_io_result(r, done);
}

// Records the state the toolkit announces and makes the socket non-blocking, which ssl_io depends
// on for its time limits. If the state is already the current one, it returns 0 without touching
// the socket. Null user data has no place for the state, so just the socket is set.
int client_setSocketOpts(int fd, int command, void *user_data) {
    VtqUserData *ud = record_of(user_data);
    if (ud != nullptr) {
        if (command == ud->ud_state)
            return 0;
        ud->ud_state = command;
    } else if (user_data != nullptr) {
        char *text = (char *)user_data;
        if (atoi(text) == command)
            return 0;
        // The text has room for three digits and a terminator, hence the range 0 to 999.
        if (command < 0 || command > 999)
            return -1;
        snprintf(text, 4, "%d", command);
    }
    if (command != VTQ_STATE_HANDSHAKE && command != VTQ_STATE_DATA) {
        LDAP_TRACE(LDAP_TRC_CONN, "client_setSocketOpts: %d: NOT setting socket non blocking\n",
                   command);
        return -1;
    }
    return set_socket_nb_sd(fd);
}

void ldap_ssl_toolkit_trace(const char *line) {
    LDAP_TRACE(LDAP_TRC_CONN, "%s", line);
}

// ---- getters ----

static char *env_buffer(LDAP *ld, int id, const char *what) {
    if (ld == nullptr || ld->ld_ssl_env == nullptr || g_pLoadVTQkit.load() == nullptr)
        return nullptr;
    char *data = nullptr;
    int len = 0;
    int rc = g_vtq.vt_get_buffer(ld->ld_ssl_env->vr_env, id, &data, &len);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "%s: vtq_attribute_get_buffer() rc=%d %s\n", what, rc,
                   getVtqError(rc));
        return nullptr;
    }
    return data;
}

char *getSSLCipher(LDAP *ld) {
    return env_buffer(ld, VTQ_BUF_CIPHER_USED, "getSSLCipher");
}

char *getSSLKeydatabase(LDAP *ld) {
    return env_buffer(ld, VTQ_BUF_KEYDB, "getSSLKeydatabase");
}

char *getSSLClientLabel(LDAP *ld) {
    return env_buffer(ld, VTQ_BUF_CERT_LABEL, "getSSLClientLabel");
}

// Looks through the certificate's elements and returns a copy of the first matching one that has
// text. The caller must free it. Null covers a missing session, a toolkit error, an absent element
// and a failed copy alike.
static char *cert_element(Sockbuf *sb, int id) {
    if (sb == nullptr || sb->sb_ssl == nullptr)
        return nullptr;
    VtqCertElem *el = nullptr;
    int n = 0;
    int rc = g_vtq.vt_get_cert_info(*soc_cell(sb), VTQ_ATTR_CERT_INFO, &el, &n);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "vtq_attribute_get_cert_info() rc=%d %s\n", rc, getVtqError(rc));
        return nullptr;
    }
    for (int i = 0; i < n; i++)
        if (el[i].ce_id == id && el[i].ce_text != nullptr)
            return strdup(el[i].ce_text);
    return nullptr;
}

char *getSSLCertCommonName(Sockbuf *sb) {
    return cert_element(sb, VTQ_CERT_COMMON_NAME);
}

char *getSSLCertAltName(Sockbuf *sb) {
    return cert_element(sb, VTQ_CERT_ALT_NAME);
}

void ldap_ssl_TraceProtocolUsed(vtq_handle soc, const char *caller) {
    // With tracing off, the toolkit queries below would be wasted on every connection.
    if (!LDAP_TRACE_ON())
        return;
    char *data = nullptr;
    int len = 0;
    int rc = g_vtq.vt_get_buffer(soc, VTQ_BUF_CIPHER_USED, &data, &len);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_CONN, "In %s: get ciphers failed rc = %d\n", caller, rc);
    else
        LDAP_TRACE(LDAP_TRC_CONN, "In %s: cipher used(%d) %c%c\n", caller, len,
                   len > 0 ? data[0] : ' ', len >= 2 ? data[1] : ' ');
    rc = g_vtq.vt_get_buffer(soc, VTQ_BUF_PROTOCOL_USED, &data, &len);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_CONN, "In %s: get protocol failed rc = %d\n", caller, rc);
    else
        LDAP_TRACE(LDAP_TRC_CONN, "In %s: protocol used(%d) %s\n", caller, len,
                   data != nullptr ? data : "");
}

// ---- protocols and ciphers ----

char *getClientEnvVar(const char *name) {
    char *v = ldap_getenv(name);
    if (v != nullptr && v[0] == '\0') {
        free(v);
        v = nullptr;
    }
    return v;
}

// Returns 1 when the name is found followed by a space, a comma or the end of the list, 2 when it
// is found only as the start of something longer, and 0 otherwise. In "TLS100,TLS10" the first hit
// for "TLS10" is partial, but the search goes on and returns 1. Case matters.
int ldap_ssl_isStrValue(const char *list, const char *name) {
    if (list == nullptr || name == nullptr || name[0] == '\0')
        return 0;
    size_t n = strlen(name);
    int partial = 0;
    for (const char *p = strstr(list, name); p != nullptr; p = strstr(p + 1, name)) {
        char after = p[n];
        if (after == '\0' || after == ' ' || after == ',')
            return 1;
        partial = 1;
    }
    return partial ? 2 : 0;
}

// Gates what concerns TLS 1.1 and 1.2. It relies on loadClientControlEnvVars having stored the
// version first.
static int version_above_7(void) {
    return g_vtqMajorVersion.load() > 7;
}

int ldap_ssl_isValidProtocolList(const char *list, int *count) {
    if (list == nullptr) {
        if (count != nullptr)
            *count = 0;
        return 0;
    }
    if (count != nullptr) {
        int c = 0;
        for (const char *p = list; *p != '\0'; p++)
            c += *p == 'T';
        for (const char *p = strstr(list, "SSL"); p != nullptr; p = strstr(p + 1, "SSL"))
            c++;
        *count = c;
    }
    const char *names[] = {"TLS10", "SSLV3", "TLS11", "TLS12", "TLS13"};
    int found = 0;
    for (int i = 0; i < 5; i++) {
        if (i >= 2 && !version_above_7())
            continue;
        int m = ldap_ssl_isStrValue(list, names[i]);
        if (m == 1)
            found++;
        else if (m == 2)
            LDAP_TRACE(LDAP_TRC_CONN, "ldap_ssl_isValidProtocolList: partial match of %s in %s\n",
                       names[i], list);
    }
    return found;
}

static const char *default_protocols(void);

int loadClientControlEnvVars(void) {
    if (g_ClientSecurityInitialized)
        return 0;
    // Set before anything is read, so the variables are loaded a single time even if this run
    // fails; later calls return 0. The caller must hold ssl_mutex.
    g_ClientSecurityInitialized = 1;
    long major = env_number("VTQKIT_CLIENT_VERSION", -1, -1);
    // A version that is unset, unreadable or not positive is taken as 8. It has to be stored
    // before default_protocols runs below, since that choice depends on it.
    if (major > 0) {
        g_vtqMajorVersion.store((int)major);
    } else {
        g_vtqMajorVersion.store(8);
        LDAP_TRACE(LDAP_TRC_CONN, "loadClientControlEnvVars: VTQkit major version 8\n");
    }
    // The first variable wins; the second is consulted only when the first is unset or empty.
    g_ClientSecurityProtocol = getClientEnvVar("NUV_SSL_CLIENT_SECURITY_PROTOCOL");
    if (g_ClientSecurityProtocol == nullptr)
        g_ClientSecurityProtocol = getClientEnvVar("LDAP_OPT_SECURITY_PROTOCOL");
    g_sslV3Ciphers = getClientEnvVar("LDAP_OPT_SSL_CIPHER");
    if (g_sslV3Ciphers == nullptr && (g_sslV3Ciphers = strdup("352F0A")) == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "loadClientControlEnvVars: strdup failed\n");
        return 1;
    }
    g_tls11Ciphers = getClientEnvVar("LDAP_OPT_TLS11_CIPHER");
    g_tls12Ciphers = getClientEnvVar("LDAP_OPT_SSL_CIPHER_EX");
    char *fips = getClientEnvVar("LDAP_OPT_SSL_FIPS_PROCCESSING_MODE");
    if (fips != nullptr) {
        // A value other than ON, in whatever case, switches the mode off; an unset variable leaves
        // both flags as they were.
        int on = strcasecmp(fips, "ON") == 0;
        g_SSL_FIPS_processing_mode.store(on);
        g_SSL_FIPS_processing_mode_env.store(on);
        free(fips);
    }
    // Checked after everything else is read: a later initialisation goes on with the list,
    // and must not lose the cipher lists or the FIPS mode.
    const char *protocols = default_protocols();
    if (ldap_ssl_isValidProtocolList(protocols, nullptr) == 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "loadClientControlEnvVars: invalid protocols specified: %s\n",
                   protocols);
        return 1;
    }
    return 0;
}

static const char *tls11_list(void) {
    return g_tls11Ciphers != nullptr ? g_tls11Ciphers : g_SSL_TLS11_default_ciphers;
}

static const char *tls12_list(void) {
    return g_tls12Ciphers;
}

static const char *default_protocols(void) {
    if (g_ClientSecurityProtocol != nullptr)
        return g_ClientSecurityProtocol;
    return version_above_7() ? g_ClientDefaultSecurityProtocol : g_ClientDefaultSecurityProtocol_7;
}

static int set_list(vtq_handle h, int id, const char *value) {
    int rc = g_vtq.vt_set_buffer(h, id, value, 0);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR, "setClientCipherSpecs: attribute %d (%s) rc=%d %s\n", id, value,
                   rc, getVtqError(rc));
    else
        LDAP_TRACE(LDAP_TRC_CONN, "setClientCipherSpecs: attribute %d set to %s\n", id, value);
    return rc;
}

// Sets one cipher attribute for each protocol named in the list. For the environment, null
// arguments are replaced by the process-wide values; for a socket, a null list means that
// attribute is not set. Processing stops at the first refusal, so attributes set before it stay in
// force.
int setClientCipherSpecs(vtq_handle h, int mode, int is_env, const char *protocols,
                         const char *v3codes, const char *tls11names, const char *tls12names) {
    if (h == nullptr || is_env == 1) {
        if (protocols == nullptr)
            protocols = default_protocols();
        if (v3codes == nullptr)
            v3codes = g_sslV3Ciphers;
        if (tls11names == nullptr)
            tls11names = tls11_list();
        if (tls12names == nullptr)
            tls12names = tls12_list();
        // A null handle stands for the current environment.
        if (h == nullptr && g_pCurrentVtqEnv != nullptr)
            h = g_pCurrentVtqEnv->vr_env;
    }
    int rc;
    // A refusal here is reported as LDAP_SSL_PARAM_ERROR, while the later attributes pass on the
    // toolkit's own code.
    if (v3codes != nullptr && ldap_ssl_isStrValue(protocols, "SSLV3") == 1 &&
        set_list(h, VTQ_BUF_SSLV3_CIPHERS, v3codes) != 0)
        return LDAP_SSL_PARAM_ERROR;
    if (v3codes != nullptr && ldap_ssl_isStrValue(protocols, "TLS10") == 1 &&
        (rc = set_list(h, VTQ_BUF_TLS10_CIPHERS, v3codes)) != 0)
        return rc;
    if (!version_above_7())
        return 0;
    if (tls12names != nullptr && ldap_ssl_isStrValue(protocols, "TLS12") == 1 &&
        (rc = set_list(h, VTQ_BUF_TLS12_CIPHERS, tls12names)) != 0)
        return rc;
    if (ldap_ssl_isStrValue(protocols, "TLS11") != 1 ||
        (v3codes == nullptr && tls11names == nullptr))
        return 0;
    // Names win over codes. For the environment tls11names has been filled from tls11_list, so the
    // derivation below serves sockets that bring codes but no names.
    if (tls11names != nullptr)
        return set_list(h, VTQ_BUF_TLS11_NAMES, tls11names);
    // TLS 1.1 has no export or SSL V3-only suites: codes ending in 0, 1, 2, 3 or 6 go.
    char derived[21];
    // From "350604" the pair 06 is dropped and "3504" remains. The bound leaves room for ten codes
    // and the terminator; further pairs are ignored. A single digit left at the end is copied as
    // it stands.
    size_t k = 0, n = strlen(v3codes);
    for (size_t i = 0; i < n && k + 2 < sizeof(derived); i += 2) {
        if (i + 1 >= n) {
            derived[k++] = v3codes[i];
            break;
        }
        if (strchr("01236", v3codes[i + 1]) != nullptr)
            continue;
        derived[k++] = v3codes[i];
        derived[k++] = v3codes[i + 1];
    }
    derived[k] = '\0';
    // If nothing survives the selection, an error is returned and the attribute is not set.
    if (k == 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "setClientCipherSpecs() ERROR setting vtq %s  INVALIDTLS11 user cipher list: "
                   "(%s)\n",
                   is_env == 1 ? "environment" : "socket", v3codes);
        return VTQ_INVALID_LENGTH;
    }
    return set_list(h, VTQ_BUF_TLS11_CODES, derived);
}

static int switch_enum(vtq_handle h, int id, int value, int *rc) {
    *rc = g_vtq.vt_set_enum(h, id, value);
    if (*rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR, "setClientProtocols: attribute %d to %d rc=%d %s\n", id, value,
                   *rc, getVtqError(*rc));
    else
        LDAP_TRACE(LDAP_TRC_CONN, "setClientProtocols: attribute %d set to %d\n", id, value);
    return *rc;
}

int setClientProtocols(vtq_handle h, int mode, const char *protocols, const char *v3codes,
                       const char *tls11names, const char *tls12names) {
    vtq_handle env = g_pCurrentVtqEnv != nullptr ? g_pCurrentVtqEnv->vr_env : nullptr;
    int is_env = h == nullptr || h == env;
    if (h == nullptr)
        h = env;
    if (h == nullptr)
        return VTQ_INVALID_HANDLE;
    if (is_env && protocols == nullptr)
        protocols = default_protocols();
    if (!is_env && protocols == nullptr)
        return 0;
    int rc = 0;
    if (is_env || v3codes != nullptr || tls11names != nullptr || tls12names != nullptr) {
        rc = setClientCipherSpecs(h, mode, is_env, protocols, v3codes, tls11names, tls12names);
        if (rc != 0)
            return rc;
    }
    int v3 = g_SSL_FIPS_processing_mode.load() != 1 && mode != 1 &&
             ldap_ssl_isStrValue(protocols, "SSLV3") == 1;
    if (switch_enum(h, VTQ_ENUM_SSLV3, v3 ? VTQ_SSLV3_ON : VTQ_SSLV3_OFF, &rc) != 0 ||
        switch_enum(h, VTQ_ENUM_TLS10,
                    ldap_ssl_isStrValue(protocols, "TLS10") == 1 ? VTQ_TLS10_ON : VTQ_TLS10_OFF,
                    &rc) != 0)
        return rc;
    if (!version_above_7())
        return 0;
    if (switch_enum(h, VTQ_ENUM_TLS11, ldap_ssl_isStrValue(protocols, "TLS11") == 1, &rc) != 0 ||
        switch_enum(h, VTQ_ENUM_TLS13, ldap_ssl_isStrValue(protocols, "TLS13") == 1, &rc) != 0)
        return rc;
    if (ldap_ssl_isStrValue(protocols, "TLS12") != 1)
        return switch_enum(h, VTQ_ENUM_TLS12, 0, &rc);
    char *suiteb = getClientEnvVar("LDAP_OPT_SUITEB_MODE");
    if (suiteb != nullptr)
        ldap_ssl_set_suiteb_mode(suiteb);
    free(suiteb);
    if (switch_enum(h, VTQ_ENUM_TLS12, 1, &rc) != 0)
        return rc;
    // Signature algorithms belong to the environment, which is set up under ssl_mutex.
    if (!is_env)
        return 0;
    const char *host_list = ldap_ssl_current_sigalg();
    if (host_list != nullptr) {
        LDAP_TRACE(LDAP_TRC_CONN,
                   "setClientProtocols(): ignoring LDAP_OPT_SSL_EXTN_SIGALG. Owning app already "
                   "set to: %s\n",
                   host_list);
        return 0;
    }
    char *sigalg = getClientEnvVar("LDAP_OPT_SSL_EXTN_SIGALG");
    if (sigalg != nullptr) {
        ldap_ssl_store_sigalg(sigalg);
        setExtnSigalg();
    }
    return 0;
}

// The filter is lifted only by the value TRUE, compared without regard to case; an unset variable
// keeps it on.
int weak_ciphers_are_allowed(void) {
    // Read from the process environment directly: the setting must hold before any lock exists.
    const char *v = getenv("LDAP_OPT_ALLOW_WEAK_CIPHER");
    return v != nullptr && strcasecmp(v, "TRUE") == 0;
}

// Returns a new string without the pairs found in weak_codes: "05352F" becomes "352F". The caller
// frees it. Null means an odd number of digits or no memory.
char *hex_filter(const char *codes) {
    size_t n = strlen(codes);
    if (n % 2 != 0)
        return nullptr;
    char *out = (char *)malloc(n + 1);
    if (out == nullptr)
        return nullptr;
    size_t k = 0;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {codes[i], codes[i + 1], '\0'};
        if (strstr(weak_codes, pair) != nullptr)
            continue;
        out[k++] = pair[0];
        out[k++] = pair[1];
    }
    out[k] = '\0';
    return out;
}

// Returns a new list without the names found in weak_names, which the caller frees, or null
// without memory. "TLS_RSA_WITH_RC4_128_MD5,TLS_RSA_WITH_AES_128_CBC_SHA" becomes
// "TLS_RSA_WITH_AES_128_CBC_SHA". The result cannot outgrow the input, so a buffer of the same
// size is enough.
char *list_filter(const char *names) {
    size_t n = strlen(names);
    char *out = (char *)malloc(n + 1);
    if (out == nullptr)
        return nullptr;
    size_t k = 0;
    const char *p = names;
    while (*p != '\0') {
        size_t len = strcspn(p, name_separators);
        // An empty name arises between two separators, as in ", ". Treating it as weak drops the
        // extra separator too.
        int weak = len == 0;
        if (!weak) {
            char name[256];
            if (len < sizeof(name)) {
                memcpy(name, p, len);
                name[len] = '\0';
                weak = strstr(weak_names, name) != nullptr;
            }
        }
        if (!weak) {
            memcpy(out + k, p, len);
            k += len;
        }
        p += len;
        if (*p != '\0') {
            // The separator goes with the name before it, so a removed name leaves no gap in the
            // list.
            if (!weak)
                out[k++] = *p;
            p++;
        }
    }
    // When the last name is removed, the separator after the name before it is left over: "A," is
    // cut back to "A".
    while (k > 0 && strchr(name_separators, out[k - 1]) != nullptr)
        k--;
    out[k] = '\0';
    return out;
}

// Sets a buffer attribute, passing cipher lists through the matching filter first. code_ids holds
// the attributes treated as two-digit codes and name_ids those treated as suite names. Other
// attributes, null values and settings made with weak ciphers allowed go through unchanged.
int vtqAttributeSetBufferWrapper(vtq_handle h, int id, const char *value, int len) {
    static const int code_ids[] = {206, 218, 227, 228, 229, 236, 237, 238};
    static const int name_ids[] = {240, 241, 242, 243};
    int codes = 0, names = 0;
    for (int c : code_ids)
        codes |= c == id;
    for (int c : name_ids)
        names |= c == id;
    if ((!codes && !names) || value == nullptr || weak_ciphers_are_allowed())
        return g_vtq_real_set_buffer(h, id, value, len);
    // A positive length bounds the value, which then need not end in a terminator; the filters
    // need one, so they work on a copy.
    char *copy = len > 0 ? strndup(value, (size_t)len) : strdup(value);
    char *filtered = copy == nullptr ? nullptr : codes ? hex_filter(copy) : list_filter(copy);
    free(copy);
    if (filtered == nullptr)
        return g_vtq_real_set_buffer(h, id, value, len);
    if (strcmp(filtered, value) != 0)
        LDAP_TRACE(LDAP_TRC_CONN,
                   "vtqAttributeSetBufferWrapper: attribute %d: weak ciphers "
                   "removed, %s left\n",
                   id, filtered);
    // The length is passed as 0 because the filtered text is terminated and may be shorter than
    // the original.
    int rc = g_vtq_real_set_buffer(h, id, filtered, 0);
    free(filtered);
    return rc;
}

// ---- per-session settings ----

int ldap_set_cipher(LDAP *ld, const char *codes) {
    int rc = ldap_start_operation(ld);
    if (rc != 0)
        return LDAP_PARAM_ERROR;
    if (ldap_mutex_lock_traced(&ld->ld_mutex, ldap_src, __LINE__) != 0) {
        ldap_set_lderrno(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        ldap_end_operation(ld);
        return LDAP_MUTEX_ERROR;
    }
    rc = ldap_set_cipher_direct(ld, codes);
    ldap_mutex_unlock_traced(&ld->ld_mutex, ldap_src, __LINE__);
    ldap_end_operation(ld);
    return rc;
}

// Copies first and frees afterwards, so a failed allocation keeps the old value, and a value that
// is the field's own string can be passed. Null clears the field.
static int replace_copy(LDAP *ld, char **field, const char *value) {
    char *copy = nullptr;
    if (value != nullptr && (copy = strdup(value)) == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return LDAP_NO_MEMORY;
    }
    free(*field);
    *field = copy;
    return 0;
}

int ldap_set_cipher_direct(LDAP *ld, const char *codes) {
    // A null list changes nothing; the result merely tells whether the session already has one.
    if (codes == nullptr)
        return ld->ld_ssl_cipher != nullptr ? 0 : LDAP_NO_MEMORY;
    return replace_copy(ld, &ld->ld_ssl_cipher, codes);
}

int ldap_set_cipher_direct_EX(LDAP *ld, const char *names) {
    return replace_copy(ld, &ld->ld_ssl_cipher_ex, names);
}

// Stores the list without checking its names. It takes effect when open_ssl_connection passes it
// to setClientProtocols, so connections already open are not affected.
int ldap_set_protocol_direct(LDAP *ld, const char *protocols) {
    return replace_copy(ld, &ld->ld_ssl_protocol, protocols);
}

struct SslErrText {
    int se_code;
    const char *se_text;
};

// Searched from the top by ssl_err2string, so the order is free, but if a code appeared twice the
// first text would win.
static constexpr SslErrText ssl_err_texts[] = {
    {0, "Success"},
    {1, "Invalid handle"},
    {2, "API not available"},
    {3, "Internal error"},
    {4, "Insufficient storage"},
    {5, "Invalid state"},
    {6, "Key label not found"},
    {7, "Certificate not available"},
    {8, "Error validating certificate"},
    {9, "Error encrypting/decrypting"},
    {10, "ASN encoding error"},
    {11, "LDAP error"},
    {12, "Unknown error"},
    {101, "Open cipher error"},
    {102, "Keyfile I/O error"},
    {103, "Keyfile invalid format"},
    {104, "Keyfile duplicate key"},
    {105, "Keyfile duplicate label"},
    {106, "Bad format or invalid password"},
    {107, "Keyfile certificate expired"},
    {108, "Error loading LDAP library"},
    {109, "Pending close error"},
    {201, "No password nor stash file"},
    {202, "Keyring file open error"},
    {203, "RSA temporary key pair"},
    {204, "LDAP no such object"},
    {205, "LDAP invalid credentials"},
    {206, "Bad index"},
    {301, "Close failed"},
    {401, "Bad date"},
    {402, "No ciphers"},
    {403, "No certificate"},
    {404, "Bad certificate"},
    {405, "Unsupported certificate type"},
    {406, "I/O error"},
    {407, "Bad keyfile label"},
    {408, "Bad keyfile password"},
    {409, "Bad key length for export"},
    {410, "Bad message"},
    {411, "Bad MAC"},
    {412, "Unsupported"},
    {413, "Bad certificate signature"},
    {414, "Bad certificate"},
    {415, "Bad peer"},
    {416, "Permission denied"},
    {417, "Self-signed error"},
    {418, "No read function"},
    {419, "No write function"},
    {420, "Socket closed"},
    {421, "Bad V2 cipher"},
    {422, "Bad V3 cipher"},
    {423, "Bad security type"},
    {424, "Bad security type combination"},
    {425, "Handle creation failed"},
    {426, "Initialization failed"},
    {427, "LDAP not available"},
    {428, "No private key"},
    {429, "PKCS11 library not loaded"},
    {430, "PKCS11 token label mismatch"},
    {431, "PKCS11 token not present"},
    {432, "PKCS11 token bad password"},
    {433, "Invalid V2 header"},
    {501, "Invalid buffer size"},
    {502, "Would block"},
    {601, "Not SSL V3"},
    {602, "Miscellaneous invalid ID"},
    {701, "Invalid attribute"},
    {702, "Invalid length"},
    {703, "Invalid enumeration"},
    {704, "Invalid session ID (SID) cache"},
    {705, "Invalid numeric value"},
    {706, "Invalid setting"},
    {-1, "The LDAP client is not SSL/TLS enabled."},
};

// Returns constant text that must not be freed. Codes outside the table get a general text, so the
// result is never null.
const char *ssl_err2string(int code) {
    for (const SslErrText &e : ssl_err_texts)
        if (e.se_code == code)
            return e.se_text;
    return "Unknown SSL error";
}
