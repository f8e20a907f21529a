// The secure-socket toolkit on OpenSSL 3. An environment holds the settings, the key database
// and one SSL_CTX; a secure socket holds one SSL whose transport is a BIO over the library's I/O
// callbacks (attribute 800), so the library keeps every wait and time-out in its own hands.
// The server's chain is verified against the key database's CA certificates and its identity
// against the name of attribute 250. Per-socket settings override the environment's.
#include "vtq_keydb.h"
#include "vtqkit_int.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <atomic>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>

// Runs TLS client sessions behind opaque handles. An environment is opened, given its key
// database, password or stash file and I/O callbacks, and initialised, which loads the database
// and builds the shared SSL_CTX; sockets opened on it get a descriptor and overrides and are
// initialised in turn, which runs the handshake. From then on OpenSSL reaches the descriptor only
// through the BIO, which calls the environment's callbacks, while the read and write entry points
// take the socket's lock. A socket keeps a plain pointer to its environment, so sockets must be
// closed before it.
#define VTQ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Both handle types travel as vtq_handle, so the first member of each record tells them apart.
// as_env and as_soc read it, and the close functions set it to 0.
const int KIND_ENV = 0x454e5631; // "ENV1"
const int KIND_SOC = 0x534f4331; // "SOC1"

// Cipher lists by attribute, in the order of CIPHER_ATTRS.
const int CIPHER_ATTRS[] = {VTQ_BUF_SSLV3_CIPHERS, VTQ_BUF_TLS10_CIPHERS, VTQ_BUF_TLS11_CODES,
                            VTQ_BUF_TLS11_NAMES, VTQ_BUF_TLS12_CIPHERS};
const int NCIPHER_LISTS = 5;
// Positions in CIPHER_ATTRS and in the ciphers array of Settings, so a new list has to go into the
// attribute array, this enumeration and list_on of apply_settings at the same place.
enum { L_SSLV3, L_TLS10, L_TLS11_CODES, L_TLS11_NAMES, L_TLS12 };

// What the toolkit offers when the library names nothing, set on every context so that the
// machine's OpenSSL configuration does not decide: TLS 1.2 with the ECDHE AEAD suites, the
// TLS 1.3 suites, and the key-exchange groups X25519 and P-256 first (one key share, the
// cheapest). FIPS mode keeps to the approved ones.
const char DEFAULT_TLS12[] =
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,"
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,"
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
const char DEFAULT_TLS12_FIPS[] =
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,"
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
// TLS 1.0 and 1.1, when switched on without a list: the CBC suites with SHA-1, which are all
// these versions have.
const char DEFAULT_TLS10[] =
    "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA,TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA,"
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA,TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,"
    "TLS_RSA_WITH_AES_256_CBC_SHA,TLS_RSA_WITH_AES_128_CBC_SHA";
const char DEFAULT_TLS13[] = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                             "TLS_AES_128_GCM_SHA256";
const char DEFAULT_TLS13_FIPS[] = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
const char DEFAULT_GROUPS[] = "X25519:P-256:P-384:P-521";
const char DEFAULT_GROUPS_FIPS[] = "P-256:P-384:P-521";

// Protocol switches and cipher lists; -1 and null mean "not set here".
struct Settings {
    char *ciphers[NCIPHER_LISTS];
    int sslv3, tls10, tls11, tls12, tls13;
};

// One cipher as the library names it, with the text attribute 207 reports.
struct CipherName {
    const SSL_CIPHER *cn_cipher;
    char cn_text[96]; // "CC STANDARD_NAME"
    int cn_fips;      // in OpenSSL's FIPS set
};

struct VtqEnv {
    int kind;
    char *keydb, *password, *label, *stash, *sigalgs;
    char *cert_file, *key_file;
    int trust_dir, trust_system; // the key database names a CA directory, the system store
    char *pkcs11_lib, *pkcs11_label, *pkcs11_pw;
    Settings set;
    int session_timeout;
    int fips, suiteb128, suiteb192, default_sigalgs;
    int no_verify; // the server's certificate is not checked (ldap.conf's TLS_REQCERT never)
    // The context carries the offer of the environment's settings (made when it was built,
    // dropped when a setting changes after): sockets without settings of their own use it as it
    // is, with these versions allowed.
    int offer_in_ctx, offer_allowed;
    int default_level; // OpenSSL's security level of a new context
    VtqIoCallbacks io;
    int have_io;
    std::atomic<vtq_trace_fn> trace;
    SSL_CTX *ctx;
    VtqKeyDb *db;
    std::atomic<const char *> last_cipher; // points into the cipher-name table
    std::atomic<const char *> last_protocol;
};

struct VtqSoc {
    int kind;
    VtqEnv *env;
    int fd;
    char *label, *peer;
    Settings set;
    unsigned char user_data[88];
    int have_user_data;
    SSL *ssl;
    pthread_mutex_t lock; // one SSL object: reads and writes of several threads take turns
    int no_wait;          // after the handshake: the callbacks are called only when the
                          // socket is ready, so nothing waits for the peer under `lock`
    int avail;            // octets the socket held at the last look, not yet asked for (lock)
    int sent;             // in the handshake: the last callback was a write, so the peer's
                          // answer is not there yet
    int found_empty;      // the last read found nothing on the socket and said so (lock)
    const char *cipher_used, *protocol_used;
    VtqCertElem *cert_info;
    int ncert_info;
    char failure[512]; // why the last handshake failed ("" when it did not)
    // tls-server-end-point channel binding, made on the first ask (lock)
    unsigned char endpoint[EVP_MAX_MD_SIZE];
    unsigned endpoint_len;
};

// Every cipher OpenSSL knows, filled once.
struct CipherTable {
    CipherName *ct_names;
    int ct_count;
    SSL_CTX *ct_ctx; // owns the SSL_CIPHER records
};
CipherTable cipher_table;
pthread_once_t cipher_table_once = PTHREAD_ONCE_INIT;
BIO_METHOD *bio_method;
pthread_once_t bio_method_once = PTHREAD_ONCE_INIT;

void trace(const VtqEnv *env, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void trace(const VtqEnv *env, const char *fmt, ...) {
    // Loaded once into a local, because a second load could return null after the test below.
    vtq_trace_fn fn = env != nullptr ? env->trace.load() : nullptr;
    if (fn == nullptr)
        return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    fn(line);
}

// The OpenSSL error queue of this thread, into the trace and emptied.
void trace_openssl(const VtqEnv *env, const char *what) {
    unsigned long e;
    // The queue is drained even when no trace is set, since trace returns early by itself; errors
    // left behind would mislead the next SSL_get_error on this thread.
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        trace(env, "vtqkit: %s: %s\n", what, buf);
    }
}

// Runs once per process through pthread_once, so a failure is final: the table stays empty and
// vtq_environment_init reports VTQ_INTERNAL_ERROR from then on. Security level 0 in the cipher
// string brings in suites that a higher level would hide.
void fill_cipher_table(void) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr || SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL:@SECLEVEL=0") != 1) {
        SSL_CTX_free(ctx);
        return;
    }
    STACK_OF(SSL_CIPHER) *all = SSL_CTX_get_ciphers(ctx);
    int n = sk_SSL_CIPHER_num(all);
    CipherName *names = (CipherName *)calloc((size_t)n + 1, sizeof(CipherName));
    if (names == nullptr) {
        SSL_CTX_free(ctx);
        return;
    }
    for (int i = 0; i < n; i++) {
        const SSL_CIPHER *c = sk_SSL_CIPHER_value(all, i);
        const char *std_name = SSL_CIPHER_standard_name(c);
        names[i].cn_cipher = c;
        // Only the low octet of the suite's number is shown: 0xC02F gives 2F and then its standard
        // name.
        snprintf(names[i].cn_text, sizeof(names[i].cn_text), "%02X %s",
                 SSL_CIPHER_get_protocol_id(c) & 0xff, std_name != nullptr ? std_name : "");
    }
    // A second context is used just to expand OpenSSL's FIPS keyword; if this fails the flags stay
    // 0, and in FIPS mode no suite from a list passes.
    SSL_CTX *fips = SSL_CTX_new(TLS_client_method());
    if (fips != nullptr && SSL_CTX_set_cipher_list(fips, "FIPS:@SECLEVEL=0") == 1) {
        STACK_OF(SSL_CIPHER) *approved = SSL_CTX_get_ciphers(fips);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < sk_SSL_CIPHER_num(approved); j++)
                if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(approved, j)) ==
                    SSL_CIPHER_get_id(names[i].cn_cipher))
                    names[i].cn_fips = 1;
    }
    SSL_CTX_free(fips);
    ERR_clear_error();
    cipher_table.ct_names = names;
    cipher_table.ct_count = n;
    cipher_table.ct_ctx = ctx;
}

// Compares the full two-octet number while add_list passes at most 0xff, so a code such as 2F
// finds 0x002F and never 0xC02F.
const CipherName *cipher_by_code(unsigned code) {
    for (int i = 0; i < cipher_table.ct_count; i++)
        if (SSL_CIPHER_get_protocol_id(cipher_table.ct_names[i].cn_cipher) == code)
            return &cipher_table.ct_names[i];
    return nullptr;
}

// The name comes as a slice of a longer list without a NUL of its own. Equal length is tested
// first, so that a prefix of a longer name does not match.
const CipherName *cipher_by_name(const char *name, size_t len) {
    for (int i = 0; i < cipher_table.ct_count; i++) {
        const char *s = SSL_CIPHER_standard_name(cipher_table.ct_names[i].cn_cipher);
        if (s != nullptr && strlen(s) == len && strncmp(s, name, len) == 0)
            return &cipher_table.ct_names[i];
    }
    return nullptr;
}

const CipherName *cipher_by_record(const SSL_CIPHER *c) {
    for (int i = 0; c != nullptr && i < cipher_table.ct_count; i++)
        if (SSL_CIPHER_get_id(cipher_table.ct_names[i].cn_cipher) == SSL_CIPHER_get_id(c))
            return &cipher_table.ct_names[i];
    return nullptr;
}

// Appends the OpenSSL name of c to the colon-separated list once.
void add_cipher(char *list, size_t size, const SSL_CIPHER *c) {
    const char *name = SSL_CIPHER_get_name(c);
    size_t len = strlen(list);
    const char *p = list;
    // A hit counts only between colons or the ends of the list. With AES128-SHA256 in the list, a
    // search for AES128-SHA hits at its start but is followed by 2, so the search goes on and the
    // suite is added.
    while ((p = strstr(p, name)) != nullptr) {
        size_t n = strlen(name);
        if ((p == list || p[-1] == ':') && (p[n] == ':' || p[n] == '\0'))
            return;
        p += n;
    }
    // Two more octets are for the colon and the NUL. A suite that does not fit is left out without
    // an error.
    if (len + strlen(name) + 2 > size)
        return;
    if (len > 0)
        strcat(list, ":");
    strcat(list, name);
}

// ECDHE key exchange with an AEAD cipher: forward secrecy and no CBC padding to check.
int is_modern(const SSL_CIPHER *c) {
    return SSL_CIPHER_get_kx_nid(c) == NID_kx_ecdhe && SSL_CIPHER_is_aead(c);
}

// Two-character codes name the suites 0x00XX; names are the standard (IANA) names.
// In FIPS mode only the approved suites pass. Pass 0 adds only the modern suites, pass 1 the
// others: whatever order the lists give, the ECDHE AEAD suites come first.
void add_list(const VtqEnv *env, char *list, size_t size, const char *value, int codes, int fips,
              int pass) {
    if (codes) {
        size_t n = strlen(value);
        for (size_t i = 0; i + 1 < n; i += 2) {
            unsigned code;
            char pair[3] = {value[i], value[i + 1], '\0'};
            const CipherName *c =
                sscanf(pair, "%2x", &code) == 1 ? cipher_by_code(code & 0xff) : nullptr;
            if (c == nullptr && pass == 0)
                trace(env, "vtqkit: cipher code %s unknown to OpenSSL, skipped\n", pair);
            else if (c != nullptr && fips && !c->cn_fips && pass == 0)
                trace(env, "vtqkit: cipher code %s not approved in FIPS mode, skipped\n", pair);
            else if (c != nullptr && (!fips || c->cn_fips) && is_modern(c->cn_cipher) == !pass)
                add_cipher(list, size, c->cn_cipher);
        }
        return;
    }
    const char *p = value;
    while (*p != '\0') {
        size_t n = strcspn(p, ",; \t\n");
        if (n > 0) {
            const CipherName *c = cipher_by_name(p, n);
            if (c == nullptr && pass == 0)
                trace(env, "vtqkit: cipher %.*s unknown to OpenSSL, skipped\n", (int)n, p);
            else if (c != nullptr && fips && !c->cn_fips && pass == 0)
                trace(env, "vtqkit: cipher %.*s not approved in FIPS mode, skipped\n", (int)n, p);
            else if (c != nullptr && (!fips || c->cn_fips) && is_modern(c->cn_cipher) == !pass)
                add_cipher(list, size, c->cn_cipher);
        }
        p += n;
        if (*p != '\0')
            p++;
    }
}

void settings_init(Settings *s) {
    memset(s, 0, sizeof(*s));
    s->sslv3 = s->tls10 = s->tls11 = s->tls12 = s->tls13 = -1;
}

void settings_free(Settings *s) {
    for (char *&c : s->ciphers) {
        free(c);
        c = nullptr;
    }
}

// Copies first and frees afterwards, so the old value survives a failed allocation. A len of 0 or
// less means data is NUL-terminated; null data clears the field. The old text is not wiped, which
// is why secrets go through free_secret first.
int replace(char **field, const char *data, int len) {
    char *copy = nullptr;
    if (data != nullptr) {
        size_t n = len > 0 ? (size_t)len : strlen(data);
        copy = (char *)malloc(n + 1);
        if (copy == nullptr)
            return VTQ_NO_MEMORY;
        memcpy(copy, data, n);
        copy[n] = '\0';
    }
    free(*field);
    *field = copy;
    return 0;
}

// Clears a secret before releasing it.
void free_secret(char **field) {
    // Wipes up to the first NUL. OPENSSL_cleanse is used since a compiler may drop a memset just
    // before free.
    if (*field != nullptr)
        OPENSSL_cleanse(*field, strlen(*field));
    free(*field);
    *field = nullptr;
}

int cipher_index(int id) {
    for (int i = 0; i < NCIPHER_LISTS; i++)
        if (CIPHER_ATTRS[i] == id)
            return i;
    return -1;
}

// Protocol enums shared by environments and sockets; 1 when id was one of them.
int set_protocol_enum(Settings *s, int id, int value, int *rc) {
    *rc = 0;
    switch (id) {
    case VTQ_ENUM_SSLV3:
        if (value != VTQ_SSLV3_ON && value != VTQ_SSLV3_OFF)
            *rc = VTQ_INVALID_ENUM;
        else
            s->sslv3 = value == VTQ_SSLV3_ON;
        return 1;
    case VTQ_ENUM_TLS10:
        if (value != VTQ_TLS10_ON && value != VTQ_TLS10_OFF)
            *rc = VTQ_INVALID_ENUM;
        else
            s->tls10 = value == VTQ_TLS10_ON;
        return 1;
    case VTQ_ENUM_TLS11:
    case VTQ_ENUM_TLS12:
    case VTQ_ENUM_TLS13:
        if (value != 0 && value != 1)
            *rc = VTQ_INVALID_ENUM;
        else
            *(id == VTQ_ENUM_TLS11 ? &s->tls11 : id == VTQ_ENUM_TLS12 ? &s->tls12 : &s->tls13) =
                value;
        return 1;
    case VTQ_ENUM_SSLV2:
        *rc = value == VTQ_SSLV2_OFF ? 0 : VTQ_UNSUPPORTED;
        return 1;
    case VTQ_ENUM_SSLV2_HELLO:
        *rc = value == 0 ? 0 : VTQ_UNSUPPORTED;
        return 1;
    }
    return 0;
}

// Whether no list for TLS 1.0 or 1.1 is set in `own` or the environment.
int older_lists_missing(const Settings *own, const VtqEnv *env) {
    const int older[] = {L_TLS10, L_TLS11_CODES, L_TLS11_NAMES};
    for (int i : older)
        if (own->ciphers[i] != nullptr || env->set.ciphers[i] != nullptr)
            return 0;
    return 1;
}

// The socket's value wins, then the environment's, then the default: pick(-1, 0, 1) gives 0 and
// pick(1, 0, 0) gives 1.
int pick(int soc, int env, int dflt) {
    return soc >= 0 ? soc : env >= 0 ? env : dflt;
}

// Whether a socket's settings leave everything to its environment's.
int settings_empty(const Settings *s) {
    for (const char *c : s->ciphers)
        if (c != nullptr)
            return 0;
    return s->sslv3 < 0 && s->tls10 < 0 && s->tls11 < 0 && s->tls12 < 0 && s->tls13 < 0;
}

// What a socket offers: the protocol range, the cipher list and the versions it accepts.
// OpenSSL offers a range, so a version switched off inside it is refused after the handshake
// (check_version).
struct Offer {
    const char *suiteb; // "SUITEB128" or "SUITEB192": TLS 1.2 with that list alone
    int lo, hi;         // protocol versions
    int allowed;        // bit i: index i of the versions below may be negotiated
    const char *tls13;  // TLS 1.3 suites
    char list[4096];    // the suites up to TLS 1.2
};

// The offer of settings `own` over the environment's (own is empty for the environment's
// own offer, which its context carries).
int make_offer(const VtqEnv *env, const Settings *own, Offer *o) {
    o->suiteb = nullptr;
    o->tls13 = env->fips ? DEFAULT_TLS13_FIPS : DEFAULT_TLS13;
    o->list[0] = '\0';
    if (env->suiteb128 || env->suiteb192) {
        o->suiteb = env->suiteb192 ? "SUITEB192" : "SUITEB128";
        o->lo = o->hi = TLS1_2_VERSION;
        o->allowed = 1 << 3;
        return 0;
    }
    int sslv3 = pick(own->sslv3, env->set.sslv3, 0);
    // TLS 1.0 and 1.1 (RFC 8996) only when switched on. Major version 7 has no switches for
    // TLS 1.1, 1.2 and 1.3 and offers only TLS 1.0.
    const int newer = VTQ_MAJOR_VERSION > 7;
    int on[5] = {0, pick(own->tls10, env->set.tls10, !newer), pick(own->tls11, env->set.tls11, 0),
                 pick(own->tls12, env->set.tls12, newer), pick(own->tls13, env->set.tls13, newer)};
    const int versions[5] = {SSL3_VERSION, TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION,
                             TLS1_3_VERSION};
    int lo = -1, hi = -1;
    o->allowed = 0;
    for (int i = 1; i < 5; i++) {
        if (!on[i])
            continue;
        o->allowed |= 1 << i;
        if (lo < 0)
            lo = i;
        hi = i;
    }
    if (sslv3)
        trace(env, "vtqkit: SSL V3 is not available in this OpenSSL and stays off\n");
    if (lo < 0) {
        trace(env, "vtqkit: no protocol version left to offer\n");
        return VTQ_BAD_PROTOCOLS;
    }
    o->lo = versions[lo];
    o->hi = versions[hi];

    // A version without a list of its own gets the toolkit's.
    int any = 0;
    const int list_on[NCIPHER_LISTS] = {sslv3, on[1], on[2], on[2], on[3]};
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < NCIPHER_LISTS; i++) {
            const char *value = own->ciphers[i] != nullptr ? own->ciphers[i] : env->set.ciphers[i];
            if (i == L_TLS12 && value == nullptr && pass == 0)
                value = env->fips ? DEFAULT_TLS12_FIPS : DEFAULT_TLS12;
            if (value == nullptr || !list_on[i])
                continue;
            any = 1;
            add_list(env, o->list, sizeof(o->list), value, i != L_TLS11_NAMES && i != L_TLS12,
                     env->fips, pass);
        }
    if ((on[1] || on[2]) && older_lists_missing(own, env)) {
        any = 1;
        add_list(env, o->list, sizeof(o->list), DEFAULT_TLS10, 0, env->fips, 1);
    }
    if (!any)
        strcpy(o->list, env->fips ? "FIPS" : "DEFAULT");
    else if (o->list[0] == '\0') {
        trace(env, "vtqkit: none of the cipher lists names a cipher OpenSSL offers\n");
        return VTQ_NO_CIPHERS;
    }
    return 0;
}

// The offer's settings on a context or on one socket, through the same OpenSSL calls.
int set_versions(SSL_CTX *c, int lo, int hi) {
    return SSL_CTX_set_min_proto_version(c, lo) == 1 && SSL_CTX_set_max_proto_version(c, hi) == 1;
}
int set_versions(SSL *s, int lo, int hi) {
    return SSL_set_min_proto_version(s, lo) == 1 && SSL_set_max_proto_version(s, hi) == 1;
}
void set_level(SSL_CTX *c, int level) {
    SSL_CTX_set_security_level(c, level);
}
void set_level(SSL *s, int level) {
    SSL_set_security_level(s, level);
}
int set_suites(SSL_CTX *c, const char *list, const char *tls13) {
    return SSL_CTX_set_cipher_list(c, list) == 1 &&
           (tls13 == nullptr || SSL_CTX_set_ciphersuites(c, tls13) == 1);
}
int set_suites(SSL *s, const char *list, const char *tls13) {
    return SSL_set_cipher_list(s, list) == 1 &&
           (tls13 == nullptr || SSL_set_ciphersuites(s, tls13) == 1);
}

template <typename T> int apply_offer(const VtqEnv *env, T *target, const Offer *o) {
    if (o->suiteb != nullptr) {
        if (!set_versions(target, o->lo, o->hi) || !set_suites(target, o->suiteb, nullptr)) {
            trace_openssl(env, "Suite B");
            return VTQ_INVALID_SETTING;
        }
        return 0;
    }
    if (!set_versions(target, o->lo, o->hi))
        return VTQ_INVALID_SETTING;
    // TLS 1.0 and 1.1 sign the handshake with SHA-1, which only security level 0 allows.
    set_level(target, o->lo < TLS1_2_VERSION ? 0 : env->default_level);
    if (!set_suites(target, o->list, o->tls13)) {
        trace_openssl(env, "cipher list");
        return VTQ_NO_CIPHERS;
    }
    return 0;
}

// The protocol range and cipher list of one socket. A socket without settings of its own takes
// its context's, which carries the environment's offer unless the environment changed since.
int apply_settings(VtqSoc *soc, int *allowed) {
    VtqEnv *env = soc->env;
    if (env->offer_in_ctx && settings_empty(&soc->set)) {
        *allowed = env->offer_allowed;
        return 0;
    }
    Offer o;
    int rc = make_offer(env, &soc->set, &o);
    if (rc == 0)
        rc = apply_offer(env, soc->ssl, &o);
    *allowed = o.allowed;
    return rc;
}

int check_version(VtqSoc *soc, int allowed) {
    int v = SSL_version(soc->ssl);
    int bit = v == TLS1_VERSION     ? 1 << 1
              : v == TLS1_1_VERSION ? 1 << 2
              : v == TLS1_2_VERSION ? 1 << 3
              : v == TLS1_3_VERSION ? 1 << 4
                                    : 0;
    if ((allowed & bit) != 0)
        return 0;
    snprintf(soc->failure, sizeof(soc->failure), "the server chose %s, which is switched off",
             SSL_get_version(soc->ssl));
    trace(soc->env, "vtqkit: %s\n", soc->failure);
    return VTQ_BAD_PROTOCOLS;
}

// Whether the socket is ready for `events` now; a socket that is not is a retry for OpenSSL.
int ready_now(const VtqSoc *soc, short events) {
    struct pollfd p = {soc->fd, events, 0};
    return poll(&p, 1, 0) != 0;
}

int bio_write(BIO *b, const char *data, int len) {
    VtqSoc *soc = (VtqSoc *)BIO_get_data(b);
    BIO_clear_retry_flags(b);
    if (soc->no_wait && !ready_now(soc, POLLOUT)) {
        BIO_set_retry_write(b);
        return -1;
    }
    errno = 0;
    int n = soc->env->io.cb_write(soc->fd, (void *)data, len,
                                  soc->have_user_data ? soc->user_data : nullptr);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(b);
    soc->sent = !soc->no_wait && n > 0;
    return n;
}

// OpenSSL reads ahead into a large buffer, but the read callback waits until it has every octet
// asked for: it is asked for what the socket holds (at least one octet), never for more. Right
// after a flight of the handshake went out the answer is not there yet: the callback waits for
// its first octet without asking the socket first.
int bio_read(BIO *b, char *data, int len) {
    VtqSoc *soc = (VtqSoc *)BIO_get_data(b);
    BIO_clear_retry_flags(b);
    if (soc->no_wait && soc->avail < 1 && !ready_now(soc, POLLIN)) {
        BIO_set_retry_read(b);
        return -1;
    }
    int avail = soc->avail;
    soc->avail = 0;
    if (avail < 1 && (soc->sent || ioctl(soc->fd, FIONREAD, &avail) != 0 || avail < 1))
        avail = 1;
    soc->sent = 0;
    if (len > avail)
        len = avail;
    errno = 0;
    int n =
        soc->env->io.cb_read(soc->fd, data, len, soc->have_user_data ? soc->user_data : nullptr);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(b);
    return n;
}

// OpenSSL flushes its write BIO during the handshake and takes 0 as failure, so the flush must
// give 1 though nothing is buffered here. 0 marks the other commands as not handled.
long bio_ctrl(BIO *b, int cmd, long num, void *ptr) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO *b) {
    // BIO_read and BIO_write refuse a BIO whose init flag is not set.
    BIO_set_init(b, 1);
    return 1;
}

void make_bio_method(void) {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vtqkit callbacks");
    if (m == nullptr)
        return;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    bio_method = m;
}

// Keeps the first reason a certificate of the server's chain was refused, with the certificate's
// subject and depth, as the socket's failure text.
int verify_cb(int ok, X509_STORE_CTX *store) {
    if (!ok) {
        SSL *ssl = (SSL *)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
        VtqSoc *soc = ssl != nullptr ? (VtqSoc *)SSL_get_app_data(ssl) : nullptr;
        char subject[256] = "";
        X509 *cert = X509_STORE_CTX_get_current_cert(store);
        if (cert != nullptr)
            X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
        const char *why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
        int depth = X509_STORE_CTX_get_error_depth(store);
        if (soc != nullptr && soc->failure[0] == '\0')
            snprintf(soc->failure, sizeof(soc->failure),
                     "server certificate refused at depth %d (subject %s): %s", depth, subject,
                     why);
        trace(soc != nullptr ? soc->env : nullptr,
              "vtqkit: server certificate refused at depth %d (subject %s): %s\n", depth, subject,
              why);
    }
    return ok;
}

int load_pkcs12(VtqEnv *env, VtqKeyDb **out) {
    char stashed[512];
    const char *pw = env->password;
    if (pw == nullptr) {
        if (env->stash == nullptr)
            return VTQ_NO_PASSWORD;
        int rc = vtq_stash_read(env->stash, stashed, sizeof(stashed));
        if (rc != 0) {
            trace(env, "vtqkit: stash file %s unusable (%s)\n", env->stash, vtq_strerror(rc));
            return rc;
        }
        pw = stashed;
    }
    int rc = vtq_keydb_load(env->keydb, pw, out);
    OPENSSL_cleanse(stashed, sizeof(stashed));
    return rc;
}

// The trust anchors and identities of the key database, by its kind, and the PEM identity.
int load_keydb(VtqEnv *env) {
    if (env->keydb == nullptr)
        return VTQ_KEYFILE_OPEN;
    VtqKeyDb *db = nullptr;
    struct stat st;
    int rc = 0;
    env->trust_dir = env->trust_system = 0;
    if (strcmp(env->keydb, VTQ_KEYDB_SYSTEM) == 0) {
        env->trust_system = 1;
        rc = vtq_keydb_empty(&db);
    } else if (stat(env->keydb, &st) != 0) {
        rc = VTQ_KEYFILE_OPEN;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // It holds the trust anchors: whoever may write it chooses the servers trusted.
        trace(env, "vtqkit: key database %s may be written by its group or others (mode %03o)\n",
              env->keydb, (unsigned)(st.st_mode & 0777));
        return VTQ_PERMISSION_DENIED;
    } else if (S_ISDIR(st.st_mode)) {
        env->trust_dir = 1;
        rc = vtq_keydb_empty(&db);
    } else if (vtq_keydb_is_pem(env->keydb)) {
        rc = vtq_keydb_load_pem(env->keydb, &db);
    } else {
        rc = load_pkcs12(env, &db);
    }
    if (rc == 0 && env->cert_file != nullptr) {
        const char *key = env->key_file != nullptr ? env->key_file : env->cert_file;
        rc = vtq_keydb_add_pem_identity(db, env->cert_file, key);
        if (rc != 0)
            trace(env, "vtqkit: client certificate %s with key %s: %s\n", env->cert_file, key,
                  vtq_strerror(rc));
    }
    if (rc != 0) {
        vtq_keydb_free(db);
        trace(env, "vtqkit: key database %s: %s\n", env->keydb, vtq_strerror(rc));
        return rc;
    }
    vtq_keydb_free(env->db);
    env->db = db;
    return 0;
}

int build_ctx(VtqEnv *env) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        return VTQ_NO_MEMORY;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    for (int i = 0; i < sk_X509_num(env->db->kd_cas); i++)
        X509_STORE_add_cert(store, sk_X509_value(env->db->kd_cas, i));
    if ((env->trust_dir && SSL_CTX_load_verify_dir(ctx, env->keydb) != 1) ||
        (env->trust_system && SSL_CTX_set_default_verify_paths(ctx) != 1)) {
        trace_openssl(env, "trust store");
        SSL_CTX_free(ctx);
        return VTQ_KEYFILE_IO;
    }
    SSL_CTX_set_verify(ctx, env->no_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                       env->no_verify ? nullptr : verify_cb);
    SSL_CTX_set_timeout(ctx, env->session_timeout > 0 ? env->session_timeout : 43200);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    int rc = 0;
    if (SSL_CTX_set1_groups_list(ctx, env->fips ? DEFAULT_GROUPS_FIPS : DEFAULT_GROUPS) != 1)
        rc = VTQ_INVALID_SETTING;
    if (rc == 0 && env->sigalgs != nullptr && SSL_CTX_set1_sigalgs_list(ctx, env->sigalgs) != 1) {
        trace(env, "vtqkit: signature algorithms %s refused\n", env->sigalgs);
        rc = VTQ_INVALID_SETTING;
    }
    if (rc == 0 && env->fips) {
        // No validated module ships here: FIPS mode keeps to the approved algorithms.
        if (SSL_CTX_set_cipher_list(ctx, "FIPS") != 1)
            rc = VTQ_INVALID_SETTING;
    }
    if (rc != 0) {
        trace_openssl(env, "environment");
        SSL_CTX_free(ctx);
        return rc;
    }
    // The environment's offer, made once here rather than for every socket. Settings it cannot
    // offer fail each socket's handshake as they did before, with the socket's own trace.
    env->default_level = SSL_CTX_get_security_level(ctx);
    Settings none;
    settings_init(&none);
    Offer o;
    env->offer_in_ctx = make_offer(env, &none, &o) == 0 && apply_offer(env, ctx, &o) == 0;
    env->offer_allowed = o.allowed;
    ERR_clear_error();
    SSL_CTX_free(env->ctx);
    env->ctx = ctx;
    return 0;
}

// Certificate information of the peer: its common name and every DNS or IP alternative name.
int fill_cert_info(VtqSoc *soc) {
    X509 *peer = SSL_get1_peer_certificate(soc->ssl);
    if (peer == nullptr)
        return VTQ_NO_CERTIFICATE;
    GENERAL_NAMES *alts =
        (GENERAL_NAMES *)X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr);
    int nalts = alts != nullptr ? sk_GENERAL_NAME_num(alts) : 0;
    // Room for the common name and each alternative name. With a common name and three
    // alternatives, one of them an e-mail address, four slots are allocated and three used.
    VtqCertElem *el = (VtqCertElem *)calloc((size_t)nalts + 1, sizeof(VtqCertElem));
    int n = 0, rc = el == nullptr ? VTQ_NO_MEMORY : 0;
    char cn[256];
    if (rc == 0 && X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn,
                                             sizeof(cn)) > 0) {
        el[n].ce_id = VTQ_CERT_COMMON_NAME;
        el[n].ce_text = strdup(cn);
        // The slot counts only if strdup worked, so no counted entry has a null text; a failed
        // copy is left out without an error.
        n += el[n].ce_text != nullptr;
    }
    for (int i = 0; rc == 0 && i < nalts; i++) {
        GENERAL_NAME *g = sk_GENERAL_NAME_value(alts, i);
        char text[64];
        const char *s = nullptr;
        if (g->type == GEN_DNS) {
            s = (const char *)ASN1_STRING_get0_data(g->d.dNSName);
        } else if (g->type == GEN_IPADD) {
            int len = ASN1_STRING_length(g->d.iPAddress);
            const unsigned char *ip = ASN1_STRING_get0_data(g->d.iPAddress);
            // The length picks the family: 4 octets are IPv4, 16 are IPv6. Any other length leaves
            // s null and the name is skipped.
            if ((len == 4 && inet_ntop(AF_INET, ip, text, sizeof(text)) != nullptr) ||
                (len == 16 && inet_ntop(AF_INET6, ip, text, sizeof(text)) != nullptr))
                s = text;
        }
        if (s == nullptr || n >= nalts + 1)
            continue;
        el[n].ce_id = VTQ_CERT_ALT_NAME;
        el[n].ce_text = strdup(s);
        n += el[n].ce_text != nullptr;
    }
    GENERAL_NAMES_free(alts);
    X509_free(peer);
    if (rc == 0) {
        soc->cert_info = el;
        soc->ncert_info = n;
    }
    return rc;
}

// The tls-server-end-point channel binding of the peer's certificate (RFC 5929): its hash with
// the digest of its signature algorithm, SHA-256 in place of MD5 and SHA-1.
int tls_endpoint(VtqSoc *soc, char **data, int *len) {
    pthread_mutex_lock(&soc->lock);
    X509 *peer = soc->endpoint_len == 0 && soc->ssl != nullptr ? SSL_get1_peer_certificate(soc->ssl)
                                                               : nullptr;
    int md_nid = NID_undef, pk_nid = NID_undef;
    if (peer != nullptr &&
        OBJ_find_sigid_algs(X509_get_signature_nid(peer), &md_nid, &pk_nid) == 1) {
        const EVP_MD *md =
            md_nid == NID_md5 || md_nid == NID_sha1 ? EVP_sha256() : EVP_get_digestbynid(md_nid);
        if (md == nullptr || X509_digest(peer, md, soc->endpoint, &soc->endpoint_len) != 1)
            soc->endpoint_len = 0;
    }
    X509_free(peer);
    *data = (char *)soc->endpoint;
    *len = (int)soc->endpoint_len;
    pthread_mutex_unlock(&soc->lock);
    return *len > 0 ? 0 : VTQ_INVALID_STATE;
}

void free_cert_info(VtqSoc *soc) {
    for (int i = 0; i < soc->ncert_info; i++)
        free(soc->cert_info[i].ce_text);
    free(soc->cert_info);
    soc->cert_info = nullptr;
    soc->ncert_info = 0;
}

// Gives null both for a null handle and for one of the other type, so an entry point can call
// as_env and as_soc on the same handle and see which fits.
VtqEnv *as_env(vtq_handle h) {
    VtqEnv *env = (VtqEnv *)h;
    return env != nullptr && env->kind == KIND_ENV ? env : nullptr;
}

VtqSoc *as_soc(vtq_handle h) {
    VtqSoc *soc = (VtqSoc *)h;
    return soc != nullptr && soc->kind == KIND_SOC ? soc : nullptr;
}

int is_ip_address(const char *s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s, buf) == 1 || inet_pton(AF_INET6, s, buf) == 1;
}

// Has to run before the handshake, because OpenSSL checks the name as part of verifying the
// certificate.
int set_peer_name(VtqSoc *soc) {
    if (soc->peer == nullptr)
        return 0;
    X509_VERIFY_PARAM *param = SSL_get0_param(soc->ssl);
    // With this flag a lone * as the leftmost label still matches, but a pattern such as f* does
    // not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is compared with the certificate's IP entries and is not sent as the server name,
    // since SNI carries host names only.
    if (is_ip_address(soc->peer))
        return X509_VERIFY_PARAM_set1_ip_asc(param, soc->peer) == 1 ? 0 : VTQ_INVALID_SETTING;
    if (X509_VERIFY_PARAM_set1_host(param, soc->peer, 0) != 1 ||
        SSL_set_tlsext_host_name(soc->ssl, soc->peer) != 1)
        return VTQ_INVALID_SETTING;
    return 0;
}

int use_identity(VtqSoc *soc) {
    const char *label = soc->label != nullptr ? soc->label : soc->env->label;
    const VtqKeyDb *db = soc->env->db;
    if (label == nullptr && db->kd_default < 0)
        return 0;
    const VtqIdentity *id =
        label != nullptr ? vtq_keydb_find(db, label) : &db->kd_ids[db->kd_default];
    if (id == nullptr)
        return VTQ_LABEL_NOT_FOUND;
    if (SSL_use_certificate(soc->ssl, id->id_cert) != 1 ||
        SSL_use_PrivateKey(soc->ssl, id->id_key) != 1 || SSL_check_private_key(soc->ssl) != 1) {
        trace_openssl(soc->env, "client identity");
        return VTQ_BAD_CERTIFICATE;
    }
    return 0;
}

// Runs SSL_connect to the end. The callbacks wait for the socket themselves; a retry is only
// asked for when a callback gave up waiting, which is then bounded here as well.
int handshake(VtqSoc *soc) {
    time_t deadline = time(nullptr) + 120;
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(soc->ssl);
        if (r == 1)
            return 0;
        int err = SSL_get_error(soc->ssl, r);
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
            time(nullptr) < deadline) {
            struct pollfd p = {soc->fd, (short)(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            poll(&p, 1, 1000);
            continue;
        }
        long verify = SSL_get_verify_result(soc->ssl);
        if (verify != X509_V_OK) {
            trace(soc->env, "vtqkit: handshake failed: %s\n",
                  X509_verify_cert_error_string(verify));
            if (soc->failure[0] == '\0')
                snprintf(soc->failure, sizeof(soc->failure), "server certificate refused: %s",
                         X509_verify_cert_error_string(verify));
            ERR_clear_error();
            return VTQ_CERT_VALIDATION;
        }
        unsigned long e = ERR_peek_error();
        const char *reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
        snprintf(soc->failure, sizeof(soc->failure), "%s",
                 reason != nullptr                 ? reason
                 : time(nullptr) >= deadline       ? "no answer from the server"
                 : err == SSL_ERROR_SYSCALL        ? "the server closed the connection"
                                                   : "handshake failed");
        trace_openssl(soc->env, "handshake");
        return err == SSL_ERROR_SYSCALL ? VTQ_IO_ERROR : VTQ_HANDSHAKE_FAILED;
    }
}

} // namespace

VTQ_EXPORT int vtq_environment_open(vtq_handle *out) {
    if (out == nullptr)
        return VTQ_INVALID_HANDLE;
    VtqEnv *env = (VtqEnv *)calloc(1, sizeof(VtqEnv));
    if (env == nullptr)
        return VTQ_NO_MEMORY;
    env->kind = KIND_ENV;
    settings_init(&env->set);
    env->session_timeout = 43200;
    *out = env;
    return 0;
}

VTQ_EXPORT int vtq_environment_close(vtq_handle *h) {
    VtqEnv *env = h != nullptr ? as_env(*h) : nullptr;
    if (env == nullptr)
        return VTQ_INVALID_HANDLE;
    env->kind = 0;
    SSL_CTX_free(env->ctx);
    vtq_keydb_free(env->db);
    free(env->keydb);
    free_secret(&env->password);
    free(env->label);
    free(env->stash);
    free(env->sigalgs);
    free(env->cert_file);
    free(env->key_file);
    free(env->pkcs11_lib);
    free(env->pkcs11_label);
    free_secret(&env->pkcs11_pw);
    settings_free(&env->set);
    free(env);
    *h = nullptr;
    return 0;
}

// Each call loads the key database anew and then builds a new context, in this order because
// build_ctx takes its CA certificates from env->db. The callbacks must be set first, as bio_read
// and bio_write call them without a test.
VTQ_EXPORT int vtq_environment_init(vtq_handle h) {
    VtqEnv *env = as_env(h);
    if (env == nullptr)
        return VTQ_INVALID_HANDLE;
    if (!env->have_io)
        return VTQ_INVALID_STATE;
    pthread_once(&cipher_table_once, fill_cipher_table);
    pthread_once(&bio_method_once, make_bio_method);
    if (cipher_table.ct_names == nullptr || bio_method == nullptr)
        return VTQ_INTERNAL_ERROR;
    if (env->pkcs11_lib != nullptr) {
        trace(env, "vtqkit: PKCS #11 devices are not supported by this toolkit\n");
        return VTQ_PKCS11_NOT_LOADED;
    }
    int rc = load_keydb(env);
    if (rc == 0)
        rc = build_ctx(env);
    return rc;
}

VTQ_EXPORT int vtq_secure_soc_open(vtq_handle h, vtq_handle *out) {
    VtqEnv *env = as_env(h);
    if (env == nullptr || out == nullptr)
        return VTQ_INVALID_HANDLE;
    if (env->ctx == nullptr)
        return VTQ_INVALID_STATE;
    VtqSoc *soc = (VtqSoc *)calloc(1, sizeof(VtqSoc));
    if (soc == nullptr)
        return VTQ_NO_MEMORY;
    soc->kind = KIND_SOC;
    soc->env = env;
    soc->fd = -1;
    settings_init(&soc->set);
    pthread_mutex_init(&soc->lock, nullptr);
    *out = soc;
    return 0;
}

VTQ_EXPORT int vtq_secure_soc_init(vtq_handle h) {
    VtqSoc *soc = as_soc(h);
    if (soc == nullptr)
        return VTQ_INVALID_HANDLE;
    if (soc->fd < 0 || soc->ssl != nullptr)
        return VTQ_INVALID_STATE;
    VtqEnv *env = soc->env;
    void *ud = soc->have_user_data ? soc->user_data : nullptr;
    int allowed = 0;
    int rc = VTQ_NO_MEMORY;
    BIO *bio = nullptr;
    ERR_clear_error();
    soc->failure[0] = '\0';
    soc->ssl = SSL_new(env->ctx);
    if (soc->ssl == nullptr)
        goto done;
    SSL_set_app_data(soc->ssl, soc);
    SSL_set_read_ahead(soc->ssl, 1);
    if ((rc = apply_settings(soc, &allowed)) != 0 || (rc = set_peer_name(soc)) != 0 ||
        (rc = use_identity(soc)) != 0)
        goto done;
    bio = BIO_new(bio_method);
    if (bio == nullptr) {
        rc = VTQ_NO_MEMORY;
        goto done;
    }
    BIO_set_data(bio, soc);
    SSL_set_bio(soc->ssl, bio, bio);
    {
        // TLS writes flights of small records back to back (with TLS 1.3 the client's Finished
        // and its first request): Nagle's algorithm would hold the second until the peer's
        // delayed acknowledgement of the first.
        int one = 1;
        setsockopt(soc->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    env->io.cb_sockopts(soc->fd, VTQ_STATE_HANDSHAKE, ud);
    rc = handshake(soc);
    if (rc == 0)
        rc = check_version(soc, allowed);
    // The certificate's names are copied out when they are first asked for.
    if (rc == 0 && SSL_get0_peer_certificate(soc->ssl) == nullptr)
        rc = VTQ_NO_CERTIFICATE;
    if (rc != 0)
        goto done;
    {
        const CipherName *c = cipher_by_record(SSL_get_current_cipher(soc->ssl));
        soc->cipher_used = c != nullptr ? c->cn_text : "";
        soc->protocol_used = SSL_get_version(soc->ssl);
        env->last_cipher.store(soc->cipher_used);
        env->last_protocol.store(soc->protocol_used);
    }
    env->io.cb_sockopts(soc->fd, VTQ_STATE_DATA, ud);
    soc->no_wait = 1;
done:
    if (rc != 0 && soc->ssl != nullptr) {
        trace_openssl(env, "secure socket");
        SSL_free(soc->ssl);
        soc->ssl = nullptr;
    }
    return rc;
}

VTQ_EXPORT int vtq_secure_soc_close(vtq_handle *h) {
    VtqSoc *soc = h != nullptr ? as_soc(*h) : nullptr;
    if (soc == nullptr)
        return VTQ_INVALID_HANDLE;
    soc->kind = 0;
    if (soc->ssl != nullptr) {
        // A close_notify is sent only when it can go out at once; the peer may be gone.
        SSL_set_quiet_shutdown(soc->ssl, 1);
        SSL_free(soc->ssl);
    }
    ERR_clear_error();
    free_cert_info(soc);
    free(soc->label);
    free(soc->peer);
    settings_free(&soc->set);
    pthread_mutex_destroy(&soc->lock);
    free(soc);
    *h = nullptr;
    return 0;
}

VTQ_EXPORT int vtq_secure_soc_read(vtq_handle h, void *buf, int len, int *n) {
    VtqSoc *soc = as_soc(h);
    if (soc == nullptr || n == nullptr)
        return VTQ_INVALID_HANDLE;
    if (soc->ssl == nullptr)
        return VTQ_INVALID_STATE;
    pthread_mutex_lock(&soc->lock);
    int rc = 0;
    if (buf == nullptr) {
        // Only octets that can be decrypted count. Whole records read ahead but not yet opened
        // are opened here (a peek, which never waits); half a record counts nothing, so the
        // caller waits for the socket rather than taking it for data.
        int decrypted = SSL_pending(soc->ssl);
        if (len == 1 && decrypted == 0 && SSL_has_pending(soc->ssl)) {
            unsigned char octet;
            size_t got = 0;
            ERR_clear_error();
            if (SSL_peek_ex(soc->ssl, &octet, 1, &got) != 1)
                ERR_clear_error();
            decrypted = SSL_pending(soc->ssl);
        }
        *n = len != 1 ? 0 : decrypted;
        pthread_mutex_unlock(&soc->lock);
        return len == 1 ? 0 : VTQ_INVALID_LENGTH;
    }
    // Nothing decrypted and nothing on the socket: say so at once rather than let the read
    // callback wait while it holds the socket's lock. What the socket holds is kept for the
    // read callback, which then needs no call of its own to learn it. A socket that is
    // readable with nothing to read (the peer closed it, or an error waits) is found by asking
    // whether it is readable when it is found empty a second time in a row: the caller waits
    // for readability between the two.
    if (!SSL_has_pending(soc->ssl)) {
        int avail = 0;
        struct pollfd p = {soc->fd, POLLIN, 0};
        int empty = ioctl(soc->fd, FIONREAD, &avail) != 0 || avail < 1;
        if (!empty) {
            soc->avail = avail;
        } else if (!soc->found_empty || poll(&p, 1, 0) == 0) {
            soc->found_empty = 1;
            pthread_mutex_unlock(&soc->lock);
            return VTQ_WOULD_BLOCK;
        }
        soc->found_empty = 0;
    }
    ERR_clear_error();
    size_t got = 0;
    *n = 0;
    if (SSL_read_ex(soc->ssl, buf, (size_t)len, &got) == 1) {
        *n = (int)got;
    } else {
        int err = SSL_get_error(soc->ssl, 0);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            rc = VTQ_WOULD_BLOCK;
        else if (err != SSL_ERROR_ZERO_RETURN)
            rc = VTQ_IO_ERROR; // a close_notify reads as the end of the stream
        ERR_clear_error();
    }
    pthread_mutex_unlock(&soc->lock);
    return rc;
}

// May accept fewer octets than len; the caller sends the rest from *n on. After VTQ_WOULD_BLOCK
// the same data has to be offered again, since OpenSSL may hold a record half sent.
VTQ_EXPORT int vtq_secure_soc_write(vtq_handle h, const void *buf, int len, int *n) {
    VtqSoc *soc = as_soc(h);
    if (soc == nullptr || n == nullptr || buf == nullptr || len < 0)
        return VTQ_INVALID_HANDLE;
    if (soc->ssl == nullptr)
        return VTQ_INVALID_STATE;
    *n = 0;
    if (len == 0)
        return 0;
    pthread_mutex_lock(&soc->lock);
    ERR_clear_error();
    size_t put = 0;
    int rc = 0;
    if (SSL_write_ex(soc->ssl, buf, (size_t)len, &put) == 1) {
        *n = (int)put;
    } else {
        int err = SSL_get_error(soc->ssl, 0);
        rc = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? VTQ_WOULD_BLOCK
                                                                       : VTQ_IO_ERROR;
        ERR_clear_error();
    }
    pthread_mutex_unlock(&soc->lock);
    return rc;
}

VTQ_EXPORT int vtq_attribute_set_buffer(vtq_handle h, int id, const char *data, int len) {
    VtqEnv *env = as_env(h);
    VtqSoc *soc = as_soc(h);
    if (env == nullptr && soc == nullptr)
        return VTQ_INVALID_HANDLE;
    if (data == nullptr || len < 0)
        return VTQ_INVALID_LENGTH;
    int ci = cipher_index(id);
    if (ci >= 0) {
        if (soc == nullptr)
            env->offer_in_ctx = 0;
        return replace(soc != nullptr ? &soc->set.ciphers[ci] : &env->set.ciphers[ci], data, len);
    }
    if (soc != nullptr) {
        switch (id) {
        case VTQ_BUF_USER_DATA:
            if (len != (int)sizeof(soc->user_data))
                return VTQ_INVALID_LENGTH;
            memcpy(soc->user_data, data, sizeof(soc->user_data));
            soc->have_user_data = 1;
            return 0;
        case VTQ_BUF_CERT_LABEL: {
            int rc = replace(&soc->label, data, len);
            if (rc == 0 && vtq_keydb_find(soc->env->db, soc->label) == nullptr)
                rc = VTQ_LABEL_NOT_FOUND;
            return rc;
        }
        case VTQ_BUF_PEER_NAME:
            return replace(&soc->peer, data, len);
        }
        return VTQ_INVALID_ATTRIBUTE;
    }
    switch (id) {
    case VTQ_BUF_KEYDB:
        return replace(&env->keydb, data, len);
    case VTQ_BUF_KEYDB_PW:
        free_secret(&env->password);
        return replace(&env->password, data, len);
    case VTQ_BUF_CERT_LABEL:
        return replace(&env->label, data, len);
    case VTQ_BUF_STASH:
        return replace(&env->stash, data, len);
    case VTQ_BUF_SIGALGS:
        return replace(&env->sigalgs, data, len);
    case VTQ_BUF_CERT_FILE:
        return replace(&env->cert_file, data, len);
    case VTQ_BUF_KEY_FILE:
        return replace(&env->key_file, data, len);
    case VTQ_BUF_PKCS11_LIB:
        return replace(&env->pkcs11_lib, data, len);
    case VTQ_BUF_PKCS11_LABEL:
        return replace(&env->pkcs11_label, data, len);
    case VTQ_BUF_PKCS11_PW:
        free_secret(&env->pkcs11_pw);
        return replace(&env->pkcs11_pw, data, len);
    }
    return VTQ_INVALID_ATTRIBUTE;
}

VTQ_EXPORT int vtq_attribute_get_buffer(vtq_handle h, int id, char **data, int *len) {
    VtqEnv *env = as_env(h);
    VtqSoc *soc = as_soc(h);
    if ((env == nullptr && soc == nullptr) || data == nullptr || len == nullptr)
        return VTQ_INVALID_HANDLE;
    const char *value = nullptr;
    if (soc != nullptr) {
        switch (id) {
        case VTQ_BUF_USER_DATA:
            if (!soc->have_user_data)
                return VTQ_INVALID_STATE;
            *data = (char *)soc->user_data;
            *len = (int)sizeof(soc->user_data);
            return 0;
        case VTQ_BUF_CIPHER_USED:
            value = soc->cipher_used;
            break;
        case VTQ_BUF_PROTOCOL_USED:
            value = soc->protocol_used;
            break;
        case VTQ_BUF_FAILURE:
            value = soc->failure[0] != '\0' ? soc->failure : nullptr;
            break;
        case VTQ_BUF_CERT_LABEL:
            value = soc->label != nullptr ? soc->label : soc->env->label;
            break;
        case VTQ_BUF_TLS_ENDPOINT:
            return tls_endpoint(soc, data, len);
        default:
            return VTQ_INVALID_ATTRIBUTE;
        }
    } else {
        // Secrets are never handed back.
        switch (id) {
        case VTQ_BUF_KEYDB:
            value = env->keydb;
            break;
        case VTQ_BUF_CERT_LABEL:
            value = env->label;
            break;
        case VTQ_BUF_STASH:
            value = env->stash;
            break;
        case VTQ_BUF_SIGALGS:
            value = env->sigalgs;
            break;
        case VTQ_BUF_CIPHER_USED:
            value = env->last_cipher.load();
            break;
        case VTQ_BUF_PROTOCOL_USED:
            value = env->last_protocol.load();
            break;
        default:
            return VTQ_INVALID_ATTRIBUTE;
        }
    }
    if (value == nullptr)
        return VTQ_INVALID_STATE;
    *data = (char *)value;
    *len = (int)strlen(value);
    return 0;
}

// A changed time-out reaches OpenSSL only through the next vtq_environment_init, where build_ctx
// reads it and turns 0 into 43200.
VTQ_EXPORT int vtq_attribute_set_numeric_value(vtq_handle h, int id, int value) {
    VtqEnv *env = as_env(h);
    VtqSoc *soc = as_soc(h);
    if (soc != nullptr && id == VTQ_NUM_FD) {
        if (value < 0)
            return VTQ_INVALID_NUMERIC;
        soc->fd = value;
        return 0;
    }
    if (env != nullptr && id == VTQ_NUM_SESSION_TIMEOUT) {
        if (value < 0 || value > 86400)
            return VTQ_INVALID_NUMERIC;
        env->session_timeout = value;
        return 0;
    }
    return env == nullptr && soc == nullptr ? VTQ_INVALID_HANDLE : VTQ_INVALID_ATTRIBUTE;
}

VTQ_EXPORT int vtq_attribute_get_numeric_value(vtq_handle h, int id, int *value) {
    VtqEnv *env = as_env(h);
    VtqSoc *soc = as_soc(h);
    if (value == nullptr || (env == nullptr && soc == nullptr))
        return VTQ_INVALID_HANDLE;
    if (soc != nullptr && id == VTQ_NUM_FD)
        *value = soc->fd;
    else if (soc != nullptr && id == VTQ_NUM_CIPHER_BITS)
        *value = soc->ssl != nullptr ? SSL_get_cipher_bits(soc->ssl, nullptr) : 0;
    else if (env != nullptr && id == VTQ_NUM_SESSION_TIMEOUT)
        *value = env->session_timeout;
    else
        return VTQ_INVALID_ATTRIBUTE;
    return 0;
}

VTQ_EXPORT int vtq_attribute_set_enum(vtq_handle h, int id, int value) {
    VtqEnv *env = as_env(h);
    VtqSoc *soc = as_soc(h);
    if (env == nullptr && soc == nullptr)
        return VTQ_INVALID_HANDLE;
    int rc;
    if (set_protocol_enum(soc != nullptr ? &soc->set : &env->set, id, value, &rc)) {
        if (soc == nullptr)
            env->offer_in_ctx = 0;
        return rc;
    }
    if (soc != nullptr)
        return VTQ_INVALID_ATTRIBUTE;
    if (id == VTQ_ENUM_FIPS || id == VTQ_ENUM_SUITEB128 || id == VTQ_ENUM_SUITEB192)
        env->offer_in_ctx = 0;
    switch (id) {
    case VTQ_ENUM_FIPS:
        if (value != VTQ_FIPS_ON && value != VTQ_FIPS_OFF)
            return VTQ_INVALID_ENUM;
        env->fips = value == VTQ_FIPS_ON;
        return 0;
    case VTQ_ENUM_SUITEB128:
    case VTQ_ENUM_SUITEB192:
        if (value != 0 && value != 1)
            return VTQ_INVALID_ENUM;
        *(id == VTQ_ENUM_SUITEB128 ? &env->suiteb128 : &env->suiteb192) = value;
        return 0;
    case VTQ_ENUM_VERIFY_PEER:
        if (value != 0 && value != 1)
            return VTQ_INVALID_ENUM;
        env->no_verify = value == 0;
        return 0;
    case VTQ_ENUM_DEFAULT_SIGALGS:
        // OpenSSL's own list is the default: a list set before is dropped.
        env->default_sigalgs = value != 0;
        if (value != 0) {
            free(env->sigalgs);
            env->sigalgs = nullptr;
        }
        return 0;
    case VTQ_ENUM_CRYPTO_BASE:
    case VTQ_ENUM_PKCS11_ACCEL:
    case VTQ_ENUM_SSL_FIPS:
    case VTQ_ENUM_JRB_FIPS:
    case VTQ_ENUM_CBC_STRICT_TLS:
    case VTQ_ENUM_CBC_STRICT_SSL:
        // Accepted and without effect: OpenSSL is the one crypto library and always checks
        // CBC padding strictly.
        return 0;
    }
    return VTQ_INVALID_ATTRIBUTE;
}

VTQ_EXPORT int vtq_attribute_get_enum(vtq_handle h, int id, int *value) {
    VtqEnv *env = as_env(h);
    VtqSoc *soc = as_soc(h);
    if (value == nullptr || (env == nullptr && soc == nullptr))
        return VTQ_INVALID_HANDLE;
    const Settings *s = soc != nullptr ? &soc->set : &env->set;
    switch (id) {
    case VTQ_ENUM_TLS10:
        *value = s->tls10 == 0 ? VTQ_TLS10_OFF : VTQ_TLS10_ON;
        return 0;
    case VTQ_ENUM_TLS11:
        *value = s->tls11 != 0;
        return 0;
    case VTQ_ENUM_TLS12:
        *value = s->tls12 != 0;
        return 0;
    case VTQ_ENUM_TLS13:
        *value = s->tls13 != 0;
        return 0;
    case VTQ_ENUM_SSLV3:
        *value = s->sslv3 == 1 ? VTQ_SSLV3_ON : VTQ_SSLV3_OFF;
        return 0;
    case VTQ_ENUM_FIPS:
        if (env == nullptr)
            break;
        *value = env->fips ? VTQ_FIPS_ON : VTQ_FIPS_OFF;
        return 0;
    }
    return VTQ_INVALID_ATTRIBUTE;
}

// The I/O record is copied, so the caller need not keep it. All three functions are required
// because the socket code calls them without a test. A null trace record turns tracing off.
VTQ_EXPORT int vtq_attribute_set_callback(vtq_handle h, int id, void *record) {
    VtqEnv *env = as_env(h);
    if (env == nullptr)
        return VTQ_INVALID_HANDLE;
    if (id == VTQ_CB_TRACE) {
        env->trace.store((vtq_trace_fn)record);
        return 0;
    }
    if (id != VTQ_CB_IO)
        return VTQ_INVALID_ATTRIBUTE;
    const VtqIoCallbacks *io = (const VtqIoCallbacks *)record;
    if (io == nullptr || io->cb_read == nullptr || io->cb_write == nullptr ||
        io->cb_sockopts == nullptr)
        return VTQ_INVALID_SETTING;
    env->io = *io;
    env->have_io = 1;
    return 0;
}

VTQ_EXPORT int vtq_attribute_get_cert_info(vtq_handle h, int id, VtqCertElem **array, int *count) {
    VtqSoc *soc = as_soc(h);
    if (soc == nullptr || array == nullptr || count == nullptr)
        return VTQ_INVALID_HANDLE;
    if (id != VTQ_ATTR_CERT_INFO)
        return VTQ_INVALID_ATTRIBUTE;
    pthread_mutex_lock(&soc->lock);
    int rc = soc->cert_info != nullptr ? 0
             : !soc->no_wait           ? VTQ_NO_CERTIFICATE
                                       : fill_cert_info(soc);
    if (rc == 0) {
        *array = soc->cert_info;
        *count = soc->ncert_info;
    }
    pthread_mutex_unlock(&soc->lock);
    return rc;
}

// Gives the DER encoding made when the database was loaded; the environment keeps it, and a later
// successful reload or a close frees it.
VTQ_EXPORT int vtq_get_cert_by_label(vtq_handle h, const char *label, unsigned char **cert,
                                     int *len) {
    VtqEnv *env = as_env(h);
    if (env == nullptr || cert == nullptr || len == nullptr)
        return VTQ_INVALID_HANDLE;
    const VtqIdentity *id = vtq_keydb_find(env->db, label);
    if (id == nullptr)
        return VTQ_LABEL_NOT_FOUND;
    *cert = id->id_der;
    *len = id->id_derlen;
    return 0;
}

// Returns static text for any code, so callers may print the result without a null test, as
// load_keydb does in its traces.
VTQ_EXPORT const char *vtq_strerror(int code) {
    switch (code) {
    case VTQ_OK:
        return "Success";
    case VTQ_INVALID_HANDLE:
        return "Invalid handle";
    case VTQ_INTERNAL_ERROR:
        return "Internal error";
    case VTQ_NO_MEMORY:
        return "Insufficient storage";
    case VTQ_INVALID_STATE:
        return "Invalid state";
    case VTQ_LABEL_NOT_FOUND:
        return "Key label not found";
    case VTQ_CERT_VALIDATION:
        return "Error validating certificate";
    case VTQ_KEYFILE_IO:
        return "Keyfile I/O error";
    case VTQ_KEYFILE_FORMAT:
        return "Keyfile invalid format";
    case VTQ_BAD_PASSWORD:
        return "Bad format or invalid password";
    case VTQ_NO_PASSWORD:
        return "No password nor stash file";
    case VTQ_KEYFILE_OPEN:
        return "Keyring file open error";
    case VTQ_NO_CIPHERS:
        return "No ciphers";
    case VTQ_NO_CERTIFICATE:
        return "No certificate";
    case VTQ_BAD_CERTIFICATE:
        return "Bad certificate";
    case VTQ_IO_ERROR:
        return "I/O error";
    case VTQ_BAD_KEYFILE_PW:
        return "Bad keyfile password";
    case VTQ_UNSUPPORTED:
        return "Unsupported";
    case VTQ_BAD_PEER:
        return "Bad peer";
    case VTQ_PERMISSION_DENIED:
        return "Permission denied";
    case VTQ_SOCKET_CLOSED:
        return "Socket closed";
    case VTQ_BAD_PROTOCOLS:
        return "Bad security type combination";
    case VTQ_HANDSHAKE_FAILED:
        return "Initialization failed";
    case VTQ_PKCS11_NOT_LOADED:
        return "PKCS11 library not loaded";
    case VTQ_WOULD_BLOCK:
        return "Would block";
    case VTQ_INVALID_ATTRIBUTE:
        return "Invalid attribute";
    case VTQ_INVALID_LENGTH:
        return "Invalid length";
    case VTQ_INVALID_ENUM:
        return "Invalid enumeration";
    case VTQ_INVALID_NUMERIC:
        return "Invalid numeric value";
    case VTQ_INVALID_SETTING:
        return "Invalid setting";
    }
    return "Unknown error";
}
