// Shared record types, constants and the lock order of the LDAP client.
// Every area header may include this one; it declares no functions of its own.
// Records are plain structures; field comments give unit, owner and guarding lock
// where the name does not say it all.
#ifndef KORV_LDAP_INT_H
#define KORV_LDAP_INT_H

#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <stdint.h>
#include <sys/time.h>

// Lock order. A thread that holds several of these takes them top to bottom:
//   lc_reconnect_mutex (one connection, across a whole reconnect and its rebind; taken with none
//   of the others held, except that a bind tries it, without waiting, under lc_sasl_mutex)
//   lc_sasl_mutex (one connection, across a plug-in's whole SASL exchange, which takes the
//   others below; it is taken with none of them held)
//   ld_mutex (handle settings, operation count; held across the StartTLS handshake)
//   ld_conn_mutex (the connection chain)
//   ld_thread_conn_mutex (per-thread default connections)
//   lc_read_mutex, lc_write_mutex, lc_bind_mutex (one connection)
//   mt_lock, then mt_queue_lock (that connection's message table)
//   ld_err_mutex (error records)
//   process-wide: def_ld_mutex, sasl_pb_mutex, ssl_mutex, xlate_mutex, set_locale_mutex,
//   the two environment locks (the second also serialises address resolution),
//   debug_mutex last (tracing may happen under any other lock).
// mt_lock is never held while a socket is read or written.

struct ldap;
struct ldapmsg;
struct berelement;
struct LDAPMsgTable;
typedef struct LDAPMsgTable LDAPMsgTable;
struct LDAPControl;
struct LDAPURLDesc;

typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;
typedef struct berelement BerElement;

// Result codes used across areas (the full table with texts lives in ldap_error).
enum {
    LDAP_SUCCESS = 0x00,
    LDAP_OPERATIONS_ERROR = 0x01,
    LDAP_PROTOCOL_ERROR = 0x02,
    LDAP_TIMELIMIT_EXCEEDED = 0x03,
    LDAP_SIZELIMIT_EXCEEDED = 0x04,
    LDAP_REFERRAL = 0x0a,
    LDAP_SASL_BIND_IN_PROGRESS = 0x0e,
    LDAP_INVALID_CREDENTIALS = 0x31,
    LDAP_SERVER_DOWN = 0x51,
    LDAP_LOCAL_ERROR = 0x52,
    LDAP_ENCODING_ERROR = 0x53,
    LDAP_DECODING_ERROR = 0x54,
    LDAP_TIMEOUT = 0x55,
    LDAP_AUTH_UNKNOWN = 0x56,
    LDAP_FILTER_ERROR = 0x57,
    LDAP_USER_CANCELLED = 0x58,
    LDAP_PARAM_ERROR = 0x59,
    LDAP_NO_MEMORY = 0x5a,
    LDAP_CONNECT_ERROR = 0x5b,
    LDAP_NOT_SUPPORTED = 0x5c,
    LDAP_CONTROL_NOT_FOUND = 0x5d,
    LDAP_NO_RESULTS_RETURNED = 0x5e,
    LDAP_MORE_RESULTS_TO_RETURN = 0x5f,
    LDAP_CLIENT_LOOP = 0x64,
    LDAP_REFERRAL_LIMIT_EXCEEDED = 0x65,
    LDAP_SSL_ALREADY_INITIALIZED = 112,
    LDAP_SSL_INITIALIZE_FAILED = 113,
    LDAP_SSL_NOT_INITIALIZED = 114,
    LDAP_SSL_PARAM_ERROR = 115,
    LDAP_SSL_HANDSHAKE_FAILED = 116,
    LDAP_SSL_NOT_AVAILABLE = 118,
    LDAP_SSL_KEYRING_NOT_FOUND = 119,
    LDAP_SSL_PASSWORD_NOT_SPECIFIED = 120,
    LDAP_MUTEX_ERROR = 129,
    LDAP_XLATE_E2BIG = 160,  // translation: output buffer overflow
    LDAP_XLATE_EINVAL = 161, // translation: input ends inside a character
    LDAP_XLATE_EILSEQ = 162, // translation: a converter that consumes nothing
};

// A counted octet string.
struct berval {
    uint32_t bv_len; // octets, not counting the zero octet decoders add
    char *bv_val;
};

// One BER element being encoded or decoded. Wire and memory layout notes live with the codec.
struct berelement {
    char *ber_buf;             // buffer start; fill position while the non-blocking reader runs
    char *ber_ptr;             // next octet to decode, or next free octet while encoding
    char *ber_end;             // decoding: one past the element; encoding: end of the space
    void *ber_sos;             // classic: innermost open Seqorset; fast: the nesting stack
    uint32_t ber_tag;          // tag read by the stream reader, or pending 't' tag; ~0 = none
    uint32_t ber_len;          // content length being read; after fast encoding, octets encoded
    int ber_usertag;           // nonzero while a tag given by 't' is pending
    unsigned char ber_options; // 0x01 DER, 0x80 fast element, 0x40 reading element, 0x20 embedded
    char *ber_rwptr;           // flush progress (null: from ber_buf); classic reader fill position
    int ber_xlate_opt;         // copy of ld_utf8_xlate; nonzero: strings untranslated; 0 (also
                               // an element made for no handle): strings translated
    int ber_version;           // copy of ld_version; 0 (made for no handle) counts as version 2
    char *ber_alias_end;       // end of the last string handed out by reference
    unsigned char ber_lenbuf[4]; // non-blocking reader: long-form length octets, right-aligned
    int ber_lenbytes;            // non-blocking reader: long-form octets already in ber_lenbuf
};

#define LBER_OPT_DER 0x01
#define LBER_OPT_FAST 0x80
// A fast element made for reading one response: no inline buffer and no nesting stack, so it
// refuses to open a constructed element.
#define LBER_OPT_READER 0x40
// The record lives inside another block (a received message's): fber_free releases what the
// element owns but not the record.
#define LBER_OPT_EMBEDDED 0x20
#define LBER_DEFAULT_INLINE 6144

// BER codec: tags and lengths are unsigned 32-bit; all bits set is "none" or failure.
#define LBER_DEFAULT 0xffffffffu
#define LBER_ERROR 0xffffffffu
#define LBER_WOULDBLOCK 11 // stream readers: the socket has no data now

// The layout of berelement is fixed: the fast element puts its inline buffer and nesting stack
// right behind the record, and the non-blocking reader keeps its state in these fields.
static_assert(offsetof(berelement, ber_buf) == 0, "ber_buf first");
static_assert(offsetof(berelement, ber_ptr) > offsetof(berelement, ber_buf) &&
                  offsetof(berelement, ber_end) > offsetof(berelement, ber_ptr) &&
                  offsetof(berelement, ber_sos) > offsetof(berelement, ber_end) &&
                  offsetof(berelement, ber_tag) > offsetof(berelement, ber_sos) &&
                  offsetof(berelement, ber_len) > offsetof(berelement, ber_tag) &&
                  offsetof(berelement, ber_usertag) > offsetof(berelement, ber_len) &&
                  offsetof(berelement, ber_options) > offsetof(berelement, ber_usertag) &&
                  offsetof(berelement, ber_rwptr) > offsetof(berelement, ber_options) &&
                  offsetof(berelement, ber_xlate_opt) > offsetof(berelement, ber_rwptr) &&
                  offsetof(berelement, ber_version) > offsetof(berelement, ber_xlate_opt) &&
                  offsetof(berelement, ber_alias_end) > offsetof(berelement, ber_version) &&
                  offsetof(berelement, ber_lenbuf) > offsetof(berelement, ber_alias_end) &&
                  offsetof(berelement, ber_lenbytes) > offsetof(berelement, ber_lenbuf),
              "berelement fields in their fixed order");
static_assert(sizeof(((berelement *)0)->ber_tag) == 4 && sizeof(((berelement *)0)->ber_len) == 4,
              "tag and length are 32-bit");
static_assert(sizeof(((berelement *)0)->ber_lenbuf) == 4, "four long-form length octets");
static_assert(sizeof(((berelement *)0)->ber_options) == 1, "one option octet");
static_assert(sizeof(berelement) % alignof(uint32_t) == 0, "inline buffer follows the record");
static_assert(sizeof(((berval *)0)->bv_len) == 4, "berval length is 32-bit");

// The socket of a connection, embedded in LDAPConn.
struct Sockbuf {
    int sb_sd;            // socket descriptor; -1 when none
    void *sb_ssl;         // secure socket of the toolkit, null for plain TCP
    char *sb_buf;         // classic read-ahead buffer (8193 octets), owned
    char *sb_buf_ptr;     // fill position of sb_buf
    char *sb_buf_end;     // end of the data in sb_buf
    int sb_naddr;         // address-list count; above 0 every stream read and write fails
    void *sb_fromaddr;    // source address of the address list, owned
    void **sb_addrs;      // sb_naddr address pointers, owned with their entries
    int sb_options;       // classic stream options (never set by the library)
    int sb_copy_fd;       // copy descriptor for sb_options bit 1
    long sb_max_incoming; // limit enforced under sb_options bit 4
    // Read-ahead of the non-blocking reader: one read of the socket (or of the toolkit on a
    // secure one) fills it, the reader takes elements out of it.
    char *sb_nb_buf; // FBER_READAHEAD octets, allocated on the first read, owned
    char *sb_nb_ptr; // next octet not yet taken
    char *sb_nb_end; // end of the octets read
    int sb_stalled;  // secure: the last read blocked, so the toolkit's count of octets waiting
                     // is not believed until the socket has more (reader's lock)
    // SASL security layer negotiated by a bind: every octet after it is wrapped in records;
    // owned, null when none. Read state under the read lock, write state under the one sender.
    struct BerSaslLayer *sb_sasl;
};

typedef int (*LDAP_REBINDPROC_CALLBACK)(LDAP *ld, char **dnp, char **passwdp, int *authmethodp,
                                        int freeit);

struct LDAPConn;

// A node of ld_thread_conns: the default connection of one thread.
struct LDAPThreadConn {
    pthread_t ltc_thread;
    struct LDAPConn *ltc_conn;
    struct LDAPThreadConn *ltc_next;
    struct LDAPThreadConn *ltc_prev;
};

struct LDAPError; // one thread's error record, defined in ldap_error.h
struct VtqEnvRef; // counted reference to the security environment, defined with it

// The session handle. Zero-filled at creation; eye-catcher "LDAP HDL" while valid.
struct ldap {
    char ld_eyecatcher[12];
    char *ld_bind_mech;          // SASL mechanism of the last SASL bind (ld_mutex)
    int ld_bind_method;          // 2 once a SASL bind was made, else 0
    struct berval *ld_bind_cred; // copy of the last SASL credentials, owned
    int ld_version;              // 2 or 3
    int ld_timelimit;            // seconds
    int ld_sizelimit;
    int ld_deref;            // 0 to 3
    unsigned int ld_options; // LDAP_BITOPT_REFERRALS | LDAP_BITOPT_RESTART
    // Running operations in the low bits and LDAP_OPS_UNBINDING once unbind began: one word, so
    // that the bracket and unbind agree on both without ld_mutex (ldap_start_operation).
    std::atomic<unsigned> ld_active_ops;
    int ld_refhoplimit;
    int ld_referral_limit;                   // referred requests one operation may send in all
    struct LDAPControl **ld_server_controls; // default server controls, owned
    struct LDAPControl **ld_client_controls; // default client controls, owned
    struct LDAPConn *ld_defconn;             // first connection, never changed
    struct LDAPConn *ld_servers;             // all connections via lc_next (ld_conn_mutex)
    struct LDAPConn *ld_dropped;             // unlinked, not yet freed, via lc_next (ld_conn_mutex)
    pthread_mutex_t ld_mutex;
    pthread_mutex_t ld_conn_mutex;
    pthread_mutex_t ld_err_mutex;
    pthread_cond_t ld_op_cond; // broadcast, with ld_mutex, when an operation ends during unbind
    int ld_utf8_xlate;         // option 224: 1 strings untranslated
    LDAP_REBINDPROC_CALLBACK ld_rebind_proc;
    char *ssl_cert_label;
    int ld_ssl_in_use;
    struct VtqEnvRef *ld_ssl_env;
    char *ld_ssl_cipher;
    char *ld_ssl_cipher_ex;
    char *ld_ssl_protocol;
    int ld_option52;
    int ld_ssl_timeout;          // seconds, 0 to 86400
    struct LDAPError *ld_errors; // per-thread error records (ld_err_mutex)
    pthread_mutex_t ld_thread_conn_mutex;
    struct LDAPThreadConn *ld_thread_conns; // (ld_thread_conn_mutex)
    int ld_gssapi_qop;
    int ld_gssapi_status;
    char *ld_defhost;                   // resolved host string, owned
    int ld_defport;                     // 389 in place of 0
    struct timeval *ld_connect_timeout; // private copy, or null for no limit
    // Staying connected (options 0x7002 to 0x7004); written under ld_mutex, read atomically.
    int ld_reconnect;      // 1: a broken default connection is opened again by the next request
    int ld_keepalive_idle; // seconds of TCP keepalive idle time; 0 the system's
    int ld_dead_timeout;   // seconds a request waits with nothing received; 0 no limit
    // Option 0x7005 (ld_mutex): 1 keeps each followed search reference in its chain, marked
    // MSG_FOLLOWED, before the referred server's answers.
    int ld_keep_followed_refs;
    // Option 0x7006 (ld_mutex): 1 delivers each referral that cannot be followed as it came (a
    // search reference in its place, marked MSG_NOT_FOLLOWED; a referral result as the final
    // result), not noted in the final result's text.
    int ld_keep_unfollowed_refs;
    // The last successful bind, replayed by a reconnect (ld_mutex). The password is kept for that
    // alone and wiped (explicit_bzero) when a new bind starts and when the handle is released.
    int ld_rebind_kind;         // LDAP_REBIND_NONE, LDAP_REBIND_SIMPLE or LDAP_REBIND_SASL
    char *ld_rebind_dn;         // owned
    struct berval ld_rebind_pw; // simple bind's password, owned
};

// The mark of ld_active_ops that unbind has begun: from then on no operation starts.
#define LDAP_OPS_UNBINDING 0x80000000u

#define LDAP_BITOPT_REFERRALS 0x00000002u
#define LDAP_BITOPT_RESTART 0x00000004u

// One connection of a handle: a host or host list, its socket and its message table.
struct LDAPConn {
    char *lc_host;      // one host or a blank-separated list, owned
    char *lc_peer_name; // canonical name of the peer, cached, owned
    int lc_port;
    struct Sockbuf lc_sb;
    int lc_connected;                 // 1 while open (and handshake done)
    struct LDAPMsgTable *lc_msgtable; // owned
    pthread_mutex_t lc_bind_mutex;    // guards lc_bind_controls
    pthread_mutex_t lc_read_mutex;    // held by the one thread reading the socket
    pthread_mutex_t lc_write_mutex;   // guards the open, the gate and the writing state
    pthread_mutex_t lc_sasl_mutex;    // held across a plug-in's SASL exchange, which needs the
                                      // server's bind state of the connection to itself
    pthread_t lc_reader;              // holder of lc_read_mutex, 0 when none
    struct LDAPConn *lc_next;
    struct LDAPControl **lc_bind_controls; // response controls of the last bind, owned
    LDAP *lc_ld;                           // owning handle
    void *lc_plugin_pb;                    // SASL plug-in parameter block, owned
    int lc_sock_error;                     // 1 once a socket read failed
    int lc_refcnt;                         // threads using it for referrals (ld_conn_mutex)
    int lc_write_gate; // 1 while a StartTLS runs: only its thread writes (lc_write_mutex)
    // Requests of threads that found another thread sending: that thread sends them too, in
    // the order they were left (all under lc_write_mutex, which is not held while sending).
    int lc_writing;         // 1 while a thread sends for the connection
    char *lc_wq_buf;        // the octets left to it, owned
    size_t lc_wq_len;       // octets in lc_wq_buf
    size_t lc_wq_cap;       // size of lc_wq_buf
    char *lc_wq_spare;      // a sent buffer kept for the next batch, owned
    size_t lc_wq_spare_cap; // size of lc_wq_spare
    // Reconnect (ldap_connect): lc_reconnect_mutex is taken before every other lock of the
    // connection and held across the whole reconnect, rebind included.
    pthread_mutex_t lc_reconnect_mutex;
    unsigned lc_generation; // opens of the socket so far; atomic
    long long lc_sent_ms; // monotonic ms of the first write since the last receive, 0 none; atomic
    long long lc_recv_ms; // monotonic ms of the last receive; atomic
    int lc_break_reason;  // why the connection broke (LDAP_BREAK_*); atomic
    int lc_host_index;    // the token of lc_host the socket is connected to (lc_write_mutex)
};

// An LDAP URL, parsed.
struct LDAPURLDesc {
    char *lud_scheme;
    char *lud_host;
    int lud_port;
    char *lud_dn;
    char **lud_attrs;
    int lud_scope;
    char *lud_filter;
    char *lud_string;
};

// A control: OID, value and criticality. Lists are null-terminated pointer arrays.
struct LDAPControl {
    char *ctl_oid;
    struct berval ctl_value;
    int ctl_iscritical;
};

// Message table and message records are defined in ldap_table.h and ldap_message.h.

// ---- Session handle, options, URLs (ldap_init, ldap_options, ldap_url) ----

// Installation directory: default for "UCXDIR" and root of the default configuration path.
#define LDAP_INSTALL_DIR "/opt/ZUN/ldap/V6.3.1"

// Result codes of URL parsing.
enum {
    LDAP_URL_ERR_BADPORT = 0x15, // the port is not a decimal number (invalid syntax)
    LDAP_URL_ERR_NOTLDAP = 0x60,
    LDAP_URL_ERR_NODN = 0x61,
    LDAP_URL_ERR_BADSCOPE = 0x62,
    LDAP_URL_ERR_MEM = 0x63,
};

// Option numbers of ldap_set_option / ldap_get_option.
enum {
    LDAP_OPT_SIZELIMIT = 0,
    LDAP_OPT_TIMELIMIT = 1,
    LDAP_OPT_REFERRALS = 2,
    LDAP_OPT_DEREF = 3,
    LDAP_OPT_RESTART = 4,
    LDAP_OPT_REFHOPLIMIT = 5,
    LDAP_OPT_DEBUG = 6,
    LDAP_OPT_SSL_CIPHER = 7,
    LDAP_OPT_SSL_TIMEOUT = 8,
    LDAP_OPT_REBIND_FN = 9,
    LDAP_OPT_SSL = 10,
    LDAP_OPT_NOT_SSL = 11,
    LDAP_OPT_PROTOCOL_VERSION = 17,
    LDAP_OPT_SERVER_CONTROLS = 18,
    LDAP_OPT_CLIENT_CONTROLS = 19,
    LDAP_OPT_API_INFO = 20,
    LDAP_OPT_API_FEATURE_INFO = 21,
    LDAP_OPT_HOST_NAME = 48,
    LDAP_OPT_ERROR_NUMBER = 49,
    LDAP_OPT_ERROR_STRING = 50,
    LDAP_OPT_EXT_ERROR = 51,
    LDAP_OPT_52 = 52, // stored and reported only
    LDAP_OPT_REFERRAL_HOP_LIMIT = 53,
    LDAP_OPT_GSSAPI_QOP = 54,
    LDAP_OPT_GSSAPI_STATUS = 55,
    LDAP_OPT_SSL_PEER_ALTNAME = 56,
    LDAP_OPT_SSL_PEER_CN = 57,
    LDAP_OPT_SSL_CIPHER_IN_USE = 64,
    LDAP_OPT_SSL_KEYRING = 65,
    LDAP_OPT_SSL_CERT_LABEL = 66,
    LDAP_OPT_SSL_SOCKET = 69,
    LDAP_OPT_CONNECT_TIMEOUT = 70,
    LDAP_OPT_SSL_PROTOCOL = 152,
    LDAP_OPT_SSL_CIPHER_EX = 153,
    LDAP_OPT_UTF8_XLATE = 224,
    // How many referred requests referral chasing may send for one operation, in all.
    LDAP_OPT_REFERRAL_REQUEST_LIMIT = 0x7001,
    // Staying connected: reconnect with rebind (0 or 1), TCP keepalive idle seconds (0 the
    // system's), dead-server time-out in seconds (0 off).
    LDAP_OPT_RECONNECT = 0x7002,
    LDAP_OPT_KEEPALIVE_IDLE = 0x7003,
    LDAP_OPT_DEAD_SERVER_TIMEOUT = 0x7004,
    // Referral chasing keeps each search reference it follows in the result chain, at the place
    // it arrived and marked MSG_FOLLOWED, ahead of the referred server's answers (0 or 1; 0, the
    // default, replaces it by those answers).
    LDAP_OPT_KEEP_FOLLOWED_REFERENCES = 0x7005,
    // Referral chasing delivers each referral it cannot follow as it came: a search reference
    // at the place it arrived, marked MSG_NOT_FOLLOWED, a referral result (code 10 and its URLs)
    // as the final result; neither is noted in the final result's text (0 or 1; 0, the default,
    // notes them there and takes them out of the chain).
    LDAP_OPT_KEEP_UNFOLLOWED_REFERRALS = 0x7006,
};

// Bounds of options 0x7003 (the kernel's limit of TCP_KEEPIDLE) and 0x7004 (a day).
#define LDAP_MAX_KEEPALIVE_IDLE 32767
#define LDAP_MAX_DEAD_SERVER_TIMEOUT 86400

// What ld_rebind_kind replays.
enum { LDAP_REBIND_NONE = 0, LDAP_REBIND_SIMPLE = 1, LDAP_REBIND_SASL = 2 };

// Defaults and bounds of referral chasing: the number of referred requests of one operation
// (option 0x7001), and the depth of a chain of referrals, which no hop limit can raise (the
// chase recurses once per level).
#define LDAP_DEFAULT_REFERRAL_REQUESTS 100
#define LDAP_MAX_REFERRAL_DEPTH 64

// The record of option 20: information version in, the rest out. The caller releases
// ldapai_extensions and its names with ldap_memfree; ldapai_vendor_name is static.
struct LDAPAPIInfo {
    int ldapai_info_version;     // must be 1
    int ldapai_api_version;      // 2004
    int ldapai_protocol_version; // 3
    char **ldapai_extensions;    // null-terminated
    const char *ldapai_vendor_name;
    int ldapai_vendor_version; // 510
};

// The record of option 21.
struct LDAPAPIFeatureInfo {
    int ldapaif_info_version; // must be 1
    const char *ldapaif_name; // in
    int ldapaif_version;      // out: 1000 for "VIRTUAL_LIST_VIEW", else 0
};

// One modification of a modify or add request; lists are null-terminated pointer arrays.
#define LDAP_MOD_BVALUES 0x80
struct LDAPMod {
    int mod_op;     // operation code; LDAP_MOD_BVALUES marks berval values
    char *mod_type; // attribute name
    union {
        char **modv_strvals;
        struct berval **modv_bvals;
    } mod_vals;
};

// Server discovery and stored user information: result codes and the records of a
// server-location request and its answer.
enum {
    LDAP_INVALID_SYNTAX = 0x15,
    LDAP_NO_SUCH_OBJECT = 0x20,
    LDAP_UNWILLING_TO_PERFORM = 0x35,
    LDAP_DNS_NO_SERVERS = 133,      // no LDAP servers found
    LDAP_DNS_TRUNCATED = 134,       // truncated DNS results were accepted
    LDAP_DNS_INVALID_DATA = 135,    // malformed DNS message
    LDAP_DNS_RESOLVE_ERROR = 136,   // no domain or name server could be determined
    LDAP_DNS_CONF_FILE_ERROR = 137, // server-information file error
};

// What a caller of ldap_server_locate asks for. Zero or null fields take the defaults.
typedef struct LDAPLocateRequest {
    int lr_search_source;     // 0 file then DNS, 1 file only, 2 DNS only
    const char *lr_file_name; // server-information file; null: the configured default
    void *lr_reserved1;
    const char *lr_service_key;
    const char *lr_network_domain; // qualifier appended to the service key
    char **lr_name_servers;        // null-terminated addresses of DNS servers, or null
    char **lr_dns_domains;         // null-terminated, or null
    int lr_connection_type;        // 0 UDP then TCP, 1 UDP only, 2 TCP only
    int lr_timeout;                // seconds; 0 or less blocks without limit
    const char *lr_dn_filter;      // only servers whose suffix lies under it remain
    const char *lr_protocol;       // protocol label of the query names
    void *lr_reserved2;
} LDAPLocateRequest;

// One server found, in a doubly linked list. The entry owns its six strings.
typedef struct LDAPServerEntry {
    char *se_host;
    uint16_t se_port; // 0 until known
    char *se_suffix;  // naming context, or null
    char *se_service; // service name it was found under
    char *se_domain;  // DNS domain it was found under
    int se_replica;   // 0 not set, 1 master, 2 replica
    int se_security;  // 0 not set, 1 "ldap://", 2 "ldaps://"
    uint16_t se_priority;
    uint16_t se_weight;
    char *se_vendor;
    char *se_info;
    struct LDAPServerEntry *se_prev;
    struct LDAPServerEntry *se_next;
} LDAPServerEntry;

// ---- Message exchange (ldap_table, ldap_message, ldap_result) ----

// Result code of a response that cannot be filed (no request for its id).
enum { LDAP_OTHER = 0x50 };

#endif
