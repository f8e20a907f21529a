// Servers and networks that stop at the wrong moment, and what bounds the client then: a TLS
// record cut short after the bind (a TLS server on Python's ssl module), a handshake of a real
// slapd relayed one octet every 50 ms, on ldaps and after StartTLS, a StartTLS request that is
// never answered or answered under another message id, a search whose every answer carries
// 4,000 references while 16 other threads use the handle, a referred server that accepts the
// chased search and never answers it, a search that never ends for korvldapsearch -l, and one
// whose entries come slowly to korvldapsearch writing into a pipe.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "korv_test_support.h"
#include "korvldap/korvldap.h"
#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_load.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_responder.h"
#include "ldap_search.h"
#include "ldap_ssl.h"
#include "ldap_tls.h"
#include "ldap_unbind.h"
#include "slapd_fixture.h"
#include "tls_pki.h"

namespace {

using Clock = std::chrono::steady_clock;

// Before anything of the library runs: the toolkit of the build tree.
const bool environment_set = [] {
    setenv("VTQKIT_LOCAL_INSTALL_MODE", "1", 1);
    return true;
}();

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

korvtest::TlsPki &pki() {
    static std::string dir = korvtest::make_temp_dir("korv-hostile");
    static korvtest::TlsPki p(dir);
    return p;
}

// The key database trusting the test CA, and the file holding its password.
const std::string &keydb() {
    static std::string db = pki().export_p12("ca.p12", nullptr, "", "keydb-pw");
    return db;
}
const std::string &keydb_pass_file() {
    static std::string file = [] {
        std::string f = pki().dir + "/keydb-pw";
        korvtest::write_file(f, "keydb-pw\n");
        return f;
    }();
    return file;
}

void init_environment() {
    ASSERT_TRUE(environment_set);
    static int rc = [] {
        int reason = 0;
        return ldap_ssl_client_init(keydb().c_str(), "keydb-pw", 0, &reason);
    }();
    ASSERT_EQ(rc, 0);
}

std::string tool() {
    return std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch";
}

korvtest::Slapd &slapd() {
    static korvtest::Slapd srv([] {
        korvtest::SlapdOptions o;
        o.tls = true;
        o.tls_ca_file = pki().ca.cert;
        o.tls_cert_file = pki().server.cert;
        o.tls_key_file = pki().server.key;
        return o;
    }());
    return srv;
}

LDAP *open_session(const std::string &host_port, bool secure) {
    std::string host = host_port;
    LDAP *ld = secure ? ldap_ssl_init(&host[0], 0, nullptr) : ldap_init(&host[0], 0);
    if (ld != nullptr) {
        int version = 3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    return ld;
}

// tests/support/truncating_tls_server.py as a child process, stopped by its id.
struct TruncatingServer {
    pid_t pid = -1;
    int port = 0;
    TruncatingServer() {
        std::string script =
            std::string(KORV_SOURCE_DIR) + "/tests/support/truncating_tls_server.py";
        std::string log = pki().dir + "/truncating.log";
        for (int attempt = 0; attempt < 5 && pid < 0; attempt++) {
            port = korvtest::pick_free_port();
            pid = korvtest::spawn_server(
                {"python3", script, std::to_string(port), pki().server.cert, pki().server.key},
                log);
            auto t0 = Clock::now();
            while (korvtest::read_file(log).find("listening") == std::string::npos &&
                   seconds_since(t0) < 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (korvtest::read_file(log).find("listening") == std::string::npos)
                korvtest::stop_server(pid, std::chrono::milliseconds(2000)); // port taken: again
            korvtest::write_file(log, "");
        }
    }
    ~TruncatingServer() {
        korvtest::stop_server(pid, std::chrono::milliseconds(2000));
    }
    std::string host_port() const {
        return "127.0.0.1:" + std::to_string(port);
    }
};

// A relay to a port on 127.0.0.1 that passes the client's octets on at once and the server's one
// every 50 ms, from the start or only once the client has sent a TLS record (after StartTLS).
class TrickleRelay {
  public:
    TrickleRelay(int target, bool after_client_tls)
        : target_(target), after_tls_(after_client_tls) {
        listen_fd_ = korvtest::listen_on_loopback(8, &port_, "TrickleRelay");
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TrickleRelay() {
        stopping_ = true;
        acceptor_.join();
        for (std::thread &t : pumps_)
            t.join();
        for (int fd : fds_)
            close(fd);
        close(listen_fd_);
    }
    std::string host_port() const {
        return "127.0.0.1:" + std::to_string(port_);
    }

  private:
    void accept_loop() {
        while (!stopping_) {
            struct pollfd p = {listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int client = accept(listen_fd_, nullptr, nullptr);
            if (client < 0)
                continue;
            int server = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(target_));
            if (connect(server, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
                close(client);
                close(server);
                continue;
            }
            fds_.push_back(client);
            fds_.push_back(server);
            pumps_.emplace_back([this, client, server] { pump(client, server, false); });
            pumps_.emplace_back([this, client, server] { pump(server, client, true); });
        }
    }
    void pump(int from, int to, bool from_server) {
        char buf[16384];
        while (!stopping_) {
            struct pollfd p = {from, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            if (!from_server && buf[0] == 0x16)
                client_tls_ = true;
            bool slow = from_server && (!after_tls_ || client_tls_);
            for (ssize_t off = 0; off < n && !stopping_;) {
                ssize_t w =
                    send(to, buf + off, slow ? 1 : static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                off += w;
                if (slow)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        shutdown(to, SHUT_WR);
    }

    int target_;
    bool after_tls_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> client_tls_{false};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
    std::vector<int> fds_;
};

korvtest::CommandResult run_tool(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return korvtest::run_command(argv, "", 30000);
}

// After the bind the server answers the search with the header of a 16 KiB record and 100
// octets of it: korvldapsearch -l 4 gives up with 85 at its limit (it used to wait for ever).
TEST(HostileTls, TruncatedRecordEndsAtTheTimeLimitWith85) {
    TruncatingServer srv;
    ASSERT_GT(srv.pid, 0);
    auto t0 = Clock::now();
    korvtest::CommandResult r =
        run_tool({"-x", "-H", "ldaps://" + srv.host_port(), "--keydb", keydb(), "--keydb-pass-file",
                  keydb_pass_file(), "-l", "4", "-b", "o=x"});
    double took = seconds_since(t0);
    EXPECT_EQ(r.status, 85) << r.output;
    EXPECT_GE(took, 3.5) << r.output;
    EXPECT_LT(took, 6.0) << r.output;
}

// While one thread waits for the rest of a record that never comes, another thread of the same
// handle writes its request at once: nothing holds the connection's secure socket during the
// wait.
TEST(HostileTls, WriterGoesOutWhileAReaderWaitsForTheRestOfARecord) {
    init_environment();
    TruncatingServer srv;
    ASSERT_GT(srv.pid, 0);
    LDAP *ld = open_session(srv.host_port(), true);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld, "", ""), 0);
    std::atomic<int> search_rc{-1};
    std::atomic<double> search_took{0};
    std::thread reader([&] {
        struct timeval limit = {3, 0};
        LDAPMessage *res = nullptr;
        auto t0 = Clock::now();
        search_rc = ldap_search_ext_s(ld, "o=x", 0, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                                      &limit, 0, &res);
        search_took = seconds_since(t0);
        ldap_msgfree(res);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700)); // the reader is waiting now
    int id = -1;
    auto t0 = Clock::now();
    EXPECT_EQ(ldap_search_ext(ld, "o=y", 0, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                              nullptr, 0, &id),
              0);
    EXPECT_LT(seconds_since(t0), 0.5);
    reader.join();
    EXPECT_EQ(search_rc, LDAP_TIMEOUT);
    EXPECT_GE(search_took, 2.9);
    EXPECT_LT(search_took, 4.5);
    ldap_unbind(ld);
}

// A real server's handshake relayed one octet every 50 ms never lets one wait expire; the
// handshake time-out (5 s by default) bounds it as a whole, on ldaps and after StartTLS.
TEST(HostileTls, TrickledHandshakeFailsAtTheHandshakeTimeOut) {
    init_environment();
    {
        TrickleRelay relay(slapd().ldaps_port(), false);
        LDAP *ld = open_session(relay.host_port(), true);
        ASSERT_NE(ld, nullptr);
        auto t0 = Clock::now();
        int rc = ldap_simple_bind_s(ld, "", "");
        double took = seconds_since(t0);
        EXPECT_TRUE(rc == LDAP_SSL_HANDSHAKE_FAILED || rc == LDAP_SERVER_DOWN ||
                    rc == LDAP_CONNECT_ERROR)
            << rc;
        EXPECT_GE(took, 4.5);
        EXPECT_LT(took, 7.0);
        ldap_unbind(ld);
    }
    {
        TrickleRelay relay(slapd().port(), true);
        LDAP *ld = open_session(relay.host_port(), false);
        ASSERT_NE(ld, nullptr);
        auto t0 = Clock::now();
        EXPECT_EQ(ldap_start_tls_s_np(ld), LDAP_SSL_HANDSHAKE_FAILED);
        double took = seconds_since(t0);
        EXPECT_GE(took, 4.5);
        EXPECT_LT(took, 7.0);
        ldap_unbind(ld);
    }
}

// The StartTLS request is never answered, or answered under another message id: -ZZ -l 4 ends
// within 6 s with 85, and so does the library's call with the handle's time limit; the
// connection is then given up (the server may still switch to TLS).
TEST(HostileStartTls, UnansweredOrMisansweredRequestEndsAtTheTimeLimit) {
    init_environment();
    struct Case {
        const char *name;
        bool wrong_id;
    } cases[] = {{"never answered", false}, {"answered with another id", true}};
    for (const Case &c : cases) {
        bool wrong_id = c.wrong_id;
        korvtest::LdapResponder srv([wrong_id](const korvtest::FakeRequest &r) -> std::string {
            if (r.op == 0x60)
                return korvtest::bind_response(r.id);
            if (r.op == 0x77 && wrong_id)
                return korvtest::extended_response(r.id + 1, 0, "", "", "1.3.6.1.4.1.1466.20037");
            if (r.op == 0x63)
                return korvtest::search_done(r.id);
            return "";
        });
        auto t0 = Clock::now();
        korvtest::CommandResult r =
            run_tool({"-x", "-ZZ", "-H", srv.url(), "--keydb", keydb(), "--keydb-pass-file",
                      keydb_pass_file(), "-l", "4", "-b", "o=x"});
        double took = seconds_since(t0);
        EXPECT_EQ(r.status, 85) << c.name << ": " << r.output;
        EXPECT_LT(took, 6.0) << c.name;

        LDAP *ld = open_session("127.0.0.1:" + std::to_string(srv.port()), false);
        ASSERT_NE(ld, nullptr);
        int limit = 1;
        ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &limit), 0);
        t0 = Clock::now();
        EXPECT_EQ(ldap_start_tls_s_np(ld), LDAP_TIMEOUT) << c.name;
        took = seconds_since(t0);
        EXPECT_GE(took, 0.9) << c.name;
        EXPECT_LT(took, 2.5) << c.name;
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_search_s(ld, "o=x", 0, "(objectClass=*)", nullptr, 0, &res),
                  LDAP_SERVER_DOWN)
            << c.name;
        ldap_msgfree(res);
        ldap_unbind(ld);
    }
}

// Without any limit on the handle, StartTLS still ends: at the handshake time-out.
TEST(HostileStartTls, WithoutLimitsTheHandshakeTimeOutBoundsTheAnswer) {
    init_environment();
    korvtest::LdapResponder srv([](const korvtest::FakeRequest &) { return std::string(); });
    LDAP *ld = open_session("127.0.0.1:" + std::to_string(srv.port()), false);
    ASSERT_NE(ld, nullptr);
    auto t0 = Clock::now();
    EXPECT_EQ(ldap_start_tls_s_np(ld), LDAP_TIMEOUT);
    double took = seconds_since(t0);
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 7.0);
    ldap_unbind(ld);
}

// A search whose every answer carries 4,000 unique references, those of the referred searches
// too, ends within 5 s, again and again, while 16 other threads searching on the same handle
// keep more than half their rate in every second. ThreadSanitizer makes every one of the
// flood's half a million lock turns and message copies many times dearer, and the 16 threads'
// alone far less so: there the test looks for races and bounds the flood loosely only.
TEST(HostileReferences, FloodOfReferencesIsLinearAndLeavesOtherThreadsTheirRate) {
    const bool timed = std::string(KORV_SANITIZE_KIND) != "thread";
    const double flood_limit = timed ? 5.0 : 60.0;
    constexpr int kRefs = 4000;
    constexpr int kThreads = 16;
    std::vector<std::string> urls;
    korvtest::LdapResponder srv([&urls](const korvtest::FakeRequest &r) -> std::string {
        if (r.op == 0x60)
            return korvtest::bind_response(r.id);
        if (r.op != 0x63)
            return "";
        std::string base = korvtest::search_base(r);
        if (base.size() < 8 || base.compare(base.size() - 8, 8, "ou=flood") != 0)
            return korvtest::search_done(r.id);
        std::string answer;
        for (const std::string &url : urls)
            answer += korvtest::search_reference(r.id, {url});
        return answer + korvtest::search_done(r.id);
    });
    // Every reference points back at this server, under a name of its own, and is answered
    // with the same flood: an operation meets references for as long as it follows them.
    for (int i = 0; i < kRefs; i++)
        urls.push_back("ldap://127.0.0.1:" + std::to_string(srv.port()) + "/cn=r" +
                       std::to_string(i) + ",ou=flood??sub");
    LDAP *ld = open_session("127.0.0.1:" + std::to_string(srv.port()), false);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld, "", ""), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            while (!stop) {
                LDAPMessage *res = nullptr;
                int rc = ldap_search_s(ld, "o=quick", 0, "(objectClass=*)", nullptr, 0, &res);
                ldap_msgfree(res);
                (rc == 0 ? done : failed)++;
            }
        });
    // One second's count, from now.
    auto one_second = [&] {
        long before = done;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return done - before;
    };
    one_second(); // warm up
    long baseline = (one_second() + one_second()) / 2;
    ASSERT_GT(baseline, 0);

    std::vector<long> during;
    std::atomic<bool> flooding{true};
    std::thread counter([&] {
        while (flooding)
            during.push_back(one_second());
    });
    auto t0 = Clock::now();
    double slowest = 0;
    int floods = 0;
    while (seconds_since(t0) < 3.5 && slowest < flood_limit) {
        auto f0 = Clock::now();
        LDAPMessage *res = nullptr;
        int rc = ldap_search_s(ld, "ou=flood", 2, "(objectClass=*)", nullptr, 0, &res);
        ldap_msgfree(res);
        EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_REFERRAL) << rc;
        slowest = std::max(slowest, seconds_since(f0));
        floods++;
    }
    flooding = false;
    counter.join();
    stop = true;
    for (std::thread &t : threads)
        t.join();
    ldap_unbind(ld);

    EXPECT_LT(slowest, flood_limit);
    EXPECT_EQ(failed, 0);
    ASSERT_FALSE(during.empty());
    if (!timed)
        return;
    // The last count may cover the end of the floods only partly; the full seconds must hold.
    std::string seconds;
    for (long n : during)
        seconds += " " + std::to_string(n);
    for (size_t i = 0; i + 1 < during.size() || i == 0; i++)
        EXPECT_GT(during[i] * 2, baseline)
            << "second " << i << " of" << seconds << " searches; " << baseline << " alone ("
            << floods << " floods, slowest " << slowest << " s)";
}

// A referred server that accepts the chased search and never answers it: the search through the
// exported functions (chasing on, no time-out) still ends, with the first server's entries and
// the reference noted as not followed, at the referral's bound: the search's time limit, the
// dead-server time-out, or 30 s without either. The silent server is then left (its connection
// is dropped), and the next search works.
TEST(HostileReferences, ReferredServerThatNeverAnswersIsLeftAtTheSearchsBound) {
    korvtest::LdapResponder silent([](const korvtest::FakeRequest &r) {
        return r.op == 0x60 ? korvtest::bind_response(r.id) : std::string();
    });
    const std::string url = silent.url() + "/o=silent??sub";
    korvtest::LdapResponder first([&url](const korvtest::FakeRequest &r) -> std::string {
        if (r.op == 0x60)
            return korvtest::bind_response(r.id);
        if (r.op != 0x63)
            return "";
        return korvtest::search_entry(r.id, "cn=a,o=first", {}) +
               korvtest::search_reference(r.id, {url}) +
               korvtest::search_entry(r.id, "cn=b,o=first", {}) + korvtest::search_done(r.id);
    });
    struct Case {
        const char *what;
        int time_limit;   // option 1, sent as the search's time limit (0: none)
        int dead_timeout; // option 0x7004 (0: off)
        double bound;     // seconds
    } cases[] = {
        {"the dead-server time-out", 0, 2, 2},
        {"the search's time limit", 3, 0, 3},
        {"neither: the default", 0, 0, 30},
    };
    for (const Case &c : cases) {
        std::string host = "127.0.0.1:" + std::to_string(first.port());
        ldap *ld = korv_ldap_init(&host[0], 0);
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(korv_ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &c.time_limit), 0);
        ASSERT_EQ(korv_ldap_set_option(ld, LDAP_OPT_DEAD_SERVER_TIMEOUT, &c.dead_timeout), 0);
        // Twice where that is quick: the silent server's connection left, the next search meets
        // the reference again and leaves it again.
        for (int round = 0; round < (c.bound < 10 ? 2 : 1); round++) {
            auto t0 = Clock::now();
            ldapmsg *res = nullptr;
            int rc = korv_ldap_search_s(ld, "o=first", 2, "(objectClass=*)", nullptr, 0, &res);
            double took = seconds_since(t0);
            EXPECT_EQ(rc, 0) << c.what;
            EXPECT_EQ(korvtest::error_text(ld), "Referral:\n" + url + "\n") << c.what;
            EXPECT_EQ(korv_ldap_count_entries(ld, res), 2) << c.what;
            korv_ldap_msgfree(res);
            EXPECT_GE(took, c.bound - 0.5) << c.what << " round " << round;
            EXPECT_LT(took, c.bound + 3) << c.what << " round " << round;
        }
        korv_ldap_unbind(ld);
    }
}

// korvldapsearch -l 5 against a server that sends one entry every 3 s and never ends the search:
// the whole search ends at the limit with 85 (each wait alone would never reach it). The limit
// still goes to the server.
TEST(HostileSearch, TimeLimitOfKorvldapsearchBoundsTheWholeSearch) {
    korvtest::FakeScript script;
    script.read().reply(
        [](const korvtest::FakeRequest &r) { return korvtest::bind_response(r.id); });
    script.read().reply(
        [](const korvtest::FakeRequest &r) { return korvtest::search_entry(r.id, "cn=e0", {}); });
    for (int i = 1; i < 6; i++)
        script.sleep(3000).reply([i](const korvtest::FakeRequest &r) {
            return korvtest::search_entry(r.id, "cn=e" + std::to_string(i), {});
        });
    korvtest::FakeLdapServer srv(script);
    auto t0 = Clock::now();
    korvtest::CommandResult r = run_tool({"-x", "-LLL", "-H", srv.url(), "-l", "5", "-b", "o=x"});
    double took = seconds_since(t0);
    EXPECT_EQ(r.status, 85) << r.output;
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 7.0);
    EXPECT_NE(r.output.find("dn: cn=e1"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("dn: cn=e2"), std::string::npos) << r.output;
    std::vector<korvtest::FakeRequest> got = srv.received();
    ASSERT_GE(got.size(), 2u);
    // timeLimit INTEGER 5 after the scope, deref and size limit of the search request
    EXPECT_NE(got[1].bytes.find(std::string("\x02\x01\x00\x02\x01\x05", 6)), std::string::npos);
}

// korvldapsearch writing into a pipe while the server sends one entry, then nothing for 3 s,
// then the rest: the first entry is there to read before the server sends the last one.
TEST(HostileSearch, KorvldapsearchWritesWhatCameBeforeItWaitsForMore) {
    korvtest::FakeScript script;
    script.read().reply(
        [](const korvtest::FakeRequest &r) { return korvtest::bind_response(r.id); });
    script.read().reply([](const korvtest::FakeRequest &r) {
        return korvtest::search_entry(r.id, "cn=e0,o=x", {{"cn", {"e0"}}});
    });
    script.sleep(3000).reply([](const korvtest::FakeRequest &r) {
        return korvtest::search_entry(r.id, "cn=e1,o=x", {{"cn", {"e1"}}}) +
               korvtest::search_done(r.id);
    });
    korvtest::FakeLdapServer srv(script);
    std::string command = "'" + tool() + "' -x -LLL -H " + srv.url() + " -b o=x";
    auto t0 = Clock::now();
    FILE *out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string got;
    double first_seen = -1;
    std::array<char, 256> line;
    while (fgets(line.data(), line.size(), out) != nullptr) {
        got += line.data();
        if (first_seen < 0 && got.find("dn: cn=e0,o=x\n") != std::string::npos)
            first_seen = seconds_since(t0);
    }
    int status = pclose(out);
    double took = seconds_since(t0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << got;
    EXPECT_GE(first_seen, 0) << got;
    EXPECT_LT(first_seen, 2.0) << got;
    EXPECT_GE(took, 2.9) << got;
    EXPECT_EQ(got, "dn: cn=e0,o=x\ncn: e0\n\ndn: cn=e1,o=x\ncn: e1\n\n");
}

} // namespace
