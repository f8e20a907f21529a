// A host program on libkorvldap's exported interface alone (korvldap/korvldap.h and
// libkorvldap.so): open a session, bind anonymously, search, count the entries, walk the first
// entry to its values, free everything and unbind.
//
//   korvldap_example HOST PORT BASE [FILTER]
#include <cstdio>
#include <cstdlib>

#include "korvldap/korvldap.h"

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s HOST PORT BASE [FILTER]\n", argv[0]);
        return 2;
    }
    const char *filter = argc > 4 ? argv[4] : "(objectClass=*)";
    ldap *ld = korv_ldap_init(argv[1], atoi(argv[2]));
    if (ld == nullptr) {
        fprintf(stderr, "korv_ldap_init failed\n");
        return 1;
    }
    int version = 3; // option 17: the protocol version
    korv_ldap_set_option(ld, 17, &version);
    // Option 224 on: strings go to the server and come back as they are (UTF-8 here).
    korv_ldap_set_option(ld, 224, reinterpret_cast<void *>(1));

    int rc = korv_ldap_simple_bind_s(ld, nullptr, nullptr);
    if (rc != 0) {
        fprintf(stderr, "bind: %s (%d)\n", korv_ldap_err2string(rc), rc);
        korv_ldap_unbind(ld);
        return rc;
    }
    ldapmsg *res = nullptr;
    rc = korv_ldap_search_s(ld, argv[3], 2, filter, nullptr, 0, &res); // 2: the whole subtree
    printf("search: %s (%d), %d entries\n", korv_ldap_err2string(rc), rc,
           korv_ldap_count_entries(ld, res));
    ldapmsg *entry = korv_ldap_first_entry(ld, res);
    if (entry != nullptr) {
        char *dn = korv_ldap_get_dn(ld, entry);
        printf("first entry: %s\n", dn != nullptr ? dn : "?");
        korv_ldap_memfree(dn);
        berelement *it = nullptr;
        for (char *attr = korv_ldap_first_attribute(ld, entry, &it); attr != nullptr;
             attr = korv_ldap_next_attribute(ld, entry, it)) {
            char **values = korv_ldap_get_values(ld, entry, attr);
            printf("  %s (%d):", attr, korv_ldap_count_values(values));
            for (char **v = values; v != nullptr && *v != nullptr; v++) {
                bool text = true;
                for (const char *c = *v; *c != '\0'; c++)
                    text = text && (static_cast<unsigned char>(*c) >= 0x20);
                if (text)
                    printf(" %s", *v);
                else
                    printf(" <binary>");
            }
            printf("\n");
            korv_ldap_value_free(values);
            korv_ldap_memfree(attr);
        }
        korv_ldap_ber_free(it);
    }
    korv_ldap_msgfree(res);
    korv_ldap_unbind(ld);
    return rc;
}
