// The peer of the exchange benchmark: OpenLDAP's libldap doing the same base-object searches on
// one connection shared by all threads.
#include "exchange_peer.h"

#include <ldap.h>

#include <cstdio>
#include <chrono>
#include <vector>

namespace peer {

// A version-3 handle for url that chases no referrals; null when it cannot be made.
static LDAP *open_peer(const std::string &url) {
    // ldap_initialize does not connect yet; the first operation does. The caller releases the
    // handle with ldap_unbind_ext.
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS)
        return nullptr;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    return ld;
}

double searches_per_second(const std::string &url, const std::vector<std::string> &dns, int threads,
                           double seconds) {
    LDAP *ld = open_peer(url);
    if (ld == nullptr)
        return -1;
    // Open the connection before the clock starts.
    struct berval none = {0, nullptr};
    if (ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr) !=
        LDAP_SUCCESS) {
        ldap_unbind_ext(ld, nullptr, nullptr);
        return -1;
    }
    // Runs in several threads at once: ld and dns are shared, while the id and result are local,
    // and each thread waits for its own id. dns must not be empty because of the modulo. With
    // 100,000 DNs, thread 1 starts at DN 7919.
    double rate = per_second_in_threads(threads, seconds, [&](size_t i) {
        const std::string &dn = dns[i % dns.size()];
        int id = 0;
        if (ldap_search_ext(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr,
                            nullptr, nullptr, 0, &id) != LDAP_SUCCESS)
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
        // Only entries are counted here, so one is right. A wrong count returns 1, which lets the
        // thread go on but fails the run.
        int wrong = ldap_count_entries(ld, res) != 1;
        ldap_msgfree(res);
        return wrong;
    });
    // The threads have been joined by now, so nobody still uses the handle.
    ldap_unbind_ext(ld, nullptr, nullptr);
    return rate;
}

double pipelined_per_second(const std::string &url, const std::vector<std::string> &dns, int depth,
                            double seconds) {
    LDAP *ld = open_peer(url);
    if (ld == nullptr)
        return -1;
    // One slot per search in flight; depth must be above zero, since the loop takes k modulo this
    // size.
    std::vector<int> ids(depth, -1);
    size_t next = 0;
    long done = 0;
    // No bind comes first, so the time to connect falls within the measured time.
    auto t0 = std::chrono::steady_clock::now();
    auto stop = t0 + std::chrono::duration<double>(seconds);
    auto send = [&](int *id) {
        return ldap_search_ext(ld, dns[next++ % dns.size()].c_str(), LDAP_SCOPE_BASE,
                               "(objectClass=*)", nullptr, 0, nullptr, nullptr, nullptr, 0, id);
    };
    for (int &id : ids)
        if (send(&id) != LDAP_SUCCESS)
            return -1;
    // Slots are served in turn, so the one waited for holds the oldest search. With depth 16, slot
    // 0 is answered and refilled, then slot 1, and after slot 15 comes slot 0 again.
    for (size_t k = 0; std::chrono::steady_clock::now() < stop; k = (k + 1) % ids.size()) {
        LDAPMessage *res = nullptr;
        // Zero or less means no result; the entries themselves are not checked here.
        if (ldap_result(ld, ids[k], LDAP_MSG_ALL, nullptr, &res) <= 0) {
            ldap_unbind_ext(ld, nullptr, nullptr);
            return -1;
        }
        ldap_msgfree(res);
        done++;
        if (send(&ids[k]) != LDAP_SUCCESS)
            break;
    }
    // Taken before the unbind, which drops the searches still in flight; those are not in done.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ldap_unbind_ext(ld, nullptr, nullptr);
    return (double)done / elapsed;
}

} // namespace peer
