// The replay server and the recorder of the benchmarks (see replay.h).
#include "replay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fake_ldap_server.h"

// Only the length is decoded: one tag byte is assumed and the contents are not looked at. For the
// bytes 30 82 01 0a the low bits of 82 give n = 2, so header becomes 4 and len 0x010a = 266, and
// the result is 270 once that many bytes are present from at.
size_t ber_element_size(const std::string &buf, size_t at) {
    if (buf.size() < at + 2)
        return 0;
    size_t first = static_cast<unsigned char>(buf[at + 1]);
    size_t header = 2;
    size_t len = first;
    if (first & 0x80) {
        size_t n = first & 0x7f;
        if (buf.size() < at + 2 + n)
            return 0;
        len = 0;
        for (size_t i = 0; i < n; i++)
            len = len << 8 | static_cast<unsigned char>(buf[at + 2 + i]);
        header += n;
    }
    // A whole element has at least its two header bytes, so 0 can only mean "wait for more" and
    // ends the callers' loops.
    return buf.size() >= at + header + len ? header + len : 0;
}

namespace {

// The message id of the whole message msg, and in *rest what follows the id.
long split_message(const std::string &msg, std::string *rest) {
    // msg must be whole, as measured by ber_element_size, since nothing here checks bounds. For 30
    // 0c 02 01 07 65 ... p is 2, idlen 1 and id 7, and the rest starts at offset 5 with the
    // operation's tag 65.
    size_t first = static_cast<unsigned char>(msg[1]);
    size_t p = 2 + ((first & 0x80) ? (first & 0x7f) : 0);
    size_t idlen = static_cast<unsigned char>(msg[p + 1]);
    long id = 0;
    for (size_t i = 0; i < idlen; i++)
        id = id << 8 | static_cast<unsigned char>(msg[p + 2 + i]);
    *rest = msg.substr(p + 2 + idlen);
    return id;
}

// Splits the whole messages at the front of buf off into their operations; gives the offset
// after the last whole message and sets *done when a search result done was among them.
size_t split_responses(const std::string &buf, Responses *out, bool *done) {
    size_t at = 0;
    for (size_t size; (size = ber_element_size(buf, at)) != 0; at += size) {
        std::string rest;
        // The recorded id is dropped because append_answer wraps each response again under the id
        // of the request it answers.
        split_message(buf.substr(at, size), &rest);
        *done = *done || static_cast<unsigned char>(rest[0]) == 0x65;
        out->push_back(std::move(rest));
    }
    return at;
}

// The caller owns the returned descriptor and has to close it; on failure it is closed here before
// the throw.
int connect_loopback(int port) {
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sd < 0 || connect(sd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        if (sd >= 0)
            close(sd);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    return sd;
}

// One send may take only part of the data, so the loop goes on from off. An empty out succeeds
// without a system call.
bool send_all(int sd, const std::string &out) {
    for (size_t off = 0; off < out.size();) {
        // A client that unbinds with searches in flight has gone before their answers: EPIPE
        // then, not a signal.
        ssize_t w = send(sd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// What the child process serves. Large answers (a whole directory) are built once per
// message id and kept, so that a client does not wait for the server to encode them.
struct Server {
    // responses and total are filled before the first connection is accepted and only read
    // afterwards, so the connection threads use them without a lock; mu guards built alone.
    Responses responses;
    size_t total = 0;
    std::mutex mu;
    std::map<long, std::string> built;
};

void append_answer(Server *s, long id, std::string *out) {
    // Below 1 MiB of recorded responses the answer is encoded afresh for each request, without
    // touching the lock.
    if (s->total < (1u << 20)) {
        for (const std::string &r : s->responses)
            *out += korvtest::ldap_message(id, r);
        return;
    }
    // Held until the copy into out is finished, since another thread could otherwise erase the
    // string being copied.
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->built.find(id);
    if (it == s->built.end()) {
        // At most four answers are kept. The map is ordered by id, so the lowest id goes first:
        // with 3, 4, 5 and 6 held, a request with id 7 drops 3.
        if (s->built.size() >= 4)
            s->built.erase(s->built.begin());
        std::string all;
        all.reserve(s->total + s->responses.size() * 8);
        for (const std::string &r : s->responses)
            all += korvtest::ldap_message(id, r);
        it = s->built.emplace(id, std::move(all)).first;
    }
    *out += it->second;
}

// Runs on a thread of its own and owns sd. The answers to all whole requests in buf are gathered
// in out and go out together, so a client that pipelines gets them in request order.
void serve_connection(Server *s, int sd) {
    std::string buf, out;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(sd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t at = 0;
        bool quit = false;
        out.clear();
        for (size_t size; (size = ber_element_size(buf, at)) != 0; at += size) {
            std::string rest;
            long id = split_message(buf.substr(at, size), &rest);
            unsigned char op = static_cast<unsigned char>(rest[0]);
            // The tags are those of a search request (0x63), a bind (0x60) and an unbind (0x42);
            // any other operation gets no answer.
            if (op == 0x63)
                append_answer(s, id, &out);
            else if (op == 0x60)
                out += korvtest::bind_response(id);
            else if (op == 0x42)
                quit = true;
        }
        // A request cut off by the end of the read stays at the front of buf for the next one.
        buf.erase(0, at);
        if (!send_all(sd, out) || quit)
            break;
    }
    close(sd);
}

// s has to outlive the detached threads, which is why it is never freed.
[[noreturn]] void serve(int listener, Server *s) {
    for (;;) {
        int sd = accept(listener, nullptr, nullptr);
        if (sd < 0)
            continue;
        int on = 1;
        // Without this, small answers could be held back by Nagle's algorithm and their delay
        // would show up in the client's times.
        setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread(serve_connection, s, sd).detach();
    }
}

} // namespace

std::string search_request(long id, const std::string &base, int scope) {
    using namespace korvtest;
    // The zeros after scope are never dereferencing aliases, no size limit and no time limit; the
    // empty list at the end asks for all user attributes.
    return ldap_message(
        id, ber::tlv(0x63, ber::octets(base) + ber::enumerated(scope) + ber::enumerated(0) +
                               ber::integer(0) + ber::integer(0) + ber::boolean(false) +
                               ber::octets("objectClass", 0x87) + ber::tlv(0x30, "")));
}

Responses record_responses(int port, const std::string &request) {
    int sd = connect_loopback(port);
    if (write(sd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(sd);
        throw std::runtime_error("cannot send the request to record");
    }
    Responses out;
    std::string buf;
    char chunk[1 << 16];
    bool done = false;
    while (!done) {
        ssize_t n = read(sd, chunk, sizeof chunk);
        if (n <= 0) {
            close(sd);
            throw std::runtime_error("the recorded server closed early");
        }
        buf.append(chunk, static_cast<size_t>(n));
        // Whole messages leave buf as they are split off, so each pass starts at a message
        // boundary.
        buf.erase(0, split_responses(buf, &out, &done));
    }
    close(sd);
    return out;
}

Responses load_responses(const std::string &path) {
    Responses out;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return out;
    std::stringstream ss;
    ss << in.rdbuf();
    bool done = false;
    // done is not looked at, so a file without a final result still gives its whole messages.
    split_responses(ss.str(), &out, &done);
    return out;
}

void save_responses(const std::string &path, const Responses &responses) {
    std::ofstream f(path, std::ios::binary);
    // Any id would do, as load_responses discards it, but split_message needs the envelope to be
    // there.
    for (const std::string &r : responses)
        f << korvtest::ldap_message(1, r);
}

Replay start_replay(const Responses &responses) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still zero, so the kernel picks a free one and getsockname reads it back.
    // Listening before the fork lets a client connect as soon as this function returns, even if
    // the child has not reached accept.
    if (l < 0 || bind(l, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
        listen(l, 64) != 0 || getsockname(l, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    Replay r;
    r.port = ntohs(a.sin_port);
    r.pid = fork();
    if (r.pid < 0)
        throw std::runtime_error("cannot fork the replay server");
    if (r.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM); // no server outlives the benchmark that started it
        signal(SIGPIPE, SIG_IGN);
        Server *s = new Server;
        s->responses = responses;
        for (const std::string &x : responses)
            s->total += x.size();
        serve(l, s);
    }
    // The child keeps its own copy of the listener, so the port stays open until that process
    // ends.
    close(l);
    return r;
}

void stop_replay(Replay *replay) {
    // Guards against pid -1, which kill would take as every process it may signal; setting it
    // again below makes a second call harmless.
    if (replay->pid > 0) {
        kill(replay->pid, SIGTERM);
        waitpid(replay->pid, nullptr, 0);
        replay->pid = -1;
    }
}
