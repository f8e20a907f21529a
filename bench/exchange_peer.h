// The peer side of the exchange benchmark, in its own translation unit.
#ifndef KORV_EXCHANGE_PEER_H
#define KORV_EXCHANGE_PEER_H

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// The clock of both sides: `threads` threads each calling search(i) with i counting up from
// its own start (i picks the DN) for about `seconds`; searches per second, or -1 when a search
// failed. search returns 0 to go on, 1 for a wrong answer (counted, the run then fails) and -1
// to stop its thread at once, also failing the run.
template <typename Search>
double per_second_in_threads(int threads, double seconds, Search search) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto t0 = std::chrono::steady_clock::now();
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
    return failed ? -1 : (double)done.load() / elapsed;
}

namespace peer {

// Base-object searches for the DNs in turn by `threads` threads sharing one connection for
// about `seconds`; searches per second, or -1 when a search failed.
double searches_per_second(const std::string &url, const std::vector<std::string> &dns, int threads,
                           double seconds);

// One thread keeping `depth` searches in flight on one connection.
double pipelined_per_second(const std::string &url, const std::vector<std::string> &dns, int depth,
                            double seconds);

} // namespace peer

#endif
