/*
 * Answers DNS queries over UDP and TCP from a script, and supplies the wire encoding those answers
 * are built with. One background thread polls the sockets in run() and passes messages to
 * answer(), which parses and records the query and sends whatever script_ returns. The query list
 * is shared with the test's thread under mu_, and closing the write end of the wake_ pipe ends the
 * thread.
 */
#include "fake_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace korvtest {

namespace {

// Network byte order, high byte first: 389 becomes 0x01 0x85.
void put16(Bytes &b, unsigned v) {
    b.push_back((unsigned char)(v >> 8));
    b.push_back((unsigned char)v);
}

// Reads the question of a query; false when it is not one.
bool parse_query(const Bytes &m, DnsQuery &q) {
    if (m.size() < 12)
        return false;
    q.id = (uint16_t)(m[0] << 8 | m[1]);
    // The question follows the fixed 12-byte header as length-prefixed labels ended by a zero
    // byte.
    size_t p = 12;
    std::string name;
    while (p < m.size() && m[p] != 0) {
        size_t l = m[p++];
        // Labels are at most 63 bytes; larger values include compression pointers, which are
        // refused here. The second test keeps the label inside the message.
        if (l > 63 || p + l > m.size())
            return false;
        if (!name.empty())
            name += '.';
        name.append((const char *)&m[p], l);
        p += l;
    }
    // p is at the closing zero byte, so five bytes must remain: that zero, two of type and two of
    // class. The class is not looked at.
    if (p + 5 > m.size())
        return false;
    q.name = name;
    q.type = m[p + 1] << 8 | m[p + 2];
    return true;
}

// Loops because TCP may deliver a message in pieces. A closed connection or an error gives false;
// n of zero succeeds without reading.
bool read_full(int fd, unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

} // namespace

// Turns "example.com" into 7 "example" 3 "com" 0, 13 bytes in all, without compression. An empty
// string gives the single zero byte of the root, and a trailing dot adds nothing.
Bytes dns_name(const std::string &dotted) {
    Bytes b;
    size_t i = 0;
    while (i < dotted.size()) {
        size_t j = dotted.find('.', i);
        if (j == std::string::npos)
            j = dotted.size();
        b.push_back((unsigned char)(j - i));
        b.insert(b.end(), dotted.begin() + (long)i, dotted.begin() + (long)j);
        i = j + 1;
    }
    b.push_back(0);
    return b;
}

DnsRecord dns_srv(const std::string &name, int priority, int weight, int port,
                  const std::string &target) {
    DnsRecord r{name, 33, {}};
    put16(r.rdata, (unsigned)priority);
    put16(r.rdata, (unsigned)weight);
    put16(r.rdata, (unsigned)port);
    Bytes t = dns_name(target);
    r.rdata.insert(r.rdata.end(), t.begin(), t.end());
    return r;
}

// Each string is preceded by one length byte, which can express at most 255, so longer text has to
// be passed as several strings.
DnsRecord dns_txt(const std::string &name, const std::vector<std::string> &strings) {
    DnsRecord r{name, 16, {}};
    for (const auto &s : strings) {
        r.rdata.push_back((unsigned char)s.size());
        r.rdata.insert(r.rdata.end(), s.begin(), s.end());
    }
    return r;
}

DnsRecord dns_cname(const std::string &name, const std::string &target) {
    return DnsRecord{name, 5, dns_name(target)};
}

// A negative id echoes the query's own; another value lets a script send a reply that does not
// match. extra_flags are ORed into 0x8180 (response, recursion desired and available): 0x0200 sets
// truncation and gives 0x8380, while 3 in the low bits means no such name. All records go into the
// answer section.
Bytes dns_answer(const DnsQuery &q, const std::vector<DnsRecord> &records, unsigned extra_flags,
                 int id) {
    Bytes b;
    put16(b, id >= 0 ? (unsigned)id : q.id);
    put16(b, 0x8180 | extra_flags);
    put16(b, 1);
    put16(b, (unsigned)records.size());
    put16(b, 0);
    put16(b, 0);
    Bytes n = dns_name(q.name);
    b.insert(b.end(), n.begin(), n.end());
    put16(b, (unsigned)q.type);
    put16(b, 1);
    for (const auto &r : records) {
        Bytes rn = dns_name(r.name);
        b.insert(b.end(), rn.begin(), rn.end());
        put16(b, (unsigned)r.type);
        put16(b, 1);
        // The TTL is a 32-bit field written as two halves, here 300 seconds.
        put16(b, 0);
        put16(b, 300);
        put16(b, (unsigned)r.rdata.size());
        b.insert(b.end(), r.rdata.begin(), r.rdata.end());
    }
    return b;
}

// Finds an address where port 53 is free for both UDP and TCP. A caller that passes a pointer
// takes ownership of that bound socket; for a null pointer the socket is closed, so the port is
// only known to have been free.
std::string bind_dns_address(int *udp, int *tcp) {
    std::random_device rd;
    std::mt19937 gen(rd());
    for (int attempt = 0; attempt < 50; attempt++) {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        // Both random parts lie between 1 and 250, which avoids 0 and 255.
        std::string addr =
            "127.53." + std::to_string(gen() % 250 + 1) + "." + std::to_string(gen() % 250 + 1);
        inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(u, (struct sockaddr *)&a, sizeof a) == 0 &&
            bind(t, (struct sockaddr *)&a, sizeof a) == 0) {
            if (udp != nullptr)
                *udp = u;
            else
                close(u);
            if (tcp != nullptr)
                *tcp = t;
            else
                close(t);
            return addr;
        }
        // Saved first because close() may overwrite errno. A permission error ends the search at
        // once, since another address would fail the same way.
        int err = errno;
        close(u);
        close(t);
        if (err == EACCES || err == EPERM)
            throw std::runtime_error("binding port 53 needs root or CAP_NET_BIND_SERVICE");
    }
    throw std::runtime_error("no free loopback address for port 53");
}

FakeDns::FakeDns(DnsScript script) : script_(std::move(script)) {
    address_ = bind_dns_address(&udp_, &tcp_);
    if (listen(tcp_, 8) != 0 || pipe(wake_) != 0)
        throw std::runtime_error("fake DNS server cannot listen");
    // The thread starts last, when the sockets and the pipe it polls are ready. The script runs on
    // this thread, so state it shares with the test needs its own locking.
    thread_ = std::thread([this] { run(); });
}

FakeDns::~FakeDns() {
    close(wake_[1]); // the thread sees the pipe close and ends
    // Joining comes before the remaining closes because run() uses these descriptors until it
    // returns.
    thread_.join();
    close(wake_[0]);
    close(udp_);
    close(tcp_);
}

// Returns a copy, so the caller can walk it while the server thread goes on adding queries.
std::vector<DnsQuery> FakeDns::queries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
}

void FakeDns::answer(const Bytes &msg, bool tcp, int fd, const void *peer, unsigned peer_len) {
    DnsQuery q;
    if (!parse_query(msg, q))
        return;
    q.tcp = tcp;
    {
        // The query is recorded before any reply goes out, so a client that has its answer will
        // find it in queries(). The lock is released before script_ runs, which lets a script call
        // queries() itself.
        std::lock_guard<std::mutex> lock(mu_);
        queries_.push_back(q);
    }
    // An empty list leaves the client without a reply, and several messages are sent in order.
    for (const Bytes &r : script_(q)) {
        if (tcp) {
            Bytes framed;
            // DNS over TCP puts a two-byte length before each message; UDP sends the message bare.
            put16(framed, (unsigned)r.size());
            framed.insert(framed.end(), r.begin(), r.end());
            // MSG_NOSIGNAL turns a client that has already hung up into an error return instead of
            // a SIGPIPE that would kill the test program.
            if (send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) < 0)
                return;
        } else {
            sendto(fd, r.data(), r.size(), 0, (const struct sockaddr *)peer, peer_len);
        }
    }
}

void FakeDns::run() {
    std::vector<int> conns;
    for (;;) {
        // Rebuilt every round: slots 0 to 2 are fixed and open TCP connections start at index 3.
        std::vector<struct pollfd> fds = {
            {wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        for (int c : conns)
            fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 10000) < 0)
            break;
        // Any event counts, because closing the write end is reported as POLLHUP, not POLLIN.
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents & POLLIN) {
            unsigned char buf[65536];
            struct sockaddr_storage peer;
            socklen_t plen = sizeof peer;
            ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, (struct sockaddr *)&peer, &plen);
            if (n > 0)
                answer(Bytes(buf, buf + n), false, udp_, &peer, plen);
        }
        // Collects the connections to poll next round. A newly accepted one is not in fds yet, so
        // it is first read after a later poll reports it; closed ones are left out.
        std::vector<int> keep;
        if (fds[2].revents & POLLIN) {
            int c = accept(tcp_, nullptr, nullptr);
            if (c >= 0)
                keep.push_back(c);
        }
        for (size_t i = 3; i < fds.size(); i++) {
            int c = fds[i].fd;
            if (fds[i].revents == 0) {
                keep.push_back(c);
                continue;
            }
            // A hang-up also lands here: the read then fails and the connection is closed.
            // Otherwise it stays open for further queries.
            unsigned char len[2];
            Bytes msg;
            bool ok = read_full(c, len, 2);
            if (ok) {
                msg.resize((size_t)(len[0] << 8 | len[1]));
                ok = read_full(c, msg.data(), msg.size());
            }
            if (!ok) {
                close(c);
                continue;
            }
            answer(msg, true, c, nullptr, 0);
            keep.push_back(c);
        }
        conns = keep;
    }
    for (int c : conns)
        close(c);
}

} // namespace korvtest
