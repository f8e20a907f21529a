// korvldapsearch beside OpenLDAP's ldapsearch on one search of 10,000 and 100,000 entries of a
// slapd the benchmark starts itself: the same command line through both tools, their output
// read from a pipe and compared, with the time to the first output byte (streaming), the wall
// time, the client's CPU time and its peak memory; best of a few runs each.
//
//   korvldapsearch_bench                  both tools, both sizes
//   korvldapsearch_bench --callgrind N    also the instructions of each tool's whole process
//                                         for N entries (valgrind --tool=callgrind)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korv_test_support.h"
#include "slapd_fixture.h"

namespace {

const char kParent[] = "ou=bench,dc=example,dc=com";

struct Sample {
    double first_ms = 0; // first byte of output
    double wall_ms = 0;
    double cpu_ms = 0; // user + system of the tool
    long maxrss_kb = 0;
    size_t bytes = 0;
    size_t hash = 14695981039346656037u;
    int status = -1;
};

std::vector<std::string> command(bool korv, const std::string &url) {
    std::string tool =
        korv ? std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch" : "ldapsearch";
    return {tool, "-x", "-LLL",  "-o", "ldif-wrap=no", "-H",
            url,  "-b", kParent, "-s", "one",          "(objectClass=*)"};
}

// Runs argv with its output on a pipe that this process drains and hashes (and copies to the
// file save, when given).
Sample run(const std::vector<std::string> &argv, const char *save = nullptr) {
    int p[2];
    if (pipe(p) != 0)
        exit(1);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(p[1]);
    FILE *copy = save != nullptr ? fopen(save, "w") : nullptr;
    Sample s;
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) {
        if (s.bytes == 0)
            s.first_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
        s.bytes += static_cast<size_t>(n);
        for (ssize_t i = 0; i < n; i++) // FNV-1a, whatever the pipe's chunks
            s.hash = (s.hash ^ static_cast<unsigned char>(buf[i])) * 1099511628211u;
        if (copy != nullptr)
            fwrite(buf, 1, static_cast<size_t>(n), copy);
    }
    if (copy != nullptr)
        fclose(copy);
    close(p[0]);
    int status = 0;
    struct rusage ru = {};
    wait4(pid, &status, 0, &ru);
    s.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    s.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    s.maxrss_kb = ru.ru_maxrss;
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return s;
}

// The lowest of each figure over the runs (the machine is shared).
Sample best_of(int runs, const std::vector<std::string> &argv) {
    Sample best = run(argv);
    for (int i = 1; i < runs; i++) {
        Sample s = run(argv);
        best.first_ms = std::min(best.first_ms, s.first_ms);
        best.wall_ms = std::min(best.wall_ms, s.wall_ms);
        best.cpu_ms = std::min(best.cpu_ms, s.cpu_ms);
        best.maxrss_kb = std::min(best.maxrss_kb, s.maxrss_kb);
    }
    return best;
}

// Instructions of the whole process under callgrind.
long long instructions(const std::vector<std::string> &argv) {
    std::string line;
    for (const std::string &a : argv)
        line += " '" + a + "'";
    std::string cmd = "valgrind --tool=callgrind --callgrind-out-file=/dev/null" + line +
                      " 2>&1 >/dev/null | grep 'Collected'";
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return -1;
    char out[256] = {};
    long long n = -1;
    if (fgets(out, sizeof out, f) != nullptr) {
        const char *c = strstr(out, "Collected :");
        if (c != nullptr)
            n = atoll(c + 11);
    }
    pclose(f);
    return n;
}

// Measures both tools against url; run in a process of its own, started after the server, so
// that the tools' peak memory does not include the entries this program generated for it.
int measure(const std::string &url, size_t n, bool callgrind) {
    {
        Sample k = best_of(3, command(true, url));
        Sample p = best_of(3, command(false, url));
        if (k.hash != p.hash || k.bytes != p.bytes) {
            std::string dir = std::string(KORV_BINARY_DIR) + "/bench/";
            run(command(true, url), (dir + "korvldapsearch.out").c_str());
            run(command(false, url), (dir + "ldapsearch.out").c_str());
            printf("outputs differ: see %skorvldapsearch.out and %sldapsearch.out\n", dir.c_str(),
                   dir.c_str());
        }
        printf("%zu entries (%zu bytes of LDIF; same output: %s; exit %d/%d)\n", n, k.bytes,
               k.hash == p.hash && k.bytes == p.bytes ? "yes" : "NO", k.status, p.status);
        printf("  %-16s %12s %12s %12s %14s\n", "", "first byte", "wall", "client CPU", "peak RSS");
        printf("  %-16s %9.1f ms %9.1f ms %9.1f ms %11ld kB\n", "korvldapsearch", k.first_ms,
               k.wall_ms, k.cpu_ms, k.maxrss_kb);
        printf("  %-16s %9.1f ms %9.1f ms %9.1f ms %11ld kB\n", "ldapsearch", p.first_ms, p.wall_ms,
               p.cpu_ms, p.maxrss_kb);
        printf("  %-16s %12.2f %12.2f %12.2f %14.2f\n", "ratio", k.first_ms / p.first_ms,
               k.wall_ms / p.wall_ms, k.cpu_ms / p.cpu_ms,
               static_cast<double>(k.maxrss_kb) / static_cast<double>(p.maxrss_kb));
        if (callgrind) {
            long long ki = instructions(command(true, url));
            long long pi = instructions(command(false, url));
            printf("  instructions (callgrind, whole process): korvldapsearch %lld, ldapsearch "
                   "%lld, ratio %.2f\n",
                   ki, pi, static_cast<double>(ki) / static_cast<double>(pi));
        }
        fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc == 5 && strcmp(argv[1], "--measure") == 0)
        return measure(argv[2], static_cast<size_t>(atol(argv[3])), atoi(argv[4]) != 0);
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0)
        return 1;
    std::string self = exe;
    long callgrind_entries = argc == 3 && strcmp(argv[1], "--callgrind") == 0 ? atol(argv[2]) : 0;
    for (size_t n : {size_t(10000), size_t(100000)}) {
        korvtest::SlapdOptions o;
        o.ldif = korvtest::synthetic_entries(kParent, n);
        korvtest::Slapd srv(o);
        o.ldif.clear();
        o.ldif.shrink_to_fit();
        int rc = system(("'" + self + "' --measure '" + srv.url() + "' " + std::to_string(n) + " " +
                         (callgrind_entries == static_cast<long>(n) ? "1" : "0"))
                            .c_str());
        if (rc != 0)
            return 1;
    }
    return 0;
}
