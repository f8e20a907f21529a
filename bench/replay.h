// The replay server of the benchmarks: it answers every search at once with responses recorded
// from a real slapd, renumbered to the request's message id, and every bind with success, so
// that the client's own cost is what a benchmark measures. It runs in a process of its own,
// which keeps its work out of the client's instruction counts, system calls and CPU time.
#ifndef KORV_BENCH_REPLAY_H
#define KORV_BENCH_REPLAY_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// The protocol operations of a response, each an LDAPMessage without its message id (the
// protocol operation and any controls), in the order the server sent them.
using Responses = std::vector<std::string>;

// Length of the complete BER element at buf[at], or 0 when it is not complete yet.
size_t ber_element_size(const std::string &buf, size_t at);

// A search request message encoded by hand: base, scope, filter (objectClass=*), all
// attributes.
std::string search_request(long id, const std::string &base, int scope);

// Sends request to the server at 127.0.0.1:port and gives the responses up to the search
// result done. Throws std::runtime_error when the server closes early.
Responses record_responses(int port, const std::string &request);

// The responses kept in path (a plain concatenation of the messages); empty when there is no
// such file.
Responses load_responses(const std::string &path);
void save_responses(const std::string &path, const Responses &responses);

struct Replay {
    pid_t pid = -1;
    int port = 0;
};

// Starts a replay server of responses on a free loopback port in a child process.
Replay start_replay(const Responses &responses);
// Stops it by its process id.
void stop_replay(Replay *replay);

#endif
