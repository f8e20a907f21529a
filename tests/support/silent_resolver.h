// A system resolver pointed at a DNS server that never answers, for the calling thread and every
// thread it starts afterwards: a private mount namespace (unshare) in which a resolv.conf naming
// a silent FakeDns is bind-mounted over /etc/resolv.conf. Every name that is not in /etc/hosts
// then waits the resolver's own time-out (5 s, twice: 10 s) and fails. Needs root; create it in
// the main thread before any thread that resolves names starts, and before starting servers that
// must resolve names of their own (they would inherit the namespace).
//
//   korvtest::SilentResolver dns;
//   if (!dns.ok()) GTEST_SKIP() << dns.why();
#ifndef KORV_SILENT_RESOLVER_H
#define KORV_SILENT_RESOLVER_H

#include <memory>
#include <string>

#include "fake_dns_server.h"

namespace korvtest {

class SilentResolver {
  public:
    SilentResolver();
    ~SilentResolver(); // leaves the namespace in place: the thread cannot go back
    SilentResolver(const SilentResolver &) = delete;
    SilentResolver &operator=(const SilentResolver &) = delete;

    bool ok() const {
        return why_.empty();
    }
    const std::string &why() const {
        return why_;
    }
    // The queries the silent server received (none answered).
    size_t queries() const;

  private:
    std::unique_ptr<FakeDns> dns_;
    std::string dir_, why_;
};

} // namespace korvtest

#endif
