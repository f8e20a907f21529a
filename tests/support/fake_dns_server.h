// A scripted DNS server for what no real server does on demand: truncated or foreign answers,
// error codes, malformed messages, silence. It listens for UDP and TCP on port 53 of a loopback
// address of its own (127.53.x.y), runs in a thread of the test, hands each query to the
// script and records every query it received.
//
//   korvtest::FakeDns dns([](const korvtest::DnsQuery &q) {
//       return korvtest::DnsReplies{korvtest::dns_answer(q, {korvtest::dns_srv(...)})};
//   });
//   request.lr_name_servers = ... dns.address() ...
#ifndef KORV_FAKE_DNS_SERVER_H
#define KORV_FAKE_DNS_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvtest {

using Bytes = std::vector<unsigned char>;

struct DnsQuery {
    uint16_t id = 0;
    std::string name; // dotted, without the final dot
    int type = 0;
    bool tcp = false;
};

// Messages to send back, in order; none means silence.
using DnsReplies = std::vector<Bytes>;
using DnsScript = std::function<DnsReplies(const DnsQuery &)>;

// One resource record of an answer.
struct DnsRecord {
    std::string name;
    int type = 0;
    Bytes rdata;
};

Bytes dns_name(const std::string &dotted);
DnsRecord dns_srv(const std::string &name, int priority, int weight, int port,
                  const std::string &target);
DnsRecord dns_txt(const std::string &name, const std::vector<std::string> &strings);
DnsRecord dns_cname(const std::string &name, const std::string &target);
// An answer to q: its id (or `id` when not negative), the question repeated, the records;
// extra_flags is ORed into the flags (0x0200 truncation, low four bits the response code).
Bytes dns_answer(const DnsQuery &q, const std::vector<DnsRecord> &records, unsigned extra_flags = 0,
                 int id = -1);

class FakeDns {
  public:
    explicit FakeDns(DnsScript script);
    ~FakeDns();
    FakeDns(const FakeDns &) = delete;
    FakeDns &operator=(const FakeDns &) = delete;

    const std::string &address() const {
        return address_;
    }
    std::vector<DnsQuery> queries() const;

  private:
    void run();
    void answer(const Bytes &msg, bool tcp, int fd, const void *peer, unsigned peer_len);

    DnsScript script_;
    std::string address_;
    int udp_ = -1, tcp_ = -1, wake_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::vector<DnsQuery> queries_;
    std::thread thread_;
};

// A free loopback address 127.53.x.y whose port 53 could be bound for UDP and TCP; the two
// bound sockets are returned (either -1 when binding failed). Used by both DNS fixtures.
std::string bind_dns_address(int *udp, int *tcp);

} // namespace korvtest

#endif
