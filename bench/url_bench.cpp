// LDAP URL parsing, the library against OpenLDAP's libldap on the same URLs, with the ratio of
// their times printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_util.h"
#include "ldap_url.h"
#include "url_peer.h"

namespace {

// Times parsing and releasing a URL through each library, one benchmark per side with an index
// into this table as its argument. The reporter keeps the times by run name, and main pairs the
// names with equal index to print the ratios. A change in the number of URLs must also reach both
// DenseRange calls and the loop in main.
const char *const urls[] = {
    "ldap://ldap.example.com",
    "ldap://ldap.example.com:389/ou=people,dc=example,dc=com??sub?(objectClass=person)",
    "ldaps://[2001:db8::1]:1636/dc=example,dc=com?cn,sn,mail,telephoneNumber?one",
    "ldap://h/cn=a%20b,o=x?cn,sn?base?(cn=%2A)",
};

void Korv(benchmark::State &state) {
    const char *url = urls[state.range(0)];
    for (auto _ : state) {
        LDAPURLDesc *desc = nullptr;
        int rc = ldap_url_parse(url, &desc);
        benchmark::DoNotOptimize(rc);
        // Freeing is timed on purpose, since the peer's call also parses and frees.
        ldap_free_urldesc(desc);
    }
}

void Peer(benchmark::State &state) {
    const char *url = urls[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(peer_url_parse_free(url));
}

// Both ends are included, so 0 to 3 covers the four URLs and gives names such as Korv/0.
BENCHMARK(Korv)->DenseRange(0, 3);
BENCHMARK(Peer)->DenseRange(0, 3);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int i = 0; i < 4; i++) {
        std::string k = "Korv/" + std::to_string(i), p = "Peer/" + std::to_string(i);
        // A filter on the command line can leave out either side, and then no ratio is printed.
        if (reporter.real_times.count(k) && reporter.real_times.count(p))
            std::printf("url %d: korv/peer time ratio %.2f\n", i,
                        reporter.real_times[k] / reporter.real_times[p]);
    }
    return 0;
}
