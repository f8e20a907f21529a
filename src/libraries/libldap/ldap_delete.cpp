// Delete requests: the protocol operation is the DN itself ([APPLICATION 10] LDAPDN); the rest
// is the update operations' shared steps.
#include "ldap_delete.h"

#include "fencode.h"
#include "ldap_message.h"
#include "ldap_modify.h"
#include "ldap_request.h"

namespace {

int encode_delete(BerElement *ber, int id, const void *args) {
    return fber_printf(ber, "{its", id, LDAP_REQ_DELETE, static_cast<const char *>(args));
}

struct LDAPUpdateRequest delete_request(const char *dn, const char *name) {
    return {name,          LDAP_REQ_DELETE,
            dn != nullptr, LDAP_REQUEST_ENVELOPE + ldap_request_strlen(dn),
            encode_delete, dn};
}

} // namespace

int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls,
                    int *msgidp) {
    struct LDAPUpdateRequest req = delete_request(dn, "ldap_delete_ext");
    return ldap_update_send(ld, &req, sctrls, cctrls, msgidp);
}

int ldap_delete(LDAP *ld, const char *dn) {
    int id = -1;
    return ldap_delete_ext(ld, dn, nullptr, nullptr, &id) == 0 ? id : -1;
}

int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls) {
    struct LDAPUpdateRequest req = delete_request(dn, "ldap_delete_ext_s");
    return ldap_update_s(ld, &req, sctrls, cctrls);
}

int ldap_delete_s(LDAP *ld, const char *dn) {
    return ldap_delete_ext_s(ld, dn, nullptr, nullptr);
}
