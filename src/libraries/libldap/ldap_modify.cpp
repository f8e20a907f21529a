// Modify requests and the steps the update operations share. Each operation gives an encoder
// of its own request; checking, the controls, filing the request under a message id, writing
// it and waiting for the final result are done here once for all of them. Values are never
// traced: any of them may be a password.
#include "ldap_modify.h"

#include <stdint.h>
#include <string.h>

#include "debug.h"
#include "fencode.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_request.h"
#include "ldap_result.h"

namespace {

// Encodes and sends on the calling thread's default connection; the code, not recorded.
int send_update(LDAP *ld, const struct LDAPUpdateRequest *req, LDAPControl **sctrls, int *msgidp) {
    struct LDAPConn *lc = get_default_connection(ld);
    if (lc == nullptr || lc->lc_msgtable == nullptr)
        return LDAP_ENCODING_ERROR;
    LDAPMessage *request = ldap_msginit(lc);
    if (request == nullptr)
        return LDAP_NO_MEMORY;
    BerElement *ber = nullptr;
    int rc = ldap_request_begin(ld, request, &ber, req->ur_size + ctrls_encoded_size(sctrls));
    if (rc != 0)
        return rc;
    if (req->ur_encode(ber, request->msg_id, req->ur_args) == -1 ||
        put_ctrls_into_ber(ber, sctrls) != 0 || fber_printf(ber, "}") == -1)
        rc = LDAP_ENCODING_ERROR;
    return ldap_request_send(ld, request, ber, rc, req->ur_type, nullptr, msgidp);
}

struct ModifyArgs {
    const char *ma_dn;
    LDAPMod **ma_mods;
};

int encode_modify(BerElement *ber, int id, const void *args) {
    const ModifyArgs *a = static_cast<const ModifyArgs *>(args);
    if (fber_printf(ber, "{it{s{", id, LDAP_REQ_MODIFY, a->ma_dn) == -1)
        return -1;
    for (LDAPMod **m = a->ma_mods; *m != nullptr; m++)
        if (fber_printf(ber, "{e{s[", (*m)->mod_op & ~LDAP_MOD_BVALUES, (*m)->mod_type) == -1 ||
            put_mod_values(ber, *m) == -1 || fber_printf(ber, "]}}") == -1)
            return -1;
    return fber_printf(ber, "}}");
}

struct LDAPUpdateRequest modify_request(const ModifyArgs *args, const char *name) {
    size_t size = LDAP_REQUEST_ENVELOPE + ldap_request_strlen(args->ma_dn);
    int valid = args->ma_dn != nullptr && ldap_mods_usable(args->ma_mods, 1, &size);
    return {name, LDAP_REQ_MODIFY, valid, size, encode_modify, args};
}

} // namespace

int ldap_update_send(LDAP *ld, const struct LDAPUpdateRequest *req, LDAPControl **sctrls,
                     LDAPControl **cctrls, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_API, "%s\n", req->ur_name);
    if (msgidp != nullptr)
        *msgidp = -1;
    if (!isValidLDAPdescriptor(ld)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "INVALID: %s invalid ld:%p\n", req->ur_name,
                   static_cast<void *>(ld));
        return LDAP_PARAM_ERROR;
    }
    if (!req->ur_valid || msgidp == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "%s: bad parameters\n", req->ur_name);
        ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    int rc = ldap_start_operation(ld);
    if (rc != 0)
        return rc;
    int taken = 0;
    rc = verify_and_set_controls(ld, &sctrls, cctrls, &taken);
    if (rc == 0) {
        rc = send_update(ld, req, sctrls, msgidp);
        if (taken)
            ldap_controls_free(sctrls);
        if (rc != 0)
            ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    }
    ldap_end_operation(ld);
    return rc;
}

int ldap_update_s(LDAP *ld, const struct LDAPUpdateRequest *req, LDAPControl **sctrls,
                  LDAPControl **cctrls) {
    if (!isValidLDAPdescriptor(ld))
        return ldap_update_send(ld, req, sctrls, cctrls, nullptr);
    int rc = ldap_start_operation(ld);
    if (rc != 0)
        return rc;
    int id = -1;
    rc = ldap_update_send(ld, req, sctrls, cctrls, &id);
    if (rc == 0) {
        LDAPMessage *res = nullptr;
        if (ldap_result_int(ld, id, 1, nullptr, &res) == -1 || res == nullptr) {
            rc = ldap_get_errno_direct(ld);
            if (rc == 0)
                rc = LDAP_LOCAL_ERROR;
            ldap_msgfree_direct(res);
        } else {
            rc = ldap_result2error_direct(ld, res, 1);
        }
    }
    LDAP_TRACE(LDAP_TRC_API, "%s: returning rc=%d\n", req->ur_name, rc);
    ldap_end_operation(ld);
    return rc;
}

int ldap_mods_usable(LDAPMod **mods, int for_modify, size_t *size) {
    if (mods == nullptr)
        return 0;
    for (LDAPMod **m = mods; *m != nullptr; m++) {
        int op = (*m)->mod_op & ~LDAP_MOD_BVALUES;
        if ((*m)->mod_type == nullptr || (for_modify && (op < 0 || op > LDAP_MOD_INCREMENT)))
            return 0;
        *size += 16 + ldap_request_strlen((*m)->mod_type);
        if (((*m)->mod_op & LDAP_MOD_BVALUES) != 0) {
            for (struct berval **v = (*m)->mod_vals.modv_bvals; v != nullptr && *v != nullptr; v++)
                *size += (*v)->bv_len + 5;
        } else {
            for (char **v = (*m)->mod_vals.modv_strvals; v != nullptr && *v != nullptr; v++)
                *size += ldap_request_strlen(*v);
        }
    }
    return 1;
}

int put_mod_values(BerElement *ber, const LDAPMod *mod) {
    if ((mod->mod_op & LDAP_MOD_BVALUES) != 0)
        return fber_printf_w(ber, "V", mod->mod_vals.modv_bvals);
    return fber_printf(ber, "v", mod->mod_vals.modv_strvals);
}

int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls,
                    LDAPControl **cctrls, int *msgidp) {
    ModifyArgs args = {dn, mods};
    struct LDAPUpdateRequest req = modify_request(&args, "ldap_modify_ext");
    return ldap_update_send(ld, &req, sctrls, cctrls, msgidp);
}

int ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods) {
    int id = -1;
    return ldap_modify_ext(ld, dn, mods, nullptr, nullptr, &id) == 0 ? id : -1;
}

int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls,
                      LDAPControl **cctrls) {
    ModifyArgs args = {dn, mods};
    struct LDAPUpdateRequest req = modify_request(&args, "ldap_modify_ext_s");
    return ldap_update_s(ld, &req, sctrls, cctrls);
}

int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods) {
    return ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr);
}
