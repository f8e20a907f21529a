// Secure connections: secure sessions, the TLS handshake on a connected socket through the
// toolkit, the I/O callbacks the toolkit reads and writes with (and their time-out policy), the
// certificate and cipher getters; and the protocol and cipher settings handed to the toolkit,
// with weak ciphers filtered out on their way.
#ifndef KORV_LDAP_SSL_H
#define KORV_LDAP_SSL_H

#include <stddef.h>
#include <stdint.h>

#include "vtqkit_int.h"

struct ldap;
struct Sockbuf;
struct LDAPConn;

// The per-socket I/O record (toolkit attribute 200): 22 words of 32 bits.
struct VtqUserData {
    int32_t ud_key;         // -1 marks a record
    int32_t ud_state;       // VTQ_STATE_HANDSHAKE or VTQ_STATE_DATA
    int32_t ud_timeout_sec; // I/O time-out; both parts 0 or below: no limit
    int32_t ud_timeout_usec;
    int32_t ud_remain_sec; // what is left of the handshake time-out; below 0 once used up
    int32_t ud_remain_usec;
    int32_t ud_block_sec; // shown in traces only
    int32_t ud_block_usec;
    int32_t ud_trace;          // trace bits (NUV_SSL_CLIENT_TRACELEVEL)
    int32_t ud_port_kind;      // 1 secure port, 2 StartTLS
    int32_t ud_type;           // 2 client, 1 server
    int32_t ud_read_count[3];  // cleared at each read: bytes, waits, loops of this call
    int32_t ud_write_count[3]; // the same for each write
    int32_t ud_read_waits;     // totals
    int32_t ud_write_waits;
    int32_t ud_read_loops;
    int32_t ud_write_loops;
    int32_t ud_last; // stays 0
};
static_assert(sizeof(VtqUserData) == 88, "the toolkit stores 88 bytes");

#define VTQ_PORT_SECURE 1
#define VTQ_PORT_STARTTLS 2
#define VTQ_TYPE_SERVER 1
#define VTQ_TYPE_CLIENT 2

// A session whose every connection is secure, or null (before a successful
// ldap_ssl_client_init, on no memory, or when ldap_init fails). Released with ldap_unbind.
struct ldap *ldap_ssl_init(char *host, int port, const char *cert_label);
// Makes the already open default connection secure (older interface).
int ldap_ssl_start(struct ldap *ld, const char *keyring, const char *keyring_pw,
                   const char *cert_label);
int ldap_ssl_start_direct(struct ldap *ld, const char *keyring, const char *keyring_pw,
                          const char *cert_label);
int ssl_connection_direct(struct ldap *ld, const char *cert_label);
// The first host of conn's list without port or brackets, in buf: the name the server's
// certificate must carry.
const char *ssl_conn_first_host(const struct LDAPConn *conn, char *buf, size_t size);

// Runs the client handshake on sb, whose socket is connected and non-blocking, inside the
// environment of ld->ld_ssl_env (the caller attached it, ldap_ssl_attach_env). host is the name
// or address the caller connected to: the server's certificate must name it (unless
// KORV_LDAP_SSL_NO_HOST_CHECK is "TRUE"); a null host fails the handshake. port_kind is
// VTQ_PORT_SECURE or VTQ_PORT_STARTTLS and chooses how the session's protocol option applies.
// The caller holds no lock the I/O callbacks need; the socket's read and write locks are not
// needed either, since nothing else uses a connection before its handshake ends.
// 0: sb->sb_ssl holds the secure socket and every read and write goes through it. Otherwise the
// secure socket is closed again (sb_ssl null), the TCP socket is left to the caller, and the
// result is 118 (toolkit not loaded), 90, 113, 115, 116 (handshake failed; also recorded on ld
// with extended error 116) or a toolkit code (label refused).
int open_ssl_connection(struct ldap *ld, struct Sockbuf *sb, const char *host, int port_kind);
// Closes sb's secure socket; 0, or the toolkit's code (sb_ssl then stays).
int ssl_close_direct(struct Sockbuf *sb);
// A PEM certificate and its unencrypted PEM private key (null: in the certificate's file) as
// the client identity of every secure connection that names no certificate label, taken by
// the next ldap_ssl_client_init or ldap_ssl_environment_init; a null certificate clears it.
// 0, 89 (a key without a certificate) or 90.
int ldap_ssl_set_client_pem(const char *cert_file, const char *key_file);
// Whether the next environments verify the server's certificate (1, the default) or not (0,
// for ldap.conf's TLS_REQCERT never and allow).
void ldap_ssl_set_peer_check(int on);
// Hands that identity and the check to the environment being prepared (under ssl_mutex): 0 or
// the toolkit's code.
int ldap_ssl_apply_client_settings(vtq_handle env);
// The client certificate label of ld's next secure connection, ldaps:// or StartTLS (null:
// none). 0, 90 or 129.
int ldap_ssl_set_cert_label(struct ldap *ld, const char *label);
// The secret bits of the cipher conn's TLS runs with (1 when the toolkit cannot tell), 0 when
// the connection is in clear. A secure session's connection that is not open yet opens with
// TLS or not at all: 128, the bits of the weakest suite offered by default. Takes the
// connection's read lock.
int ldap_ssl_conn_strength(struct ldap *ld, struct LDAPConn *conn);
// The tls-server-end-point channel binding of the connection's TLS session, copied into out (at
// most size octets): its length, 0 in clear or when the toolkit cannot give it.
int ldap_ssl_conn_endpoint(struct LDAPConn *conn, unsigned char *out, int size);

// The socket's I/O record: ud null uses a template, reinit fills it from the environment.
int setVtqUserData(struct Sockbuf *sb, VtqUserData *ud, int reinit, int port_kind, int type);
// 88 and *ud pointing at the toolkit's stored record, or 0 (*code holds a toolkit code).
int getVtqUserData(struct Sockbuf *sb, VtqUserData **ud, int *code);
// mode 1: handshake state, else read/write; the remaining time restarts from the time-out.
int setVtqUserDataHandshakeMode(struct Sockbuf *sb, VtqUserData **ud, int mode);
// Fills a new record the way the first secure socket of its type does.
void initVtqUserData(VtqUserData *ud, int type);
// The client handshake time-out in *out, and out; null when it is unlimited.
struct timeval *ldap_ssl_handshake_timeout(struct timeval *out);

// The toolkit's I/O callbacks (attribute 800). Counts, or -1 with errno.
int client_ssl_read(int fd, void *buf, int count, void *user_data);
int client_ssl_write(int fd, void *buf, int count, void *user_data);
int client_setSocketOpts(int fd, int command, void *user_data);
// The toolkit's own diagnostics, into the trace (attribute 801).
void ldap_ssl_toolkit_trace(const char *line);

// Getters of the secure options. The first three return the toolkit's storage (not to be
// released); the certificate names are new copies the caller releases with free.
char *getSSLCipher(struct ldap *ld);
char *getSSLKeydatabase(struct ldap *ld);
char *getSSLClientLabel(struct ldap *ld);
char *getSSLCertCommonName(struct Sockbuf *sb);
char *getSSLCertAltName(struct Sockbuf *sb);
// Traces the negotiated cipher and protocol of a secure socket at LDAP_TRC_CONN.
void ldap_ssl_TraceProtocolUsed(vtq_handle soc, const char *caller);

// Client settings from the environment, once per process (ssl_mutex held): 0 or 1.
int loadClientControlEnvVars(void);
// The value, or null when unset or empty; the caller releases it with free.
char *getClientEnvVar(const char *name);
int ldap_ssl_isStrValue(const char *list, const char *name);
int ldap_ssl_isValidProtocolList(const char *list, int *count);
// mode 1: StartTLS socket, 2 otherwise. A null handle or the environment's handle sets the
// environment (ssl_mutex held), any other handle a socket.
int setClientProtocols(vtq_handle h, int mode, const char *protocols, const char *v3codes,
                       const char *tls11names, const char *tls12names);
int setClientCipherSpecs(vtq_handle h, int mode, int is_env, const char *protocols,
                         const char *v3codes, const char *tls11names, const char *tls12names);
// The buffer setter the library calls: cipher lists lose their weak ciphers first.
int vtqAttributeSetBufferWrapper(vtq_handle h, int id, const char *value, int len);
int weak_ciphers_are_allowed(void);
// New filtered copies (the caller releases them with free), or null (odd length, no memory).
char *hex_filter(const char *codes);
char *list_filter(const char *names);
int ldap_set_cipher(struct ldap *ld, const char *codes);
int ldap_set_cipher_direct(struct ldap *ld, const char *codes);
int ldap_set_cipher_direct_EX(struct ldap *ld, const char *names);
int ldap_set_protocol_direct(struct ldap *ld, const char *protocols);
const char *ssl_err2string(int code);

#endif
