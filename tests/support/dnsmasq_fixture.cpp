/*
 * Runs dnsmasq as a child process and lets construction finish only once the server replies on its
 * address. The constructor picks an address, writes the configuration for it, forks, then watches
 * both waitpid() and answers() until one of them settles the attempt. A pid_ above zero means a
 * child that still has to be stopped and reaped.
 */
#include "dnsmasq_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "fake_dns_server.h"
#include "korv_test_support.h"

namespace korvtest {

Dnsmasq::Dnsmasq(const std::vector<std::string> &records) {
    dir_ = make_temp_dir("dnsmasq");
    // Each attempt draws a new address and rewrites the configuration, so losing an address to
    // another process costs one try of five.
    for (int attempt = 0; attempt < 5; attempt++) {
        // Reserve an address whose port 53 is free, then hand it to dnsmasq.
        address_ = bind_dns_address(nullptr, nullptr);
        std::string conf = dir_ + "/dnsmasq.conf";
        {
            std::ofstream out(conf);
            // bind-interfaces keeps dnsmasq off the wildcard address, so other servers can hold
            // port 53 on other addresses. no-resolv leaves it without upstream servers.
            out << "port=53\nlisten-address=" << address_
                << "\nbind-interfaces\nno-resolv\nno-hosts\nlocal=/example.com/\nlocal-ttl=300\n"
                << "pid-file=" << dir_ << "/dnsmasq.pid\n";
            for (const auto &r : records)
                out << r << "\n";
        }
        std::string log = dir_ + "/dnsmasq.log";
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // O_TRUNC drops the output of earlier attempts, so the exception carries only the last
            // one's messages.
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            // -k keeps dnsmasq in the foreground, so pid_ is the server itself and signals reach
            // it.
            execlp("dnsmasq", "dnsmasq", "-k", "-C", conf.c_str(), (char *)nullptr);
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break; // exited: most likely the address was taken meanwhile
            }
            if (answers())
                return;
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // The log has to be read before its directory goes, and the directory is removed here because
    // a throwing constructor runs no destructor.
    std::ifstream in(dir_ + "/dnsmasq.log");
    std::string why((std::istreambuf_iterator<char>(in)), {});
    remove_tree(dir_);
    throw std::runtime_error("dnsmasq did not start: " + why);
}

Dnsmasq::~Dnsmasq() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    remove_tree(dir_);
}

// One query for the zone's SOA, waited for at most 20 ms.
bool Dnsmasq::answers() const {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    DnsQuery q;
    q.id = 0x5a5a;
    q.name = "example.com";
    q.type = 6;
    Bytes msg = dns_answer(q, {});
    msg[2] = 0x01; // a query: only recursion desired
    msg[3] = 0x00;
    bool ok = false;
    if (sendto(s, msg.data(), msg.size(), 0, (struct sockaddr *)&a, sizeof a) > 0) {
        struct pollfd p = {s, POLLIN, 0};
        unsigned char buf[512];
        // Any reply with a full 12-byte header and the right first id byte counts, whatever its
        // response code.
        ok = poll(&p, 1, 20) == 1 && recv(s, buf, sizeof buf, 0) >= 12 && buf[0] == 0x5a;
    }
    close(s);
    return ok;
}

} // namespace korvtest
