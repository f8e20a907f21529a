// The peer side of url_bench: OpenLDAP's URL parser.
#include <ldap.h>

#include "url_peer.h"

int peer_url_parse_free(const char *url) {
    LDAPURLDesc *desc = nullptr;
    int rc = ldap_url_parse(url, &desc);
    if (rc == LDAP_URL_SUCCESS)
        ldap_free_urldesc(desc);
    return rc;
}
