// Add requests. The attribute list is written from the caller's modification records; the
// handle checks, controls, sending and waiting are the update operations' shared steps.
#include "ldap_add.h"

#include "fencode.h"
#include "ldap_message.h"
#include "ldap_modify.h"
#include "ldap_request.h"

namespace {

struct AddArgs {
    const char *aa_dn;
    LDAPMod **aa_attrs;
};

int encode_add(BerElement *ber, int id, const void *args) {
    const AddArgs *a = static_cast<const AddArgs *>(args);
    if (fber_printf(ber, "{it{s{", id, LDAP_REQ_ADD, a->aa_dn) == -1)
        return -1;
    for (LDAPMod **m = a->aa_attrs; *m != nullptr; m++)
        if (fber_printf(ber, "{s[", (*m)->mod_type) == -1 || put_mod_values(ber, *m) == -1 ||
            fber_printf(ber, "]}") == -1)
            return -1;
    return fber_printf(ber, "}}");
}

struct LDAPUpdateRequest add_request(const AddArgs *args, const char *name) {
    size_t size = LDAP_REQUEST_ENVELOPE + ldap_request_strlen(args->aa_dn);
    int valid = args->aa_dn != nullptr && ldap_mods_usable(args->aa_attrs, 0, &size);
    return {name, LDAP_REQ_ADD, valid, size, encode_add, args};
}

} // namespace

int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls,
                 LDAPControl **cctrls, int *msgidp) {
    AddArgs args = {dn, attrs};
    struct LDAPUpdateRequest req = add_request(&args, "ldap_add_ext");
    return ldap_update_send(ld, &req, sctrls, cctrls, msgidp);
}

int ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs) {
    int id = -1;
    return ldap_add_ext(ld, dn, attrs, nullptr, nullptr, &id) == 0 ? id : -1;
}

int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls,
                   LDAPControl **cctrls) {
    AddArgs args = {dn, attrs};
    struct LDAPUpdateRequest req = add_request(&args, "ldap_add_ext_s");
    return ldap_update_s(ld, &req, sctrls, cctrls);
}

int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs) {
    return ldap_add_ext_s(ld, dn, attrs, nullptr, nullptr);
}
