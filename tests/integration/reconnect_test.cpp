// Staying connected against two real slapd holding the same directory, on the host list "A B":
// reconnect with rebind and failover when A is killed or paused, the dead-server time-out, many
// threads on one handle through a break, and the handle that stays broken without the options.
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "korv_test_support.h"
#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "slapd_fixture.h"
#include "tcp_relay.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUser[] = "uid=alice,dc=example,dc=com";
const char kPassword[] = "alice-Reconnect-7";
const char kSecret[] = "cn=secret,dc=example,dc=com";

// The directory both servers hold: an entry only alice may read.
korvtest::SlapdOptions directory() {
    korvtest::SlapdOptions o;
    o.ldif =
        std::string("dn: ") + kUser +
        "\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice\nsn: A\nuserPassword: " + kPassword +
        "\n\ndn: " + kSecret + "\nobjectClass: organizationalRole\ncn: secret\n\n";
    o.database_config = {
        "access to attrs=userPassword by anonymous auth by * none",
        std::string("access to dn.base=\"") + kSecret + "\" by dn.exact=\"" + kUser +
            "\" read by * none",
        "access to * by * read",
    };
    return o;
}

// The number of bind requests in what a client wrote.
int binds_in(const std::string &bytes) {
    int binds = 0;
    size_t at = 0;
    while (at + 2 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0x30) {
        size_t len = static_cast<unsigned char>(bytes[at + 1]);
        size_t head = 2;
        if (len & 0x80) {
            size_t n = len & 0x7f;
            len = 0;
            for (size_t i = 0; i < n && at + 2 + i < bytes.size(); i++)
                len = len << 8 | static_cast<unsigned char>(bytes[at + 2 + i]);
            head += n;
        }
        size_t body = at + head;
        // messageID INTEGER, then the operation's tag.
        if (body + 2 <= bytes.size()) {
            size_t op = body + 2 + static_cast<unsigned char>(bytes[body + 1]);
            if (op < bytes.size() && static_cast<unsigned char>(bytes[op]) == 0x60)
                binds++;
        }
        at = body + len;
    }
    return binds;
}

// Whether the process has stopped (a SIGSTOP is delivered some time after kill returns);
// waits at most two seconds.
bool wait_stopped(pid_t pid) {
    for (int n = 0; n < 400; n++) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class Reconnect : public ::testing::Test {
  protected:
    void SetUp() override {
        a = std::make_unique<korvtest::Slapd>(directory());
        b = std::make_unique<korvtest::Slapd>(directory());
        relay_b = std::make_unique<korvtest::TcpRelay>(b->port());
        std::string hosts = a->host_port() + " " + relay_b->host_port();
        ld = ldap_init(&hosts[0], 0);
        ASSERT_NE(ld, nullptr);
    }
    void TearDown() override {
        if (paused)
            kill(a->pid(), SIGCONT);
        ldap_unbind(ld);
        relay_b.reset();
        b->stop();
        a->stop();
    }
    void set_int(int option, int value) {
        ASSERT_EQ(ldap_set_option(ld, option, &value), 0) << option;
    }
    // Reads the entry only alice may read: 0 when it came, else the code.
    int read_secret() {
        LDAPMessage *res = nullptr;
        int rc = ldap_search_s(ld, kSecret, 0, "(objectClass=*)", nullptr, 0, &res);
        if (rc == 0 && ldap_count_entries(ld, res) != 1)
            rc = -1;
        ldap_msgfree(res);
        return rc;
    }
    void kill_a() {
        ASSERT_EQ(kill(a->pid(), SIGKILL), 0);
        a->stop(); // reaps it by its pid
    }

    std::unique_ptr<korvtest::Slapd> a, b;
    std::unique_ptr<korvtest::TcpRelay> relay_b;
    LDAP *ld = nullptr;
    bool paused = false;
};

TEST_F(Reconnect, AKilledServerIsReplacedByTheNextHostBoundAsTheSameUser) {
    set_int(LDAP_OPT_RECONNECT, 1);
    ASSERT_EQ(ldap_simple_bind_s(ld, kUser, kPassword), 0);
    ASSERT_EQ(read_secret(), 0);
    EXPECT_EQ(relay_b->connections(), 0);
    kill_a();
    korvtest::TraceCapture trace;
    EXPECT_EQ(read_secret(), 0);
    EXPECT_EQ(read_secret(), 0);
    EXPECT_EQ(relay_b->connections(), 1);
    EXPECT_EQ(binds_in(relay_b->client_bytes()), 1);
    std::string text = trace.text();
    EXPECT_NE(text.find("ldap_reconnect: connection to host 1 of \"" + a->host_port() + " " +
                        relay_b->host_port() + "\" broken (closed or failed), reconnecting"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("failover: " + a->host() + ":" + std::to_string(a->port()) + " failed"),
              std::string::npos);
    EXPECT_NE(text.find("ldap_reconnect: connected to host 2 of"), std::string::npos);
    EXPECT_NE(text.find(std::string("rebind as \"") + kUser), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
}

TEST_F(Reconnect, APausedServerIsLeftAfterTheDeadServerTimeOut) {
    set_int(LDAP_OPT_RECONNECT, 1);
    set_int(LDAP_OPT_DEAD_SERVER_TIMEOUT, 2);
    ASSERT_EQ(ldap_simple_bind_s(ld, kUser, kPassword), 0);
    ASSERT_EQ(read_secret(), 0);
    korvtest::TraceCapture trace;
    ASSERT_EQ(kill(a->pid(), SIGSTOP), 0);
    paused = true;
    ASSERT_TRUE(wait_stopped(a->pid()));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read_secret(), 0);
    double secs = seconds_since(t0);
    EXPECT_LT(secs, 6.0);
    EXPECT_GE(secs, 1.9);
    EXPECT_EQ(binds_in(relay_b->client_bytes()), 1);
    EXPECT_NE(trace.text().find("broken (dead-server time-out)"), std::string::npos);
}

TEST_F(Reconnect, WithoutTheOptionsABrokenConnectionGives81EveryTime) {
    ASSERT_EQ(ldap_simple_bind_s(ld, kUser, kPassword), 0);
    ASSERT_EQ(read_secret(), 0);
    kill_a();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(read_secret(), LDAP_SERVER_DOWN) << i;
    EXPECT_EQ(relay_b->connections(), 0);
}

TEST_F(Reconnect, SixteenThreadsThroughABreakSeeOneReconnectAndOneBind) {
    set_int(LDAP_OPT_RECONNECT, 1);
    ASSERT_EQ(ldap_simple_bind_s(ld, kUser, kPassword), 0);
    constexpr int kThreads = 16;
    constexpr int kReads = 40;
    std::atomic<int> started{0};
    std::atomic<bool> killed{false};
    std::vector<std::vector<int>> codes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kReads; i++) {
                if (i == 3)
                    started++;
                // Half the reads after the first three wait for the kill, so that some are
                // in flight when it comes and the rest follow it.
                for (int n = 0; i == kReads / 2 && !killed && n < 1000; n++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                codes[t].push_back(read_secret());
            }
        });
    for (int n = 0; started < kThreads && n < 1000; n++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill_a();
    killed = true;
    for (std::thread &th : threads)
        th.join();
    int lost = 0;
    for (int t = 0; t < kThreads; t++) {
        ASSERT_EQ(codes[t].size(), static_cast<size_t>(kReads));
        for (int i = 0; i < kReads; i++) {
            int rc = codes[t][i];
            EXPECT_TRUE(rc == 0 || rc == LDAP_SERVER_DOWN) << "thread " << t << " read " << i;
            lost += rc != 0;
        }
        // Once the handle reconnected every read succeeds, as alice.
        EXPECT_EQ(codes[t][kReads - 1], 0) << "thread " << t;
    }
    EXPECT_EQ(relay_b->connections(), 1);
    EXPECT_EQ(binds_in(relay_b->client_bytes()), 1);
    RecordProperty("reads_lost_to_the_break", lost);
}

TEST_F(Reconnect, AReferredRequestToASilentServerReturnsAfterTheDeadServerTimeOut) {
    korvtest::FakeScript silent;
    silent.read().sleep(3000);
    korvtest::FakeLdapServer referred({silent}, true);
    std::string dn = "ou=away,dc=example,dc=com";
    a->add("dn: " + dn + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: away\nref: " +
               referred.url() + "/dc=example,dc=com\n\n",
           true);
    set_int(LDAP_OPT_RECONNECT, 1);
    set_int(LDAP_OPT_DEAD_SERVER_TIMEOUT, 1);
    auto t0 = std::chrono::steady_clock::now();
    LDAPMessage *res = nullptr;
    int rc = ldap_search_s(ld, dn.c_str(), 0, "(objectClass=*)", nullptr, 0, &res);
    double secs = seconds_since(t0);
    ldap_msgfree(res);
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 2.5);
    // The referral that could not be followed is noted in the final result, as for a server
    // that cannot be reached; the default connection goes on.
    EXPECT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(korvtest::error_text(ld).rfind("Referral:\n", 0), 0u) << korvtest::error_text(ld);
    EXPECT_EQ(ldap_simple_bind_s(ld, kUser, kPassword), 0);
    EXPECT_EQ(read_secret(), 0);
}

} // namespace
