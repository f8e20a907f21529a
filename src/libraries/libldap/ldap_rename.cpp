// Modify DN requests: entry, new RDN, delete-old-RDN flag and the new superior as [0] when one
// is given; the rest is the update operations' shared steps.
#include "ldap_rename.h"

#include "fencode.h"
#include "ldap_message.h"
#include "ldap_modify.h"
#include "ldap_request.h"

namespace {

constexpr unsigned MODDN_NEW_SUPERIOR = 0x80;

struct RenameArgs {
    const char *ra_dn;
    const char *ra_newrdn;
    const char *ra_newsuperior; // null: none
    int ra_deleteoldrdn;
};

int encode_rename(BerElement *ber, int id, const void *args) {
    const RenameArgs *a = static_cast<const RenameArgs *>(args);
    if (fber_printf(ber, "{it{ssb", id, LDAP_REQ_MODDN, a->ra_dn, a->ra_newrdn,
                    a->ra_deleteoldrdn != 0) == -1)
        return -1;
    if (a->ra_newsuperior != nullptr &&
        fber_printf(ber, "ts", MODDN_NEW_SUPERIOR, a->ra_newsuperior) == -1)
        return -1;
    return fber_printf(ber, "}");
}

struct LDAPUpdateRequest rename_request(const RenameArgs *a, const char *name) {
    size_t size = LDAP_REQUEST_ENVELOPE + ldap_request_strlen(a->ra_dn) +
                  ldap_request_strlen(a->ra_newrdn) + ldap_request_strlen(a->ra_newsuperior);
    int valid = a->ra_dn != nullptr && a->ra_newrdn != nullptr;
    return {name, LDAP_REQ_MODDN, valid, size, encode_rename, a};
}

} // namespace

int ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior,
                int deleteoldrdn, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    RenameArgs args = {dn, newrdn, newsuperior, deleteoldrdn};
    struct LDAPUpdateRequest req = rename_request(&args, "ldap_rename");
    return ldap_update_send(ld, &req, sctrls, cctrls, msgidp);
}

int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior,
                  int deleteoldrdn, LDAPControl **sctrls, LDAPControl **cctrls) {
    RenameArgs args = {dn, newrdn, newsuperior, deleteoldrdn};
    struct LDAPUpdateRequest req = rename_request(&args, "ldap_rename_s");
    return ldap_update_s(ld, &req, sctrls, cctrls);
}

int ldap_modrdn2(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) {
    int id = -1;
    return ldap_rename(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr, &id) == 0 ? id : -1;
}

int ldap_modrdn2_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) {
    return ldap_rename_s(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr);
}
