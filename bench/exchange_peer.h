// The peer side of the exchange benchmark, in its own translation unit.
#ifndef KORV_EXCHANGE_PEER_H
#define KORV_EXCHANGE_PEER_H

#include <string>
#include <vector>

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
