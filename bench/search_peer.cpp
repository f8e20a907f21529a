// The peer side of the search walk: OpenLDAP's libldap.
#include <ldap.h>
#include <malloc.h>

#include <chrono>

#include "search_peer.h"

namespace {

// Runs one search in a session of its own, receives the whole result chain, then passes each entry
// to one of two walkers that add to the caller's total. One walker gets an allocated copy of every
// name and value; the other reads names and values in place from the received message. Only the
// loop over the entries is timed, so neither the search nor the cleanup counts.
void walk_entry(LDAP *ld, LDAPMessage *e, long *values) {
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr;
         a = ldap_next_attribute(ld, e, ber)) {
        struct berval **v = ldap_get_values_len(ld, e, a);
        *values += ldap_count_values_len(v);
        ldap_value_free_len(v);
        ldap_memfree(a);
    }
    // The 0 keeps the buffer, which belongs to the message and goes with ldap_msgfree.
    ber_free(ber, 0);
}

void walk_entry_cursor(LDAP *ld, LDAPMessage *e, long *values) {
    BerElement *ber = nullptr;
    struct berval bv;
    // Reading the DN moves the cursor past it to the attributes; bv is then reused for each
    // attribute name.
    if (ldap_get_dn_ber(ld, e, &ber, &bv) != LDAP_SUCCESS)
        return;
    struct berval *vals = nullptr;
    // Running out of attributes also gives LDAP_SUCCESS, so the null name is what ends a complete
    // walk.
    while (ldap_get_attribute_ber(ld, e, ber, &bv, &vals) == LDAP_SUCCESS && bv.bv_val != nullptr) {
        for (struct berval *v = vals; v != nullptr && v->bv_val != nullptr; v++)
            ++*values;
        // Only the array is allocated; the values themselves point into the message.
        ber_memfree(vals);
    }
    ber_free(ber, 0);
}

} // namespace

long peer_search_walk(const char *url, const char *base, long *values, double *walk_ms, bool cursor,
                      long *heap_held) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url) != LDAP_SUCCESS)
        return -1;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0,
                               nullptr, nullptr, nullptr, 0, &res);
    long entries = -1;
    if (rc == LDAP_SUCCESS) {
        entries = 0;
        if (heap_held != nullptr)
            *heap_held = static_cast<long>(mallinfo2().uordblks);
        auto t0 = std::chrono::steady_clock::now();
        for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
            entries++;
            if (cursor)
                walk_entry_cursor(ld, e, values);
            else
                walk_entry(ld, e, values);
        }
        if (walk_ms != nullptr)
            *walk_ms +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
    }
    ldap_msgfree(res);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return entries;
}
