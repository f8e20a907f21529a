// Plays a fuzzed byte stream as the server's side of a session: the stream becomes the default
// connection's socket, a search runs on it, and every message received is walked (DN,
// attributes, values, controls, references, the final result) and freed. The first octet picks
// the result mode (all messages, or one at a time), referral chasing and the protocol version.
// Referred servers are never reached: name resolution and connecting fail in this program.
#include <errno.h>
#include <netdb.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "decode.h"
#include "ldap_controls.h"
#include "ldap_dn.h"
#include "ldap_free.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "ldap_values.h"
#include "stream_fuzz_common.h"

// A referral names arbitrary hosts: the fuzzer must not touch the network or local sockets.
extern "C" int getaddrinfo(const char *, const char *, const struct addrinfo *,
                           struct addrinfo **) {
    return EAI_NONAME;
}
extern "C" int connect(int, const struct sockaddr *, socklen_t) {
    errno = ECONNREFUSED;
    return -1;
}

namespace {

void walk_entry(LDAP *ld, LDAPMessage *entry) {
    char *dn = ldap_get_dn(ld, entry);
    ldap_memfree(dn);
    BerElement *it = nullptr;
    for (char *a = ldap_first_attribute(ld, entry, &it); a != nullptr;
         a = ldap_next_attribute(ld, entry, it)) {
        char **values = ldap_get_values(ld, entry, a);
        ldap_value_free(values);
        struct berval **bvalues = ldap_get_values_len(ld, entry, a);
        ldap_value_free_len(bvalues);
        ldap_memfree(a);
    }
    ldap_ber_free(it);
    ldap_count_attributes(ld, entry);
    // A lookup that is not the iterator's current attribute scans the entry.
    char **absent = ldap_get_values(ld, entry, "objectClass");
    ldap_value_free(absent);
    LDAPControl **ctrls = nullptr;
    ldap_get_entry_controls(ld, entry, &ctrls);
    ldap_controls_free(ctrls);
}

void walk_reference(LDAP *ld, LDAPMessage *ref) {
    char **urls = nullptr;
    LDAPControl **ctrls = nullptr;
    ldap_parse_reference(ld, ref, &urls, &ctrls, 0);
    ldap_value_free(urls);
    ldap_controls_free(ctrls);
}

void walk_chain(LDAP *ld, LDAPMessage *chain) {
    ldap_count_entries(ld, chain);
    ldap_count_references(ld, chain);
    for (LDAPMessage *e = ldap_first_entry(ld, chain); e != nullptr; e = ldap_next_entry(ld, e))
        walk_entry(ld, e);
    for (LDAPMessage *r = ldap_first_reference(ld, chain); r != nullptr;
         r = ldap_next_reference(ld, r))
        walk_reference(ld, r);
    int code = 0;
    char *matched = nullptr, *text = nullptr;
    char **referrals = nullptr;
    LDAPControl **ctrls = nullptr;
    if (ldap_parse_result(ld, chain, &code, &matched, &text, &referrals, &ctrls, 0) == 0) {
        int size = 0;
        struct berval *cookie = nullptr;
        if (ldap_parse_page_control(ld, ctrls, &size, &cookie) == 0)
            ber_bvfree(cookie);
        unsigned long sort_result = 0;
        char *sort_attr = nullptr;
        ldap_parse_sort_control(ld, ctrls, &sort_result, &sort_attr);
        ldap_memfree(sort_attr);
    }
    ldap_memfree(matched);
    ldap_memfree(text);
    ldap_value_free(referrals);
    ldap_controls_free(ctrls);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const int all = data[0] & 1;
    const int chase = (data[0] >> 1) & 1;
    const int version = (data[0] & 4) ? 2 : 3;
    data++;
    size--;
    int sv[2];
    if (!fuzz_stream_socket(data, size, sv))
        return 0;

    char host[] = "127.0.0.1";
    LDAP *ld = ldap_init(host, 389);
    if (ld == nullptr) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, chase ? (const void *)1 : nullptr);
    ld->ld_defconn->lc_sb.sb_sd = sv[0];
    ld->ld_defconn->lc_connected = 1;

    char base[] = "dc=example,dc=com";
    int id = ldap_search(ld, base, 2, "(objectClass=*)", nullptr, 0);
    if (id > 0) {
        if (all) {
            LDAPMessage *res = nullptr;
            if (ldap_result(ld, id, 1, nullptr, &res) > 0)
                walk_chain(ld, res);
            ldap_msgfree(res);
        } else {
            // Each call consumes at least one message or ends the stream: bounded by its size.
            for (size_t n = 0; n <= size; n++) {
                LDAPMessage *res = nullptr;
                int type = ldap_result(ld, id, 0, nullptr, &res);
                if (type > 0)
                    walk_chain(ld, res);
                ldap_msgfree(res);
                if (type <= 0 || type == LDAP_RES_SEARCH_RESULT)
                    break;
            }
        }
    }
    ldap_unbind(ld);
    close(sv[1]);
    return 0;
}
