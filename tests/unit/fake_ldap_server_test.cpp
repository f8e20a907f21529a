// The scripted fake LDAP server, driven over raw sockets: what it sends, when, and what it
// records.
#include "fake_ldap_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace korvtest;

namespace {

// The loop variable is unsigned so that octets from 0x80 up give a valid index into the digits.
// With a signed char the shift would yield a negative one.
std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes ints so that a list can mix octets above 0x7f with character literals without narrowing
// errors.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b)
        s += static_cast<char>(c);
    return s;
}

// Owns one blocking TCP connection to the loopback address for the lifetime of the object. The
// constructor reports a failed connect with EXPECT, as ASSERT cannot be used where there is no
// return.
struct Client {
    int fd = -1;
    explicit Client(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    }
    ~Client() {
        close(fd);
    }
    void write(const std::string &s) {
        // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE
        // that would end the test process. A partial send counts as a failure too.
        ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }
    // One recv within timeout_ms: "" on time-out or end of stream.
    std::string read_some(int timeout_ms = 2000) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return "";
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    // Everything until the peer closes (bounded).
    std::string read_to_end() {
        std::string all, piece;
        // The first empty piece ends the loop, so two seconds of silence end it as well as a close
        // does.
        while (!(piece = read_some()).empty())
            all += piece;
        return all;
    }
};

// An anonymous simple bind request with message id `id`.
std::string bind_request(int id) {
    // For id 7 the operation has 3 + 2 + 2 = 7 content octets and the message 3 + 2 + 7 = 12,
    // giving 14 octets in all. Id 300 needs two value octets and makes it 15.
    return ldap_message(id,
                        ber::tlv(0x60, ber::integer(3) + ber::octets("") + ber::octets("", 0x80)));
}

// Memory mappings of the process: a thread's stack stays mapped until the thread is joined.
int mapping_count() {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        n++;
    return n;
}

} // namespace

TEST(FakeLdapResponses, BuildersWriteTheExpectedBytes) {
    // Expected octets are written out by hand, so the builders are not checked against themselves.
    // In the notice, 0x16 is the 22 characters of the object identifier, which is appended as
    // text.
    struct Case {
        const char *name;
        std::string got;
        std::string want;
    } cases[] = {
        {"bind success", bind_response(1),
         bytes(
             {0x30, 0x0c, 0x02, 0x01, 0x01, 0x61, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00})},
        {"bind 49 with text", bind_response(2, 49, "", "no"),
         bytes({0x30, 0x0e, 0x02, 0x01, 0x02, 0x61, 0x09, 0x0a, 0x01, 0x31, 0x04, 0x00, 0x04, 0x02,
                'n', 'o'})},
        {"entry", search_entry(3, "o=x", {{"cn", {"a", "b"}}}),
         bytes({0x30, 0x1a, 0x02, 0x01, 0x03, 0x64, 0x15, 0x04, 0x03, 'o',  '=', 'x',  0x30, 0x0e,
                0x30, 0x0c, 0x04, 0x02, 'c',  'n',  0x31, 0x06, 0x04, 0x01, 'a', 0x04, 0x01, 'b'})},
        {"done with referral", search_done(4, 10, "", "", "", {"ldap://h/"}),
         bytes({0x30, 0x19, 0x02, 0x01, 0x04, 0x65, 0x14, 0x0a, 0x01, 0x0a, 0x04, 0x00, 0x04, 0x00,
                0xa3, 0x0b, 0x04, 0x09, 'l',  'd',  'a',  'p',  ':',  '/',  '/',  'h',  '/'})},
        {"reference", search_reference(5, {"ldap://h/"}),
         bytes({0x30, 0x10, 0x02, 0x01, 0x05, 0x73, 0x0b, 0x04, 0x09, 'l', 'd', 'a', 'p', ':', '/',
                '/', 'h', '/'})},
        {"notice of disconnection", notice_of_disconnection(2, "bye"),
         bytes({0x30, 0x27, 0x02, 0x01, 0x00, 0x78, 0x22, 0x0a, 0x01, 0x02, 0x04, 0x00, 0x04, 0x03,
                'b', 'y', 'e', 0x8a, 0x16}) +
             "1.3.6.1.4.1.1466.20036"},
        {"id 300 and a control", ldap_message(300, ber::tlv(0x78, ""), control("1.2", true)),
         bytes({0x30, 0x12, 0x02, 0x02, 0x01, 0x2c, 0x78, 0x00, 0xa0, 0x0a,
                0x30, 0x08, 0x04, 0x03, '1',  '.',  '2',  0x01, 0x01, 0xff})},
        {"id 128 keeps its sign octet", ber::integer(128), bytes({0x02, 0x02, 0x00, 0x80})},
        {"negative", ber::integer(-129), bytes({0x02, 0x02, 0xff, 0x7f})},
        {"long length", ber::octets(std::string(200, 'x')).substr(0, 3), bytes({0x04, 0x81, 0xc8})},
    };
    // Comparing the hex forms makes a mismatch readable in the test output.
    for (const Case &c : cases)
        EXPECT_EQ(hex(c.got), hex(c.want)) << c.name;
}

TEST(FakeLdapServer, RecordsRequestsAndRepliesToTheirIds) {
    FakeScript s;
    // The reply step runs after both reads and is given the later request, so the one answer
    // carries id 300, not 7.
    s.read(2).reply([](const FakeRequest &r) { return bind_response(r.id, 0, "", "second"); });
    FakeLdapServer srv(s);
    Client c(srv.port());
    // Two requests in one write, the second split across two writes.
    std::string b7 = bind_request(7), b300 = bind_request(300);
    // The first write ends after 30 0d 02 02, inside the id of the second message. The server has
    // to keep those four octets until the rest arrives.
    c.write(b7 + b300.substr(0, 4));
    // The pause makes it likely that the server sees the two writes apart.
    usleep(20000);
    c.write(b300.substr(4));
    EXPECT_EQ(hex(c.read_some()), hex(bind_response(300, 0, "", "second")));
    ASSERT_TRUE(srv.wait_for_requests(2));
    std::vector<FakeRequest> got = srv.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 7);
    EXPECT_EQ(got[0].op, 0x60);
    EXPECT_EQ(got[0].bytes, b7);
    EXPECT_EQ(got[1].id, 300);
    EXPECT_EQ(got[1].bytes, b300);
    // After the script the connection stays open and keeps recording.
    std::string unbind = ldap_message(8, bytes({0x42, 0x00}));
    c.write(unbind);
    // Nothing is scripted in answer to this request, so the growing count is the only sign that it
    // has arrived.
    ASSERT_TRUE(srv.wait_for_requests(3));
    EXPECT_EQ(srv.received()[2].op, 0x42);
    EXPECT_TRUE(srv.errors().empty());
}

TEST(FakeLdapServer, SplitsAResponseWithPausesBetweenThePieces) {
    std::string resp = search_entry(1, "cn=a", {{"cn", {"a"}}}) + search_done(1);
    FakeScript s;
    // The numbers are offsets into the response, not lengths: cuts at 1, 2 and 9 give pieces of 1,
    // 1 and 7 octets and then the rest, four in all.
    s.read().send_split(resp, {1, 2, 9}, 150);
    FakeLdapServer srv(s);
    Client c(srv.port());
    c.write(bind_request(1));
    std::vector<std::string> pieces;
    std::vector<std::chrono::steady_clock::time_point> when;
    std::string all;
    while (all.size() < resp.size()) {
        std::string p = c.read_some();
        // An empty read means a time-out or a close. Leaving the loop lets the comparison below
        // fail instead of waiting forever.
        if (p.empty())
            break;
        pieces.push_back(p);
        when.push_back(std::chrono::steady_clock::now());
        all += p;
    }
    EXPECT_EQ(hex(all), hex(resp));
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].size(), 1u);
    EXPECT_EQ(pieces[1].size(), 1u);
    EXPECT_EQ(pieces[2].size(), 7u);
    // The limit of 100 ms lies below the scripted 150 ms because the client's clock readings can
    // lag behind the arrival of a piece.
    for (size_t i = 1; i < when.size(); i++)
        EXPECT_GE(when[i] - when[i - 1], std::chrono::milliseconds(100)) << i;
}

TEST(FakeLdapServer, OutOfOrderUnaskedNoticeThenCloseMidMessage) {
    std::string half = search_entry(2, "cn=b", {{"cn", {"b"}}});
    FakeScript s;
    // Both requests are read before anything is sent. The answers then come in reverse order, with
    // one for id 99, which was not requested, between them.
    s.read(2)
        .send(search_done(2) + search_done(99) + search_done(1) + notice_of_disconnection(2, "x"))
        .send(half.substr(0, half.size() / 2))
        .close();
    FakeLdapServer srv(s);
    Client c(srv.port());
    c.write(bind_request(1) + bind_request(2));
    // Compares the stream as a whole, since TCP does not keep the boundaries between the scripted
    // sends.
    EXPECT_EQ(hex(c.read_to_end()),
              hex(search_done(2) + search_done(99) + search_done(1) +
                  notice_of_disconnection(2, "x") + half.substr(0, half.size() / 2)));
    EXPECT_TRUE(srv.errors().empty());
}

TEST(FakeLdapServer, EachConnectionPlaysItsOwnScriptAndExtraOnesAreClosed) {
    // The header claims 0xffffffff content octets and one follows. The server must pass it on as
    // it stands.
    std::string malformed = bytes({0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x02});
    FakeScript first, second;
    // With no read step the octets go out as soon as the client connects.
    first.send(malformed).close();
    second.read().send(bind_response(1, 52, "", "busy"));
    FakeLdapServer srv({first, second});
    Client a(srv.port());
    EXPECT_EQ(hex(a.read_to_end()), hex(malformed));
    Client b(srv.port());
    b.write(bind_request(1));
    EXPECT_EQ(hex(b.read_some()), hex(bind_response(1, 52, "", "busy")));
    // Two scripts serve two connections in order. The third has none, gets no octets, and is still
    // counted.
    Client extra(srv.port());
    EXPECT_EQ(extra.read_to_end(), "");
    EXPECT_EQ(srv.connections(), 3);
}

TEST(FakeLdapServer, AReadThatNeverComesIsReportedAndGarbageEndsTheConnection) {
    FakeScript s;
    s.read().send(bind_response(1));
    FakeLdapServer srv({s, s});
    // Must stay below the client's own 2000 ms read limit. Otherwise the empty result would come
    // from the client giving up and not from the server closing.
    srv.step_timeout_ms = 100;
    {
        Client quiet(srv.port());
        EXPECT_EQ(quiet.read_to_end(), "");
    }
    Client garbage(srv.port());
    garbage.write(bytes({0x30, 0x80, 0x00, 0x00})); // indefinite length: not LDAP
    EXPECT_EQ(garbage.read_to_end(), "");
    std::vector<std::string> errors = srv.errors();
    // Octets that do not form a request are reported like silence, as a read step that got no
    // request.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "connection 0 step 0: no request to read");
    EXPECT_EQ(errors[1], "connection 1 step 0: no request to read");
}

TEST(FakeLdapServer, StopsWhileBlockedWritingToAPeerThatDoesNotRead) {
    std::string big = search_entry(1, "cn=big", {{"description", {std::string(1 << 20, 'x')}}});
    FakeScript s;
    // Eight messages of a little over 1 MiB each are far more than the single read of at most 4096
    // octets below takes in, so the server has to block part way.
    s.send(big).send(big).send(big).send(big).send(big).send(big).send(big).send(big);
    // Held by pointer so that the test chooses when the server is destroyed and can time it.
    auto srv = std::make_unique<FakeLdapServer>(s);
    Client c(srv->port()); // stays open and reads no more
    EXPECT_FALSE(c.read_some().empty());
    usleep(100000); // the server fills the socket buffers and blocks in a write
    auto started = std::chrono::steady_clock::now();
    // The client is still open here, so it is not a closing peer that releases the blocked write.
    // The destructor has to get out of it by itself.
    srv.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// A long run opens connections by the thousand: finished workers are joined (or a pool serves
// them), so the stacks mapped stay those of the connections still open. Unjoined, each of the 300
// would keep its stack and guard page (600 mappings); a sanitizer's thread records take a few.
TEST(FakeLdapServer, ThreadsOfFinishedConnectionsDoNotAccumulate) {
    for (int pool : {0, 4}) {
        FakeScript script;
        script.read().send(bind_response(1, 0, "", "")).close();
        FakeLdapServer srv(script);
        srv.pool_workers = pool;
        srv.keep_requests = 0;
        const int before = mapping_count();
        for (int i = 0; i < 300; i++) {
            Client c(srv.port());
            c.write(bind_request(1));
            ASSERT_EQ(hex(c.read_to_end()), hex(bind_response(1, 0, "", ""))) << pool << " " << i;
        }
        EXPECT_LE(mapping_count(), before + 150) << "pool " << pool;
        EXPECT_TRUE(srv.wait_for_requests(300)) << pool;
        EXPECT_TRUE(srv.received().empty());
        EXPECT_EQ(srv.connections(), 300);
    }
}
