// The bridge from the library's plug-in interface to Cyrus SASL's client side: one Cyrus
// connection context per bind, the names and the password handed to Cyrus through callbacks,
// and every challenge and response carried by the library's bind step.
#include "korv_sasl.h"

#include <pthread.h>
#include <sasl/sasl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    sasl_secret_t *secret;
};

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
// has them; libldap's default is noanonymous,noplain. false for a word it does not know. No
// security layer is negotiated here, so maxssf and maxbufsize are read and not used.
bool parse_secprops(const char *text, sasl_security_properties_t *props) {
    static const struct {
        const char *word;
        unsigned flag;
    } flags[] = {{"noplain", SASL_SEC_NOPLAINTEXT},       {"noactive", SASL_SEC_NOACTIVE},
                 {"nodict", SASL_SEC_NODICTIONARY},       {"noanonymous", SASL_SEC_NOANONYMOUS},
                 {"forwardsec", SASL_SEC_FORWARD_SECRECY}, {"passcred", SASL_SEC_PASS_CREDENTIALS}};
    props->security_flags = SASL_SEC_NOANONYMOUS | SASL_SEC_NOPLAINTEXT;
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
        static const char *const keys[] = {"minssf=", "maxssf=", "maxbufsize="};
        for (const char *key : keys) {
            size_t k = strlen(key);
            char *end = nullptr;
            if (n > k && strncmp(text, key, k) == 0) {
                unsigned long v = strtoul(text + k, &end, 10);
                known = end == text + n && v <= 65535;
                if (known && key[1] == 'i')
                    props->min_ssf = static_cast<sasl_ssf_t>(v);
            }
        }
        if (!known)
            return false;
        text += n;
        text += *text == ',';
    }
    return true;
}

// Whether Cyrus would perform the mechanism if plain-text passwords were allowed: the reason
// why a start refused on a connection in clear.
bool sends_password_in_clear(const char *mechanism, const char *host, sasl_callback_t *callbacks,
                             const sasl_security_properties_t *props) {
    sasl_conn_t *probe = nullptr;
    sasl_security_properties_t open = *props;
    open.security_flags &= ~static_cast<unsigned>(SASL_SEC_NOPLAINTEXT);
    const char *out = nullptr;
    unsigned outlen = 0;
    bool plain = sasl_client_new("ldap", host, nullptr, nullptr, callbacks, 0, &probe) == SASL_OK &&
                 sasl_setprop(probe, SASL_SEC_PROPS, &open) == SASL_OK &&
                 sasl_client_start(probe, mechanism, nullptr, &out, &outlen, nullptr) != SASL_NOMECH;
    sasl_dispose(&probe);
    return plain;
}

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
    const struct berval *cred =
        static_cast<const struct berval *>(row(funcs, pb, LDAP_PB_BIND_CRED));
    int argc = static_cast<int>(reinterpret_cast<intptr_t>(row(funcs, pb, LDAP_PB_PLUGIN_ARGC)));
    char **argv = static_cast<char **>(row(funcs, pb, LDAP_PB_PLUGIN_ARGV));
    int *gss_status = static_cast<int *>(row(funcs, pb, LDAP_PB_GSSAPI_STATUS));
    sasl_ssf_t tls_ssf = static_cast<sasl_ssf_t>(
        reinterpret_cast<intptr_t>(row(funcs, pb, LDAP_PB_KORV_SSF)));
    char text[256];
    LDAPControl **sctrls = static_cast<LDAPControl **>(row(funcs, pb, LDAP_PB_SERVER_CONTROLS));

    BindIdentity who = {};
    char host[256];
    first_host(static_cast<const char *>(row(funcs, pb, LDAP_PB_HOST)), host, sizeof host);
    who.host = host;
    read_words(argv, argc, false, &who);
    char *dn_copy = nullptr;
    char *dn_words[LDAP_PLUGIN_MAX_ARGS] = {};
    char *save = nullptr;
    int dn_count = 0;
    sasl_conn_t *conn = nullptr;
    int sasl_rc = SASL_NOMEM;
    int rc = LDAP_NO_MEMORY;
    sasl_callback_t callbacks[] = {
        {SASL_CB_USER, as_callback(name_cb), &who}, {SASL_CB_AUTHNAME, as_callback(name_cb), &who},
        {SASL_CB_PASS, as_callback(pass_cb), &who}, {SASL_CB_GETREALM, as_callback(realm_cb), &who},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    sasl_security_properties_t secprops = {};

    if (gss_status != nullptr)
        *gss_status = 0;
    if (dn != nullptr && *dn != '\0') {
        dn_copy = strdup(dn);
        if (dn_copy == nullptr)
            goto done;
        for (char *p = strtok_r(dn_copy, " \t", &save);
             p != nullptr && dn_count < LDAP_PLUGIN_MAX_ARGS; p = strtok_r(nullptr, " \t", &save))
            dn_words[dn_count++] = p;
        read_words(dn_words, dn_count, true, &who);
    }
    if (cred != nullptr && cred->bv_val != nullptr) {
        who.secret = static_cast<sasl_secret_t *>(malloc(sizeof(sasl_secret_t) + cred->bv_len));
        if (who.secret == nullptr)
            goto done;
        who.secret->len = cred->bv_len;
        memcpy(who.secret->data, cred->bv_val, cred->bv_len);
        who.secret->data[cred->bv_len] = '\0';
    }

    pthread_once(&client_once, start_client);
    if (client_init_rc != SASL_OK) {
        sasl_rc = client_init_rc;
        rc = local_failure(funcs, ld, nullptr, "SASL client start-up failed");
        goto done;
    }
    sasl_rc = sasl_client_new("ldap", who.host, nullptr, nullptr, callbacks, 0, &conn);
    if (sasl_rc != SASL_OK) {
        rc = local_failure(funcs, ld, conn, "SASL client context");
        goto done;
    }
    if (!parse_secprops(who.secprops, &secprops)) {
        snprintf(text, sizeof text, "bad SASL security properties \"%.128s\"", who.secprops);
        rc = refuse(funcs, ld, text);
        goto done;
    }
    if (secprops.min_ssf > tls_ssf) {
        snprintf(text, sizeof text,
                 "minssf=%u asks for more than the connection's %u bits: no SASL security "
                 "layer is negotiated here; use ldaps:// or StartTLS",
                 static_cast<unsigned>(secprops.min_ssf), static_cast<unsigned>(tls_ssf));
        rc = refuse(funcs, ld, text);
        goto done;
    }
    // In clear no mechanism may send the password as it is, whatever the properties say; over
    // TLS the connection's strength counts as Cyrus's external layer.
    if (tls_ssf == 0)
        secprops.security_flags |= SASL_SEC_NOPLAINTEXT;
    else
        secprops.security_flags &= ~static_cast<unsigned>(SASL_SEC_NOPLAINTEXT);
    // No security layer: the library does not wrap traffic after a bind.
    secprops.max_ssf = 0;
    secprops.maxbufsize = 0;
    sasl_rc = sasl_setprop(conn, SASL_SEC_PROPS, &secprops);
    if (sasl_rc == SASL_OK && tls_ssf > 0)
        sasl_rc = sasl_setprop(conn, SASL_SSF_EXTERNAL, &tls_ssf);
    if (sasl_rc != SASL_OK) {
        rc = local_failure(funcs, ld, conn, "SASL security properties");
        goto done;
    }
    rc = exchange(funcs, ld, conn, mechanism, sctrls, &sasl_rc);
    if (rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION && tls_ssf == 0 &&
        sends_password_in_clear(mechanism, who.host, callbacks, &secprops)) {
        snprintf(text, sizeof text,
                 "%.64s sends the password in the clear: refused on a connection without TLS "
                 "(use ldaps:// or StartTLS)",
                 mechanism);
        rc = refuse(funcs, ld, text);
    }

done:
    if (gss_status != nullptr) {
        // GSSAPI binds: option 55 and the extended error of a failure.
        *gss_status = rc == 0 ? 1 : sasl_rc != SASL_OK ? 2 : 3;
        if (rc != 0)
            funcs->pf_pblock_set(
                pb, LDAP_PB_GSSAPI_EXTERROR,
                reinterpret_cast<void *>(static_cast<intptr_t>(sasl_rc != SASL_OK ? sasl_rc : rc)));
    }
    sasl_dispose(&conn);
    if (who.secret != nullptr) {
        explicit_bzero(who.secret->data, who.secret->len);
        free(who.secret);
    }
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
