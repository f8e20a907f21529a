// Searches per second on one connection shared by 1 and by 16 threads: this library (requests
// encoded with its encoder, results through the message table) beside OpenLDAP's libldap, in the
// same run, against slapd and against a replay server of this program that answers at once from
// bytes recorded from slapd.
//
//   exchange_bench [seconds per run, default 3]
//   KORV_BENCH_ENTRIES: directory size (100000); KORV_BENCH_SIDE=korv or peer: one side only
#include "exchange_peer.h"
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_unbind.h"
#include "slapd_fixture.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char *const kParent = "ou=bench,dc=example,dc=com";

std::string entry_dn(size_t i) {
    char uid[32];
    snprintf(uid, sizeof(uid), "uid=user%06zu,", i);
    return uid + std::string(kParent);
}

// Reads one whole LDAP message from buf at *pos; false when it is not complete yet.
bool next_message(const std::string &buf, size_t *pos, std::string *msg) {
    size_t p = *pos;
    if (buf.size() < p + 2)
        return false;
    size_t len = (unsigned char)buf[p + 1];
    size_t hdr = 2;
    if (len & 0x80) {
        size_t n = len & 0x7f;
        if (buf.size() < p + 2 + n)
            return false;
        len = 0;
        for (size_t i = 0; i < n; i++)
            len = (len << 8) | (unsigned char)buf[p + 2 + i];
        hdr += n;
    }
    if (buf.size() < p + hdr + len)
        return false;
    *msg = buf.substr(p, hdr + len);
    *pos = p + hdr + len;
    return true;
}

// The message id and what follows it (protocol operation and controls) of a whole message.
long split_message(const std::string &msg, std::string *rest) {
    size_t p = 1;
    size_t len = (unsigned char)msg[p++];
    if (len & 0x80)
        p += len & 0x7f;
    size_t idlen = (unsigned char)msg[p + 1];
    long id = 0;
    for (size_t i = 0; i < idlen; i++)
        id = (id << 8) | (unsigned char)msg[p + 2 + i];
    *rest = msg.substr(p + 2 + idlen);
    return id;
}

// The responses slapd gives to one base search, each without its message id.
std::vector<std::string> record(int port, const std::string &dn) {
    using namespace korvtest;
    std::string req =
        ldap_message(1, ber::tlv(0x63, ber::octets(dn) + ber::enumerated(0) + ber::enumerated(0) +
                                           ber::integer(0) + ber::integer(0) + ber::boolean(false) +
                                           ber::octets("objectClass", 0x87) + ber::tlv(0x30, "")));
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::string> ops;
    if (connect(sd, (struct sockaddr *)&a, sizeof(a)) != 0 ||
        write(sd, req.data(), req.size()) != (ssize_t)req.size()) {
        close(sd);
        return ops;
    }
    std::string buf, msg;
    size_t pos = 0;
    char chunk[65536];
    for (int tries = 0; tries < 1000; tries++) {
        ssize_t n = read(sd, chunk, sizeof(chunk));
        if (n <= 0)
            break;
        buf.append(chunk, (size_t)n);
        bool done = false;
        while (next_message(buf, &pos, &msg)) {
            std::string rest;
            split_message(msg, &rest);
            ops.push_back(rest);
            done = (unsigned char)rest[0] == 0x65;
        }
        if (done)
            break;
    }
    close(sd);
    return ops;
}

// Answers every search at once with the recorded responses renumbered to its id, binds with
// success; one thread per connection.
class ReplayServer {
  public:
    explicit ReplayServer(std::vector<std::string> ops) : ops_(std::move(ops)) {
        lsd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(lsd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lsd_, (struct sockaddr *)&a, sizeof(a));
        listen(lsd_, 64);
        socklen_t len = sizeof(a);
        getsockname(lsd_, (struct sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ReplayServer() {
        stop_ = true;
        shutdown(lsd_, SHUT_RDWR);
        close(lsd_);
        acceptor_.join();
        for (auto &t : workers_)
            t.join();
    }
    int port() const {
        return port_;
    }

  private:
    void accept_loop() {
        while (!stop_) {
            struct pollfd p = {lsd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int sd = accept(lsd_, nullptr, nullptr);
            if (sd < 0)
                continue;
            int on = 1;
            setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            workers_.emplace_back([this, sd] { serve(sd); });
        }
    }
    void serve(int sd) {
        std::string buf, msg, out;
        char chunk[65536];
        while (!stop_) {
            struct pollfd p = {sd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = read(sd, chunk, sizeof(chunk));
            if (n <= 0)
                break;
            buf.append(chunk, (size_t)n);
            size_t pos = 0;
            out.clear();
            bool quit = false;
            while (next_message(buf, &pos, &msg)) {
                std::string rest;
                long id = split_message(msg, &rest);
                unsigned char op = (unsigned char)rest[0];
                if (op == 0x63)
                    for (const std::string &r : ops_)
                        out += korvtest::ldap_message(id, r);
                else if (op == 0x60)
                    out += korvtest::bind_response(id);
                else if (op == 0x42)
                    quit = true;
            }
            buf.erase(0, pos);
            for (size_t off = 0; off < out.size();) {
                // A client that unbinds with searches in flight has gone before their answers:
                // EPIPE then, not a signal that ends the program.
                ssize_t w = send(sd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
                if (w <= 0) {
                    quit = true;
                    break;
                }
                off += (size_t)w;
            }
            if (quit)
                break;
        }
        close(sd);
    }

    std::vector<std::string> ops_;
    int lsd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// This library: the same searches by `threads` threads sharing one handle and connection.
double korv_searches_per_second(const std::string &host_port, const std::vector<std::string> &dns,
                                int threads, double seconds) {
    std::string host = host_port;
    LDAP *ld = ldap_init(&host[0], 0);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, nullptr);
    int rc = 0;
    LDAPMessage *res = nullptr;
    int id = korvtest::send_bind(ld, &rc); // opens the connection before the clock starts
    if (id < 0 || ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res) != LDAP_RES_BIND) {
        ldap_unbind(ld);
        return -1;
    }
    ldap_msgfree(res);
    double rate = per_second_in_threads(threads, seconds, [&](size_t i) {
        int src = 0;
        int mid = korvtest::send_base_search(ld, dns[i % dns.size()], &src);
        LDAPMessage *r = nullptr;
        if (mid < 0 || ldap_result(ld, mid, LDAP_MSG_ALL, nullptr, &r) != LDAP_RES_SEARCH_RESULT)
            return -1;
        int wrong = ldap_count_messages(ld, r) != 2; // the entry and the result
        ldap_msgfree(r);
        return wrong;
    });
    ldap_unbind(ld);
    return rate;
}

// This library, one thread keeping `depth` searches in flight on its connection: what the
// server gives on one connection when nothing waits for a thread switch.
double korv_pipelined_per_second(const std::string &host_port, const std::vector<std::string> &dns,
                                 int depth, double seconds) {
    std::string host = host_port;
    LDAP *ld = ldap_init(&host[0], 0);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, nullptr);
    std::vector<int> ids;
    size_t next = 0;
    long done = 0;
    int rc = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto stop = t0 + std::chrono::duration<double>(seconds);
    for (int i = 0; i < depth; i++)
        ids.push_back(korvtest::send_base_search(ld, dns[next++ % dns.size()], &rc));
    for (size_t k = 0; std::chrono::steady_clock::now() < stop; k = (k + 1) % ids.size()) {
        LDAPMessage *r = nullptr;
        if (ids[k] < 0 ||
            ldap_result(ld, ids[k], LDAP_MSG_ALL, nullptr, &r) != LDAP_RES_SEARCH_RESULT) {
            ldap_unbind(ld);
            return -1;
        }
        ldap_msgfree(r);
        done++;
        ids[k] = korvtest::send_base_search(ld, dns[next++ % dns.size()], &rc);
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ldap_unbind(ld);
    return (double)done / elapsed;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    size_t entries =
        getenv("KORV_BENCH_ENTRIES") ? strtoul(getenv("KORV_BENCH_ENTRIES"), 0, 10) : 100000;
    // KORV_BENCH_SIDE=korv or peer runs one side only (for profiling).
    std::string side = getenv("KORV_BENCH_SIDE") ? getenv("KORV_BENCH_SIDE") : "";
    korvtest::SlapdOptions o;
    o.ldif = korvtest::synthetic_entries(kParent, entries);
    // No per-operation statistics log: with no syslog daemon each line costs slapd a failed
    // connect, which would make the server, not the clients, the measure.
    o.global_config = {"loglevel 0"};
    auto t0 = std::chrono::steady_clock::now();
    korvtest::Slapd slapd(o);
    printf("slapd with %zu entries ready in %.1f s\n", entries,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::vector<std::string> dns;
    for (size_t i = 0; i < entries; i++)
        dns.push_back(entry_dn(i));
    ReplayServer replay(record(slapd.port(), dns[0]));
    std::string replay_hp = "127.0.0.1:" + std::to_string(replay.port());

    struct Target {
        const char *name;
        std::string host_port;
    } targets[] = {{"slapd", slapd.host_port()}, {"replay", replay_hp}};
    // "1x16": one thread keeping 16 searches in flight, the connection's own ceiling.
    printf("%-7s %7s %14s %14s %7s\n", "server", "threads", "korvldap/s", "libldap/s", "ratio");
    for (const Target &t : targets) {
        for (int threads : {1, 16}) {
            double korv =
                side != "peer" ? korv_searches_per_second(t.host_port, dns, threads, seconds) : 0;
            double ref = side != "korv" ? peer::searches_per_second("ldap://" + t.host_port, dns,
                                                                    threads, seconds)
                                        : 0;
            printf("%-7s %7d %14.0f %14.0f %7.2f\n", t.name, threads, korv, ref,
                   ref > 0 ? korv / ref : 0.0);
            fflush(stdout);
        }
    }
    for (const Target &t : targets) {
        double korv = side != "peer" ? korv_pipelined_per_second(t.host_port, dns, 16, seconds) : 0;
        double ref = side != "korv"
                         ? peer::pipelined_per_second("ldap://" + t.host_port, dns, 16, seconds)
                         : 0;
        printf("%-7s %7s %14.0f %14.0f %7.2f\n", t.name, "1x16", korv, ref,
               ref > 0 ? korv / ref : 0.0);
    }
    return 0;
}
