// What both sides of the benchmark driver share for the threaded rows (the clock and the CPU
// time), and the peer's side of them: OpenLDAP's libldap in its own translation unit.
#ifndef KORV_PERF_PEER_H
#define KORV_PERF_PEER_H

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Searches per second and CPU seconds (user and system, all threads of the process) per
// search; per_second is -1 when a search failed.
struct Throughput {
    double per_second = -1;
    double cpu_per_search = 0;
};

inline double process_cpu_seconds() {
    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// `done` searches in `seconds` of wall time and `cpu` seconds of the process's CPU time.
inline Throughput throughput(long done, double seconds, double cpu) {
    Throughput t;
    t.per_second = (double)done / seconds;
    t.cpu_per_search = done > 0 ? cpu / (double)done : 0;
    return t;
}

// The clock of both sides: `threads` threads each calling search(i) with i counting up from
// its own start (i picks the DN) for about `seconds`. search returns 0 to go on, 1 for a wrong
// answer (counted, the run then fails) and -1 to stop its thread at once, also failing the run.
template <typename Search> Throughput in_threads(int threads, double seconds, Search search) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    double cpu0 = process_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    auto stop = t0 + std::chrono::duration<double>(seconds);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            size_t i = (size_t)t * 7919;
            while (std::chrono::steady_clock::now() < stop) {
                int r = search(i++);
                if (r != 0)
                    failed = true;
                if (r < 0)
                    return;
                done++;
            }
        });
    }
    for (auto &th : pool)
        th.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Throughput r = throughput(done.load(), elapsed, process_cpu_seconds() - cpu0);
    if (failed)
        r.per_second = -1;
    return r;
}

// The clock of one thread keeping `depth` requests in flight for about `seconds`: send(&id)
// starts one (false when it cannot), receive(id) takes its whole answer (false when it is
// wrong), and each answer taken makes room for the next request.
template <typename Send, typename Receive>
Throughput in_flight(int depth, double seconds, Send send, Receive receive) {
    std::vector<int> ids((size_t)depth, -1);
    long done = 0;
    bool failed = false;
    double cpu0 = process_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    auto stop = t0 + std::chrono::duration<double>(seconds);
    for (int &id : ids)
        failed = failed || !send(&id);
    for (size_t k = 0; !failed && std::chrono::steady_clock::now() < stop;
         k = (k + 1) % ids.size()) {
        failed = !receive(ids[k]);
        done++;
        failed = failed || !send(&ids[k]);
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Throughput r = throughput(done, elapsed, process_cpu_seconds() - cpu0);
    if (failed)
        r.per_second = -1;
    return r;
}

namespace peer {

// Base-object searches for the DNs in turn (ldap_search_ext, then ldap_result for the whole
// answer) by `threads` threads sharing one handle and connection for about `seconds`.
Throughput searches_in_threads(const std::string &url, const std::vector<std::string> &dns,
                               int threads, double seconds);

// One thread keeping `depth` searches in flight on one handle.
Throughput searches_in_flight(const std::string &url, const std::vector<std::string> &dns,
                              int depth, double seconds);

} // namespace peer

#endif
