// Feeds arbitrary DNS messages to the answer parser, both as the answer to a service query and
// as the host information of one server. The first octet picks the query type; the message id
// expected is the message's own, so the fuzzer reaches the records.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ldap_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    int qtype = (data[0] & 1) ? 16 : 255;
    const unsigned char *msg = data + 1;
    size_t len = size - 1;
    unsigned id = (unsigned)msg[0] << 8 | msg[1];
    LDAPServerEntry *list = nullptr;
    if (qtype == 16) {
        list = (LDAPServerEntry *)calloc(1, sizeof *list);
        if (list == nullptr)
            return 0;
        list->se_host = strdup("h.example.com");
        list->se_service = strdup("ldap");
        list->se_domain = strdup("example.com");
    }
    ldap_dns_parse_message(msg, len, id, qtype, "example.com", &list);
    unsigned seed = 1;
    ldap_dns_load_balance(&list, &seed);
    for (LDAPServerEntry *e = list; e != nullptr; e = e->se_next)
        ldap_dns_dn_matches("dc=example,dc=com", e->se_suffix);
    ldap_server_free_list(list);
    return 0;
}
