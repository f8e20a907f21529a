// The cost of TLS: a one-level search of 2,000 entries (about twelve values each) walked to
// every value, over ldap:// and over ldaps://, by the library and by OpenLDAP's libldap, against
// one slapd with TLS that the benchmark starts itself; and the rate of whole secure sessions
// (connect, handshake, anonymous bind, unbind) on both sides. Prints per-entry and
// per-connection times and the TLS cost of each side, and what one secure session costs each
// side in instructions (callgrind) and system calls (strace), each counted in a process of its
// own. Both sides offer X25519 first, so that they negotiate the same protocol, suite and group,
// and neither resumes sessions: every session is a full handshake.
//
//   ssl_bench [entries] [rounds]     (flags such as the driver's --benchmark_* are ignored)
//   ssl_bench --serve                starts the slapd, prints "PORT KEYDB CA" and keeps it
//                                    until its standard input closes
//   ssl_bench --sessions korv|peer N PORT KEYDB CA
//                                    one session to warm up, then N secure sessions to
//                                    127.0.0.1:PORT, counted by callgrind only around those N
//                                    (--instr-atstart=no); prints their rate per second
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <valgrind/callgrind.h>

#include "korv_test_support.h"
#include "korv_walk.h"
#include "ldap_bind.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_load.h"
#include "ldap_options.h"
#include "ldap_ssl.h"
#include "ldap_unbind.h"
#include "vtqkit_int.h"
#include "slapd_fixture.h"
#include "search_peer.h"
#include "ssl_peer.h"

namespace {

// Starts one slapd, gives both client libraries its CA certificate, and then times the same work
// through each of them, plain and secure. The trust setup has to come before the first secure
// session. Each measurement is a callable returning success, which best_of repeats, keeping the
// shortest time; one failed run ends the program, so no figure comes from a partial result. Walks
// open a new session per run, so connect and handshake are part of their time.
const char kParent[] = "ou=bench,dc=example,dc=com";

// Gives a bound session that the caller must unbind, or null when creating the handle or binding
// fails.
LDAP *korv_session(bool secure, int port) {
    LDAP *ld = secure ? ldap_ssl_init(const_cast<char *>("127.0.0.1"), port, nullptr)
                      : ldap_init(const_cast<char *>("127.0.0.1"), port);
    if (ld == nullptr)
        return nullptr;
    // With this option on, strings stay in UTF-8, so the walk does not pay for a code-set
    // conversion.
    ldap_set_option(ld, LDAP_OPT_UTF8_XLATE, reinterpret_cast<void *>(1));
    // A null name and password make the bind anonymous.
    if (ldap_simple_bind_s(ld, nullptr, nullptr) != 0) {
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

// A session that cannot be opened gives -1, which does not match the expected entry count and so
// fails the run.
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
    // Larger than any real run, so the first run always replaces it.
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

// --sessions: see the head of the file.
int child_sessions(const std::string &side, int n, int port, const char *keydb, const char *ca) {
    bool korv = side == "korv";
    std::string url = "ldaps://127.0.0.1:" + std::to_string(port);
    int reason = 0;
    if (korv && ldap_ssl_client_init(keydb, "bench", 0, &reason) != 0) {
        fprintf(stderr, "ssl_bench: no security environment (%d)\n", reason);
        return 1;
    }
    if (!korv)
        peer_tls_trust(ca);
    auto one = [&] {
        if (!korv)
            return peer_session_bind(url.c_str()) == 0;
        LDAP *ld = korv_session(true, port);
        if (ld != nullptr)
            ldap_unbind(ld);
        return ld != nullptr;
    };
    if (!one())
        return 1;
    auto t0 = std::chrono::steady_clock::now();
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < n; i++)
        if (!one())
            return 1;
    CALLGRIND_STOP_INSTRUMENTATION;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%.1f\n", n > 0 && s > 0 ? n / s : 0.0);
    return 0;
}

std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string("ssl_bench");
}

// The instructions callgrind counts in `n` sessions of `side` (-1 when it cannot run).
double session_instructions(const std::vector<std::string> &child, const std::string &dir) {
    std::string out = dir + "/callgrind.out";
    std::vector<std::string> argv = {"valgrind", "--tool=callgrind", "--instr-atstart=no",
                                     "--callgrind-out-file=" + out};
    argv.insert(argv.end(), child.begin(), child.end());
    korvtest::CommandResult r = korvtest::run_command(argv, "", 600000);
    std::ifstream f(out);
    double ir = -1;
    for (std::string line; r.status == 0 && std::getline(f, line);)
        if (line.compare(0, 7, "totals:") == 0 || line.compare(0, 8, "summary:") == 0)
            ir = atof(line.c_str() + line.find(':') + 1);
    unlink(out.c_str());
    return ir;
}

// The system calls of the child's process and threads by name, as strace -f -c counts them.
std::map<std::string, long> session_syscalls(const std::vector<std::string> &child,
                                             const std::string &dir) {
    std::string out = dir + "/strace.out";
    std::vector<std::string> argv = {"strace", "-f", "-c", "-o", out};
    argv.insert(argv.end(), child.begin(), child.end());
    std::map<std::string, long> calls;
    if (korvtest::run_command(argv, "", 600000).status != 0)
        return calls;
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string x; in >> x;)
            w.push_back(x);
        // "% time seconds usecs/call calls [errors] syscall"
        if (w.size() >= 5 && isdigit(static_cast<unsigned char>(w[0][0])))
            calls[w.back()] = atol(w[3].c_str());
    }
    unlink(out.c_str());
    return calls;
}

// What korv's last handshake negotiated: "TLSv1.3 TLS_AES_256_GCM_SHA384".
std::string korv_negotiated() {
    char *protocol = nullptr, *cipher = nullptr;
    int len = 0;
    vtq_handle env = g_pCurrentVtqEnv != nullptr ? g_pCurrentVtqEnv->vr_env : nullptr;
    if (env == nullptr || g_vtq.vt_get_buffer(env, VTQ_BUF_PROTOCOL_USED, &protocol, &len) != 0 ||
        g_vtq.vt_get_buffer(env, VTQ_BUF_CIPHER_USED, &cipher, &len) != 0)
        return "?";
    const char *name = strchr(cipher, ' '); // "CC NAME"
    return std::string(protocol) + " " + (name != nullptr ? name + 1 : cipher);
}

// Per-session counts of both sides against the server at port: instructions of 20 sessions
// and the system calls of 50 less those of none, each side in a process of its own.
void print_counts(int port, const std::string &keydb, const std::string &ca,
                  const std::string &dir) {
    const int counted = 20, traced = 50;
    double ir[2];
    std::map<std::string, long> calls[2][2];
    const char *sides[2] = {"korv", "peer"};
    for (int s = 0; s < 2; s++) {
        auto child = [&](int n) {
            std::vector<std::string> argv = {self_path(), "--sessions", sides[s]};
            argv.push_back(std::to_string(n));
            argv.insert(argv.end(), {std::to_string(port), keydb, ca});
            return argv;
        };
        ir[s] = session_instructions(child(counted), dir);
        calls[s][0] = session_syscalls(child(0), dir);
        calls[s][1] = session_syscalls(child(traced), dir);
    }
    if (ir[0] > 0 && ir[1] > 0)
        printf("  %-22s %9.0fk    %9.0fk %10.2f\n", "instructions/session", ir[0] / counted / 1e3,
               ir[1] / counted / 1e3, ir[0] / ir[1]);
    auto per_session = [&](int s, const std::string &name) {
        return (double)(calls[s][1][name] - calls[s][0][name]) / traced;
    };
    if (calls[0][1].count("total") == 0 || calls[1][1].count("total") == 0)
        return;
    printf("  %-22s %9.1f     %9.1f %10.2f\n", "system calls/session", per_session(0, "total"),
           per_session(1, "total"), per_session(0, "total") / per_session(1, "total"));
    for (int s = 0; s < 2; s++) {
        std::string line;
        for (const auto &c : calls[s][1]) {
            double n = per_session(s, c.first);
            char part[64];
            snprintf(part, sizeof(part), " %s %.4g", c.first.c_str(), n);
            if (c.first != "total" && n >= 0.5)
                line += part;
        }
        printf("    %s:%s\n", s == 0 ? "libkorvldap" : "libldap", line.c_str());
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 7 && strcmp(argv[1], "--sessions") == 0)
        return child_sessions(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5], argv[6]);
    bool serve = argc == 2 && strcmp(argv[1], "--serve") == 0;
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
    if (serve) {
        printf("%d %s %s\n", srv.ldaps_port(), keydb.c_str(), srv.ca_cert_path().c_str());
        fflush(stdout);
        while (getchar() != EOF) {
        }
        korvtest::remove_tree(dir);
        return r.status;
    }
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

    const int sessions = 200, runs = 5;
    // Whole sessions, one after another: connect (and handshake), bind, unbind.
    auto sessions_of = [&](bool korv, bool secure) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < sessions; i++) {
            if (korv) {
                LDAP *ld = korv_session(secure, secure ? srv.ldaps_port() : srv.port());
                if (ld == nullptr)
                    return -1.0;
                ldap_unbind(ld);
            } else if (peer_session_bind(secure ? tls_url.c_str() : plain_url.c_str()) != 0) {
                return -1.0;
            }
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // The four kinds in turn, so that a change of the machine's load falls on all of them.
    double best[4] = {1e30, 1e30, 1e30, 1e30}; // korv ldaps, peer ldaps, korv ldap, peer ldap
    for (int run = 0; run < runs; run++)
        for (int k = 0; k < 4; k++) {
            double t = sessions_of(k % 2 == 0, k < 2);
            if (t < 0) {
                fprintf(stderr, "ssl_bench: a session failed\n");
                return 1;
            }
            best[k] = std::min(best[k], t);
        }
    double kh = best[0], ph = best[1], kc = best[2], pc = best[3];
    LDAP *last = korv_session(true, srv.ldaps_port());
    std::string korv_tls = last != nullptr ? korv_negotiated() : "?";
    if (last != nullptr)
        ldap_unbind(last);
    printf("sessions: connect, bind, unbind (best of %d interleaved runs of %d)\n", runs, sessions);
    printf("  %-22s %9.0f /s  %9.0f /s %10.2f\n", "ldaps:// sessions", sessions / kh, sessions / ph,
           ph / kh);
    printf("  %-22s %9.0f /s  %9.0f /s %10.2f\n", "ldap:// sessions", sessions / kc, sessions / pc,
           pc / kc);
    printf("  %-22s %9.1f us %9.1f us\n", "TLS cost per session", (kh - kc) / sessions * 1e6,
           (ph - pc) / sessions * 1e6);
    printf("  negotiated: libkorvldap %s, libldap %s\n", korv_tls.c_str(),
           peer_negotiated(tls_url.c_str()).c_str());
    printf("  both offer X25519 first; neither resumes a session (full handshakes)\n");
    printf("one secure session, counted (korv/peer below 1 is less)\n");
    fflush(stdout);
    print_counts(srv.ldaps_port(), keydb, srv.ca_cert_path(), dir);
    korvtest::remove_tree(dir);
    return values > 0 ? 0 : 1;
}
