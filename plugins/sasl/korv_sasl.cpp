// The bridge from the library's plug-in interface to Cyrus SASL's client side: one Cyrus
// connection context per bind, the names and the password handed to Cyrus through callbacks,
// and every challenge and response carried by the library's bind step.
#include "korv_sasl.h"

#include <limits.h>
#include <netdb.h>
#include <pthread.h>
#include <sasl/sasl.h>
#include <sys/socket.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ldap_controls.h"

namespace {

const int max_steps = 32;

// What one bind authenticates with. The strings point into the argument words, the bind DN's
// copy and host; the secret is the bind's own copy of the password.
struct BindIdentity {
    const char *user;
    const char *authzid;
    const char *realm;
    const char *host;
    const char *secprops; // "noplain,minssf=N,..." as ldap.conf's SASL_SECPROPS; null: default
    bool nocanon;         // "nocanon=yes": the host as given, not its canonical name
    const char *cbinding; // "none" or "tls-endpoint" as ldap.conf's SASL_CBINDING; null: only
                          // for the -PLUS mechanisms, which need it
    sasl_secret_t *secret;
};

// One bind's Cyrus context with what its callbacks read. Cyrus keeps the callbacks for the
// context's life, so they live in the same block; after a bind that negotiated a security layer
// the block is the layer's context (names cleared, secret wiped) until the connection closes.
struct Session {
    BindIdentity who;
    sasl_callback_t callbacks[5];
    sasl_conn_t *conn;
    pthread_mutex_t lock; // one Cyrus call at a time on the context: its GSSAPI context is shared
    sasl_channel_binding_t cb; // the TLS session's, which Cyrus keeps a pointer to
    unsigned char cb_data[64];
};

// Clear octets per record when the server names no size.
const unsigned default_maxbufsize = 65536;

pthread_once_t client_once = PTHREAD_ONCE_INIT;
int client_init_rc = SASL_FAIL;

void *mutex_alloc(void) {
    pthread_mutex_t *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (m != nullptr && pthread_mutex_init(m, nullptr) != 0) {
        free(m);
        m = nullptr;
    }
    return m;
}

int mutex_lock(void *m) {
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(m)) == 0 ? SASL_OK : SASL_FAIL;
}

int mutex_unlock(void *m) {
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m)) == 0 ? SASL_OK : SASL_FAIL;
}

void mutex_free(void *m) {
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(m));
    free(m);
}

// Cyrus's own mutexes do nothing unless real ones are given before it starts.
void start_client(void) {
    sasl_set_mutex(mutex_alloc, mutex_lock, mutex_unlock, mutex_free);
    client_init_rc = sasl_client_init(nullptr);
}

int name_cb(void *context, int id, const char **result, unsigned *len) {
    const BindIdentity *who = static_cast<const BindIdentity *>(context);
    const char *value = id == SASL_CB_AUTHNAME ? who->user : who->authzid;
    if (id == SASL_CB_AUTHNAME && value == nullptr)
        return SASL_FAIL;
    *result = value != nullptr ? value : "";
    if (len != nullptr)
        *len = static_cast<unsigned>(strlen(*result));
    return SASL_OK;
}

int pass_cb(sasl_conn_t *conn, void *context, int id, sasl_secret_t **secret) {
    const BindIdentity *who = static_cast<const BindIdentity *>(context);
    if (who->secret == nullptr)
        return SASL_FAIL;
    *secret = who->secret;
    return SASL_OK;
}

int realm_cb(void *context, int id, const char **available, const char **result) {
    const BindIdentity *who = static_cast<const BindIdentity *>(context);
    *result = who->realm != nullptr                             ? who->realm
              : available != nullptr && available[0] != nullptr ? available[0]
                                                                : "";
    return SASL_OK;
}

// ldap.conf's truth values.
bool is_yes(const char *v) {
    return strcasecmp(v, "yes") == 0 || strcasecmp(v, "on") == 0 || strcasecmp(v, "true") == 0 ||
           strcmp(v, "1") == 0;
}

// The mechanisms that bind the exchange to the TLS session (SCRAM-SHA-256-PLUS, GS2-KRB5-PLUS).
bool is_plus(const char *mechanism) {
    size_t n = strlen(mechanism);
    return n > 5 && strcasecmp(mechanism + n - 5, "-PLUS") == 0;
}

// Reads "key=value" words into the identity; a word without a known key is the user name when
// take_plain is set. Later words win.
void read_words(char *const *words, int count, bool take_plain, BindIdentity *who) {
    for (int i = 0; words != nullptr && i < count && words[i] != nullptr; i++) {
        const char *w = words[i];
        if (strncmp(w, "user=", 5) == 0)
            who->user = w + 5;
        else if (strncmp(w, "authzid=", 8) == 0)
            who->authzid = w + 8;
        else if (strncmp(w, "realm=", 6) == 0)
            who->realm = w + 6;
        else if (strncmp(w, "host=", 5) == 0)
            who->host = w + 5;
        else if (strncmp(w, "secprops=", 9) == 0)
            who->secprops = w + 9;
        else if (strncmp(w, "nocanon=", 8) == 0)
            who->nocanon = is_yes(w + 8);
        else if (strncmp(w, "cbinding=", 9) == 0)
            who->cbinding = w + 9;
        else if (take_plain)
            who->user = w;
    }
}

// The first host of a host string, without port or brackets, written into `out`.
void first_host(const char *hosts, char *out, size_t size) {
    out[0] = '\0';
    if (hosts == nullptr)
        return;
    hosts += strspn(hosts, " ");
    size_t len = strcspn(hosts, " ");
    const char *start = hosts;
    if (*start == '[') {
        const char *close = static_cast<const char *>(memchr(start, ']', len));
        start++;
        len = close != nullptr ? static_cast<size_t>(close - start) : len - 1;
    } else {
        const char *colon = static_cast<const char *>(memchr(start, ':', len));
        // One colon is a port; several are a bare IPv6 address.
        if (colon != nullptr && memchr(colon + 1, ':', len - (colon + 1 - start)) == nullptr)
            len = static_cast<size_t>(colon - start);
    }
    if (len >= size)
        len = size - 1;
    memcpy(out, start, len);
    out[len] = '\0';
}

// Cyrus keeps every callback as int (*)(void); the cast goes through the generic function type.
template <typename F> int (*as_callback(F *fn))(void) {
    return reinterpret_cast<int (*)(void)>(reinterpret_cast<void (*)(void)>(fn));
}

void *row(const LDAPPluginFuncs *funcs, LDAPPluginPB *pb, int id) {
    void *value = nullptr;
    return funcs->pf_pblock_get(pb, id, &value) == 0 ? value : nullptr;
}

// The security properties of a text of comma-separated words, as ldap.conf's SASL_SECPROPS
// has them; the default is libldap's: noanonymous,noplain, any security layer the mechanism and
// the server agree on (minssf 0, maxssf unbounded) and records of up to 64 KiB received. false
// for a word it does not know.
bool parse_secprops(const char *text, sasl_security_properties_t *props) {
    static const struct {
        const char *word;
        unsigned flag;
    } flags[] = {{"noplain", SASL_SEC_NOPLAINTEXT},        {"noactive", SASL_SEC_NOACTIVE},
                 {"nodict", SASL_SEC_NODICTIONARY},        {"noanonymous", SASL_SEC_NOANONYMOUS},
                 {"forwardsec", SASL_SEC_FORWARD_SECRECY}, {"passcred", SASL_SEC_PASS_CREDENTIALS}};
    static const struct {
        const char *key;
        unsigned long most;
    } keys[] = {{"minssf=", INT_MAX}, {"maxssf=", INT_MAX}, {"maxbufsize=", 0xffffff}};
    props->security_flags = SASL_SEC_NOANONYMOUS | SASL_SEC_NOPLAINTEXT;
    props->min_ssf = 0;
    props->max_ssf = INT_MAX;
    props->maxbufsize = default_maxbufsize;
    if (text == nullptr)
        return true;
    props->security_flags = 0;
    while (*text != '\0') {
        size_t n = strcspn(text, ",");
        bool known = n == 4 && strncmp(text, "none", 4) == 0;
        for (const auto &f : flags)
            if (strlen(f.word) == n && strncmp(text, f.word, n) == 0) {
                props->security_flags |= f.flag;
                known = true;
            }
        for (const auto &k : keys) {
            size_t len = strlen(k.key);
            char *end = nullptr;
            if (n > len && strncmp(text, k.key, len) == 0) {
                unsigned long v = strtoul(text + len, &end, 10);
                known = end == text + n && v <= k.most;
                if (known && k.key[1] == 'i')
                    props->min_ssf = static_cast<sasl_ssf_t>(v);
                else if (known && k.key[1] == 'a' && k.key[3] == 's')
                    props->max_ssf = static_cast<sasl_ssf_t>(v);
                else if (known)
                    props->maxbufsize = static_cast<unsigned>(v);
            }
        }
        if (!known)
            return false;
        text += n;
        text += *text == ',';
    }
    return true;
}

// Whether Cyrus would start the mechanism with the properties `open`: the probe that tells why
// a start found no mechanism.
bool starts_with(const char *mechanism, const char *host, sasl_callback_t *callbacks,
                 const sasl_security_properties_t *open, sasl_ssf_t tls_ssf) {
    sasl_conn_t *probe = nullptr;
    const char *out = nullptr;
    unsigned outlen = 0;
    bool starts =
        sasl_client_new("ldap", host, nullptr, nullptr, callbacks, 0, &probe) == SASL_OK &&
        sasl_setprop(probe, SASL_SEC_PROPS, open) == SASL_OK &&
        (tls_ssf == 0 || sasl_setprop(probe, SASL_SSF_EXTERNAL, &tls_ssf) == SASL_OK) &&
        sasl_client_start(probe, mechanism, nullptr, &out, &outlen, nullptr) != SASL_NOMECH;
    sasl_dispose(&probe);
    return starts;
}

// The security layer's codec on a Session; Cyrus's own framing is the records' (RFC 4422).
int layer_call(void *ctx,
               int (*fn)(sasl_conn_t *, const char *, unsigned, const char **, unsigned *),
               const char *in, unsigned len, const char **out, unsigned *outlen) {
    Session *s = static_cast<Session *>(ctx);
    pthread_mutex_lock(&s->lock);
    int rc = fn(s->conn, in, len, out, outlen);
    pthread_mutex_unlock(&s->lock);
    return rc == SASL_OK ? 0 : -1;
}

int layer_wrap(void *ctx, const char *in, unsigned len, const char **out, unsigned *outlen) {
    return layer_call(ctx, sasl_encode, in, len, out, outlen);
}

int layer_unwrap(void *ctx, const char *in, unsigned len, const char **out, unsigned *outlen) {
    return layer_call(ctx, sasl_decode, in, len, out, outlen);
}

void session_free(void *ctx) {
    Session *s = static_cast<Session *>(ctx);
    if (s == nullptr)
        return;
    sasl_dispose(&s->conn);
    if (s->who.secret != nullptr) {
        explicit_bzero(s->who.secret->data, s->who.secret->len);
        free(s->who.secret);
    }
    pthread_mutex_destroy(&s->lock);
    free(s);
}

const BerSaslCodec layer_codec = {layer_wrap, layer_unwrap, session_free};

// Records a refusal before anything was sent and gives 86.
int refuse(const LDAPPluginFuncs *funcs, LDAP *ld, const char *text) {
    funcs->pf_set_error(ld, LDAP_AUTH_UNKNOWN, text);
    return LDAP_AUTH_UNKNOWN;
}

// Records a local failure with Cyrus's text and gives 82.
int local_failure(const LDAPPluginFuncs *funcs, LDAP *ld, sasl_conn_t *conn, const char *what) {
    const char *detail = conn != nullptr ? sasl_errdetail(conn) : "no SASL client";
    size_t size = strlen(what) + strlen(detail) + 3;
    char *text = static_cast<char *>(malloc(size));
    if (text != nullptr) {
        strcpy(text, what);
        strcat(text, ": ");
        strcat(text, detail);
    }
    funcs->pf_set_error(ld, LDAP_LOCAL_ERROR, text != nullptr ? text : what);
    free(text);
    return LDAP_LOCAL_ERROR;
}

// After a bind the exchange of which negotiated a layer (SSF above 0): hands the session to the
// connection as its layer. 0 (also without a layer; *installed tells), or the library's code.
int install_layer(const LDAPPluginFuncs *funcs, LDAP *ld, Session *s,
                  const sasl_security_properties_t *props, bool *installed) {
    const void *value = nullptr;
    *installed = false;
    if (sasl_getprop(s->conn, SASL_SSF, &value) != SASL_OK || value == nullptr ||
        *static_cast<const sasl_ssf_t *>(value) == 0)
        return 0;
    const void *maxout = nullptr;
    if (sasl_getprop(s->conn, SASL_MAXOUTBUF, &maxout) != SASL_OK || maxout == nullptr ||
        *static_cast<const unsigned *>(maxout) == 0)
        return local_failure(funcs, ld, s->conn, "SASL security layer without a buffer size");
    // Nothing the callbacks could read stays behind: the names pointed into the bind's words.
    s->who.user = s->who.authzid = s->who.realm = s->who.host = nullptr;
    if (s->who.secret != nullptr) {
        explicit_bzero(s->who.secret->data, s->who.secret->len);
        free(s->who.secret);
        s->who.secret = nullptr;
    }
    *installed = true; // the session is the library's from here, whatever the result
    return funcs->pf_sasl_layer_install(ld, &layer_codec, s, *static_cast<const unsigned *>(maxout),
                                        props->maxbufsize);
}

// The exchange itself: start, then one bind step per message until the server ends it. Gives
// the result code; *local receives the Cyrus code of a local failure, else SASL_OK.
int exchange(const LDAPPluginFuncs *funcs, LDAP *ld, sasl_conn_t *conn, const char *mechanism,
             LDAPControl **sctrls, int *local) {
    const char *out = nullptr;
    unsigned outlen = 0;
    const char *chosen = nullptr;
    *local = SASL_OK;
    int rc = sasl_client_start(conn, mechanism, nullptr, &out, &outlen, &chosen);
    if (rc == SASL_NOMECH) {
        *local = rc;
        return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    }
    for (int step = 0; step < max_steps; step++) {
        if (rc != SASL_OK && rc != SASL_CONTINUE) {
            *local = rc;
            return local_failure(funcs, ld, conn, "SASL client step failed");
        }
        struct berval cred = {outlen, const_cast<char *>(out)};
        struct berval *server = nullptr;
        int code = funcs->pf_sasl_bind_step(ld, "", mechanism, out != nullptr ? &cred : nullptr,
                                            sctrls, &server);
        const char *in = server != nullptr ? server->bv_val : nullptr;
        unsigned inlen = server != nullptr ? server->bv_len : 0;
        if (code == LDAP_SASL_BIND_IN_PROGRESS) {
            rc = sasl_client_step(conn, in, inlen, nullptr, &out, &outlen);
            funcs->pf_bvfree(server);
            continue;
        }
        if (code == 0 && (rc == SASL_CONTINUE || inlen > 0)) {
            // The server's last word (SCRAM's signature, DIGEST-MD5's rspauth) must verify.
            rc = sasl_client_step(conn, in, inlen, nullptr, &out, &outlen);
            if (rc != SASL_OK) {
                *local = rc;
                code = local_failure(funcs, ld, conn, "the server's final message failed");
            }
        }
        funcs->pf_bvfree(server);
        return code;
    }
    *local = SASL_FAIL;
    funcs->pf_set_error(ld, LDAP_LOCAL_ERROR, "SASL exchange did not end");
    return LDAP_LOCAL_ERROR;
}

int sasl_bind(LDAPPluginPB *pb) {
    const LDAPPluginFuncs *funcs = ldap_plugin_pblock_funcs(pb);
    if (funcs == nullptr || funcs->pf_version < LDAP_PLUGIN_FUNCS_VERSION)
        return LDAP_LOCAL_ERROR;
    LDAP *ld = static_cast<LDAP *>(row(funcs, pb, LDAP_PB_LD));
    const char *mechanism = static_cast<const char *>(row(funcs, pb, LDAP_PB_BIND_MECHANISM));
    const char *dn = static_cast<const char *>(row(funcs, pb, LDAP_PB_BIND_DN));
    if (dn == nullptr) // GSSAPI's block: the same words, for the properties and the host
        dn = static_cast<const char *>(row(funcs, pb, LDAP_PB_KORV_GSSAPI_DN));
    const struct berval *cred =
        static_cast<const struct berval *>(row(funcs, pb, LDAP_PB_BIND_CRED));
    int argc = static_cast<int>(reinterpret_cast<intptr_t>(row(funcs, pb, LDAP_PB_PLUGIN_ARGC)));
    char **argv = static_cast<char **>(row(funcs, pb, LDAP_PB_PLUGIN_ARGV));
    int *gss_status = static_cast<int *>(row(funcs, pb, LDAP_PB_GSSAPI_STATUS));
    sasl_ssf_t tls_ssf =
        static_cast<sasl_ssf_t>(reinterpret_cast<intptr_t>(row(funcs, pb, LDAP_PB_KORV_SSF)));
    char text[256];
    LDAPControl **sctrls = static_cast<LDAPControl **>(row(funcs, pb, LDAP_PB_SERVER_CONTROLS));

    char host[NI_MAXHOST];
    char *dn_copy = nullptr;
    char *dn_words[LDAP_PLUGIN_MAX_ARGS] = {};
    char *save = nullptr;
    int dn_count = 0;
    int sasl_rc = SASL_NOMEM;
    int rc = LDAP_NO_MEMORY;
    bool installed = false;
    sasl_security_properties_t secprops = {};
    Session *s = static_cast<Session *>(calloc(1, sizeof(Session)));
    BindIdentity *who = s != nullptr ? &s->who : nullptr;

    if (gss_status != nullptr)
        *gss_status = 0;
    if (s == nullptr)
        goto done;
    pthread_mutex_init(&s->lock, nullptr);
    s->callbacks[0] = {SASL_CB_USER, as_callback(name_cb), who};
    s->callbacks[1] = {SASL_CB_AUTHNAME, as_callback(name_cb), who};
    s->callbacks[2] = {SASL_CB_PASS, as_callback(pass_cb), who};
    s->callbacks[3] = {SASL_CB_GETREALM, as_callback(realm_cb), who};
    s->callbacks[4] = {SASL_CB_LIST_END, nullptr, nullptr};
    read_words(argv, argc, false, who);
    if (dn != nullptr && *dn != '\0') {
        dn_copy = strdup(dn);
        if (dn_copy == nullptr)
            goto done;
        for (char *p = strtok_r(dn_copy, " \t", &save);
             p != nullptr && dn_count < LDAP_PLUGIN_MAX_ARGS; p = strtok_r(nullptr, " \t", &save))
            dn_words[dn_count++] = p;
        read_words(dn_words, dn_count, true, who);
    }
    // A host given as a word is used as it is; the handle's first host is canonicalised unless
    // told not to.
    if (who->host != nullptr) {
        snprintf(host, sizeof host, "%s", who->host);
    } else {
        first_host(static_cast<const char *>(row(funcs, pb, LDAP_PB_HOST)), host, sizeof host);
        if (!who->nocanon) // a forward look-up of a name, a reverse one of an address
            funcs->pf_canonical_host(ld, host, static_cast<int>(sizeof host));
    }
    who->host = host;
    if (cred != nullptr && cred->bv_val != nullptr) {
        who->secret = static_cast<sasl_secret_t *>(malloc(sizeof(sasl_secret_t) + cred->bv_len));
        if (who->secret == nullptr)
            goto done;
        who->secret->len = cred->bv_len;
        memcpy(who->secret->data, cred->bv_val, cred->bv_len);
        who->secret->data[cred->bv_len] = '\0';
    }

    pthread_once(&client_once, start_client);
    if (client_init_rc != SASL_OK) {
        sasl_rc = client_init_rc;
        rc = local_failure(funcs, ld, nullptr, "SASL client start-up failed");
        goto done;
    }
    sasl_rc = sasl_client_new("ldap", who->host, nullptr, nullptr, s->callbacks, 0, &s->conn);
    if (sasl_rc != SASL_OK) {
        rc = local_failure(funcs, ld, s->conn, "SASL client context");
        goto done;
    }
    if (!parse_secprops(who->secprops, &secprops)) {
        snprintf(text, sizeof text, "bad SASL security properties \"%.128s\"", who->secprops);
        rc = refuse(funcs, ld, text);
        goto done;
    }
    // In clear no mechanism may send the password as it is, whatever the properties say; over
    // TLS the connection's strength counts as Cyrus's external layer, and a security layer is
    // negotiated inside TLS only where the properties ask for more than TLS gives.
    if (tls_ssf == 0)
        secprops.security_flags |= SASL_SEC_NOPLAINTEXT;
    else
        secprops.security_flags &= ~static_cast<unsigned>(SASL_SEC_NOPLAINTEXT);
    if (who->cbinding != nullptr && strcasecmp(who->cbinding, "none") != 0 &&
        strcasecmp(who->cbinding, "tls-endpoint") != 0) {
        snprintf(text, sizeof text,
                 "cbinding=%.64s: only tls-endpoint (tls-server-end-point) or none is offered",
                 who->cbinding);
        rc = refuse(funcs, ld, text);
        goto done;
    }
    sasl_rc = sasl_setprop(s->conn, SASL_SEC_PROPS, &secprops);
    if (sasl_rc == SASL_OK && tls_ssf > 0)
        sasl_rc = sasl_setprop(s->conn, SASL_SSF_EXTERNAL, &tls_ssf);
    if (sasl_rc == SASL_OK && tls_ssf > 0 &&
        (who->cbinding != nullptr ? strcasecmp(who->cbinding, "tls-endpoint") == 0
                                  : is_plus(mechanism))) {
        // Binds the exchange to this TLS session: a man in the middle who ends TLS himself
        // presents another certificate, and the server's check fails.
        int n = funcs->pf_tls_endpoint(ld, s->cb_data, sizeof s->cb_data);
        if (n > 0) {
            s->cb = {"tls-server-end-point", 0, static_cast<unsigned long>(n), s->cb_data};
            sasl_rc = sasl_setprop(s->conn, SASL_CHANNEL_BINDING, &s->cb);
        }
    }
    if (sasl_rc != SASL_OK) {
        rc = local_failure(funcs, ld, s->conn, "SASL security properties");
        goto done;
    }
    rc = exchange(funcs, ld, s->conn, mechanism, sctrls, &sasl_rc);
    if (rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION) {
        // Why Cyrus found no mechanism: the password in the clear, or a security layer asked
        // for that the mechanism cannot give.
        sasl_security_properties_t open = secprops;
        open.security_flags &= ~static_cast<unsigned>(SASL_SEC_NOPLAINTEXT);
        sasl_security_properties_t weaker = secprops;
        weaker.min_ssf = 0;
        if (is_plus(mechanism) && s->cb.name == nullptr) {
            snprintf(text, sizeof text, "%.64s binds to a TLS session: %s", mechanism,
                     tls_ssf == 0 ? "refused on a connection without TLS (use ldaps:// or "
                                    "StartTLS)"
                                  : "no channel binding given (cbinding=none, or the toolkit "
                                    "gives none)");
            rc = refuse(funcs, ld, text);
        } else if (tls_ssf == 0 &&
                   starts_with(mechanism, who->host, s->callbacks, &open, tls_ssf)) {
            snprintf(text, sizeof text,
                     "%.64s sends the password in the clear: refused on a connection without "
                     "TLS (use ldaps:// or StartTLS)",
                     mechanism);
            rc = refuse(funcs, ld, text);
        } else if (secprops.min_ssf > tls_ssf &&
                   starts_with(mechanism, who->host, s->callbacks, &weaker, tls_ssf)) {
            snprintf(text, sizeof text,
                     "minssf=%u asks for more than %.64s and the connection's %u bits of TLS "
                     "give",
                     static_cast<unsigned>(secprops.min_ssf), mechanism,
                     static_cast<unsigned>(tls_ssf));
            rc = refuse(funcs, ld, text);
        }
    }
    if (rc == 0)
        rc = install_layer(funcs, ld, s, &secprops, &installed);

done:
    if (gss_status != nullptr) {
        // GSSAPI binds: option 55 and the extended error of a failure.
        *gss_status = rc == 0 ? 1 : sasl_rc != SASL_OK ? 2 : 3;
        if (rc != 0)
            funcs->pf_pblock_set(
                pb, LDAP_PB_GSSAPI_EXTERROR,
                reinterpret_cast<void *>(static_cast<intptr_t>(sasl_rc != SASL_OK ? sasl_rc : rc)));
    }
    if (!installed)
        session_free(s);
    free(dn_copy);
    return rc;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int ldap_plugin_init(LDAPPluginPB *pb,
                                                                       const char *name) {
    const LDAPPluginFuncs *funcs = ldap_plugin_pblock_funcs(pb);
    if (funcs == nullptr)
        return 0;
    pthread_once(&client_once, start_client);
    if (client_init_rc != SASL_OK)
        return 1;
    return funcs->pf_pblock_set(pb, LDAP_PB_PLUGIN_BIND_FN, reinterpret_cast<void *>(sasl_bind)) ==
                   0
               ? 0
               : 1;
}
