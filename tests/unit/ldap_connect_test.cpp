// Connections on real loopback sockets: host lists, ports, the timed connect.
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "korv_test_support.h"
#include "ldap_bind.h"
#include "ldap_clientosutils.h"
#include "ldap_connect.h"
#include "ldap_free.h"
#include "ldap_message.h"
#include "ldap_error.h"
#include "ldap_options.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <chrono>
#include <sys/stat.h>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using korvtest::FakeLdapServer;
using korvtest::FakeScript;

namespace {

// Opens the connection of a handle for `hosts`; the code of open_ldap_connection.
int open_hosts(const std::string &hosts, int port, LDAP **out) {
    // ldap_init takes a writable string, hence the copy. The handle is stored in *out before the
    // connection is opened, so the caller can inspect it, and has to unbind it, even when opening
    // fails.
    std::string h = hosts;
    LDAP *ld = ldap_init(&h[0], port);
    *out = ld;
    return open_default_connection(ld);
}

TEST(Connect, HostListSkipsAHostThatRefusesAndSplitsPortsAndBlanks) {
    FakeScript s;
    s.read().send(korvtest::bind_response(1));
    FakeLdapServer srv(s);
    int dead = korvtest::pick_free_port(); // nothing listens on it
    // The rows differ in where the port comes from. In the second, the dead port belongs to the
    // first host alone, and the second host, having none, uses the handle's port. In the third, a
    // server on port 5000 would be written as 70536, and 70536 - 65536 gives 5000 again.
    struct Case {
        std::string hosts;
        int port;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(dead) + " " + srv.host_port(), 389},
        {"127.0.0.1:" + std::to_string(dead) + "    127.0.0.1", srv.port()},
        // A port above 65535 is reduced to its low 16 bits.
        {"127.0.0.1:" + std::to_string(65536 + srv.port()), 389},
        {"  " + srv.host_port() + "  ", 389},
    };
    for (const Case &c : cases) {
        LDAP *ld = nullptr;
        EXPECT_EQ(open_hosts(c.hosts, c.port, &ld), 0) << c.hosts;
        EXPECT_EQ(ld->ld_defconn->lc_connected, 1) << c.hosts;
        ldap_unbind(ld);
    }
    // A connect can succeed before the server has accepted it, so the count is polled for up to
    // 200 times 10 ms, or two seconds. The dead hosts add nothing to it: four rows give four
    // connections.
    for (int i = 0; i < 200 && srv.connections() < 4; i++)
        usleep(10000);
    EXPECT_EQ(srv.connections(), 4);
}

TEST(Connect, BracketedIpv6TakesItsPortAndABareIpv6UsesTheConnectionsPort) {
    int lsd = socket(AF_INET6, SOCK_STREAM, 0);
    // The zeroed port lets the system choose a free one, which getsockname reads back below.
    // Nothing ever calls accept: the listen queue of 8 is enough for both connects to complete.
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (lsd < 0 || bind(lsd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(lsd, 8) != 0) {
        if (lsd >= 0)
            close(lsd);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    socklen_t len = sizeof(a);
    getsockname(lsd, (struct sockaddr *)&a, &len);
    int port = ntohs(a.sin6_port);
    LDAP *ld = nullptr;
    EXPECT_EQ(open_hosts("[::1]:" + std::to_string(port), 389, &ld), 0);
    EXPECT_EQ(ld->ld_defconn->lc_connected, 1);
    ldap_unbind(ld);
    // Every colon in an unbracketed IPv6 address belongs to the address, so no port can be split
    // off and the handle's port has to be used.
    EXPECT_EQ(open_hosts("::1", port, &ld), 0);
    EXPECT_EQ(ld->ld_defconn->lc_connected, 1);
    ldap_unbind(ld);
    close(lsd);
}

TEST(Connect, AListOfHostsThatAllRefuseGives81AndTheRequestFails) {
    std::string hosts = "127.0.0.1:" + std::to_string(korvtest::pick_free_port()) +
                        " 127.0.0.1:" + std::to_string(korvtest::pick_free_port());
    LDAP *ld = ldap_init(&hosts[0], 0);
    int rc = 0;
    // The message id comes back as -1 and the reason separately in rc. The id reserved for the
    // request must be given back, which the check of the message table below confirms.
    EXPECT_EQ(korvtest::send_bind(ld, &rc), -1);
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
    EXPECT_EQ(ld->ld_defconn->lc_sock_error, 1);
    EXPECT_TRUE(korvtest::table_all_free(ld->ld_defconn->lc_msgtable));
    ldap_unbind(ld);
}

TEST(Connect, ConnectTimeOutOfTwoSecondsEndsAConnectThatHangs) {
    korvtest::FullBacklogListener hang;
    std::string host = "127.0.0.1:" + std::to_string(hang.port());
    LDAP *ld = ldap_init(&host[0], 0);
    struct timeval two = {2, 0};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &two), 0);
    korvtest::TraceCapture trace;
    auto t0 = std::chrono::steady_clock::now();
    int rc = open_default_connection(ld);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
    EXPECT_EQ(ld->ld_defconn->lc_connected, 0);
    // The lower bound shows that the time-out was waited for and leaves a little room for clock
    // rounding; the upper one allows for a busy machine. The trace line then proves that the wait
    // ended in the time-out and not in a refusal.
    EXPECT_GE(secs, 1.9);
    EXPECT_LT(secs, 3.5);
    EXPECT_TRUE(trace.has_line("pxo_connect: select timed out\n"));
    ldap_unbind(ld);
}

TEST(Connect, ARequestLargerThanTheSendBufferIsWrittenWhole) {
    FakeScript s;
    s.read().reply([](const korvtest::FakeRequest &r) { return korvtest::bind_response(r.id); });
    FakeLdapServer srv(s);
    std::string host = srv.host_port();
    LDAP *ld = ldap_init(&host[0], 0);
    // 4 << 20 is 4194304 bytes, more than the socket takes in one write, so the sender has to
    // carry on after partial writes.
    std::string name(4 << 20, 'x');
    int rc = 0;
    // The format builds a sequence of the integer 3, the long name and an empty string. The "t"
    // consumes 0x80 as the tag of the string after it.
    int id = korvtest::send_request(ld, 0x60, &rc, "{ists}", 3, name.c_str(), 0x80u, "");
    ASSERT_EQ(rc, 0);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(ld, id, 1, nullptr, &res), 0x61);
    ldap_msgfree(res);
    // Read after the result has arrived: the server answers once it has read the request, so the
    // whole of it is recorded by now.
    std::vector<korvtest::FakeRequest> got = srv.received();
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].id, id);
    // The encoded request also carries tags, lengths and the id, so it must be longer than the
    // name alone.
    EXPECT_GT(got[0].bytes.size(), name.size());
    EXPECT_NE(got[0].bytes.find(name), std::string::npos);
    ldap_unbind(ld);
}

// The send goes first and only a send that would block waits, but the wait keeps its bound: a
// server that reads nothing for two seconds makes a 32 MB request stall in the socket buffers,
// and the search's 300 ms time-out ends the write with 81 (not the 85 of a write that waited for
// the server to read and then for its answer).
TEST(Connect, AWriteThatWouldBlockWaitsNoLongerThanTheTimeOut) {
    FakeScript s;
    s.sleep(2000).read();
    FakeLdapServer srv(s);
    std::string host = srv.host_port();
    LDAP *ld = ldap_init(&host[0], 0);
    std::string filter = "(cn=" + std::string(32 << 20, 'x') + ")";
    struct timeval tv = {0, 300000};
    LDAPMessage *res = nullptr;
    EXPECT_EQ(
        ldap_search_ext_s(ld, "", 0, filter.c_str(), nullptr, 0, nullptr, nullptr, &tv, 0, &res),
        LDAP_SERVER_DOWN);
    ldap_msgfree(res);
    ldap_unbind(ld);
}

// The write time-out is read once per process, so each value is tried in a fresh process (the
// "threadsafe" death-test style runs the statement in a new run of this program).
TEST(Connect, WriteTimeOutComesFromTheEnvironmentOnlyWhenAPositiveNumber) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *value;
        int want;
    } cases[] = {{"5", 5}, {"0", -1}, {"-3", -1}, {"soon", -1}, {nullptr, -1}};
    for (const Case &c : cases) {
        // The child reads the time-out, changes the variable to 9 and reads again. It exits with 0
        // only if both reads give the expected value, so a value that is read afresh fails just
        // like one that is parsed wrongly.
        EXPECT_EXIT(
            {
                if (c.value != nullptr)
                    setenv("LDAP_LIB_WRITE_TIMEOUT", c.value, 1);
                else
                    unsetenv("LDAP_LIB_WRITE_TIMEOUT");
                int first = get_write_timeout();
                setenv("LDAP_LIB_WRITE_TIMEOUT", "9", 1); // later changes are not seen
                _exit(first == c.want && get_write_timeout() == c.want ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.value != nullptr ? c.value : "(unset)");
    }
}

TEST(Connect, ReferralConnectionsAreFoundAgainOrCreatedAndOpened) {
    FakeScript s;
    s.read();
    FakeLdapServer srv(s);
    std::string host = srv.host_port();
    LDAP *ld = ldap_init(&host[0], 0);
    int rc = -1;
    // Without a host name the default connection is returned, whatever the port.
    EXPECT_EQ(find_ldap_connection(ld, nullptr, 389, 0, &rc, 1, nullptr), ld->ld_defconn);
    // The fourth argument says whether to create a missing connection: with 0 the search finds
    // nothing and adds nothing, with 1 the next call opens one.
    EXPECT_EQ(find_ldap_connection(ld, "127.0.0.1", srv.port(), 0, &rc, 0, nullptr), nullptr);
    LDAPConn *made = find_ldap_connection(ld, "127.0.0.1", srv.port(), 1, &rc, 0, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(made->lc_connected, 1);
    EXPECT_EQ(made->lc_ld, ld);
    EXPECT_EQ(made->lc_msgtable->mt_size, 8u);
    EXPECT_EQ(ld->ld_defconn->lc_next, made);
    // The same server is found again, by its name or by its address.
    EXPECT_EQ(find_ldap_connection(ld, "127.0.0.1", srv.port(), 1, &rc, 0, nullptr), made);
    // This spelling differs from the stored name as text, so the match has to come from comparing
    // addresses.
    EXPECT_EQ(find_ldap_connection(ld, "127.000.000.001", srv.port(), 0, &rc, 0, nullptr), made);
    // A server that cannot be reached is not added.
    int dead = korvtest::pick_free_port(); // nothing listens on it
    EXPECT_EQ(find_ldap_connection(ld, "127.0.0.1", dead, 1, &rc, 0, nullptr), nullptr);
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
    EXPECT_EQ(made->lc_next, nullptr);
    // Each find above holds the connection: unlinked, it stays until the last release.
    EXPECT_EQ(made->lc_refcnt, 3);
    remove_connection_from_list(ld, made);
    EXPECT_EQ(ld->ld_defconn->lc_next, nullptr);
    EXPECT_EQ(ld->ld_dropped, made);
    // The third release takes the connection off the dropped list and ends its life, so from here
    // on only the handle's fields are examined, not made.
    for (int i = 0; i < 3; i++)
        ldap_conn_release(ld, made);
    EXPECT_EQ(ld->ld_dropped, nullptr);
    ldap_unbind(ld);
}

TEST(Connect, PeerNameAndHostEntryCopies) {
    FakeScript s;
    s.read();
    FakeLdapServer srv(s);
    std::string host = srv.host_port();
    LDAP *ld = ldap_init(&host[0], 0);
    char *name = nullptr;
    ASSERT_EQ(get_remote_canonical_hostname(ld, &name), 0);
    ASSERT_NE(name, nullptr);
    EXPECT_GT(strlen(name), 0u);
    free(name);
    EXPECT_EQ(get_remote_canonical_hostname(ld, nullptr), LDAP_PARAM_ERROR);
    ldap_unbind(ld);

    char *block = nullptr;
    int size = 0;
    ASSERT_EQ(nuv_gethostbyname("localhost", &block, &size), 0);
    EXPECT_EQ(size, 1024);
    const struct hostent *he = (const struct hostent *)block;
    // A hostent holds pointers to its names and addresses, so the buffer must have room for those
    // as well as for the structure itself.
    std::vector<char> copy((size_t)calcHostentSize(he));
    ASSERT_EQ(copyHostent(he, copy.data()), 0);
    const struct hostent *dup = (const struct hostent *)copy.data();
    EXPECT_STREQ(dup->h_name, he->h_name);
    EXPECT_EQ(dup->h_length, he->h_length);
    ASSERT_NE(dup->h_addr_list[0], nullptr);
    // Addresses are binary and may contain zero bytes, so they are compared by h_length and not as
    // strings.
    EXPECT_EQ(memcmp(dup->h_addr_list[0], he->h_addr_list[0], (size_t)he->h_length), 0);
    // Equal contents at different places show that the copy does not point back into block, which
    // is freed next.
    EXPECT_NE(dup->h_addr_list[0], he->h_addr_list[0]);
    free(block);
    EXPECT_EQ(copyHostent(nullptr, copy.data()), 1);
}

TEST(Connect, SetDefaultConnectionIsPerThread) {
    char host[] = "127.0.0.1";
    LDAP *ld = ldap_init(host, 9);
    LDAPConn *other = ldap_lc_init("127.0.0.2", 9, 8);
    ASSERT_EQ(set_default_connection(ld, other), 0);
    EXPECT_EQ(get_default_connection(ld), other);
    LDAPConn *seen = nullptr;
    // The override made by the main thread must be invisible here, so this thread gets the
    // handle's ordinary default connection.
    std::thread t([&] { seen = get_default_connection(ld); });
    t.join();
    EXPECT_EQ(seen, ld->ld_defconn);
    // Passing null removes this thread's entry altogether, which leaves the list empty. It has to
    // come before the other connection is freed, or the entry would point to released memory.
    ASSERT_EQ(set_default_connection(ld, nullptr), 0);
    EXPECT_EQ(get_default_connection(ld), ld->ld_defconn);
    EXPECT_EQ(ld->ld_thread_conns, nullptr);
    ldap_lc_free(other);
    ldap_unbind(ld);
}

} // namespace

TEST(Connect, AFirstRequestReadsItsConnectSettingsBeforeTakingTheWriteLock) {
    // A thread holding ld_mutex (as a StartTLS does across its handshake) may then take a
    // connection's write lock: a first request waiting for ld_mutex must not hold it meanwhile.
    FakeScript s;
    s.read().send(korvtest::bind_response(1));
    FakeLdapServer srv(s);
    korvtest::FakeSession session(srv);
    LDAP *ld = session.ld;
    // The test plays the thread that holds ld_mutex, so the bind started below gets stuck as soon
    // as it needs that mutex.
    ASSERT_EQ(pthread_mutex_lock(&ld->ld_mutex), 0);
    int rc = -1;
    std::thread first([&] { korvtest::send_bind(ld, &rc); });
    // Long enough for the request to reach the lock it waits for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // pthread_mutex_timedlock takes an absolute time on the real-time clock, so the limit is now
    // plus two seconds. With a plain lock, a wrong lock order would hang the test instead of
    // failing it.
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 2;
    int taken = pthread_mutex_timedlock(&ld->ld_defconn->lc_write_mutex, &until);
    EXPECT_EQ(taken, 0);
    if (taken == 0)
        pthread_mutex_unlock(&ld->ld_defconn->lc_write_mutex);
    // Must be released before the join: the first request needs this mutex to finish, and joining
    // while holding it would wait forever.
    pthread_mutex_unlock(&ld->ld_mutex);
    first.join();
    EXPECT_EQ(rc, 0);
}

TEST(Connect, NamingThePeerWhileAFirstRequestOpensTheConnectionMakesOneSocket) {
    FakeScript s;
    s.read().send(korvtest::bind_response(1));
    FakeLdapServer srv(s);
    // Which thread opens the connection first depends on timing, so the race is repeated with a
    // fresh handle in each round.
    const int rounds = 20;
    for (int i = 0; i < rounds; i++) {
        korvtest::FakeSession c(srv);
        char *name = nullptr;
        int named = -1;
        int rc = -1;
        std::thread peer([&] { named = get_remote_canonical_hostname(c.ld, &name); });
        std::thread first([&] { korvtest::send_bind(c.ld, &rc); });
        // Both threads write to locals of this round, so the results may be read only after both
        // joins.
        peer.join();
        first.join();
        EXPECT_EQ(named, 0);
        EXPECT_NE(name, nullptr);
        EXPECT_EQ(rc, 0);
        free(name);
        // The bind was only written: its arrival shows that its connection was accepted.
        auto binds = [&] {
            // The server's record grows over all rounds, so after round i it should hold i + 1
            // binds. Counting by operation 0x60 leaves out other requests.
            int n = 0;
            for (const korvtest::FakeRequest &r : srv.received())
                n += r.op == 0x60;
            return n;
        };
        for (int wait = 0; wait < 500 && binds() < i + 1; wait++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(binds(), i + 1);
    }
    // The binds are only written, so the server may still be accepting the last connections.
    for (int i = 0; i < 500 && srv.connections() < rounds; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One socket per round gives 20. If naming the peer and sending the bind had each opened their
    // own, the total would be higher.
    EXPECT_EQ(srv.connections(), rounds);
}

TEST(Connect, ADroppedConnectionWhoseTableHoldsARequestIsFreedByUnbind) {
    FakeScript s;
    s.read();
    FakeLdapServer srv(s);
    std::string host = srv.host_port();
    LDAP *ld = ldap_init(&host[0], 0);
    int rc = -1;
    LDAPConn *conn = find_ldap_connection(ld, "127.0.0.1", srv.port(), 1, &rc, 0, nullptr);
    ASSERT_NE(conn, nullptr);
    int sd = conn->lc_sb.sb_sd;
    ASSERT_GT(ldap_msg_table_get_next_msgid(conn->lc_msgtable), 0); // an outstanding request
    remove_connection_from_list(ld, conn);
    ldap_conn_release(ld, conn);
    EXPECT_EQ(ld->ld_dropped, conn); // not idle: kept
    struct stat before = {};
    ASSERT_EQ(fstat(sd, &before), 0);
    // Accepted before the unbind: an accept after it would take the freed number from under the
    // check below.
    for (int i = 0; i < 500 && srv.connections() < 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(srv.connections(), 1);
    ldap_unbind(ld);
    // Its socket closed with it: the number is free, or another thread's new descriptor took it.
    struct stat after = {};
    bool same_socket =
        fstat(sd, &after) == 0 && after.st_ino == before.st_ino && after.st_dev == before.st_dev;
    EXPECT_FALSE(same_socket);
}

// Staying connected (options 0x7002 to 0x7004) against scripted servers: what a broken
// connection's requests become, the dead-server time-out, keepalive, the kept bind.
namespace {

void set_int(LDAP *ld, int option, int value) {
    ASSERT_EQ(ldap_set_option(ld, option, &value), 0) << option;
}

// ldap_result for all of id: the final type, or -1 with the handle's code in *code.
int final_result(LDAP *ld, int id, int *code) {
    LDAPMessage *res = nullptr;
    int type = ldap_result(ld, id, 1, nullptr, &res);
    *code = type == -1 ? ldap_get_errno_direct(ld) : 0;
    ldap_msgfree(res);
    return type;
}

int requests_of(const FakeLdapServer &srv, int op) {
    int n = 0;
    for (const korvtest::FakeRequest &r : srv.received())
        n += r.op == op;
    return n;
}

// Answers a search with its final result, any other request with an add response.
std::string answer(const korvtest::FakeRequest &r) {
    return r.op == 0x63
               ? korvtest::search_done(r.id)
               : korvtest::ldap_message(
                     r.id, korvtest::ber::tlv(0x69, korvtest::ldap_result_fields(0, "", "")));
}

// A search, or an add standing for every write (written through the request path: the library
// has no add operation of its own yet).
int send_op(LDAP *ld, int op, int *rc) {
    return op == 0x63 ? korvtest::send_base_search(ld, "dc=example,dc=com", rc)
                      : korvtest::send_request(ld, 0x68, rc, "{s{}}", "cn=w,dc=example,dc=com");
}

} // namespace

TEST(Reconnect, ARequestOfABrokenConnectionIsSentAgainOnceWhenItOnlyReads) {
    // The first `drops` connections read the request and close; the next ones answer.
    struct Case {
        const char *what;
        int op, reconnect, drops;
        int type, code, sent, connections;
    } cases[] = {
        {"search, reconnect", 0x63, 1, 1, 0x65, 0, 2, 2},
        {"search, sent again only once", 0x63, 1, 2, -1, 81, 2, 2},
        {"write: never sent again", 0x68, 1, 1, -1, 81, 1, 1},
        {"search, no reconnect", 0x63, 0, 1, -1, 81, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeScript drop;
        drop.read().close();
        FakeScript serve;
        serve.read().reply(answer).read().reply(answer);
        std::vector<FakeScript> scripts(c.drops, drop);
        scripts.push_back(serve);
        FakeLdapServer srv(scripts, true);
        korvtest::FakeSession s(srv);
        set_int(s.ld, LDAP_OPT_RECONNECT, c.reconnect);
        int rc = 0;
        int id = send_op(s.ld, c.op, &rc);
        ASSERT_GT(id, 0);
        int code = -1;
        EXPECT_EQ(final_result(s.ld, id, &code), c.type);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(requests_of(srv, c.op), c.sent);
        EXPECT_EQ(srv.connections(), c.connections);
        // The next request: a new connection with 0x7002, 81 again and again without it.
        for (int round = 0; round < 2 && c.drops == 1; round++) {
            id = korvtest::send_base_search(s.ld, "dc=example,dc=com", &rc);
            if (c.reconnect) {
                ASSERT_GT(id, 0);
                EXPECT_EQ(final_result(s.ld, id, &code), 0x65);
                break;
            }
            EXPECT_EQ(id, -1);
            EXPECT_EQ(rc, LDAP_SERVER_DOWN);
        }
        EXPECT_EQ(srv.connections(), c.reconnect && c.drops == 1 ? 2 : c.connections);
    }
}

TEST(Reconnect, AReadWhoseWriteFailsOnABrokenConnectionIsWrittenOnTheNewOne) {
    // The first connection answers one search and closes: the next search is written into the
    // closed connection (the peer answers with a reset), the one after fails its write.
    FakeScript once;
    once.read().reply(answer).close();
    FakeScript serve;
    serve.read().reply(answer).read().reply(answer);
    FakeLdapServer srv({once, serve}, true);
    korvtest::FakeSession s(srv);
    set_int(s.ld, LDAP_OPT_RECONNECT, 1);
    int rc = 0;
    int code = -1;
    int first = korvtest::send_base_search(s.ld, "dc=example,dc=com", &rc);
    ASSERT_GT(first, 0);
    EXPECT_EQ(final_result(s.ld, first, &code), 0x65);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int lost = korvtest::send_base_search(s.ld, "dc=example,dc=com", &rc);
    ASSERT_GT(lost, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int failed = korvtest::send_base_search(s.ld, "dc=example,dc=com", &rc);
    ASSERT_GT(failed, 0) << rc;
    EXPECT_EQ(final_result(s.ld, failed, &code), 0x65);
    EXPECT_EQ(final_result(s.ld, lost, &code), 0x65);
    EXPECT_EQ(srv.connections(), 2);
}

TEST(Reconnect, TheReconnectRebindsAndARefusedRebindLeavesTheConnectionBroken) {
    auto bound = [](const korvtest::FakeRequest &r) { return korvtest::bind_response(r.id); };
    auto refused = [](const korvtest::FakeRequest &r) {
        return korvtest::bind_response(r.id, LDAP_INVALID_CREDENTIALS);
    };
    FakeScript first;
    first.read().reply(bound).read().close();
    FakeScript again;
    again.read().reply(bound).read().reply(answer);
    FakeScript refuse;
    refuse.read().reply(refused);
    for (bool accepted : {true, false}) {
        SCOPED_TRACE(accepted);
        FakeLdapServer srv({first, accepted ? again : refuse}, false);
        korvtest::FakeSession s(srv);
        set_int(s.ld, LDAP_OPT_RECONNECT, 1);
        ASSERT_EQ(ldap_simple_bind_s(s.ld, "uid=a,dc=example,dc=com", "pw-a"), 0);
        int rc = 0;
        int id = korvtest::send_base_search(s.ld, "dc=example,dc=com", &rc);
        ASSERT_GT(id, 0);
        int code = -1;
        EXPECT_EQ(final_result(s.ld, id, &code), accepted ? 0x65 : -1);
        EXPECT_EQ(code, accepted ? 0 : LDAP_SERVER_DOWN);
        ASSERT_TRUE(srv.wait_for_requests(accepted ? 4 : 3));
        std::vector<korvtest::FakeRequest> got = srv.received();
        // The second connection: the bind again, as the same DN, then (only when it was
        // accepted) the search again.
        ASSERT_EQ(got[2].connection, 1);
        EXPECT_EQ(got[2].op, 0x60);
        EXPECT_NE(got[2].bytes.find("uid=a,dc=example,dc=com"), std::string::npos);
        EXPECT_NE(got[2].bytes.find("pw-a"), std::string::npos);
        EXPECT_EQ(requests_of(srv, 0x63), accepted ? 2 : 1);
        EXPECT_EQ(conn_failed(s.ld->ld_defconn), accepted ? 0 : 1);
    }
}

TEST(Reconnect, ASilentServerIsMarkedBrokenAfterTheDeadServerTimeOut) {
    struct Case {
        int reconnect, type, code, sent;
    } cases[] = {{0, -1, 81, 1}, {1, 0x65, 0, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reconnect);
        FakeScript silent;
        silent.read().sleep(2500);
        FakeScript serve;
        serve.read().reply(answer);
        FakeLdapServer srv({silent, serve}, true);
        korvtest::FakeSession s(srv);
        set_int(s.ld, LDAP_OPT_DEAD_SERVER_TIMEOUT, 1);
        set_int(s.ld, LDAP_OPT_RECONNECT, c.reconnect);
        korvtest::TraceCapture trace;
        int rc = 0;
        int id = korvtest::send_base_search(s.ld, "dc=example,dc=com", &rc);
        ASSERT_GT(id, 0);
        auto t0 = std::chrono::steady_clock::now();
        int code = -1;
        EXPECT_EQ(final_result(s.ld, id, &code), c.type);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(code, c.code);
        EXPECT_GE(secs, 0.9);
        EXPECT_LT(secs, 2.4);
        EXPECT_EQ(requests_of(srv, 0x63), c.sent);
        EXPECT_NE(trace.text().find("for the dead-server time-out, connection marked broken"),
                  std::string::npos);
    }
}

TEST(Reconnect, AnswersAfterAPauseShorterThanTheDeadServerTimeOutArrive) {
    FakeScript slow;
    slow.read().sleep(600).reply(answer).read().sleep(600).reply(answer);
    FakeLdapServer srv(slow);
    korvtest::FakeSession s(srv);
    set_int(s.ld, LDAP_OPT_DEAD_SERVER_TIMEOUT, 1);
    for (int i = 0; i < 2; i++) {
        int rc = 0;
        int id = korvtest::send_base_search(s.ld, "dc=example,dc=com", &rc);
        ASSERT_GT(id, 0);
        int code = -1;
        EXPECT_EQ(final_result(s.ld, id, &code), 0x65); // the idle time between does not count
        if (i == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    EXPECT_EQ(srv.connections(), 1);
}

TEST(Reconnect, KeepaliveIdleSetsTheProbesOfEveryConnection) {
    FakeScript s;
    s.read();
    FakeLdapServer srv(s);
    korvtest::FakeSession session(srv);
    set_int(session.ld, LDAP_OPT_KEEPALIVE_IDLE, 10);
    ASSERT_EQ(open_default_connection(session.ld), 0);
    int rc = -1;
    LDAPConn *ref = find_ldap_connection(session.ld, "127.0.0.1", srv.port(), 1, &rc, 0, nullptr);
    ASSERT_NE(ref, nullptr);
    for (LDAPConn *conn : {session.ld->ld_defconn, ref}) {
        int sd = conn->lc_sb.sb_sd;
        int on = 0, idle = 0, interval = 0, count = 0;
        socklen_t len = sizeof(int);
        ASSERT_EQ(getsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
        ASSERT_EQ(getsockopt(sd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
        ASSERT_EQ(getsockopt(sd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
        ASSERT_EQ(getsockopt(sd, IPPROTO_TCP, TCP_KEEPCNT, &count, &len), 0);
        EXPECT_EQ(on, 1);
        EXPECT_EQ(idle, 10);
        EXPECT_EQ(interval, 3);
        EXPECT_EQ(count, 3);
    }
    ldap_conn_release(session.ld, ref);
}

TEST(Reconnect, OnlyASuccessfulSimpleBindIsKeptAndANewBindWipesIt) {
    FakeScript s;
    s.read().reply([](const korvtest::FakeRequest &r) { return korvtest::bind_response(r.id); });
    s.read().reply(
        [](const korvtest::FakeRequest &r) { return korvtest::bind_response(r.id, 49); });
    FakeLdapServer srv(s);
    korvtest::FakeSession session(srv);
    LDAP *ld = session.ld;
    ASSERT_EQ(ldap_simple_bind_s(ld, "uid=a,dc=example,dc=com", "pw-one"), 0);
    EXPECT_EQ(ld->ld_rebind_kind, LDAP_REBIND_SIMPLE);
    EXPECT_STREQ(ld->ld_rebind_dn, "uid=a,dc=example,dc=com");
    ASSERT_NE(ld->ld_rebind_pw.bv_val, nullptr);
    EXPECT_EQ(std::string(ld->ld_rebind_pw.bv_val, ld->ld_rebind_pw.bv_len), "pw-one");
    EXPECT_EQ(ldap_simple_bind_s(ld, "uid=b,dc=example,dc=com", "pw-two"), 49);
    EXPECT_EQ(ld->ld_rebind_kind, LDAP_REBIND_NONE);
    EXPECT_EQ(ld->ld_rebind_dn, nullptr);
    EXPECT_EQ(ld->ld_rebind_pw.bv_val, nullptr);
}
