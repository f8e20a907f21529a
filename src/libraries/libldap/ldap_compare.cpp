// Compare requests: entry, then the assertion {attribute, value}; a string value is translated
// as the DN is, a berval value written as it stands. The rest is the update operations' shared
// steps.
#include "ldap_compare.h"

#include <string.h>

#include "fencode.h"
#include "ldap_message.h"
#include "ldap_modify.h"
#include "ldap_request.h"

namespace {

struct CompareArgs {
    const char *ca_dn;
    const char *ca_attr;
    const char *ca_value;
    uint32_t ca_len;
    int ca_translate; // 1: a string value, translated like the DN
};

int encode_compare(BerElement *ber, int id, const void *args) {
    const CompareArgs *a = static_cast<const CompareArgs *>(args);
    int len = static_cast<int>(a->ca_len);
    if (fber_printf(ber, "{it{s{s", id, LDAP_REQ_COMPARE, a->ca_dn, a->ca_attr) == -1 ||
        (a->ca_translate ? fber_printf(ber, "o", a->ca_value, len)
                         : fber_printf_w(ber, "o", a->ca_value, len)) == -1)
        return -1;
    return fber_printf(ber, "}}");
}

struct LDAPUpdateRequest compare_request(const CompareArgs *a, int have_value, const char *name) {
    size_t size = LDAP_REQUEST_ENVELOPE + ldap_request_strlen(a->ca_dn) +
                  ldap_request_strlen(a->ca_attr) + a->ca_len + 5;
    int valid = a->ca_dn != nullptr && a->ca_attr != nullptr && have_value &&
                (a->ca_value != nullptr || a->ca_len == 0) && a->ca_len <= 0x7fffffffu;
    return {name, LDAP_REQ_COMPARE, valid, size, encode_compare, a};
}

CompareArgs berval_args(const char *dn, const char *attr, const struct berval *value) {
    return {dn, attr, value != nullptr ? value->bv_val : nullptr,
            value != nullptr ? value->bv_len : 0, 0};
}

CompareArgs string_args(const char *dn, const char *attr, const char *value) {
    return {dn, attr, value, value != nullptr ? static_cast<uint32_t>(strlen(value)) : 0, 1};
}

} // namespace

int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, const struct berval *value,
                     LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    CompareArgs args = berval_args(dn, attr, value);
    struct LDAPUpdateRequest req = compare_request(&args, value != nullptr, "ldap_compare_ext");
    return ldap_update_send(ld, &req, sctrls, cctrls, msgidp);
}

int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr, const struct berval *value,
                       LDAPControl **sctrls, LDAPControl **cctrls) {
    CompareArgs args = berval_args(dn, attr, value);
    struct LDAPUpdateRequest req = compare_request(&args, value != nullptr, "ldap_compare_ext_s");
    return ldap_update_s(ld, &req, sctrls, cctrls);
}

int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value) {
    CompareArgs args = string_args(dn, attr, value);
    struct LDAPUpdateRequest req = compare_request(&args, value != nullptr, "ldap_compare");
    int id = -1;
    return ldap_update_send(ld, &req, nullptr, nullptr, &id) == 0 ? id : -1;
}

int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value) {
    CompareArgs args = string_args(dn, attr, value);
    struct LDAPUpdateRequest req = compare_request(&args, value != nullptr, "ldap_compare_s");
    return ldap_update_s(ld, &req, nullptr, nullptr);
}
