// Binds. Every bind is an ordinary request: an id from the connection's message table, a fast
// BER element, one write; the synchronous forms then wait for the bind response. Passwords and
// credentials are never traced.
#include "ldap_bind.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "debug.h"
#include "decode.h"
#include "fber_io.h"
#include "fencode.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_request.h"
#include "ldap_result.h"

namespace {

const char ldap_src[] = "src/libraries/libldap/ldap_bind";

unsigned as_hex(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// The bind request up to its controls: simple when mechanism is null, SASL otherwise. -1 when
// the encoding failed.
int put_bind(BerElement *ber, int id, int version, const char *dn, const char *password,
             const char *mechanism, struct berval *cred) {
    if (dn == nullptr)
        dn = "";
    if (mechanism == nullptr)
        return fber_printf(ber, "{it{ists}", id, LDAP_REQ_BIND, version, dn, LDAP_AUTH_SIMPLE,
                           password != nullptr ? password : "");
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
    LDAPMessage *request = ldap_msginit(lc);
    if (request == nullptr) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_simple_bind_direct: returning rc=%d, error=LDAP_NO_MEMORY\n",
                   LDAP_NO_MEMORY);
        return LDAP_NO_MEMORY;
    }
    BerElement *ber = nullptr;
    int rc = ldap_request_begin(ld, request, &ber);
    if (rc != 0)
        return rc;
    int id = request->msg_id;
    int version = 0;
    rc = ldap_get_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (rc == 0 && (put_bind(ber, id, version, dn, password, mechanism, cred) == -1 ||
                    put_ctrls_into_ber(ber, sctrls) != 0 || fber_printf(ber, "}") == -1))
        rc = LDAP_ENCODING_ERROR;
    return ldap_request_send(ld, request, ber, rc, LDAP_REQ_BIND, nullptr, msgidp);
}

// The bind response for id: its code, with the controls kept as the connection's bind
// controls when keep_controls is set.
int wait_for_bind(LDAP *ld, int id, struct berval **servercredp, int keep_controls) {
    LDAPMessage *res = nullptr;
    if (ldap_result_int(ld, id, 1, nullptr, &res) == -1)
        return ldap_get_errno_direct(ld);
    if (!keep_controls)
        return ldap_result2error(ld, res, 1);
    LDAPControl **ctrls = nullptr;
    int rc = ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &ctrls, 0);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_sasl_bind_s_int: couldn't parse result for controls. rc = %d\n", rc);
        ctrls = nullptr;
    }
    ldap_set_bind_controls_direct(ld, ctrls);
    ldap_controls_free(ctrls);
    return ldap_parse_sasl_bind_result_direct(ld, res, servercredp, 1);
}

// The credentials as a zero-terminated password, or null without credentials.
int cred_as_password(struct berval *cred, char **password) {
    *password = nullptr;
    if (cred == nullptr || cred->bv_val == nullptr)
        return 0;
    *password = strndup(cred->bv_val, cred->bv_len);
    return *password == nullptr ? LDAP_NO_MEMORY : 0;
}

} // namespace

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
    ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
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
    rc = ldap_simple_bind_direct(ld, dn, password, nullptr, &id, nullptr);
    if (rc == 0)
        rc = wait_for_bind(ld, id, nullptr, 0);
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_simple_bind_s: returning rc(%d)\n", rc);
    return rc;
}

int ldap_bind(LDAP *ld, const char *dn, const char *password, int method) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_bind\n");
    if (method == LDAP_AUTH_SIMPLE)
        return ldap_simple_bind(ld, dn, password);
    ldap_set_lderrno(ld, LDAP_AUTH_UNKNOWN, nullptr, nullptr);
    return -1;
}

int ldap_bind_s(LDAP *ld, const char *dn, const char *password, int method) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_bind_s\n");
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
    ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    return rc;
}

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
        // No plug-in layer is configured: every mechanism other than EXTERNAL goes to the
        // server as given, and the server's answer decides.
        update_ld_with_bind_info(ld, LDAP_AUTH_SASL, external ? "EXTERNAL" : mechanism, sctrls,
                                 cctrls, external ? nullptr : cred);
        LDAP_TRACE(LDAP_TRC_API, "ldap_sasl_bind_int: Sending %s Bind request\n", mechanism);
        rc = ldap_sasl_bind_encode_and_send(ld, dn, mechanism, external ? nullptr : cred, sctrls,
                                            &id, nullptr);
    }
    if (rc != 0) {
        ldap_set_lderrno(ld, rc, nullptr, nullptr);
        return rc;
    }
    if (async) {
        *msgidp = id;
        return 0;
    }
    rc = wait_for_bind(ld, id, servercredp, 1);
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

void update_ld_with_bind_info(LDAP *ld, int method, const char *mechanism, LDAPControl **sctrls,
                              LDAPControl **cctrls, struct berval *cred) {
    if (ldap_mutex_lock_traced(&ld->ld_mutex, ldap_src, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return;
    }
    ld->ld_bind_method = method;
    char *mech = mechanism != nullptr ? strdup(mechanism) : nullptr;
    if (mechanism == nullptr || mech != nullptr) {
        free(ld->ld_bind_mech);
        ld->ld_bind_mech = mech;
    }
    if (cred != nullptr) {
        if (ld->ld_bind_cred == nullptr)
            ld->ld_bind_cred = static_cast<struct berval *>(calloc(1, sizeof(struct berval)));
        char *bytes = static_cast<char *>(malloc(static_cast<size_t>(cred->bv_len) + 1));
        if (ld->ld_bind_cred != nullptr && bytes != nullptr) {
            if (cred->bv_len > 0)
                memcpy(bytes, cred->bv_val, cred->bv_len);
            bytes[cred->bv_len] = '\0';
            if (ld->ld_bind_cred->bv_val != nullptr) {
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

void ldap_set_rebind_proc_direct(LDAP *ld, LDAP_REBINDPROC_CALLBACK proc) {
    ld->ld_rebind_proc = proc;
}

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
