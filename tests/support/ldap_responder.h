// A scripted LDAP server that answers request by request: every request read on a connection
// goes to a function whose result (any octets, possibly none) is written back at once. For what
// a real server does not do on demand and a fixed script cannot express because many threads'
// requests interleave on one connection: leaving one operation unanswered, answering it under
// another message id, or flooding one search with references while the others are answered.
//
//   korvtest::LdapResponder srv([](const korvtest::FakeRequest &r) {
//       return r.op == 0x60 ? korvtest::bind_response(r.id) : std::string();
//   });
#ifndef KORV_LDAP_RESPONDER_H
#define KORV_LDAP_RESPONDER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_ldap_server.h"

namespace korvtest {

class LdapResponder {
  public:
    using Answer = std::function<std::string(const FakeRequest &)>;
    // Listens on a free loopback port; every connection is served by a thread of its own.
    // `answer` is called from those threads.
    explicit LdapResponder(Answer answer);
    ~LdapResponder(); // shuts every connection down and joins the threads
    LdapResponder(const LdapResponder &) = delete;
    LdapResponder &operator=(const LdapResponder &) = delete;

    int port() const {
        return port_;
    }
    std::string url() const {
        return "ldap://127.0.0.1:" + std::to_string(port_);
    }
    long requests() const {
        return requests_.load();
    }

  private:
    void accept_loop();
    void serve(int fd);

    Answer answer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<long> requests_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
};

// The base DN of a search request (empty for any other request or one it cannot read).
std::string search_base(const FakeRequest &r);

} // namespace korvtest

#endif
