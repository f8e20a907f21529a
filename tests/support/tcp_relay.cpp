#include "tcp_relay.h"

#include "korv_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>

namespace korvtest {

namespace {

constexpr int kSliceMs = 20; // how often blocked threads look at the stop flag

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

} // namespace

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
    listen_fd_ = listen_on_loopback(16, &port_, "relay");
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() {
    // The acceptor goes first: once it is joined, nothing adds to fds_ or pumps_, so the loops
    // below may walk them.
    stopping_ = true;
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
    }
    // Joined without mu_, because a pump takes that lock to record its chunk.
    for (std::thread &t : pumps_)
        t.join();
    for (int fd : fds_)
        close(fd);
    close(listen_fd_);
}

std::string TcpRelay::client_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return client_;
}

std::string TcpRelay::server_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return server_;
}

void TcpRelay::inject_behind_next_answer(std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    inject_ = std::move(bytes);
}

void TcpRelay::accept_loop() {
    while (!stopping_) {
        pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, kSliceMs) <= 0)
            continue;
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(target_port_);
        if (server < 0 || connect(server, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(client);
            if (server >= 0)
                close(server);
            continue;
        }
        connections_++;
        std::lock_guard<std::mutex> lock(mu_);
        fds_.push_back(client);
        fds_.push_back(server);
        pumps_.emplace_back([this, client, server] { pump(client, server, true); });
        pumps_.emplace_back([this, client, server] { pump(server, client, false); });
    }
}

// Copies from one side to the other until either side closes; then closes the other way too.
void TcpRelay::pump(int from, int to, bool from_client) {
    char buf[16384];
    while (!stopping_) {
        pollfd p = {from, POLLIN, 0};
        int ready = poll(&p, 1, kSliceMs);
        if (ready == 0)
            continue;
        ssize_t n = ready < 0 ? -1 : read(from, buf, sizeof buf);
        if (n <= 0)
            break;
        std::string out(buf, static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> lock(mu_);
            (from_client ? client_ : server_).append(buf, static_cast<size_t>(n));
            // Injected octets go to the client only; server_ keeps just what the target wrote.
            if (!from_client) {
                out += inject_;
                inject_.clear();
            }
        }
        for (size_t off = 0; off < out.size();) {
            ssize_t w = send(to, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (w <= 0) {
                // Shutting both directions of the source also ends the opposite pump, which reads
                // from `to` and writes here.
                shutdown(from, SHUT_RDWR);
                return;
            }
            off += static_cast<size_t>(w);
        }
    }
    // Passes the end of stream on as a half-close, so an answer still under way can flow back.
    shutdown(to, SHUT_WR);
}

} // namespace korvtest
