// Name resolution beside other threads' connects: 16 threads open sessions to 127.0.0.1
// (connect, anonymous simple bind, unbind) against a slapd the benchmark starts, first alone,
// then while one more thread's session to a name waits on a DNS server that never answers (the
// resolver's 10 s); then that name once more with a 2 s connect time-out. The library and
// OpenLDAP's libldap each in their own phases of the same run (libldap's time-out is
// LDAP_OPT_NETWORK_TIMEOUT). Prints sessions per second, the longest session, and the time the
// bounded look-up took.
//
// Needs root: the resolver is pointed at the silent server by a resolv.conf mounted over
// /etc/resolv.conf in a private mount namespace of the benchmark's own (it says so and stops
// otherwise).
//
//   resolve_bench [seconds per phase]     (flags such as --benchmark_* are ignored)
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ldap_bind.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_options.h"
#include "ldap_unbind.h"
#include "resolve_peer.h"
#include "silent_resolver.h"
#include "slapd_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kStuckName[] = "stuck.korv.invalid";
const int kThreads = 16;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One session of the library: connect (with a connect time-out when timeout_s > 0), anonymous
// bind, unbind. The bind's result code.
int korv_session(const char *host, int port, int timeout_s) {
    LDAP *ld = ldap_init(const_cast<char *>(host), port);
    if (ld == nullptr)
        return -1;
    if (timeout_s > 0) {
        struct timeval tv = {timeout_s, 0};
        ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv);
    }
    int rc = ldap_simple_bind_s(ld, nullptr, nullptr);
    ldap_unbind(ld);
    return rc;
}

struct Rate {
    double per_second = 0;
    double longest_ms = 0;
    long failures = 0;
};

// kThreads threads opening sessions to 127.0.0.1:port for `seconds`.
Rate session_rate(bool korv, int port, double seconds) {
    std::string url = "ldap://127.0.0.1:" + std::to_string(port);
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, failed{0};
    std::vector<double> longest(kThreads, 0);
    std::vector<std::thread> threads;
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            while (!stop.load()) {
                Clock::time_point s0 = Clock::now();
                int rc = korv ? korv_session("127.0.0.1", port, 0)
                              : peer_resolve_session(url.c_str(), 0);
                double ms = seconds_since(s0) * 1e3;
                if (ms > longest[i])
                    longest[i] = ms;
                (rc == 0 ? done : failed)++;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &t : threads)
        t.join();
    Rate r;
    r.per_second = (double)done.load() / seconds_since(t0);
    r.failures = failed.load();
    for (double ms : longest)
        r.longest_ms = ms > r.longest_ms ? ms : r.longest_ms;
    return r;
}

// A session to the name that never resolves, in a thread of its own; the seconds it took and
// its code are filled in when it ends.
std::thread stuck_session(bool korv, int timeout_s, double *took, int *rc) {
    return std::thread([=] {
        Clock::time_point t0 = Clock::now();
        std::string url = std::string("ldap://") + kStuckName + ":389";
        *rc = korv ? korv_session(kStuckName, 389, timeout_s)
                   : peer_resolve_session(url.c_str(), timeout_s);
        *took = seconds_since(t0);
    });
}

void print_rate(const char *what, const Rate &k, const Rate &p) {
    printf("  %-34s %9.0f /s  %9.0f /s %9.2f\n", what, k.per_second, p.per_second,
           p.per_second > 0 ? k.per_second / p.per_second : 0.0);
    printf("  %-34s %9.0f ms  %9.0f ms\n", "  longest session", k.longest_ms, p.longest_ms);
    if (k.failures != 0 || p.failures != 0)
        printf("  %-34s %9ld     %9ld\n", "  failed sessions", k.failures, p.failures);
}

} // namespace

int main(int argc, char **argv) {
    double seconds = 3;
    for (int i = 1; i < argc; i++)
        if (argv[i][0] != '-')
            seconds = atof(argv[i]);
    // slapd starts in the machine's namespace, before the resolver is redirected.
    korvtest::Slapd srv;
    korvtest::SilentResolver dns;
    if (!dns.ok()) {
        printf("resolve_bench: skipped: %s\n", dns.why().c_str());
        return 0;
    }
    int port = srv.port();
    printf("%d threads, sessions to 127.0.0.1 (connect, anonymous bind, unbind), %.0f s each\n",
           kThreads, seconds);
    printf("  %-34s %12s %12s %9s\n", "", "libkorvldap", "libldap", "korv/peer");
    Rate k_alone = session_rate(true, port, seconds);
    Rate p_alone = session_rate(false, port, seconds);
    print_rate("alone", k_alone, p_alone);

    // Both sides' stuck look-ups start together and wait the resolver's 10 s; each side's rate
    // is measured in turn inside that window.
    double k_took = 0, p_took = 0;
    int k_rc = 0, p_rc = 0;
    std::thread k_stuck = stuck_session(true, 0, &k_took, &k_rc);
    std::thread p_stuck = stuck_session(false, 0, &p_took, &p_rc);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t queries = dns.queries();
    Rate k_stuck_rate = session_rate(true, port, seconds);
    Rate p_stuck_rate = session_rate(false, port, seconds);
    k_stuck.join();
    p_stuck.join();
    print_rate("while a look-up waits", k_stuck_rate, p_stuck_rate);
    printf("  %-34s %9.1f s   %9.1f s   (codes %d, %d; %zu queries seen at the start)\n",
           "  the waiting look-up took", k_took, p_took, k_rc, p_rc, queries);

    std::thread k_bounded = stuck_session(true, 2, &k_took, &k_rc);
    std::thread p_bounded = stuck_session(false, 2, &p_took, &p_rc);
    k_bounded.join();
    p_bounded.join();
    printf("  %-34s %9.1f s   %9.1f s   (codes %d, %d)\n", "look-up with a 2 s connect time-out",
           k_took, p_took, k_rc, p_rc);
    return 0;
}
