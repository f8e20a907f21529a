// Password modify (RFC 3062): the request value is a SEQUENCE of the optional user identity [0],
// old password [1] and new password [2]; the response value, when there is one, a SEQUENCE of
// the generated password [0]. Passwords are never traced: the extended operation writes its
// value without tracing it.
#include "ldap_passwd.h"

#include <stdlib.h>

#include "decode.h"
#include "fber_io.h"
#include "fdecode.h"
#include "fencode.h"
#include "ldap_error.h"
#include "ldap_exops.h"
#include "ldap_init.h"
#include "ldap_result.h"

namespace {

constexpr unsigned PASSWD_USER = 0x80;
constexpr unsigned PASSWD_OLD = 0x81;
constexpr unsigned PASSWD_NEW = 0x82;
constexpr unsigned PASSWD_GENERATED = 0x80;

int put_field(BerElement *ber, unsigned tag, const char *text) {
    return text == nullptr ? 0 : fber_printf(ber, "ts", tag, text);
}

// The request value in *value (ber_bvfree), its strings translated as the handle's requests
// are: 0, 89 for an invalid handle, or 83 or 90, recorded on ld.
int passwd_value(LDAP *ld, const char *user, const char *oldpw, const char *newpw,
                 struct berval **value) {
    *value = nullptr;
    if (!isValidLDAPdescriptor(ld))
        return LDAP_PARAM_ERROR;
    BerElement *ber = alloc_ber_with_options(ld, 0);
    int rc = ber == nullptr ? LDAP_NO_MEMORY : 0;
    if (rc == 0 && (fber_printf(ber, "{") == -1 || put_field(ber, PASSWD_USER, user) == -1 ||
                    put_field(ber, PASSWD_OLD, oldpw) == -1 ||
                    put_field(ber, PASSWD_NEW, newpw) == -1 || fber_printf(ber, "}") == -1))
        rc = LDAP_ENCODING_ERROR;
    else if (rc == 0 && fber_flatten(ber, value) == -1)
        rc = LDAP_NO_MEMORY;
    fber_free(ber);
    if (rc != 0)
        ldap_set_lderrno(ld, rc, nullptr, nullptr);
    return rc;
}

// The generated password of a response value (none: null). 0, 84 or 90, recorded on failure.
int generated_password(LDAP *ld, const struct berval *data, char **genpw) {
    *genpw = nullptr;
    if (data == nullptr || data->bv_len == 0)
        return 0;
    BerElement *ber = fber_init2(data);
    int rc = ber == nullptr ? LDAP_NO_MEMORY : 0;
    uint32_t tag = 0;
    if (rc == 0) {
        ldap_ber_copy_options(ld, ber);
        if (fber_scanf(ber, "{") == LBER_ERROR) {
            rc = LDAP_DECODING_ERROR;
        } else if (fber_peek_tag(ber, nullptr) == PASSWD_GENERATED) {
            // The element is checked whole first, so that only memory can fail the copy.
            BerElement probe = *ber;
            if (fber_skip_element(&probe) == -1)
                rc = LDAP_DECODING_ERROR;
            else if (fber_scanf(ber, "ta", &tag, genpw) == LBER_ERROR)
                rc = LDAP_NO_MEMORY;
        }
    }
    fber_free(ber);
    if (rc != 0) {
        free(*genpw);
        *genpw = nullptr;
        ldap_set_lderrno(ld, rc, nullptr, nullptr);
    }
    return rc;
}

} // namespace

int ldap_passwd(LDAP *ld, const char *user, const char *oldpw, const char *newpw,
                LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    if (msgidp != nullptr)
        *msgidp = -1;
    struct berval *value = nullptr;
    int rc = passwd_value(ld, user, oldpw, newpw, &value);
    if (rc != 0)
        return rc;
    rc = ldap_extended_operation(ld, LDAP_EXOP_MODIFY_PASSWD, value, sctrls, cctrls, msgidp);
    ber_bvfree(value);
    return rc;
}

int ldap_parse_passwd(LDAP *ld, LDAPMessage *res, char **genpw, int freeit) {
    if (genpw != nullptr)
        *genpw = nullptr;
    char *oid = nullptr;
    struct berval *data = nullptr;
    int rc = ldap_parse_extended_result(ld, res, &oid, &data, freeit);
    if (rc == 0 && genpw != nullptr)
        rc = generated_password(ld, data, genpw);
    free(oid);
    ber_bvfree(data);
    return rc;
}

int ldap_passwd_s(LDAP *ld, const char *user, const char *oldpw, const char *newpw, char **genpw,
                  LDAPControl **sctrls, LDAPControl **cctrls) {
    if (genpw != nullptr)
        *genpw = nullptr;
    struct berval *value = nullptr;
    int rc = passwd_value(ld, user, oldpw, newpw, &value);
    if (rc != 0)
        return rc;
    char *oid = nullptr;
    struct berval *data = nullptr;
    rc = ldap_extended_operation_s(ld, LDAP_EXOP_MODIFY_PASSWD, value, sctrls, cctrls, &oid, &data);
    if (rc == 0 && genpw != nullptr)
        rc = generated_password(ld, data, genpw);
    free(oid);
    ber_bvfree(data);
    ber_bvfree(value);
    return rc;
}
