// The benchmark driver: one run measures the library beside OpenLDAP's libldap (and
// korvldapsearch beside ldapsearch) on the same inputs and prints one table of figures, the
// peer's figures and their ratios: instructions per entry of a search walked to every value
// (callgrind), system calls per message (strace -c), peak memory holding the whole result, wall
// time, the search tools, the walk of one very wide entry, searches per second and CPU per
// search of 1 and 16 threads sharing one handle, and the BER and code-set micro-benchmarks.
//
//   perf_bench [--quick] [--entries N]     the whole table (--quick: 10,000 entries, fewer runs)
//   perf_bench [--quick] --threads-only    the searches on one handle alone; with
//     PERF_BENCH_PROFILE="perf record -g -o perf.data" the library's 16 threads against the
//     replay server run under that command
//   perf_bench --client korv|peer|cursor N one walk of N entries, for callgrind or strace:
//     valgrind --tool=callgrind --instr-atstart=no ./perf_bench --client korv 100000
//     strace -c ./perf_bench --client korv 100000
//
// The search stream is recorded once from a slapd the driver starts itself and kept in the
// build tree; a replay server in a process of its own sends it back to each client. Every
// measured client runs in a process of its own (this program with one of the child options
// below, or the search tool), so that its instructions, system calls, CPU time and memory are
// its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_ldap_server.h"
#include "korv_walk.h"
#include "ldap_bind.h"
#include "ldap_init.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_unbind.h"
#include "perf_peer.h"
#include "replay.h"
#include "search_peer.h"
#include "slapd_fixture.h"

namespace {

const char kParent[] = "ou=bench,dc=example,dc=com";

using Args = std::vector<std::string>;

std::string self_path() {
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0)
        throw std::runtime_error("cannot find this program");
    return exe;
}

std::string self_dir() {
    std::string s = self_path();
    return s.substr(0, s.rfind('/'));
}

std::string entry_dn(size_t i) {
    char uid[32];
    snprintf(uid, sizeof uid, "uid=user%06zu,", i);
    return uid + std::string(kParent);
}

// A kB figure of /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const char *field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    size_t n = strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return atol(line.c_str() + n + 1);
    return -1;
}

// ---- the child processes: each prints its figures on one line of standard output ----

LDAP *korv_session(const std::string &host_port) {
    std::string host = host_port;
    LDAP *ld = ldap_init(&host[0], 0);
    if (ld == nullptr)
        return nullptr;
    int version = 3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_UTF8_XLATE, reinterpret_cast<void *>(1));
    ldap_set_option(ld, LDAP_OPT_REFERRALS, nullptr);
    return ld;
}

// One search of the replay server walked to every value by one side ("korv", "peer", "cursor"
// for libldap's BER cursor, "idle" for none: the process's own start and end), counted by
// callgrind only around the walk; *heap is the heap in use right after the search.
long client_walk(const std::string &side, int port, long *values, double *walk_ms, long *heap) {
    std::string host_port = "127.0.0.1:" + std::to_string(port);
    std::string url = "ldap://" + host_port;
    long entries = 0;
    CALLGRIND_START_INSTRUMENTATION;
    if (side == "korv") {
        LDAP *ld = korv_session(host_port);
        entries = ld != nullptr ? korv_search_walk_session(ld, kParent, values, walk_ms, heap) : -1;
        if (ld != nullptr)
            ldap_unbind(ld);
    } else if (side == "peer" || side == "cursor") {
        entries = peer_search_walk(url.c_str(), kParent, values, walk_ms, side == "cursor", heap);
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    return entries;
}

// --walk SIDE PORT: entries, values, whole wall ms, walk-only ms, RSS before (kB), peak (kB),
// heap in use right after the search (bytes).
int child_walk(const std::string &side, int port) {
    long before = status_kb("VmRSS");
    long values = 0;
    double walk_ms = 0;
    long heap = 0;
    auto t0 = std::chrono::steady_clock::now();
    long entries = client_walk(side, port, &values, &walk_ms, &heap);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    printf("%ld %ld %.3f %.3f %ld %ld %ld\n", entries, values, ms, walk_ms, before,
           status_kb("VmHWM"), heap);
    return entries < 0 ? 1 : 0;
}

// A session whose connection an anonymous bind has opened before the clock starts.
LDAP *korv_bound_session(const std::string &host_port) {
    LDAP *ld = korv_session(host_port);
    if (ld != nullptr && ldap_simple_bind_s(ld, nullptr, nullptr) != 0) {
        ldap_unbind(ld);
        ld = nullptr;
    }
    return ld;
}

// --threads SIDE HOST:PORT THREADS DEPTH SECONDS ENTRIES: base searches of the first ENTRIES
// DNs by THREADS threads on one handle, or (DEPTH > 0) by one thread keeping DEPTH searches in
// flight; searches per second and CPU seconds per search.
Throughput korv_in_threads(const std::string &host_port, const std::vector<std::string> &dns,
                           int threads, double seconds) {
    LDAP *ld = korv_bound_session(host_port);
    if (ld == nullptr)
        return Throughput();
    Throughput rate = in_threads(threads, seconds, [&](size_t i) {
        int id = ldap_search(ld, dns[i % dns.size()].c_str(), 0, "(objectClass=*)", nullptr, 0);
        LDAPMessage *r = nullptr;
        if (id < 0 || ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &r) != LDAP_RES_SEARCH_RESULT) {
            ldap_msgfree(r);
            return -1;
        }
        int wrong = ldap_count_entries(ld, r) != 1;
        ldap_msgfree(r);
        return wrong;
    });
    ldap_unbind(ld);
    return rate;
}

Throughput korv_in_flight(const std::string &host_port, const std::vector<std::string> &dns,
                          int depth, double seconds) {
    LDAP *ld = korv_bound_session(host_port);
    if (ld == nullptr)
        return Throughput();
    size_t next = 0;
    Throughput t = in_flight(
        depth, seconds,
        [&](int *id) {
            *id =
                ldap_search(ld, dns[next++ % dns.size()].c_str(), 0, "(objectClass=*)", nullptr, 0);
            return *id >= 0;
        },
        [&](int id) {
            LDAPMessage *r = nullptr;
            bool right = ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &r) == LDAP_RES_SEARCH_RESULT &&
                         ldap_count_entries(ld, r) == 1;
            ldap_msgfree(r);
            return right;
        });
    ldap_unbind(ld);
    return t;
}

int child_threads(const std::string &side, const std::string &host_port, int threads, int depth,
                  double seconds, size_t entries) {
    std::vector<std::string> dns;
    for (size_t i = 0; i < entries; i++)
        dns.push_back(entry_dn(i));
    bool korv = side == "korv";
    std::string url = "ldap://" + host_port;
    Throughput t = depth > 0 ? (korv ? korv_in_flight(host_port, dns, depth, seconds)
                                     : peer::searches_in_flight(url, dns, depth, seconds))
                             : (korv ? korv_in_threads(host_port, dns, threads, seconds)
                                     : peer::searches_in_threads(url, dns, threads, seconds));
    printf("%.1f %.9f\n", t.per_second, t.cpu_per_search);
    return t.per_second < 0 ? 1 : 0;
}

// --tool ARGV...: runs a search tool with its output to /dev/null; wall ms, CPU ms, peak kB,
// exit status. This small process starts the tool so that the tool's peak memory is its own.
int child_tool(char **argv) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage ru = {};
    wait4(pid, &status, 0, &ru);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    double cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                 (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    printf("%.3f %.3f %ld %d\n", ms, cpu, ru.ru_maxrss,
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}

// ---- the driver ----

struct Output {
    std::string out;
    int status = -1;
    double first_ms = -1; // first byte of output
};

// Runs argv, its standard output read into the result; standard error to /dev/null when quiet.
Output run(const Args &argv, bool quiet = true) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    close(p[1]);
    Output o;
    char buf[1 << 16];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) {
        if (o.out.empty())
            o.first_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
        o.out.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

std::vector<double> numbers(const std::string &line) {
    std::vector<double> v;
    std::istringstream in(line);
    for (double d; in >> d;)
        v.push_back(d);
    return v;
}

// The figures of a child's line; throws when the child failed or printed too few.
std::vector<double> figures(const Args &argv, size_t count) {
    Output o = run(argv);
    std::vector<double> v = numbers(o.out);
    if (o.status != 0 || v.size() < count) {
        std::string cmd;
        for (const std::string &a : argv)
            cmd += " " + a;
        throw std::runtime_error("failed (status " + std::to_string(o.status) + "):" + cmd);
    }
    return v;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string temp_path(const std::string &what) {
    return std::string(KORV_BINARY_DIR) + "/bench/perf_" + what + "." + std::to_string(getpid());
}

// A program to count under callgrind: all of it, or (from_start false) only where it turns
// counting on.
struct Counted {
    Args argv;
    bool from_start;
};

// What callgrind counted of one program: its instructions and its calls of the allocator.
struct Count {
    long long ir = -1;
    long long allocs = 0; // calls of malloc, calloc and realloc
    long long frees = 0;
};

// Adds the line's calls to the allocator's functions to *c. `names` maps the compressed
// function ids of the file ("(12)") to their names; `callee` is the function of the last
// "cfn=" line, which the "calls=" line after it counts.
void count_allocator_calls(const std::string &line, std::map<std::string, std::string> *names,
                           std::string *callee, Count *c) {
    bool fn = line.compare(0, 3, "fn=") == 0, cfn = line.compare(0, 4, "cfn=") == 0;
    if (fn || cfn) {
        std::string rest = line.substr(line.find('=') + 1), name = rest;
        if (!rest.empty() && rest[0] == '(') {
            std::string id = rest.substr(0, rest.find(')') + 1);
            if (rest.size() > id.size() + 1)
                (*names)[id] = rest.substr(id.size() + 1);
            name = (*names)[id];
        }
        if (cfn)
            *callee = name;
    } else if (line.compare(0, 6, "calls=") == 0) {
        long long n = atoll(line.c_str() + 6);
        if (*callee == "malloc" || *callee == "calloc" || *callee == "realloc")
            c->allocs += n;
        else if (*callee == "free")
            c->frees += n;
    }
}

// The instructions and allocator calls of each program, read from its callgrind output; three
// run at a time (the counts do not depend on the load).
std::vector<Count> instructions(const std::vector<Counted> &jobs) {
    std::vector<Count> totals(jobs.size());
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (size_t i; (i = next++) < jobs.size();) {
            std::string file = temp_path("callgrind" + std::to_string(i));
            Args cmd = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + file};
            if (!jobs[i].from_start)
                cmd.push_back("--instr-atstart=no");
            cmd.insert(cmd.end(), jobs[i].argv.begin(), jobs[i].argv.end());
            Output o = run(cmd);
            std::ifstream f(file);
            std::string line, callee;
            std::map<std::string, std::string> names;
            while (o.status == 0 && std::getline(f, line)) {
                if (line.compare(0, 7, "totals:") == 0 || line.compare(0, 8, "summary:") == 0)
                    totals[i].ir = atoll(line.c_str() + line.find(':') + 1);
                else
                    count_allocator_calls(line, &names, &callee, &totals[i]);
            }
            unlink(file.c_str());
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 3; t++)
        pool.emplace_back(work);
    for (std::thread &t : pool)
        t.join();
    for (size_t i = 0; i < jobs.size(); i++)
        if (totals[i].ir < 0)
            throw std::runtime_error("callgrind failed on " + jobs[i].argv[0]);
    return totals;
}

// System calls of argv's process and its threads (strace -f -c): the total and the calls of
// each name.
struct Syscalls {
    long total = 0;
    std::map<std::string, long> by_name;
};

Syscalls syscalls(const Args &argv) {
    std::string file = temp_path("strace");
    Args cmd = {"strace", "-f", "-c", "-o", file};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    Output o = run(cmd);
    std::ifstream f(file);
    std::string line;
    Syscalls s;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string x; in >> x;)
            w.push_back(x);
        // "% time seconds usecs/call calls [errors] syscall"
        if (w.size() < 5 || !isdigit(static_cast<unsigned char>(w[0][0])))
            continue;
        long calls = atol(w[3].c_str());
        if (w.back() == "total")
            s.total = calls;
        else
            s.by_name[w.back()] = calls;
    }
    unlink(file.c_str());
    if (o.status != 0 || s.total == 0)
        throw std::runtime_error("strace failed on " + argv[0]);
    return s;
}

struct Settings {
    size_t entries = 100000;
    int reps = 5;
    int wide_reps = 3;
    double seconds = 3;
    size_t wide = 20000;
    const char *min_time = "0.1";
    bool threads_only = false;
};

// The responses of a one-level search of kParent on a directory of `entries` entries, recorded
// once from srv and kept in the build tree.
Responses search_stream(korvtest::Slapd &srv, size_t entries) {
    std::string path =
        std::string(KORV_BINARY_DIR) + "/bench/search_stream_" + std::to_string(entries) + ".ber";
    Responses r = load_responses(path);
    if (r.empty() || static_cast<unsigned char>(r.back()[0]) != 0x65) {
        r = record_responses(srv.port(), search_request(1, kParent, 1));
        save_responses(path, r);
    }
    return r;
}

// An entry of `attrs` attributes of one value each, as one search result entry and the result.
Responses wide_entry(size_t attrs) {
    using namespace korvtest;
    std::string list;
    for (size_t i = 0; i < attrs; i++)
        list += ber::tlv(0x30, ber::octets("attr" + std::to_string(i)) +
                                   ber::tlv(0x31, ber::octets("value " + std::to_string(i))));
    return {ber::tlv(0x64, ber::octets("cn=wide," + std::string(kParent)) + ber::tlv(0x30, list)),
            ber::tlv(0x65, ldap_result_fields(0, "", ""))};
}

std::string korvldapsearch_path() {
    return std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch";
}

Args tool_command(bool korv, int port) {
    return {korv ? korvldapsearch_path() : "ldapsearch",
            "-x",
            "-LLL",
            "-o",
            "ldif-wrap=no",
            "-H",
            "ldap://127.0.0.1:" + std::to_string(port),
            "-b",
            kParent,
            "-s",
            "one",
            "(objectClass=*)"};
}

// One row of the table: the library's figure, the peer's, their ratio and the goal.
void row(const char *what, const std::string &ours, const std::string &peer, double ratio,
         const char *goal) {
    char r[32];
    snprintf(r, sizeof r, ratio >= 0.1 ? "%.2f" : "%.2g", ratio);
    printf("| %s | %s | %s | %s | %s |\n", what, ours.c_str(), peer.c_str(), ratio > 0 ? r : "-",
           goal);
}

std::string fmt(const char *f, double a) {
    char b[128];
    snprintf(b, sizeof b, f, a);
    return b;
}

std::string fmt2(const char *f, double a, double b) {
    char s[160];
    snprintf(s, sizeof s, f, a, b);
    return s;
}

void progress(const char *what) {
    fprintf(stderr, "perf_bench: %s\n", what);
}

// Prints the ratio lines of one of the micro-benchmark programs beside this one: its output
// from the first line that starts with `from`.
void micro(const char *program, const char *min_time, const char *from) {
    Output o = run({self_dir() + "/" + program, std::string("--benchmark_min_time=") + min_time,
                    "--benchmark_color=false"});
    if (o.status != 0) {
        printf("%s failed (status %d)\n", program, o.status);
        return;
    }
    std::istringstream in(o.out);
    bool on = false;
    for (std::string line; std::getline(in, line);) {
        for (size_t esc; (esc = line.find('\033')) != std::string::npos;) // colour codes
            line.erase(esc, line.find('m', esc) - esc + 1);
        on = on || line.compare(0, strlen(from), from) == 0;
        if (on && !line.empty())
            printf("    %s\n", line.c_str());
    }
}

// Searches on one handle: the two servers, the loads, and per server, load and side the
// searches per second and the CPU seconds per search.
const char *const kTargets[2] = {"slapd", "replay"};
struct Load {
    const char *name;
    int threads, depth;
};
const Load kLoads[] = {{"1", 1, 0}, {"16", 16, 0}, {"64", 64, 0}, {"1x16 (ceiling)", 1, 16}};
enum { ONE, SIXTEEN, SIXTY_FOUR, CEILING, LOADS };
struct ThreadTable {
    double rate[2][LOADS][2];
    double cpu[2][LOADS][2];
};

// The command that PERF_BENCH_PROFILE names (for example "perf record -g -o perf.data"),
// split at blanks, under which the library's 16 threads against the replay server run.
Args profiler() {
    Args cmd;
    const char *p = getenv("PERF_BENCH_PROFILE");
    std::istringstream in(p != nullptr ? p : "");
    for (std::string w; in >> w;)
        cmd.push_back(w);
    return cmd;
}

ThreadTable measure_threads(const std::string &self, korvtest::Slapd &slapd, const Settings &set) {
    progress("threads on one handle");
    Replay base = start_replay(record_responses(slapd.port(), search_request(1, entry_dn(0), 0)));
    ThreadTable tt;
    std::string host_port[2] = {slapd.host_port(), "127.0.0.1:" + std::to_string(base.port)};
    double(&rate)[2][LOADS][2] = tt.rate;
    double(&cpu)[2][LOADS][2] = tt.cpu;
    for (int t = 0; t < 2; t++)
        for (int l = 0; l < LOADS; l++)
            for (int side = 0; side < 2; side++) {
                Args wrap;
                if (side == 0 && t == 1 && l == SIXTEEN)
                    wrap = profiler();
                Args cmd = {self,
                            "--threads",
                            side == 0 ? "korv" : "peer",
                            host_port[t],
                            std::to_string(kLoads[l].threads),
                            std::to_string(kLoads[l].depth),
                            fmt("%g", set.seconds),
                            std::to_string(set.entries)};
                wrap.insert(wrap.end(), cmd.begin(), cmd.end());
                std::vector<double> v = figures(wrap, 2);
                rate[t][l][side] = v[0];
                cpu[t][l][side] = v[1];
            }
    stop_replay(&base);
    return tt;
}

void print_threads(const ThreadTable &tt, const Settings &set) {
    const double(&rate)[2][LOADS][2] = tt.rate;
    const double(&cpu)[2][LOADS][2] = tt.cpu;
    printf("\nsearches on one handle (ldap_search + ldap_result on both sides), %g s per run:\n",
           set.seconds);
    printf("| server | threads | korvldap /s | CPU us/search | libldap /s | CPU us/search | "
           "ratio /s | ratio CPU |\n|---|---|---|---|---|---|---|---|\n");
    for (int t = 0; t < 2; t++)
        for (int l = 0; l < LOADS; l++)
            printf("| %s | %s | %.0f | %.1f | %.0f | %.1f | %.2f | %.2f |\n", kTargets[t],
                   kLoads[l].name, rate[t][l][0], cpu[t][l][0] * 1e6, rate[t][l][1],
                   cpu[t][l][1] * 1e6, rate[t][l][0] / rate[t][l][1], cpu[t][l][0] / cpu[t][l][1]);
    for (int t = 0; t < 2; t++)
        printf("16 threads against the ceiling (1 thread, 16 in flight), %s: korvldap %.0f%%, "
               "libldap %.0f%%\n",
               kTargets[t], 100 * rate[t][SIXTEEN][0] / rate[t][CEILING][0],
               100 * rate[t][SIXTEEN][1] / rate[t][CEILING][1]);
    const int R = 1; // the replay server
    printf("goals: replay, 16 threads >= 50%% of the ceiling: %.0f%%; replay, CPU per search of 16 "
           "threads <= 2x one thread's: %.2fx; replay, 64 threads' CPU per search <= libldap's: "
           "%.2fx; slapd, 16 threads >= 2x libldap's rate: %.2fx\n",
           100 * rate[R][SIXTEEN][0] / rate[R][CEILING][0], cpu[R][SIXTEEN][0] / cpu[R][ONE][0],
           cpu[R][SIXTY_FOUR][0] / cpu[R][SIXTY_FOUR][1],
           rate[0][SIXTEEN][0] / rate[0][SIXTEEN][1]);
}

int drive(const Settings &set) {
    std::string self = self_path();
    auto t_start = std::chrono::steady_clock::now();
    korvtest::SlapdOptions o;
    o.ldif = korvtest::synthetic_entries(kParent, set.entries);
    // No per-operation statistics log: with no syslog daemon each line costs slapd a failed
    // connect, which would make the server, not the clients, the measure.
    o.global_config = {"loglevel 0"};
    progress(("starting slapd with " + std::to_string(set.entries) + " entries").c_str());
    korvtest::Slapd slapd(o);
    o.ldif.clear();
    o.ldif.shrink_to_fit();
    if (set.threads_only) {
        print_threads(measure_threads(self, slapd, set), set);
        return 0;
    }
    Responses stream = search_stream(slapd, set.entries);
    size_t bytes = 0;
    for (const std::string &r : stream)
        bytes += r.size() + 5; // with the message's own header and id, about
    double messages = static_cast<double>(stream.size());
    Replay replay = start_replay(stream);
    // The same search answered by its result alone: what a side holds with no entries.
    Replay empty =
        start_replay({korvtest::ber::tlv(0x65, korvtest::ldap_result_fields(0, "", ""))});
    std::string empty_port = std::to_string(empty.port);
    stream.clear();
    stream.shrink_to_fit();
    std::string port = std::to_string(replay.port);

    // Wall and memory: the two sides in turn, median of the runs.
    progress("walks: wall and peak memory");
    std::vector<double> ms[2], hwm[2], heap[2], heap_empty[2];
    double entries = 0, values[2] = {0, 0};
    for (int rep = 0; rep < set.reps; rep++)
        for (int k = 0; k < 2; k++) {
            int side = (rep + k) % 2;
            const char *name = side == 0 ? "korv" : "peer";
            std::vector<double> v = figures({self, "--walk", name, port}, 7);
            entries = v[0];
            values[side] = v[1];
            ms[side].push_back(v[2]);
            hwm[side].push_back(v[5]);
            heap[side].push_back(v[6]);
            heap_empty[side].push_back(figures({self, "--walk", name, empty_port}, 7)[6]);
        }
    stop_replay(&empty);
    if (values[0] != values[1])
        printf("values walked differ: korv %.0f, libldap %.0f\n", values[0], values[1]);

    progress("walks: system calls");
    Syscalls sc[2], idle = syscalls({self, "--walk", "idle", port});
    for (int side = 0; side < 2; side++)
        sc[side] = syscalls({self, "--walk", side == 0 ? "korv" : "peer", port});

    progress("search tools");
    Output same[2];
    for (int side = 0; side < 2; side++)
        same[side] = run(tool_command(side == 0, replay.port));
    std::vector<double> tool_ms[2], tool_cpu[2], tool_kb[2];
    for (int rep = 0; rep < set.reps; rep++)
        for (int k = 0; k < 2; k++) {
            int side = (rep + k) % 2;
            Args cmd = {self, "--tool"};
            Args tool = tool_command(side == 0, replay.port);
            cmd.insert(cmd.end(), tool.begin(), tool.end());
            std::vector<double> v = figures(cmd, 4);
            tool_ms[side].push_back(v[0]);
            tool_cpu[side].push_back(v[1]);
            tool_kb[side].push_back(v[2]);
        }

    progress("wide entries");
    size_t wide[2] = {set.wide, 2 * set.wide};
    double wide_ms[2][2] = {};
    Replay wide_replay[2];
    for (int w = 0; w < 2; w++) {
        Replay &r = wide_replay[w] = start_replay(wide_entry(wide[w]));
        for (int side = 0; side < 2; side++) {
            // A quadratic walk of 40,000 attributes takes a minute: such a side runs once.
            std::vector<double> t;
            double spent = 0;
            for (int rep = 0; rep < set.wide_reps && spent < 10000; rep++) {
                std::vector<double> v = figures(
                    {self, "--walk", side == 0 ? "korv" : "peer", std::to_string(r.port)}, 7);
                if (v[0] != 1 || v[1] != static_cast<double>(wide[w]))
                    throw std::runtime_error("the wide entry was not walked: " +
                                             fmt2("%.0f entries, %.0f values", v[0], v[1]));
                t.push_back(v[3]);
                spent += v[2];
            }
            wide_ms[w][side] = median(t);
        }
    }

    ThreadTable threads = measure_threads(self, slapd, set);
    slapd.stop();

    progress("instructions (callgrind)");
    std::string wide_port[2] = {std::to_string(wide_replay[0].port),
                                std::to_string(wide_replay[1].port)};
    std::vector<Count> counted = instructions({{{self, "--walk", "korv", port}, false},
                                               {{self, "--walk", "peer", port}, false},
                                               {{self, "--walk", "cursor", port}, false},
                                               {tool_command(true, replay.port), true},
                                               {tool_command(false, replay.port), true},
                                               {{self, "--walk", "korv", wide_port[0]}, false},
                                               {{self, "--walk", "korv", wide_port[1]}, false}});
    std::vector<long long> ir;
    for (const Count &c : counted)
        ir.push_back(c.ir);
    long long tool_ir[2] = {ir[3], ir[4]};
    double wide_ir[2] = {static_cast<double>(ir[5]), static_cast<double>(ir[6])};
    stop_replay(&replay);
    for (Replay &r : wide_replay)
        stop_replay(&r);

    progress("BER and code-set micro-benchmarks");
    printf("# libkorvldap beside OpenLDAP's libldap\n\n");
    printf("%.0f entries of %.0f values each, %.0f messages (the entries and the result), "
           "about %.0f bytes per message; %d runs of each side in turn for the medians\n\n",
           entries, values[0] / entries, messages, static_cast<double>(bytes) / messages, set.reps);
    printf("| | libkorvldap | peer | ratio | goal |\n|---|---|---|---|---|\n");
    double per_entry[3];
    for (int i = 0; i < 3; i++)
        per_entry[i] = static_cast<double>(ir[i]) / entries;
    row("client instructions per entry, search + walk to every value",
        fmt("%.1fk", per_entry[0] / 1e3),
        fmt2("libldap get_values_len walk %.1fk (BER-cursor walk %.1fk)", per_entry[1] / 1e3,
             per_entry[2] / 1e3),
        per_entry[0] / per_entry[1], "<= 0.25");
    double calls[2];
    for (int i = 0; i < 2; i++)
        calls[i] = static_cast<double>(sc[i].total - idle.total) / messages;
    row("system calls per message", fmt("%.3f", calls[0]), fmt("libldap %.3f", calls[1]),
        calls[0] / calls[1], "<= 0.05");
    double peak[2] = {median(hwm[0]) / 1024.0, median(hwm[1]) / 1024.0};
    double held[2];
    for (int i = 0; i < 2; i++)
        held[i] = (median(heap[i]) - median(heap_empty[i])) / entries;
    row("heap held per entry after the search, less an empty result's (peak RSS)",
        fmt2("%.1f B (%.1f MB)", held[0], peak[0]),
        fmt2("libldap %.1f B (%.1f MB)", held[1], peak[1]), held[0] / held[1], "<= 0.85");
    double wall[2] = {median(ms[0]), median(ms[1])};
    row("wall, replay server", fmt("%.0f ms", wall[0]), fmt("libldap %.0f ms", wall[1]),
        wall[0] / wall[1], "<= 0.5");
    double tpe[2] = {static_cast<double>(tool_ir[0]) / entries,
                     static_cast<double>(tool_ir[1]) / entries};
    row("korvldapsearch > /dev/null, instructions (whole process)",
        fmt("%.1fk/entry", tpe[0] / 1e3), fmt("ldapsearch %.1fk/entry", tpe[1] / 1e3),
        tpe[0] / tpe[1], "<= 1.0");
    double twall[2] = {median(tool_ms[0]), median(tool_ms[1])};
    row("korvldapsearch wall", fmt("%.0f ms", twall[0]), fmt("ldapsearch %.0f ms", twall[1]),
        twall[0] / twall[1], "<= 0.8");
    char label[96];
    snprintf(label, sizeof label, "walk of an entry with %zu / %zu attributes", wide[0], wide[1]);
    row(label,
        fmt2("%.1f / %.1f ms", wide_ms[0][0], wide_ms[1][0]) +
            fmt(" (x%.2f); ", wide_ms[1][0] / wide_ms[0][0]) +
            fmt2("search + walk %.1fM / %.1fM instructions", wide_ir[0] / 1e6, wide_ir[1] / 1e6) +
            fmt(" (x%.2f)", wide_ir[1] / wide_ir[0]),
        fmt2("libldap %.1f / %.1f ms", wide_ms[0][1], wide_ms[1][1]) +
            fmt(" (x%.2f)", wide_ms[1][1] / wide_ms[0][1]),
        wide_ms[0][0] / wide_ms[0][1], "linear (x2.00)");

    printf(
        "\nallocator calls per entry of the search and walk (callgrind): korv %.1f malloc/calloc/"
        "realloc, %.1f free; libldap %.1f, %.1f\n",
        static_cast<double>(counted[0].allocs) / entries,
        static_cast<double>(counted[0].frees) / entries,
        static_cast<double>(counted[1].allocs) / entries,
        static_cast<double>(counted[1].frees) / entries);
    printf(
        "\nsystem calls of each walk (strace -f -c, less %ld of a process that does not walk):\n",
        idle.total);
    for (int side = 0; side < 2; side++) {
        printf("  %-8s %ld:", side == 0 ? "korv" : "libldap", sc[side].total - idle.total);
        for (const auto &c : sc[side].by_name) {
            auto it = idle.by_name.find(c.first);
            long n = c.second - (it != idle.by_name.end() ? it->second : 0);
            if (n * 100 >= sc[side].total - idle.total)
                printf(" %s %ld", c.first.c_str(), n);
        }
        printf("\n");
    }
    bool same_out = same[0].out == same[1].out;
    printf("\nsearch tools (median of %d; output %zu bytes of LDIF, the same: %s; exit %d/%d):\n",
           set.reps, same[0].out.size(), same_out ? "yes" : "NO", same[0].status, same[1].status);
    if (!same_out) {
        std::string dir = std::string(KORV_BINARY_DIR) + "/bench/";
        std::ofstream(dir + "korvldapsearch.out") << same[0].out;
        std::ofstream(dir + "ldapsearch.out") << same[1].out;
        printf("  see %skorvldapsearch.out and %sldapsearch.out\n", dir.c_str(), dir.c_str());
    }
    printf("  %-16s %12s %12s %12s %12s\n", "", "first byte", "wall", "client CPU", "peak RSS");
    for (int side = 0; side < 2; side++)
        printf("  %-16s %9.1f ms %9.1f ms %9.1f ms %9.1f MB\n",
               side == 0 ? "korvldapsearch" : "ldapsearch", same[side].first_ms,
               median(tool_ms[side]), median(tool_cpu[side]), median(tool_kb[side]) / 1024.0);

    print_threads(threads, set);

    printf("\nBER codec beside liblber (bench/ber_bench; CPU time, below 1 is faster):\n");
    fflush(stdout);
    micro("ber_bench", set.min_time, "EncodeSearch_Korv /");
    printf("\ncode-set conversion beside iconv (bench/ucx_bench; rates, above 1 is faster):\n");
    fflush(stdout);
    micro("ucx_bench", set.min_time, "conversion");
    printf("\nsecure sessions and the TLS cost beside libldap (bench/ssl_bench):\n");
    fflush(stdout);
    micro("ssl_bench", set.min_time, "search and walk");
    printf("\ndriver run: %.0f s\n",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count());
    return 0;
}

// --client SIDE N: one walk of N entries of a replay server in a process of its own, counted by
// callgrind only around the walk.
int client(const std::string &side, size_t n) {
    std::string path =
        std::string(KORV_BINARY_DIR) + "/bench/search_stream_" + std::to_string(n) + ".ber";
    Responses stream = load_responses(path);
    if (stream.empty()) {
        korvtest::SlapdOptions o;
        o.ldif = korvtest::synthetic_entries(kParent, n);
        korvtest::Slapd srv(o);
        stream = search_stream(srv, n);
    }
    Replay replay = start_replay(stream);
    stream.clear(); // the replay server has its own copy: the heap holds only the walk's
    stream.shrink_to_fit();
    long values = 0;
    double walk_ms = 0;
    long heap = 0;
    long entries = client_walk(side, replay.port, &values, &walk_ms, &heap);
    stop_replay(&replay);
    printf("%s: %ld entries, %ld values, %ld bytes of heap in use after the search\n", side.c_str(),
           entries, values, heap);
    return entries == static_cast<long>(n) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "--walk" && argc == 4)
            return child_walk(argv[2], atoi(argv[3]));
        if (mode == "--threads" && argc == 8)
            return child_threads(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]), atof(argv[6]),
                                 strtoul(argv[7], nullptr, 10));
        if (mode == "--tool" && argc > 2)
            return child_tool(argv + 2);
        if (mode == "--client" && argc == 4)
            return client(argv[2], strtoul(argv[3], nullptr, 10));
        Settings set;
        for (int i = 1; i < argc; i++) {
            if (strcmp(argv[i], "--quick") == 0) {
                set.entries = 10000;
                set.reps = 3;
                set.wide_reps = 1;
                set.seconds = 0.5;
                set.wide = 2000;
                set.min_time = "0.01";
            } else if (strcmp(argv[i], "--threads-only") == 0) {
                set.threads_only = true;
            } else if (strcmp(argv[i], "--entries") == 0 && i + 1 < argc) {
                set.entries = strtoul(argv[++i], nullptr, 10);
            } else {
                fprintf(stderr, "usage: perf_bench [--quick] [--entries N] [--threads-only] | "
                                "--client korv|peer|cursor N\n");
                return 2;
            }
        }
        return drive(set);
    } catch (const std::exception &e) {
        fprintf(stderr, "perf_bench: %s\n", e.what());
        return 1;
    }
}
