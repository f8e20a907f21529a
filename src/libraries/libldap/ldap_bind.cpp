// Binds. Every bind is an ordinary request: an id from the connection's message table, a fast
// BER element, one write; the synchronous forms then wait for the bind response. Passwords and
// credentials are never traced.
#include "ldap_bind.h"

#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "debug.h"
#include "decode.h"
#include "fber_io.h"
#include "fencode.h"
#include "ldap_clientosutils.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_plugin.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_ssl.h"
#include "ldap_utils.h"

namespace {

// The public calls bracket their work with ldap_start_operation and ldap_end_operation, and the
// requests they encode here are built and written by send_bind. The synchronous forms then hand
// the message id to wait_for_bind, while the asynchronous ones return it. A synchronous SASL bind
// other than EXTERNAL is first offered to a plug-in through a parameter block. That block carries
// plugin_funcs, by which the plug-in's own steps come back to ldap_sasl_bind_encode_and_send.
// Codes are recorded on the handle as well as returned, so the order of recording matters wherever
// a plug-in or a later step may have set a more exact text.
const char ldap_src[] = "src/libraries/libldap/ldap_bind";

// Keeps the low 32 bits of a pointer, the width that %x prints: 0x7f0012345678 is traced as
// 12345678. For trace output only, as the value cannot be turned back into a pointer.
unsigned as_hex(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// Records rc, keeping the text that the failing step (opening the secure connection, say)
// recorded with the same code.
void keep_text_of(LDAP *ld, int rc) {
    if (rc == 0 || ldap_get_errno_direct(ld) != rc)
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
}

// The bind request up to its controls: simple when mechanism is null, SASL otherwise. -1 when
// the encoding failed.
int put_bind(BerElement *ber, int id, int version, const char *dn, const char *password,
             const char *mechanism, struct berval *cred) {
    // A null name is sent as the empty name, since the s format below needs a string.
    if (dn == nullptr)
        dn = "";
    // The format opens two sequences and closes one. The outer message stays open so that
    // send_bind can append the controls before it writes the last brace.
    if (mechanism == nullptr)
        return fber_printf(ber, "{it{ists}", id, LDAP_REQ_BIND, version, dn, LDAP_AUTH_SIMPLE,
                           password != nullptr ? password : "");
    // Three sequences are opened here: message, bind request and SASL credentials. The closing
    // "}}" ends the inner two, leaving the message open as in the simple form. 0xa3 is the
    // context-specific, constructed tag 3 (0x80 + 0x20 + 3) by which LDAP marks the SASL choice. A
    // null cred leaves the credentials element out, whereas a cred of length 0 writes an empty
    // one; the EXTERNAL retry in ldap_sasl_bind_int depends on that difference.
    if (fber_printf(ber, "{it{ist{s", id, LDAP_REQ_BIND, version, dn, 0xa3u, mechanism) == -1 ||
        (cred != nullptr &&
         fber_printf_w(ber, "o", cred->bv_val, static_cast<int>(cred->bv_len)) == -1) ||
        fber_printf(ber, "}}") == -1)
        return -1;
    return 0;
}

// Encodes and sends one bind request: simple when mechanism is null, SASL otherwise. On
// failure nothing of the request stays in the table and the code is returned (not recorded).
int send_bind(LDAP *ld, struct LDAPConn *lc, const char *dn, const char *password,
              const char *mechanism, struct berval *cred, LDAPControl **sctrls, int *msgidp) {
    // The request belongs to lc from the start, so its id comes from the table of the connection
    // it will be written to.
    LDAPMessage *request = ldap_msginit(lc);
    if (request == nullptr) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_simple_bind_direct: returning rc=%d, error=LDAP_NO_MEMORY\n",
                   LDAP_NO_MEMORY);
        return LDAP_NO_MEMORY;
    }
    BerElement *ber = nullptr;
    // The buffer size is worked out before encoding. For a simple bind mechanism and cred are
    // null, for SASL password is null, so each of the terms has to cope with an absent value.
    // Credentials of 300 bytes count as 305, the extra five leaving room for their tag and length.
    size_t size = LDAP_REQUEST_ENVELOPE + ldap_request_strlen(dn) + ldap_request_strlen(password) +
                  ldap_request_strlen(mechanism) + (cred != nullptr ? cred->bv_len + 5 : 0) +
                  ctrls_encoded_size(sctrls);
    int rc = ldap_request_begin(ld, request, &ber, size);
    if (rc != 0)
        return rc;
    // The id goes into the encoded message, so it is read only once ldap_request_begin has
    // succeeded.
    int id = request->msg_id;
    int version = 0;
    rc = ldap_get_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // The first failing step ends the chain. The final "}" closes the message that put_bind left
    // open, and so has to come after the controls.
    if (rc == 0 && (put_bind(ber, id, version, dn, password, mechanism, cred) == -1 ||
                    put_ctrls_into_ber(ber, sctrls) != 0 || fber_printf(ber, "}") == -1))
        rc = LDAP_ENCODING_ERROR;
    // Called with a failure code in rc too: request and ber are handed over on both outcomes, and
    // this function touches neither afterwards.
    return ldap_request_send(ld, request, ber, rc, LDAP_REQ_BIND, nullptr, msgidp);
}

// The bind response for id: its code, with the controls kept as the connection's bind
// controls when keep_controls is set.
int wait_for_bind(LDAP *ld, int id, struct berval **servercredp, int keep_controls) {
    LDAPMessage *res = nullptr;
    // On -1 there is no result to parse, and the reason is read from the handle.
    if (ldap_result_int(ld, id, 1, nullptr, &res) == -1)
        return ldap_get_errno_direct(ld);
    // The last argument of 1 gives res away to be freed, so this return needs no clean-up.
    if (!keep_controls)
        return ldap_result2error(ld, res, 1);
    LDAPControl **ctrls = nullptr;
    // Freeing is declined with the last argument of 0, because res is parsed a second time below
    // for the server's code and credentials.
    int rc = ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &ctrls, 0);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_sasl_bind_s_int: couldn't parse result for controls. rc = %d\n", rc);
        // Controls that cannot be parsed do not fail the bind. The connection's bind controls are
        // then set from an empty list, and the outcome still comes from the second parse.
        ctrls = nullptr;
    }
    ldap_set_bind_controls_direct(ld, ctrls);
    ldap_controls_free(ctrls);
    // The server's result code is taken here, not from the rc above, which tells only whether the
    // controls could be parsed. The final 1 releases res.
    return ldap_parse_sasl_bind_result_direct(ld, res, servercredp, 1);
}

// A synchronous SASL bind with credentials and no plug-in that performs its mechanism: 86,
// recorded with a text that names the mechanism, and nothing sent.
int refuse_unperformed(LDAP *ld, const char *mechanism) {
    char text[160];
    snprintf(text, sizeof(text), "no plug-in performs %.64s; see zunldap.conf", mechanism);
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_sasl_bind_int: %s\n", text);
    ldap_set_lderrno_direct(ld, LDAP_AUTH_UNKNOWN, nullptr, text);
    return LDAP_AUTH_UNKNOWN;
}

// The credentials as a zero-terminated password, or null without credentials.
int cred_as_password(struct berval *cred, char **password) {
    *password = nullptr;
    // Absent credentials are a success with a null password, which put_bind encodes as the empty
    // string. Callers therefore have to test the return code, not the pointer, to detect lack of
    // memory.
    if (cred == nullptr || cred->bv_val == nullptr)
        return 0;
    *password = strndup(cred->bv_val, cred->bv_len);
    return *password == nullptr ? LDAP_NO_MEMORY : 0;
}

// One step of a plug-in's exchange: a SASL bind on the calling thread's default connection,
// which is the connection the plug-in's bind runs on.
int plugin_bind_step(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                     LDAPControl **sctrls, struct berval **servercred) {
    // Cleared before anything can fail, so that a plug-in never finds a stale pointer after a step
    // that was not sent.
    if (servercred != nullptr)
        *servercred = nullptr;
    int id = -1;
    // The null connection selects the default one, the same choice ldap_sasl_bind_call_plugin
    // makes before it takes lc_sasl_mutex.
    int rc = ldap_sasl_bind_encode_and_send(ld, dn, mechanism, cred, sctrls, &id, nullptr);
    if (rc != 0) {
        // Recorded again here because ldap_sasl_bind_encode_and_send returns without recording
        // when the connection has no message table.
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
        return rc;
    }
    // With controls kept, each answered step replaces the connection's bind controls, so after the
    // exchange those of its last response remain.
    return wait_for_bind(ld, id, servercred, 1);
}

// Fits the handle's error setter to the signature in the plug-in table. The matched name is passed
// as null because a plug-in has only a code and a text to give.
int plugin_set_error(LDAP *ld, int code, const char *text) {
    return ldap_set_lderrno_direct(ld, code, nullptr, text);
}

// The layer goes on under the read lock and with no request being sent: no octet is read or
// written half in clear, half wrapped.
int plugin_layer_install(LDAP *ld, const BerSaslCodec *codec, void *ctx, unsigned maxout,
                         unsigned maxin) {
    LDAPConn *lc = get_default_connection(ld);
    int rc = LDAP_MUTEX_ERROR;
    if (lc == nullptr) {
        rc = LDAP_LOCAL_ERROR;
    } else if (ldap_mutex_lock_traced(&lc->lc_read_mutex, ldap_src, __LINE__) == 0) {
        if (ldap_write_lock_idle(lc) == 0) {
            if (lc->lc_connected) {
                rc = ber_sasl_layer_install(&lc->lc_sb, codec, ctx, maxout, maxin) == 0
                         ? 0
                         : LDAP_NO_MEMORY;
                ctx = nullptr; // the layer's, or released by the failed install
                if (rc != 0)
                    set_conn_failed(lc, 1); // the server wraps what follows: nothing reads it
            } else {
                rc = LDAP_LOCAL_ERROR;
            }
            ldap_mutex_unlock_traced(&lc->lc_write_mutex, ldap_src, __LINE__);
        }
        ldap_mutex_unlock_traced(&lc->lc_read_mutex, ldap_src, __LINE__);
    }
    if (ctx != nullptr)
        codec->sc_release(ctx);
    if (rc != 0)
        ldap_set_lderrno_direct(ld, rc, nullptr, "SASL security layer not installed");
    return rc;
}

// Opened as a first request opens it (get_remote_canonical_hostname does the same): the session
// must exist before the exchange's first step, which carries what names it.
int plugin_tls_endpoint(LDAP *ld, unsigned char *out, int size) {
    LDAPConn *lc = get_default_connection(ld);
    LDAPConnectSettings cs = {};
    if (lc == nullptr)
        return 0;
    if (!conn_open(lc) && ld->ld_ssl_in_use && ldap_connect_settings(ld, &cs) == 0 &&
        ldap_mutex_lock_traced(&lc->lc_write_mutex, ldap_src, __LINE__) == 0) {
        if (!lc->lc_connected && open_ldap_connection(ld, lc, &cs) != 0)
            LDAP_TRACE(LDAP_TRC_CONN, "plugin_tls_endpoint: the connection did not open\n");
        ldap_mutex_unlock_traced(&lc->lc_write_mutex, ldap_src, __LINE__);
    }
    return ldap_ssl_conn_endpoint(lc, out, size);
}

// getnameinfo has no form that a time-out bounds; an address literal is rare as the host of a
// Kerberos bind, and its reverse look-up holds no lock of the library.
void plugin_canonical_host(LDAP *ld, char *host, int size) {
    struct addrinfo hints = {};
    struct addrinfo *res = nullptr;
    char name[NI_MAXHOST];
    LDAPConnectSettings cs = {};
    int why;
    if (host == nullptr || size <= 0 || host[0] == '\0')
        return;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0) {
        if (getnameinfo(res->ai_addr, res->ai_addrlen, name, sizeof name, nullptr, 0,
                        NI_NAMEREQD) == 0)
            snprintf(host, (size_t)size, "%s", name);
        freeaddrinfo(res);
        return;
    }
    if (ldap_connect_settings(ld, &cs) != 0)
        return;
    hints.ai_flags = AI_CANONNAME;
    if (nuv_resolve(host, "0", &hints, cs.cs_has_timeout ? &cs.cs_timeout : nullptr, &res, &why) !=
        0)
        return;
    if (res->ai_canonname != nullptr && res->ai_canonname[0] != '\0')
        snprintf(host, (size_t)size, "%s", res->ai_canonname);
    freeaddrinfo(res);
}

constexpr LDAPPluginFuncs plugin_funcs = {
    LDAP_PLUGIN_FUNCS_VERSION,
    ldap_plugin_pblock_get,
    ldap_plugin_pblock_set,
    plugin_bind_step,
    ber_bvfree,
    plugin_set_error,
    plugin_layer_install,
    plugin_tls_endpoint,
    plugin_canonical_host,
};

// Carries an integer in a block row, which holds a void pointer. Going through intptr_t keeps the
// sign: -1 widens to a pointer-sized -1 and comes back as -1 when the reader casts the same way.
void *int_value(int value) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(value));
}

// The rows of a bind's block, GSSAPI's own or the others'. 0 or 90.
int fill_bind_block(LDAPPluginPB *pb, LDAP *ld, const LDAPPluginUse *use, int argc, char **argv,
                    const char *dn, const char *mechanism, struct berval *cred,
                    LDAPControl **sctrls, LDAPControl **cctrls, bool gssapi) {
    struct Row {
        int id;
        void *value;
    };
    const Row rows[] = {
        {LDAP_PB_LD, ld},
        {LDAP_PB_PLUGIN_TYPE, use->pu_name},
        {LDAP_PB_PLUGIN_ARGC, int_value(argc)},
        {LDAP_PB_PLUGIN_ARGV, argv},
        {LDAP_PB_BIND_MECHANISM, const_cast<char *>(mechanism)},
        {LDAP_PB_BIND_CRED, cred},
        {LDAP_PB_SERVER_CONTROLS, sctrls},
        {LDAP_PB_CLIENT_CONTROLS, cctrls},
        {LDAP_PB_HOST, ld->ld_defhost},
        {LDAP_PB_KORV_FUNCS, const_cast<LDAPPluginFuncs *>(&plugin_funcs)},
        {LDAP_PB_KORV_SSF, int_value(ldap_ssl_conn_strength(ld, get_default_connection(ld)))},
    };
    for (const Row &row : rows)
        if (ldap_plugin_pblock_set(pb, row.id, row.value) != 0)
            return LDAP_NO_MEMORY;
    if (!gssapi)
        return ldap_plugin_pblock_set(pb, LDAP_PB_BIND_DN, const_cast<char *>(dn)) != 0
                   ? LDAP_NO_MEMORY
                   : 0;
    if (ldap_plugin_pblock_set(pb, LDAP_PB_KORV_GSSAPI_DN, const_cast<char *>(dn)) != 0 ||
        ldap_plugin_pblock_set(pb, LDAP_PB_GSSAPI_QOP, int_value(ld->ld_gssapi_qop)) != 0 ||
        ldap_plugin_pblock_set(pb, LDAP_PB_GSSAPI_STATUS, &ld->ld_gssapi_status) != 0)
        return LDAP_NO_MEMORY;
    return 0;
}

// Keeps the block of a finished bind as the connection's, for the plug-in's clean-up when the
// handle is released. The rows that pointed at the call's own memory are cleared first; the
// block the connection held before is released.
void keep_bind_block(LDAPConn *lc, LDAPPluginPB *pb) {
    static const int call_rows[] = {LDAP_PB_PLUGIN_TYPE,     LDAP_PB_PLUGIN_ARGV,
                                    LDAP_PB_BIND_DN,         LDAP_PB_BIND_CRED,
                                    LDAP_PB_BIND_MECHANISM,  LDAP_PB_SERVER_CONTROLS,
                                    LDAP_PB_CLIENT_CONTROLS, LDAP_PB_KORV_GSSAPI_DN};
    void *present = nullptr;
    for (int id : call_rows)
        if (ldap_plugin_pblock_get(pb, id, &present) == 0)
            ldap_plugin_pblock_set(pb, id, nullptr);
    if (ldap_mutex_lock_traced(&lc->lc_bind_mutex, ldap_src, __LINE__) != 0) {
        ldap_plugin_pblock_free(pb);
        return;
    }
    LDAPPluginPB *old = static_cast<LDAPPluginPB *>(lc->lc_plugin_pb);
    lc->lc_plugin_pb = pb;
    ldap_mutex_unlock_traced(&lc->lc_bind_mutex, ldap_src, __LINE__);
    ldap_plugin_pblock_free(old);
}

// The plug-in is told the handle's host string: the connection it binds on takes the same one,
// under the connection chain's lock (finding a connection compares hosts under it) and both
// socket locks, which every other user of the connection's host holds. 0, 90 or 129.
int take_default_host(LDAP *ld, LDAPConn *lc) {
    if (lc == nullptr || ld->ld_defhost == nullptr)
        return 0;
    char *copy = strdup(ld->ld_defhost);
    if (copy == nullptr)
        return LDAP_NO_MEMORY;
    pthread_mutex_t *const locks[] = {&ld->ld_conn_mutex, &lc->lc_read_mutex, &lc->lc_write_mutex};
    size_t held = 0;
    while (held < sizeof locks / sizeof locks[0] &&
           ldap_mutex_lock_traced(locks[held], ldap_src, __LINE__) == 0)
        held++;
    int rc = held == sizeof locks / sizeof locks[0] ? 0 : LDAP_MUTEX_ERROR;
    if (rc == 0 && lc->lc_host != nullptr && strcmp(lc->lc_host, copy) != 0) {
        free(lc->lc_host);
        lc->lc_host = copy;
        copy = nullptr;
    }
    while (held > 0)
        ldap_mutex_unlock_traced(locks[--held], ldap_src, __LINE__);
    free(copy);
    return rc;
}

} // namespace

// The table has static lifetime, so the pointer stays valid for the whole run and is not to be
// freed.
const LDAPPluginFuncs *ldap_plugin_funcs(void) {
    return &plugin_funcs;
}

int ldap_sasl_bind_call_plugin(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                               LDAPControl **sctrls, LDAPControl **cctrls,
                               struct berval **servercredp, int async, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_sasl_bind_call_plugin \n");
    if (servercredp != nullptr)
        *servercredp = nullptr;
    char *argv[LDAP_PLUGIN_MAX_ARGS + 1] = {};
    int argc = 0;
    LDAPPluginPB *pb = nullptr;
    LDAPConn *lc = nullptr;
    bool gssapi = mechanism != nullptr && strcasecmp(mechanism, "GSSAPI") == 0;
    LDAPPluginUse use = {};
    int rc = LDAP_PARAM_ERROR;
    if (mechanism == nullptr || (async && msgidp == nullptr))
        goto done;
    rc = ldap_plugin_lookup(mechanism, &use);
    if (rc != 0)
        goto done;
    if (use.pu_bind == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_sasl_bind_call_plugin: %s bind function not defined in plugin\n",
                   async ? "Asynchronous" : "Synchronous");
        rc = LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
        goto done;
    }
    rc = ldap_convert_to_arg(use.pu_args, LDAP_PLUGIN_MAX_ARGS, &argc, argv);
    if (rc == 1)
        rc = 0;
    if (rc != 0)
        goto done;
    pb = ldap_plugin_pblock_new();
    if (pb == nullptr) {
        rc = LDAP_NO_MEMORY;
        goto done;
    }
    lc = get_default_connection(ld);
    rc = take_default_host(ld, lc);
    if (rc != 0)
        goto done;
    if (gssapi && use.pu_init(pb, use.pu_init_name) != 0) {
        rc = LDAP_PLUGIN_NOT_INITIALIZED;
        goto done;
    }
    rc = fill_bind_block(pb, ld, &use, argc, argv, dn, mechanism, cred, sctrls, cctrls, gssapi);
    if (rc != 0)
        goto done;
    if (lc == nullptr || ldap_mutex_lock_traced(&lc->lc_sasl_mutex, ldap_src, __LINE__) != 0) {
        rc = lc == nullptr ? LDAP_ENCODING_ERROR : LDAP_MUTEX_ERROR;
        goto done;
    }
    rc = use.pu_bind(pb);
    ldap_mutex_unlock_traced(&lc->lc_sasl_mutex, ldap_src, __LINE__);
    if (async && rc >= 0) {
        *msgidp = rc;
        rc = 0;
    } else if (async || rc > 0) {
        void *ext = nullptr;
        if (gssapi && ld->ld_gssapi_status > 1 &&
            ldap_plugin_pblock_get(pb, LDAP_PB_GSSAPI_EXTERROR, &ext) == 0)
            ldap_set_exterror_direct(ld, static_cast<int>(reinterpret_cast<intptr_t>(ext)));
    }
    keep_bind_block(lc, pb);
    pb = nullptr;
done:
    ldap_plugin_pblock_free(pb);
    if (argc > 0)
        free(argv[0]);
    ldap_plugin_use_free(&use);
    // A plug-in that ends with the server's code has recorded the server's text with it.
    if (rc == 0 || ldap_get_errno_direct(ld) != rc)
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    return rc;
}

int ldap_simple_bind_direct(LDAP *ld, const char *dn, const char *password, LDAPControl **sctrls,
                            int *msgidp, struct LDAPConn *conn) {
    LDAP_TRACE(LDAP_TRC_API,
               "ldap_simple_bind_direct: entering with ld(%x) dn(%s) pw(***) serverctrls(%x) "
               "msgidp(%p) connection(%x)\n",
               as_hex(ld), dn != nullptr ? dn : "<NULL>", as_hex(sctrls),
               static_cast<void *>(msgidp), as_hex(conn));
    *msgidp = -1;
    struct LDAPConn *lc = conn != nullptr ? conn : get_default_connection(ld);
    if (lc == nullptr) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_simple_bind_direct: found NULL server\n");
        ldap_set_lderrno_direct(ld, LDAP_ENCODING_ERROR, nullptr, nullptr);
        return LDAP_ENCODING_ERROR;
    }
    if (lc->lc_msgtable == nullptr) {
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_simple_bind_direct: returning rc=%d, error=LDAP_ENCODING_ERROR\n",
                   LDAP_ENCODING_ERROR);
        ldap_set_lderrno_direct(ld, LDAP_ENCODING_ERROR, nullptr, nullptr);
        return LDAP_ENCODING_ERROR;
    }
    int rc = send_bind(ld, lc, dn, password, nullptr, nullptr, sctrls, msgidp);
    keep_text_of(ld, rc);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_API, "ldap_simple_bind_direct: returning rc=%d, error=%s\n", rc,
                   ldap_err2string(rc));
    return rc;
}

int ldap_simple_bind(LDAP *ld, const char *dn, const char *password) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_simple_bind: entering with ld(%x) dn(%s) pw(***)\n", as_hex(ld),
               dn != nullptr ? dn : "<NULL>");
    if (ldap_start_operation(ld) != 0)
        return -1;
    ldap_rebind_keep(ld, LDAP_REBIND_NONE, nullptr, nullptr, 0);
    int id = -1;
    int rc = ldap_simple_bind_direct(ld, dn, password, nullptr, &id, nullptr);
    ldap_end_operation(ld);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_simple_bind: returning rc=-1\n");
        return -1;
    }
    LDAP_TRACE(LDAP_TRC_API, "ldap_simple_bind: returning msgid=%d\n", id);
    return id;
}

int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *password) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_simple_bind_s: \n");
    int rc = ldap_start_operation(ld);
    if (rc != 0)
        return LDAP_PARAM_ERROR;
    int id = -1;
    ldap_rebind_keep(ld, LDAP_REBIND_NONE, nullptr, nullptr, 0);
    rc = ldap_simple_bind_direct(ld, dn, password, nullptr, &id, nullptr);
    if (rc == 0)
        rc = wait_for_bind(ld, id, nullptr, 0);
    if (rc == 0)
        ldap_rebind_keep(ld, LDAP_REBIND_SIMPLE, dn, password,
                         password != nullptr ? strlen(password) : 0);
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_simple_bind_s: returning rc(%d)\n", rc);
    return rc;
}

// Accepts the simple method only. Any other value, LDAP_AUTH_SASL included, gives -1 with
// LDAP_AUTH_UNKNOWN on the handle.
int ldap_bind(LDAP *ld, const char *dn, const char *password, int method) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_bind\n");
    if (method == LDAP_AUTH_SIMPLE)
        return ldap_simple_bind(ld, dn, password);
    ldap_set_lderrno(ld, LDAP_AUTH_UNKNOWN, nullptr, nullptr);
    return -1;
}

int ldap_bind_s(LDAP *ld, const char *dn, const char *password, int method) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_bind_s\n");
    // Preset to the refusal, so the else branch can both record and return it. Unlike ldap_bind,
    // this form returns the code itself.
    int rc = LDAP_AUTH_UNKNOWN;
    if (method == LDAP_AUTH_SIMPLE)
        rc = ldap_simple_bind_s(ld, dn, password);
    else
        ldap_set_lderrno(ld, rc, nullptr, nullptr);
    LDAP_TRACE(LDAP_TRC_API, "ldap_bind_s: returning rc=%d\n", rc);
    return rc;
}

int ldap_sasl_bind_encode_and_send(LDAP *ld, const char *dn, const char *mechanism,
                                   struct berval *cred, LDAPControl **sctrls, int *msgidp,
                                   struct LDAPConn *conn) {
    *msgidp = -1;
    struct LDAPConn *lc = conn != nullptr ? conn : get_default_connection(ld);
    if (lc == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_sasl_bind_encode_and_send: NULL server connection\n");
        ldap_set_lderrno_direct(ld, LDAP_ENCODING_ERROR, nullptr, nullptr);
        return LDAP_ENCODING_ERROR;
    }
    if (lc->lc_msgtable == nullptr)
        return LDAP_ENCODING_ERROR;
    int rc = send_bind(ld, lc, dn, nullptr, mechanism, cred, sctrls, msgidp);
    keep_text_of(ld, rc);
    return rc;
}

// Handles just the two forms that need no plug-in: EXTERNAL without credentials, and an empty or
// null mechanism, which is a simple bind with cred as its password. Any other mechanism is
// refused.
int ldap_sasl_bind_direct(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                          LDAPControl **sctrls, int *msgidp, struct LDAPConn *conn) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_sasl_bind_direct\n");
    *msgidp = -1;
    if (mechanism == nullptr)
        mechanism = "";
    if (strcasecmp(mechanism, "EXTERNAL") == 0) {
        if (cred != nullptr) {
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "ldap_sasl_bind_direct: credentials given for external bind\n");
            ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
            return LDAP_PARAM_ERROR;
        }
        LDAP_TRACE(LDAP_TRC_API, "ldap_sasl_bind_direct: got mechanism %s\n", mechanism);
        return ldap_sasl_bind_encode_and_send(ld, dn, mechanism, nullptr, sctrls, msgidp, conn);
    }
    if (*mechanism == '\0') {
        char *password = nullptr;
        int rc = cred_as_password(cred, &password);
        if (rc == 0)
            rc = ldap_simple_bind_direct(ld, dn, password, sctrls, msgidp, conn);
        else
            ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
        if (password != nullptr) {
            // Wiped before it is freed, so the password does not linger in the heap;
            // explicit_bzero is not optimised away as a plain memset may be. The strndup copy ends
            // at its first zero byte, so strlen covers all that was copied.
            explicit_bzero(password, strlen(password));
            free(password);
        }
        return rc;
    }
    LDAP_TRACE(LDAP_TRC_API, "ldap_sasl_bind_direct: got mechanism %s\n", mechanism);
    ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return LDAP_PARAM_ERROR;
}

int ldap_sasl_bind_int(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                       LDAPControl **sctrls, LDAPControl **cctrls, struct berval **servercredp,
                       int async, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_API,
               "ldap_sasl_bind_int: ld(%p) dn(%s) mechanism(%s) cred(%p), serverctrls(%p) "
               "clientctls(%p) servercredp(%p), async(%d), msgidp(%p)\n",
               static_cast<void *>(ld), dn != nullptr ? dn : "<NULL>",
               mechanism != nullptr ? mechanism : "<NULL MECHANISM>", static_cast<void *>(cred),
               static_cast<void *>(sctrls), static_cast<void *>(cctrls),
               static_cast<void *>(servercredp), async, static_cast<void *>(msgidp));
    if (async && msgidp == nullptr) {
        ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    if (msgidp != nullptr)
        *msgidp = -1;
    ldap_rebind_keep(ld, LDAP_REBIND_NONE, nullptr, nullptr, 0);
    int id = -1;
    int rc = 0;
    if (mechanism == nullptr || *mechanism == '\0') {
        rc = ldap_sasl_bind_direct(ld, dn, "", cred, sctrls, &id, nullptr);
    } else {
        bool external = strcasecmp(mechanism, "EXTERNAL") == 0;
        if (external && ((dn != nullptr && *dn != '\0') || cred != nullptr)) {
            ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
            return LDAP_PARAM_ERROR;
        }
        update_ld_with_bind_info(ld, LDAP_AUTH_SASL, external ? "EXTERNAL" : mechanism, sctrls,
                                 cctrls, external ? nullptr : cred);
        if (!external && !async) {
            rc = ldap_sasl_bind_call_plugin(ld, dn, mechanism, cred, sctrls, cctrls, servercredp, 0,
                                            nullptr);
            if (rc == 0)
                ldap_rebind_keep(ld, LDAP_REBIND_SASL, dn, nullptr, 0);
            if (rc != LDAP_UNAVAILABLE_CRITICAL_EXTENSION && rc != LDAP_PLUGIN_CONF_NOT_OPENED)
                return rc;
            LDAP_TRACE(LDAP_TRC_API,
                       "ldap_sasl_bind_int: ldap_sasl_bind_call_plugin() returns rc = %d\n", rc);
            // Credentials of a mechanism nobody here performs are the caller's secret: sent as
            // they are, they would reach the server in place of the mechanism's messages.
            if (cred != nullptr && cred->bv_len > 0)
                return refuse_unperformed(ld, mechanism);
            LDAP_TRACE(LDAP_TRC_API, "ldap_sasl_bind_int: Attempting to bind with "
                                     "ldap_sasl_bind_s_direct() instead\n");
        }
        LDAP_TRACE(LDAP_TRC_API, "ldap_sasl_bind_int: Sending %s Bind request\n", mechanism);
        rc = ldap_sasl_bind_encode_and_send(ld, dn, mechanism, external ? nullptr : cred, sctrls,
                                            &id, nullptr);
    }
    if (rc != 0) {
        keep_text_of(ld, rc);
        return rc;
    }
    if (async) {
        *msgidp = id;
        return 0;
    }
    rc = wait_for_bind(ld, id, servercredp, 1);
    if (rc == 0 && (mechanism == nullptr || *mechanism == '\0'))
        ldap_rebind_keep(ld, LDAP_REBIND_SIMPLE, dn, cred != nullptr ? cred->bv_val : nullptr,
                         cred != nullptr ? cred->bv_len : 0);
    // A server whose EXTERNAL wants a response to its empty challenge (slapd with Cyrus SASL
    // answers an absent initial response with 14) gets the empty response once.
    if (rc == LDAP_SASL_BIND_IN_PROGRESS && mechanism != nullptr &&
        strcasecmp(mechanism, "EXTERNAL") == 0) {
        if (servercredp != nullptr && *servercredp != nullptr) {
            ber_bvfree(*servercredp);
            *servercredp = nullptr;
        }
        struct berval empty = {0, const_cast<char *>("")};
        rc = ldap_sasl_bind_encode_and_send(ld, dn, mechanism, &empty, sctrls, &id, nullptr);
        if (rc != 0) {
            ldap_set_lderrno(ld, rc, nullptr, nullptr);
            return rc;
        }
        rc = wait_for_bind(ld, id, servercredp, 1);
    }
    return rc;
}

int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                   LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_sasl_bind \n");
    if (msgidp == nullptr) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_sasl_bind: bad parameters ld(%x) msgidp(%x)\n", as_hex(ld),
                   as_hex(msgidp));
        ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;
    if (ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    // Set when sctrls was replaced by a list that this call has to release. By the time it is
    // freed the controls are already encoded in the request.
    int taken = 0;
    int rc = verify_and_set_controls(ld, &sctrls, cctrls, &taken);
    if (rc == 0)
        rc = ldap_sasl_bind_int(ld, dn, mechanism, cred, sctrls, cctrls, nullptr, 1, msgidp);
    if (taken)
        ldap_controls_free(sctrls);
    ldap_end_operation(ld);
    return rc;
}

int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                     LDAPControl **sctrls, LDAPControl **cctrls, struct berval **servercredp) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_sasl_bind_s: entered\n");
    if (ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    int rc = LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    // Client controls are not acted on here, so a critical one has to fail the bind; others pass.
    // The preset rc serves as that refusal.
    if (any_are_critical(cctrls)) {
        LDAP_TRACE(LDAP_TRC_API, "Critical client controls not supported\n");
        ldap_set_lderrno(ld, rc, nullptr, nullptr);
    } else {
        rc = ldap_sasl_bind_int(ld, dn, mechanism, cred, sctrls, cctrls, servercredp, 0, nullptr);
    }
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_sasl_bind_s: returning rc=%d\n", rc);
    return rc;
}

// Each item is copied first and swapped in only when its copy succeeded, so running out of memory
// leaves the earlier value of that item in place.
void update_ld_with_bind_info(LDAP *ld, int method, const char *mechanism, LDAPControl **sctrls,
                              LDAPControl **cctrls, struct berval *cred) {
    if (ldap_mutex_lock_traced(&ld->ld_mutex, ldap_src, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return;
    }
    ld->ld_bind_method = method;
    char *mech = mechanism != nullptr ? strdup(mechanism) : nullptr;
    // A null mechanism clears the stored name; a strdup that failed does not.
    if (mechanism == nullptr || mech != nullptr) {
        free(ld->ld_bind_mech);
        ld->ld_bind_mech = mech;
    }
    if (cred != nullptr) {
        if (ld->ld_bind_cred == nullptr)
            ld->ld_bind_cred = static_cast<struct berval *>(calloc(1, sizeof(struct berval)));
        // One byte more than the length, for a closing zero that bv_len does not count: 5 bytes of
        // credentials take 6. It also keeps the size above zero for empty credentials.
        char *bytes = static_cast<char *>(malloc(static_cast<size_t>(cred->bv_len) + 1));
        if (ld->ld_bind_cred != nullptr && bytes != nullptr) {
            // Empty credentials may come with a null bv_val, which memcpy must not be given.
            if (cred->bv_len > 0)
                memcpy(bytes, cred->bv_val, cred->bv_len);
            bytes[cred->bv_len] = '\0';
            if (ld->ld_bind_cred->bv_val != nullptr) {
                // The old secret is overwritten before its memory goes back to the heap, using the
                // old length, which is replaced only afterwards.
                explicit_bzero(ld->ld_bind_cred->bv_val, ld->ld_bind_cred->bv_len);
                free(ld->ld_bind_cred->bv_val);
            }
            ld->ld_bind_cred->bv_val = bytes;
            ld->ld_bind_cred->bv_len = cred->bv_len;
        } else {
            free(bytes);
        }
    }
    LDAPControl **copy = nullptr;
    if (ldap_copy_controls(&copy, sctrls) == 0) {
        ldap_controls_free(ld->ld_server_controls);
        ld->ld_server_controls = copy;
    }
    if (ldap_copy_controls(&copy, cctrls) == 0) {
        ldap_controls_free(ld->ld_client_controls);
        ld->ld_client_controls = copy;
    }
    ldap_mutex_unlock_traced(&ld->ld_mutex, ldap_src, __LINE__);
}

// Takes no lock; ldap_set_rebind_proc calls it with ld_mutex held.
void ldap_set_rebind_proc_direct(LDAP *ld, LDAP_REBINDPROC_CALLBACK proc) {
    ld->ld_rebind_proc = proc;
}

// A null handle is ignored, as there is nowhere to record an error. When the mutex cannot be taken
// the present procedure stays in force.
void ldap_set_rebind_proc(LDAP *ld, LDAP_REBINDPROC_CALLBACK proc) {
    if (ld == nullptr)
        return;
    if (ldap_mutex_lock_traced(&ld->ld_mutex, ldap_src, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return;
    }
    ldap_set_rebind_proc_direct(ld, proc);
    ldap_mutex_unlock_traced(&ld->ld_mutex, ldap_src, __LINE__);
}
