// The library's side of the search benchmarks: one search walked to every value.
#ifndef KORV_BENCH_KORV_WALK_H
#define KORV_BENCH_KORV_WALK_H

#include <malloc.h>

#include <chrono>

#include "ldap_free.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_search.h"
#include "ldap_values.h"

// Searches base one level deep for (objectClass=*) on the open session ld, walks every entry to
// every value with ldap_first_attribute/ldap_next_attribute/ldap_get_values_len and frees the
// result. Gives the number of entries (-1 on failure), adds the values seen to *values and, when
// walk_ms is given, the milliseconds of the walk alone (after the search has returned) to it;
// when heap_held is given, sets it to the bytes of the heap in use right after the search.
inline long korv_search_walk_session(LDAP *ld, const char *base, long *values,
                                     double *walk_ms = nullptr, long *heap_held = nullptr) {
    LDAPMessage *res = nullptr;
    long entries = -1;
    if (ldap_search_s(ld, base, 1, "(objectClass=*)", nullptr, 0, &res) == 0) {
        entries = 0;
        if (heap_held != nullptr)
            *heap_held = static_cast<long>(mallinfo2().uordblks);
        auto t0 = std::chrono::steady_clock::now();
        for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
            entries++;
            BerElement *ber = nullptr;
            for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr;
                 a = ldap_next_attribute(ld, e, ber)) {
                struct berval **v = ldap_get_values_len(ld, e, a);
                *values += ldap_count_values_len(v);
                ldap_value_free_len(v);
                ldap_memfree(a);
            }
            ldap_ber_free(ber);
        }
        if (walk_ms != nullptr)
            *walk_ms +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
    }
    ldap_msgfree(res);
    return entries;
}

#endif
