// A scripted fake LDAP server for what a real server will not do on demand: a response cut at
// any byte with pauses between the pieces, responses out of order or for ids nobody asked for,
// a notice of disconnection, a connection closed mid-message, malformed BER.
//
// It listens on 127.0.0.1 on a free port and serves every accepted connection in a thread of
// its own, playing that connection's script step by step. It records every request it read.
// The response builders below write raw BER by hand, independent of the library's encoder.
//
//   korvtest::FakeScript s;
//   s.read().send_split(korvtest::bind_response(1), {3, 9}, 50).read().close();
//   korvtest::FakeLdapServer srv(s);
//   ... point the library at srv.host_port() ...
#ifndef KORV_FAKE_LDAP_SERVER_H
#define KORV_FAKE_LDAP_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvtest {

// One LDAP message the fake read: its message id, the tag of its protocol operation and the
// whole element as it arrived.
struct FakeRequest {
    int connection = 0; // 0 for the first accepted connection, 1 for the next...
    long id = -1;       // -1 when the element held no readable message id
    int op = -1;        // protocol operation tag (0x60 bind, 0x63 search, 0x42 unbind...)
    std::string bytes;
};

class FakeScript {
  public:
    // Waits for `count` whole requests (bounded by the server's step time-out).
    FakeScript &read(int count = 1);
    // Writes the bytes in one write.
    FakeScript &send(std::string bytes);
    // Writes the bytes in pieces cut before each offset in `cuts` (ascending), pausing
    // delay_ms between the pieces.
    FakeScript &send_split(std::string bytes, std::vector<size_t> cuts, int delay_ms);
    // Writes what `make` builds from the last request read (for example a response to its id).
    FakeScript &reply(std::function<std::string(const FakeRequest &)> make);
    FakeScript &sleep(int ms);
    // Closes the connection (after a partial send: a close in the middle of a message).
    FakeScript &close();

    struct Step {
        enum Kind { Read, Send, Reply, Sleep, Close } kind;
        std::string bytes;
        std::vector<size_t> cuts;
        int count_or_ms = 0;
        std::function<std::string(const FakeRequest &)> make;
    };
    const std::vector<Step> &steps() const {
        return steps_;
    }

  private:
    std::vector<Step> steps_;
};

class FakeLdapServer {
  public:
    // Every connection plays the same script.
    explicit FakeLdapServer(FakeScript script);
    // Connection i plays scripts[i]; connections beyond the list are closed at once.
    explicit FakeLdapServer(std::vector<FakeScript> scripts, bool repeat_last = false);
    ~FakeLdapServer(); // closes everything and joins the threads
    FakeLdapServer(const FakeLdapServer &) = delete;
    FakeLdapServer &operator=(const FakeLdapServer &) = delete;

    int port() const {
        return port_;
    }
    std::string host_port() const {
        return "127.0.0.1:" + std::to_string(port_);
    }
    std::string url() const {
        return "ldap://" + host_port();
    }

    // After its script a connection keeps reading and recording requests until the peer
    // closes it or the server stops.
    std::vector<FakeRequest> received() const;
    int connections() const {
        return accepted_.load();
    }
    // Waits (at most timeout_ms) until `count` requests have arrived in all; true if they have.
    bool wait_for_requests(size_t count, int timeout_ms = 5000) const;
    // Steps that could not be played (a read that timed out, a peer that went away): empty
    // when every script ran as written.
    std::vector<std::string> errors() const;

    std::atomic<int> step_timeout_ms{10000}; // bound on each read step, in milliseconds
    // 0: every connection is served by a thread of its own, joined once it has finished. N: N
    // threads serve the connections in turn (set before the first connection arrives).
    std::atomic<int> pool_workers{0};
    // How many requests received() keeps (a long run keeps none); all are counted for waits.
    std::atomic<size_t> keep_requests{SIZE_MAX};

  private:
    void accept_loop();
    void serve(int fd, int index);
    void pool_loop();
    bool wait_readable(int fd, int timeout_ms) const;
    void note_error(std::string what);

    std::vector<FakeScript> scripts_;
    bool repeat_last_ = false;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::thread> workers_;      // serving connections, and finished ones not yet joined
    std::vector<std::thread::id> finished_; // workers that have returned, joined by the acceptor
    std::deque<std::pair<int, int>> queued_; // pool: accepted connections (fd, index) waiting
    std::condition_variable pool_cv_;
    int pool_started_ = 0;
    size_t requests_ = 0;       // requests received in all
    std::vector<int> live_fds_; // open connections, shut down by the destructor
    std::vector<FakeRequest> received_;
    std::vector<std::string> errors_;
};

// Raw BER, definite lengths, written by hand.
namespace ber {
std::string tlv(unsigned char tag, const std::string &contents);
std::string integer(long value, unsigned char tag = 0x02);
std::string enumerated(long value);
std::string octets(const std::string &s, unsigned char tag = 0x04);
std::string boolean(bool value);
} // namespace ber

// LDAPMessage ::= SEQUENCE { messageID, protocolOp, controls [0] OPTIONAL }. `controls` is the
// concatenation of control() elements (empty: no controls field).
std::string ldap_message(long id, const std::string &protocol_op, const std::string &controls = "");
// Control ::= SEQUENCE { controlType, criticality DEFAULT FALSE, controlValue OPTIONAL }.
std::string control(const std::string &oid, bool critical = false,
                    const std::string *value = nullptr);

// The LDAPResult fields (resultCode, matchedDN, diagnosticMessage, referral [3]) without the
// enclosing tag.
std::string ldap_result_fields(int code, const std::string &matched, const std::string &text,
                               const std::vector<std::string> &referrals = {});

std::string bind_response(long id, int code = 0, const std::string &matched = "",
                          const std::string &text = "", const std::string &controls = "");
using FakeAttribute = std::pair<std::string, std::vector<std::string>>;
std::string search_entry(long id, const std::string &dn, const std::vector<FakeAttribute> &attrs,
                         const std::string &controls = "");
std::string search_done(long id, int code = 0, const std::string &matched = "",
                        const std::string &text = "", const std::string &controls = "",
                        const std::vector<std::string> &referrals = {});
std::string search_reference(long id, const std::vector<std::string> &urls);
// ExtendedResponse with responseName [10] and responseValue [11] when given.
std::string extended_response(long id, int code, const std::string &matched,
                              const std::string &text, const std::string &oid = "",
                              const std::string *value = nullptr);
// The unsolicited notice of disconnection: id 0, responseName "1.3.6.1.4.1.1466.20036".
std::string notice_of_disconnection(int code = 2, const std::string &text = "");

} // namespace korvtest

#endif
