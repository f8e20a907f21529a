// A real DNS server for the discovery tests: dnsmasq, started on port 53 of a loopback address
// of its own (127.53.x.y) with a configuration written to a temporary directory, authoritative
// for example.com, and stopped by its process id.
//
//   korvtest::Dnsmasq dns({"srv-host=_ldap._tcp.example.com,ldap1.example.com,389,0,10",
//                          "txt-record=ldap1.example.com,\"service:ldap://127.0.0.1:389/\""});
//   dns.address();   // "127.53.x.y"
#ifndef KORV_DNSMASQ_FIXTURE_H
#define KORV_DNSMASQ_FIXTURE_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace korvtest {

class Dnsmasq {
  public:
    // Record lines as dnsmasq writes them (srv-host=, txt-record=, host-record=, cname=).
    // Waits, bounded, until the server answers a query; throws std::runtime_error when not.
    explicit Dnsmasq(const std::vector<std::string> &records);
    ~Dnsmasq(); // SIGTERM by pid, then waitpid; removes the directory
    Dnsmasq(const Dnsmasq &) = delete;
    Dnsmasq &operator=(const Dnsmasq &) = delete;

    const std::string &address() const {
        return address_;
    }
    pid_t pid() const {
        return pid_;
    }

  private:
    bool answers() const;

    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

} // namespace korvtest

#endif
