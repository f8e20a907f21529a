// Cost of translation on a search of 10,000 entries walked to every value (slapd started by the
// benchmark, values with accented letters): the walk with strings untranslated, with the
// library translating them into ISO-8859-1 and into GB18030, and the untranslated walk with
// every value converted by glibc iconv instead. Prints nanoseconds per value for the search and
// walk together and for the walk alone (the chain already received), best of several runs,
// and the ratios to the untranslated walk.
#include <iconv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap_charset.h"
#include "ldap_free.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "ldap_values.h"
#include "slapd_fixture.h"

namespace {

const char kParent[] = "ou=xlate,dc=example,dc=com";
const int kEntries = 10000;
const int kRuns = 7;

std::string entries_ldif() {
    std::string ldif =
        std::string("dn: ") + kParent + "\nobjectClass: organizationalUnit\n" + "ou: xlate\n\n";
    char buf[512];
    for (int i = 0; i < kEntries; i++) {
        snprintf(buf, sizeof buf,
                 "dn: uid=u%06d,%s\nobjectClass: inetOrgPerson\nuid: u%06d\n"
                 "cn: Jürgen Müller-Sørensen %d\nsn: Müller-Sørensen\ngivenName: Jürgen\n"
                 "title: Directeur général adjoint, Zürich\n"
                 "description: Équipe réseau, bâtiment %d, étage 3, près de la cafétéria\n"
                 "l: Genève\nmail: u%06d@example.com\n\n",
                 i, kParent, i, i, i % 40, i);
        ldif += buf;
    }
    return ldif;
}

struct Mode {
    const char *name;
    const char *charset; // translated by the library into this one; null: untranslated
    const char *glibc;   // untranslated, then converted by glibc iconv into this one
};

struct Walk {
    double total_ns = 1e30, walk_ns = 1e30;
    long values = 0;
};

long walk(LDAP *ld, LDAPMessage *res, iconv_t cd) {
    long values = 0;
    char out[4096];
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        BerElement *ber = nullptr;
        for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr;
             a = ldap_next_attribute(ld, e, ber)) {
            char **v = ldap_get_values(ld, e, a);
            for (int i = 0; v != nullptr && v[i] != nullptr; i++, values++) {
                if (cd == (iconv_t)-1)
                    continue;
                char *in = v[i], *o = out;
                size_t il = strlen(in), ol = sizeof out;
                iconv(cd, &in, &il, &o, &ol);
            }
            ldap_value_free(v);
            ldap_memfree(a);
        }
        ldap_ber_free(ber);
    }
    return values;
}

Walk measure(const korvtest::Slapd &srv, const Mode &m) {
    Walk w;
    LDAP *ld = ldap_init(const_cast<char *>(srv.host().c_str()), srv.port());
    int version = 3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_UTF8_XLATE,
                    reinterpret_cast<void *>(m.charset != nullptr ? 0 : 1));
    if (m.charset != nullptr && ldap_set_iconv_local_charset(m.charset) != 0) {
        fprintf(stderr, "cannot select %s\n", m.charset);
        exit(1);
    }
    iconv_t cd = m.glibc != nullptr ? iconv_open(m.glibc, "UTF-8") : (iconv_t)-1;
    using clock = std::chrono::steady_clock;
    for (int r = 0; r < kRuns; r++) {
        LDAPMessage *res = nullptr;
        auto t0 = clock::now();
        int rc = ldap_search_s(ld, kParent, 1, "(objectClass=*)", nullptr, 0, &res);
        auto t1 = clock::now();
        long values = walk(ld, res, cd);
        auto t2 = clock::now();
        if (rc != 0 || values == 0) {
            fprintf(stderr, "%s: search gave %d, %ld values\n", m.name, rc, values);
            exit(1);
        }
        w.values = values;
        w.total_ns =
            std::min(w.total_ns, std::chrono::duration<double, std::nano>(t2 - t0).count());
        w.walk_ns = std::min(w.walk_ns, std::chrono::duration<double, std::nano>(t2 - t1).count());
        ldap_msgfree(res);
    }
    if (cd != (iconv_t)-1)
        iconv_close(cd);
    ldap_unbind(ld);
    return w;
}

} // namespace

int main() {
    setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 1);
    korvtest::SlapdOptions o;
    o.ldif = entries_ldif();
    korvtest::Slapd srv(o);
    const Mode modes[] = {{"untranslated", nullptr, nullptr},
                          {"library ISO-8859-1", "ISO-8859-1", nullptr},
                          {"library GB18030", "GB18030", nullptr},
                          {"glibc iconv ISO-8859-1", nullptr, "ISO-8859-1"},
                          {"glibc iconv GB18030", nullptr, "GB18030"}};
    std::vector<Walk> results;
    for (const Mode &m : modes)
        results.push_back(measure(srv, m));
    printf("%d entries, %ld values, best of %d runs\n", kEntries, results[0].values, kRuns);
    printf("%-24s %14s %8s %14s %8s\n", "walk", "search+walk", "ratio", "walk alone", "ratio");
    for (size_t i = 0; i < results.size(); i++) {
        const Walk &w = results[i];
        printf("%-24s %11.1f ns %7.2fx %11.1f ns %7.2fx\n", modes[i].name, w.total_ns / w.values,
               w.total_ns / results[0].total_ns, w.walk_ns / w.values,
               w.walk_ns / results[0].walk_ns);
    }
    return 0;
}
