// "Who am I?": a request without value, answered by an extended response whose value is the
// authorization identity itself (not BER-encoded), handed over as it arrived.
#include "ldap_whoami.h"

#include <stdlib.h>

#include "ldap_exops.h"
#include "ldap_result.h"

int ldap_whoami(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    return ldap_extended_operation(ld, LDAP_EXOP_WHO_AM_I, nullptr, sctrls, cctrls, msgidp);
}

int ldap_parse_whoami(LDAP *ld, LDAPMessage *res, struct berval **authzid, int freeit) {
    char *oid = nullptr;
    int rc = ldap_parse_extended_result(ld, res, &oid, authzid, freeit);
    free(oid);
    return rc;
}

int ldap_whoami_s(LDAP *ld, struct berval **authzid, LDAPControl **sctrls, LDAPControl **cctrls) {
    char *oid = nullptr;
    int rc =
        ldap_extended_operation_s(ld, LDAP_EXOP_WHO_AM_I, nullptr, sctrls, cctrls, &oid, authzid);
    free(oid);
    return rc;
}
