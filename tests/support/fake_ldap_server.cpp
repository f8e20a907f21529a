#include "fake_ldap_server.h"

#include "korv_test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace korvtest {

namespace {

constexpr int kSliceMs = 20; // how often blocked threads look at the stop flag

// Length of the whole BER element at the start of buf: 0 while incomplete, -1 when the
// header is not one this reader handles (indefinite or over-long length).
long element_size(const std::string &buf) {
    size_t pos = 1;
    if (buf.empty())
        return 0;
    // Low five bits all set mean that the tag number goes on in further octets; those with the
    // high bit set are followed by another, so the last one is skipped separately.
    if ((static_cast<unsigned char>(buf[0]) & 0x1f) == 0x1f) {
        while (pos < buf.size() && (static_cast<unsigned char>(buf[pos]) & 0x80))
            pos++;
        pos++;
    }
    if (pos >= buf.size())
        return 0;
    unsigned char first = static_cast<unsigned char>(buf[pos++]);
    size_t len = first;
    if (first & 0x80) {
        size_t n = first & 0x7f;
        // Zero length octets would be the indefinite form. More than four are refused, so the
        // shifts below stay within 32 bits.
        if (n == 0 || n > 4)
            return -1;
        if (pos + n > buf.size())
            return 0;
        len = 0;
        for (size_t i = 0; i < n; i++)
            len = len << 8 | static_cast<unsigned char>(buf[pos++]);
    }
    // Header plus contents: 30 0c gives 2 + 12 = 14, and 30 81 80 gives 3 + 128 = 131. Bytes
    // beyond the total belong to the next element and do not matter here.
    size_t total = pos + len;
    return total <= buf.size() ? static_cast<long>(total) : 0;
}

// The message id and operation tag of an LDAPMessage element, when they can be read.
void describe(FakeRequest &r) {
    const std::string &b = r.bytes;
    size_t pos = 1;
    if (b.size() < 2)
        return;
    unsigned char l = static_cast<unsigned char>(b[pos++]);
    // The long form is stepped over without decoding: 0x82 skips two more octets. The caller
    // passes only elements that element_size found complete.
    if (l & 0x80)
        pos += l & 0x7f;
    if (pos + 2 > b.size() || static_cast<unsigned char>(b[pos]) != 0x02)
        return;
    size_t n = static_cast<unsigned char>(b[pos + 1]);
    pos += 2;
    if (n == 0 || n > 8 || pos + n > b.size())
        return;
    // The first octet is taken as signed so that a negative id keeps its sign: ff reads as -1,
    // while 01 00 reads as 1 * 256 + 0 = 256.
    long id = static_cast<signed char>(b[pos]);
    for (size_t i = 1; i < n; i++)
        id = id * 256 + static_cast<unsigned char>(b[pos + i]);
    pos += n;
    r.id = id;
    if (pos < b.size())
        r.op = static_cast<unsigned char>(b[pos]);
}

// Lengths below 128 fit in one octet; longer ones get a count octet first. 300 becomes 82 01 2c:
// two octets follow, and 1 * 256 + 44 = 300.
std::string length_octets(size_t len) {
    if (len < 0x80)
        return std::string(1, static_cast<char>(len));
    std::string digits;
    for (; len > 0; len >>= 8)
        digits.insert(digits.begin(), static_cast<char>(len & 0xff));
    return std::string(1, static_cast<char>(0x80 | digits.size())) + digits;
}

} // namespace

FakeScript &FakeScript::read(int count) {
    steps_.push_back({Step::Read, "", {}, count, nullptr});
    return *this;
}

FakeScript &FakeScript::send(std::string bytes) {
    steps_.push_back({Step::Send, std::move(bytes), {}, 0, nullptr});
    return *this;
}

// The pause travels in the field that holds the count for a read step; the step's kind decides how
// it is understood.
FakeScript &FakeScript::send_split(std::string bytes, std::vector<size_t> cuts, int delay_ms) {
    steps_.push_back({Step::Send, std::move(bytes), std::move(cuts), delay_ms, nullptr});
    return *this;
}

// The callable runs later, in the thread of the connection that reaches this step, so whatever it
// captures must still exist then and be usable from several connections at once.
FakeScript &FakeScript::reply(std::function<std::string(const FakeRequest &)> make) {
    steps_.push_back({Step::Reply, "", {}, 0, std::move(make)});
    return *this;
}

FakeScript &FakeScript::sleep(int ms) {
    steps_.push_back({Step::Sleep, "", {}, ms, nullptr});
    return *this;
}

FakeScript &FakeScript::close() {
    steps_.push_back({Step::Close, "", {}, 0, nullptr});
    return *this;
}

FakeLdapServer::FakeLdapServer(FakeScript script)
    : FakeLdapServer(std::vector<FakeScript>{std::move(script)}, true) {}

FakeLdapServer::FakeLdapServer(std::vector<FakeScript> scripts, bool repeat_last)
    : scripts_(std::move(scripts)), repeat_last_(repeat_last) {
    listen_fd_ = listen_on_loopback(64, &port_, "fake server");
    acceptor_ = start_thread([this] { accept_loop(); });
}

FakeLdapServer::~FakeLdapServer() {
    stopping_ = true;
    acceptor_.join();
    {
        // Wakes a worker blocked in a write to a peer that stopped reading.
        std::lock_guard<std::mutex> g(mu_);
        for (int fd : live_fds_)
            shutdown(fd, SHUT_RDWR);
    }
    pool_cv_.notify_all();
    for (std::thread &t : workers_) // no new workers once the acceptor is gone
        t.join();
    for (const std::pair<int, int> &q : queued_) // accepted, never served
        ::close(q.first);
    ::close(listen_fd_);
}

std::vector<FakeRequest> FakeLdapServer::received() const {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

bool FakeLdapServer::wait_for_requests(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                        [&] { return requests_ >= count; });
}

std::vector<std::string> FakeLdapServer::errors() const {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
}

void FakeLdapServer::note_error(std::string what) {
    std::lock_guard<std::mutex> g(mu_);
    errors_.push_back(std::move(what));
}

// A negative time-out waits until the server stops. Time is counted in whole slices, so 50 ms ends
// after three of them, about 60 ms. True can also mean an error or a hang-up, which the following
// call on the descriptor reports.
bool FakeLdapServer::wait_readable(int fd, int timeout_ms) const {
    for (int waited = 0; !stopping_; waited += kSliceMs) {
        if (timeout_ms >= 0 && waited >= timeout_ms)
            return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kSliceMs) > 0)
            return true;
    }
    return false;
}

void FakeLdapServer::accept_loop() {
    while (wait_readable(listen_fd_, -1)) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // pieces stay pieces
        int index = accepted_++;
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> g(mu_);
            live_fds_.push_back(fd);
            if (pool_workers.load() > 0) {
                // A bounded pool: connections wait for a free worker; a long run creates no
                // threads once the pool is full.
                queued_.push_back({fd, index});
                if (pool_started_ < pool_workers.load()) {
                    pool_started_++;
                    workers_.push_back(start_thread([this] { pool_loop(); }));
                }
                pool_cv_.notify_one();
                continue;
            }
            // Workers that have finished are joined here, so that a long run keeps only the
            // threads of open connections.
            for (std::thread::id id : finished_) {
                auto it = std::find_if(workers_.begin(), workers_.end(),
                                       [id](const std::thread &t) { return t.get_id() == id; });
                if (it != workers_.end()) {
                    done.push_back(std::move(*it));
                    *it = std::move(workers_.back());
                    workers_.pop_back();
                }
            }
            finished_.clear();
            workers_.push_back(start_thread([this, fd, index] {
                serve(fd, index);
                std::lock_guard<std::mutex> done_lock(mu_);
                finished_.push_back(std::this_thread::get_id());
            }));
        }
        for (std::thread &t : done)
            t.join();
    }
}

void FakeLdapServer::pool_loop() {
    std::unique_lock<std::mutex> g(mu_);
    while (!stopping_) {
        if (queued_.empty()) {
            pool_cv_.wait_for(g, std::chrono::milliseconds(kSliceMs));
            continue;
        }
        std::pair<int, int> next = queued_.front();
        queued_.pop_front();
        g.unlock();
        serve(next.first, next.second);
        g.lock();
    }
}

void FakeLdapServer::serve(int fd, int index) {
    const FakeScript *script = nullptr;
    if (static_cast<size_t>(index) < scripts_.size())
        script = &scripts_[static_cast<size_t>(index)];
    else if (repeat_last_ && !scripts_.empty())
        script = &scripts_.back();

    std::string pending;
    FakeRequest last;
    // Reads one whole element; false on end of stream, a malformed header, stop or time-out.
    auto next = [&](int timeout_ms) {
        for (;;) {
            long size = element_size(pending);
            if (size < 0)
                return false;
            if (size > 0) {
                FakeRequest r;
                r.connection = index;
                r.bytes = pending.substr(0, static_cast<size_t>(size));
                pending.erase(0, static_cast<size_t>(size));
                describe(r);
                last = r;
                std::lock_guard<std::mutex> g(mu_);
                requests_++;
                if (received_.size() < keep_requests.load())
                    received_.push_back(std::move(r));
                cv_.notify_all();
                return true;
            }
            if (!wait_readable(fd, timeout_ms))
                return false;
            char buf[16384];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            pending.append(buf, static_cast<size_t>(n));
        }
    };
    auto pause = [&](int ms) {
        for (int slept = 0; slept < ms && !stopping_; slept += kSliceMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kSliceMs, ms - slept)));
    };
    auto write_all = [&](const std::string &bytes, size_t from, size_t to) {
        while (from < to) {
            ssize_t n = ::send(fd, bytes.data() + from, to - from, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            from += static_cast<size_t>(n);
        }
        return true;
    };

    bool open = script != nullptr;
    std::string where = "connection " + std::to_string(index) + " step ";
    for (size_t s = 0; open && s < script->steps().size() && !stopping_; s++) {
        const FakeScript::Step &step = script->steps()[s];
        switch (step.kind) {
        case FakeScript::Step::Read:
            for (int i = 0; i < step.count_or_ms && open; i++) {
                if (!next(step_timeout_ms)) {
                    note_error(where + std::to_string(s) + ": no request to read");
                    open = false;
                }
            }
            break;
        case FakeScript::Step::Send:
        case FakeScript::Step::Reply: {
            std::string bytes = step.kind == FakeScript::Step::Reply ? step.make(last) : step.bytes;
            size_t from = 0;
            for (size_t cut : step.cuts) {
                if (cut <= from || cut >= bytes.size())
                    continue;
                if (!write_all(bytes, from, cut))
                    break;
                from = cut;
                pause(step.count_or_ms);
            }
            if (!write_all(bytes, from, bytes.size())) {
                note_error(where + std::to_string(s) + ": peer went away during a write");
                open = false;
            }
            break;
        }
        case FakeScript::Step::Sleep:
            pause(step.count_or_ms);
            break;
        case FakeScript::Step::Close:
            open = false;
            break;
        }
    }
    while (open && next(-1)) {
    }
    std::lock_guard<std::mutex> g(mu_);
    live_fds_.erase(std::find(live_fds_.begin(), live_fds_.end(), fd));
    ::close(fd);
}

namespace ber {

std::string tlv(unsigned char tag, const std::string &contents) {
    return std::string(1, static_cast<char>(tag)) + length_octets(contents.size()) + contents;
}

// Octets are added from the low end until the rest is pure sign extension. 127 gives 7f; 128 gives
// 80, whose top bit would read as negative, so a zero octet goes in front: 00 80. -129 gives ff
// 7f.
std::string integer(long value, unsigned char tag) {
    // Minimal two's-complement octets.
    std::string out;
    for (;;) {
        out.insert(out.begin(), static_cast<char>(value & 0xff));
        long rest = value >> 8;
        bool sign = (out[0] & 0x80) != 0;
        if ((rest == 0 && !sign) || (rest == -1 && sign))
            break;
        value = rest;
    }
    return tlv(tag, out);
}

std::string enumerated(long value) {
    return integer(value, 0x0a);
}

std::string octets(const std::string &s, unsigned char tag) {
    return tlv(tag, s);
}

std::string boolean(bool value) {
    return tlv(0x01, std::string(1, value ? '\xff' : '\0'));
}

} // namespace ber

std::string ldap_message(long id, const std::string &protocol_op, const std::string &controls) {
    std::string body = ber::integer(id) + protocol_op;
    if (!controls.empty())
        body += ber::tlv(0xa0, controls);
    return ber::tlv(0x30, body);
}

// A false criticality is left out because it is the default. The value is a pointer so that an
// absent value (null) differs from an empty one, which is written as 04 00.
std::string control(const std::string &oid, bool critical, const std::string *value) {
    std::string body = ber::octets(oid);
    if (critical)
        body += ber::boolean(true);
    if (value != nullptr)
        body += ber::octets(*value);
    return ber::tlv(0x30, body);
}

// The matched name and the text are written even when empty, as 04 00; only the referral field
// disappears when there is nothing to put in it.
std::string ldap_result_fields(int code, const std::string &matched, const std::string &text,
                               const std::vector<std::string> &referrals) {
    std::string body = ber::enumerated(code) + ber::octets(matched) + ber::octets(text);
    if (!referrals.empty()) {
        std::string urls;
        for (const std::string &u : referrals)
            urls += ber::octets(u);
        body += ber::tlv(0xa3, urls);
    }
    return body;
}

std::string bind_response(long id, int code, const std::string &matched, const std::string &text,
                          const std::string &controls) {
    return ldap_message(id, ber::tlv(0x61, ldap_result_fields(code, matched, text)), controls);
}

// Each attribute is a sequence of its name and a set of values. One without values keeps an empty
// set, 31 00.
std::string search_entry(long id, const std::string &dn, const std::vector<FakeAttribute> &attrs,
                         const std::string &controls) {
    std::string list;
    for (const FakeAttribute &a : attrs) {
        std::string vals;
        for (const std::string &v : a.second)
            vals += ber::octets(v);
        list += ber::tlv(0x30, ber::octets(a.first) + ber::tlv(0x31, vals));
    }
    return ldap_message(id, ber::tlv(0x64, ber::octets(dn) + ber::tlv(0x30, list)), controls);
}

std::string search_done(long id, int code, const std::string &matched, const std::string &text,
                        const std::string &controls, const std::vector<std::string> &referrals) {
    return ldap_message(id, ber::tlv(0x65, ldap_result_fields(code, matched, text, referrals)),
                        controls);
}

// The URLs stand directly inside the operation tag, with no sequence around them.
std::string search_reference(long id, const std::vector<std::string> &urls) {
    std::string body;
    for (const std::string &u : urls)
        body += ber::octets(u);
    return ldap_message(id, ber::tlv(0x73, body));
}

// An empty oid means no name field, whereas an empty value behind a non-null pointer is still
// sent, as 8b 00.
std::string extended_response(long id, int code, const std::string &matched,
                              const std::string &text, const std::string &oid,
                              const std::string *value) {
    std::string body = ldap_result_fields(code, matched, text);
    if (!oid.empty())
        body += ber::octets(oid, 0x8a);
    if (value != nullptr)
        body += ber::octets(*value, 0x8b);
    return ldap_message(id, ber::tlv(0x78, body));
}

std::string notice_of_disconnection(int code, const std::string &text) {
    return extended_response(0, code, "", text, "1.3.6.1.4.1.1466.20036");
}

} // namespace korvtest
