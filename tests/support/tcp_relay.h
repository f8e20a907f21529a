// A recording TCP relay for tests that must see what a client really sends: it listens on a free
// loopback port, forwards each accepted connection to a target port on 127.0.0.1 and keeps every
// octet that went through, in each direction, in the order it arrived.
//
//   korvtest::TcpRelay relay(slapd.port());
//   ... point the library at relay.host_port() ...
//   std::string sent = relay.client_bytes();   // everything the client wrote
#ifndef KORV_TCP_RELAY_H
#define KORV_TCP_RELAY_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvtest {

class TcpRelay {
  public:
    explicit TcpRelay(int target_port);
    ~TcpRelay(); // closes every connection and joins the threads
    TcpRelay(const TcpRelay &) = delete;
    TcpRelay &operator=(const TcpRelay &) = delete;

    int port() const {
        return port_;
    }
    std::string host_port() const {
        return "127.0.0.1:" + std::to_string(port_);
    }
    // What clients wrote, and what the target answered, over all connections so far.
    std::string client_bytes() const;
    std::string server_bytes() const;
    // Connections accepted and forwarded to the target so far.
    int connections() const {
        return connections_.load();
    }
    // The next chunk the target answers goes to the client with `bytes` behind it, in the same
    // write (octets a man in the middle slips in).
    void inject_behind_next_answer(std::string bytes);

  private:
    void accept_loop();
    void pump(int from, int to, bool from_client);

    int target_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<std::thread> pumps_;
    std::vector<int> fds_;
    std::string client_;
    std::string server_;
    std::string inject_; // sent behind the target's next chunk, then cleared
};

} // namespace korvtest

#endif
