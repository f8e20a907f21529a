// The cost of TLS: a one-level search of 2,000 entries (about twelve values each) walked to
// every value, over ldap:// and over ldaps://, by the library and by OpenLDAP's libldap, against
// one slapd with TLS that the benchmark starts itself; and the rate of whole secure sessions
// (connect, handshake, anonymous bind, unbind) on both sides. Prints per-entry and
// per-connection times and the TLS cost of each side.
//
//   ssl_bench [entries] [rounds]     (flags such as the driver's --benchmark_* are ignored)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "korv_test_support.h"
#include "korv_walk.h"
#include "ldap_bind.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_load.h"
#include "ldap_options.h"
#include "ldap_ssl.h"
#include "ldap_unbind.h"
#include "slapd_fixture.h"
#include "search_peer.h"
#include "ssl_peer.h"

namespace {

const char kParent[] = "ou=bench,dc=example,dc=com";

LDAP *korv_session(bool secure, int port) {
    LDAP *ld = secure ? ldap_ssl_init(const_cast<char *>("127.0.0.1"), port, nullptr)
                      : ldap_init(const_cast<char *>("127.0.0.1"), port);
    if (ld == nullptr)
        return nullptr;
    ldap_set_option(ld, LDAP_OPT_UTF8_XLATE, reinterpret_cast<void *>(1));
    if (ldap_simple_bind_s(ld, nullptr, nullptr) != 0) {
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

long korv_walk(bool secure, int port, long *values) {
    LDAP *ld = korv_session(secure, port);
    if (ld == nullptr)
        return -1;
    long entries = korv_search_walk_session(ld, kParent, values);
    ldap_unbind(ld);
    return entries;
}

// The best of `rounds` runs of f, in seconds.
double best_of(int rounds, const std::function<bool()> &f) {
    double best = 1e30;
    for (int i = 0; i < rounds; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (!f()) {
            fprintf(stderr, "ssl_bench: a run failed\n");
            exit(1);
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best)
            best = s;
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<const char *> args;
    for (int i = 1; i < argc; i++)
        if (argv[i][0] != '-')
            args.push_back(argv[i]);
    long count = args.size() > 0 ? atol(args[0]) : 2000;
    int rounds = args.size() > 1 ? atoi(args[1]) : 7;
    std::string dir = korvtest::make_temp_dir("ssl-bench");
    korvtest::SlapdOptions o;
    o.tls = true;
    o.ldif = korvtest::synthetic_entries(kParent, (size_t)count);
    korvtest::Slapd srv(o);
    std::string keydb = dir + "/trust.p12";
    korvtest::CommandResult r =
        korvtest::run_command({"openssl", "pkcs12", "-export", "-nokeys", "-in", srv.ca_cert_path(),
                               "-out", keydb, "-passout", "pass:bench"});
    int reason = 0;
    if (r.status != 0 || ldap_ssl_client_init(keydb.c_str(), "bench", 0, &reason) != 0) {
        fprintf(stderr, "ssl_bench: no security environment (%d): %s\n", reason, r.output.c_str());
        return 1;
    }
    peer_tls_trust(srv.ca_cert_path().c_str());
    std::string plain_url = srv.url(), tls_url = srv.ldaps_url();
    long values = 0;
    auto walk = [&](bool korv, bool secure) {
        return [&, korv, secure] {
            long n = korv ? korv_walk(secure, secure ? srv.ldaps_port() : srv.port(), &values)
                          : peer_search_walk(secure ? tls_url.c_str() : plain_url.c_str(), kParent,
                                             &values);
            return n == count;
        };
    };
    double kp = best_of(rounds, walk(true, false)), ks = best_of(rounds, walk(true, true));
    double pp = best_of(rounds, walk(false, false)), ps = best_of(rounds, walk(false, true));
    printf("search and walk of %ld entries (best of %d sessions, each with its connect)\n", count,
           rounds);
    printf("  %-22s %12s %12s %10s\n", "", "libkorvldap", "libldap", "korv/peer");
    printf("  %-22s %9.2f us %9.2f us %10.2f\n", "ldap:// per entry", kp / count * 1e6,
           pp / count * 1e6, kp / pp);
    printf("  %-22s %9.2f us %9.2f us %10.2f\n", "ldaps:// per entry", ks / count * 1e6,
           ps / count * 1e6, ks / ps);
    printf("  %-22s %9.2f us %9.2f us\n", "TLS cost per entry", (ks - kp) / count * 1e6,
           (ps - pp) / count * 1e6);

    const int sessions = 200;
    // Whole sessions, one after another: connect (and handshake), bind, unbind.
    auto sessions_of = [&](bool korv, bool secure) {
        return [&, korv, secure] {
            for (int i = 0; i < sessions; i++) {
                if (korv) {
                    LDAP *ld = korv_session(secure, secure ? srv.ldaps_port() : srv.port());
                    if (ld == nullptr)
                        return false;
                    ldap_unbind(ld);
                } else if (peer_session_bind(secure ? tls_url.c_str() : plain_url.c_str()) != 0) {
                    return false;
                }
            }
            return true;
        };
    };
    double kh = best_of(3, sessions_of(true, true)), ph = best_of(3, sessions_of(false, true));
    double kc = best_of(3, sessions_of(true, false)), pc = best_of(3, sessions_of(false, false));
    printf("sessions: connect, bind, unbind (best of 3 runs of %d)\n", sessions);
    printf("  %-22s %9.0f /s  %9.0f /s %10.2f\n", "ldaps:// sessions", sessions / kh, sessions / ph,
           ph / kh);
    printf("  %-22s %9.0f /s  %9.0f /s %10.2f\n", "ldap:// sessions", sessions / kc, sessions / pc,
           pc / kc);
    printf("  %-22s %9.1f us %9.1f us\n", "TLS cost per session", (kh - kc) / sessions * 1e6,
           (ph - pc) / sessions * 1e6);
    korvtest::remove_tree(dir);
    return values > 0 ? 0 : 1;
}
