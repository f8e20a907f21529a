// The peer of the driver's threaded rows: OpenLDAP's libldap doing the same base-object searches
// on one handle shared by all threads.
#include "perf_peer.h"

#include <ldap.h>

#include <cstdio>
#include <vector>

namespace peer {

// A version-3 handle for url that chases no referrals, its connection opened by an anonymous
// bind; null when it cannot be made.
static LDAP *open_peer(const std::string &url) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS)
        return nullptr;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    struct berval none = {0, nullptr};
    if (ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr) !=
        LDAP_SUCCESS) {
        ldap_unbind_ext(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

static int send_search(LDAP *ld, const std::string &dn, int *id) {
    return ldap_search_ext(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr,
                           nullptr, nullptr, 0, id);
}

Throughput searches_in_threads(const std::string &url, const std::vector<std::string> &dns,
                               int threads, double seconds) {
    LDAP *ld = open_peer(url);
    if (ld == nullptr)
        return Throughput();
    Throughput rate = in_threads(threads, seconds, [&](size_t i) {
        int id = 0;
        if (send_search(ld, dns[i % dns.size()], &id) != LDAP_SUCCESS)
            return -1;
        LDAPMessage *res = nullptr;
        // With several threads libldap may report the chain by its first message.
        int rt = ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res);
        if (rt != LDAP_RES_SEARCH_RESULT && rt != LDAP_RES_SEARCH_ENTRY) {
            int err = 0;
            ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &err);
            fprintf(stderr, "libldap: ldap_result %d, code %d\n", rt, err);
            ldap_msgfree(res);
            return -1;
        }
        int wrong = ldap_count_entries(ld, res) != 1;
        ldap_msgfree(res);
        return wrong;
    });
    ldap_unbind_ext(ld, nullptr, nullptr);
    return rate;
}

Throughput searches_in_flight(const std::string &url, const std::vector<std::string> &dns,
                              int depth, double seconds) {
    LDAP *ld = open_peer(url);
    if (ld == nullptr)
        return Throughput();
    size_t next = 0;
    Throughput r = in_flight(
        depth, seconds,
        [&](int *id) { return send_search(ld, dns[next++ % dns.size()], id) == LDAP_SUCCESS; },
        [&](int id) {
            LDAPMessage *res = nullptr;
            int rt = ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res);
            bool right = (rt == LDAP_RES_SEARCH_RESULT || rt == LDAP_RES_SEARCH_ENTRY) &&
                         ldap_count_entries(ld, res) == 1;
            ldap_msgfree(res);
            return right;
        });
    ldap_unbind_ext(ld, nullptr, nullptr);
    return r;
}

} // namespace peer
