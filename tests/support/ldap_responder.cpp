// The request-by-request LDAP server of ldap_responder.h.
#include "ldap_responder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korv_test_support.h"

namespace korvtest {

namespace {

// A cursor over BER octets: definite lengths of at most four octets, single-octet tags.
struct Cursor {
    const std::string &s;
    size_t pos = 0;
    bool ok = true;

    // The tag and content length of the element at pos; pos moves to its contents.
    size_t enter(unsigned char *tag) {
        if (pos + 2 > s.size())
            return ok = false, 0;
        *tag = static_cast<unsigned char>(s[pos++]);
        size_t len = static_cast<unsigned char>(s[pos++]);
        if (len & 0x80) {
            size_t n = len & 0x7f;
            if (n == 0 || n > 4 || pos + n > s.size())
                return ok = false, 0;
            len = 0;
            while (n-- > 0)
                len = len << 8 | static_cast<unsigned char>(s[pos++]);
        }
        return len;
    }
};

// The octets of the first whole element of buf, or 0 while it is incomplete.
size_t whole_element(const std::string &buf) {
    Cursor c{buf};
    unsigned char tag = 0;
    size_t len = c.enter(&tag);
    return c.ok && c.pos + len <= buf.size() ? c.pos + len : 0;
}

FakeRequest request_of(std::string bytes) {
    FakeRequest r;
    r.bytes = std::move(bytes);
    Cursor c{r.bytes};
    unsigned char tag = 0;
    c.enter(&tag);
    size_t idlen = c.enter(&tag);
    if (!c.ok || tag != 0x02 || idlen == 0 || idlen > 4 || c.pos + idlen >= r.bytes.size())
        return r;
    r.id = 0;
    for (size_t i = 0; i < idlen; i++)
        r.id = r.id << 8 | static_cast<unsigned char>(r.bytes[c.pos++]);
    r.op = static_cast<unsigned char>(r.bytes[c.pos]);
    return r;
}

} // namespace

LdapResponder::LdapResponder(Answer answer) : answer_(std::move(answer)) {
    listen_fd_ = listen_on_loopback(64, &port_, "LdapResponder");
    acceptor_ = std::thread([this] { accept_loop(); });
}

LdapResponder::~LdapResponder() {
    stopping_ = true;
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &t : workers_)
        t.join();
    for (int fd : fds_)
        close(fd);
    close(listen_fd_);
}

void LdapResponder::accept_loop() {
    while (!stopping_) {
        struct pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mu_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LdapResponder::serve(int fd) {
    std::string buf;
    char chunk[65536];
    while (!stopping_) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        buf.append(chunk, static_cast<size_t>(n));
        std::string out;
        for (size_t len; (len = whole_element(buf)) > 0; buf.erase(0, len)) {
            requests_++;
            out += answer_(request_of(buf.substr(0, len)));
        }
        for (size_t off = 0; off < out.size();) {
            ssize_t w = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (w <= 0)
                return;
            off += static_cast<size_t>(w);
        }
    }
}

std::string search_base(const FakeRequest &r) {
    if (r.op != 0x63)
        return "";
    Cursor c{r.bytes};
    unsigned char tag = 0;
    c.enter(&tag);              // LDAPMessage
    c.pos += c.enter(&tag);     // message id
    c.enter(&tag);              // SearchRequest
    size_t len = c.enter(&tag); // baseObject
    if (!c.ok || tag != 0x04 || c.pos + len > r.bytes.size())
        return "";
    return r.bytes.substr(c.pos, len);
}

} // namespace korvtest
