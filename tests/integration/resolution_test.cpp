// Name resolution beside other threads' connects, against a real slapd, with the system resolver
// pointed at a DNS server that never answers (SilentResolver): a name's look-up then waits the
// resolver's own 10 s. Needs root for the private mount namespace; skips otherwise.
#include "debug.h"
#include "exchange_util.h"
#include "ldap_bind.h"
#include "ldap_dns.h"
#include "ldap_getentry.h"
#include "ldap_message.h"
#include "ldap_search.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_options.h"
#include "korv_test_support.h"
#include "ldap_unbind.h"
#include "silent_resolver.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A session in a thread of its own: connect (bounded by a connect time-out when timeout_s > 0)
// and anonymous bind. done is set, after rc, when the bind has returned.
struct Session {
    std::atomic<bool> done{false};
    std::atomic<int> rc{-1};
    std::atomic<bool> other_was_done{false}; // `other`'s done when this one ended
    std::thread thread;

    void start(std::string host, int port, int timeout_s, const Session *other = nullptr) {
        thread = std::thread([this, host, port, timeout_s, other] {
            LDAP *ld = ldap_init(const_cast<char *>(host.c_str()), port);
            if (ld != nullptr && timeout_s > 0) {
                struct timeval tv = {timeout_s, 0};
                ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv);
            }
            rc = ld != nullptr ? ldap_simple_bind_s(ld, nullptr, nullptr) : -1;
            if (other != nullptr)
                other_was_done = other->done.load();
            done = true;
            if (ld != nullptr)
                ldap_unbind(ld);
        });
    }
    // Waits at most `seconds` for the end; true when it ended.
    bool wait(double seconds) {
        Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
        while (!done && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done;
    }
    ~Session() {
        if (thread.joinable())
            thread.join();
    }
};

class Resolution : public ::testing::Test {
  protected:
    // The servers first, in the machine's namespace; then the resolver is redirected. refs_
    // refers ou=near to srv_ by its address, and ou=stuck to the same port under a name that
    // never resolves.
    static void SetUpTestSuite() {
        srv_ = new korvtest::Slapd();
        std::string port = std::to_string(srv_->port());
        korvtest::SlapdOptions o;
        for (const char *ou : {"near", "stuck"})
            o.ldif += std::string("dn: ou=") + ou +
                      ",dc=example,dc=com\nobjectClass: referral\nobjectClass: "
                      "extensibleObject\nou: " +
                      ou + "\nref: ldap://" +
                      (ou[0] == 'n' ? "127.0.0.1" : "referred.korv.invalid") + ":" + port +
                      "/dc=example,dc=com\n\n";
        refs_ = new korvtest::Slapd(o);
        dns_ = new korvtest::SilentResolver();
    }
    static void TearDownTestSuite() {
        delete dns_;
        delete refs_;
        delete srv_;
    }
    void SetUp() override {
        if (!dns_->ok())
            GTEST_SKIP() << dns_->why();
    }
    // Starts a session to a name the silent server is asked for and waits until it asked.
    void start_waiting_lookup(Session &s) {
        size_t before = dns_->queries();
        s.start("stuck.korv.invalid", 389, 0);
        for (int i = 0; i < 500 && dns_->queries() == before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(dns_->queries(), before) << "the look-up never reached the silent server";
        ASSERT_FALSE(s.done) << "the look-up ended before the server could answer";
    }
    static korvtest::Slapd *srv_, *refs_;
    static korvtest::SilentResolver *dns_;
};

korvtest::Slapd *Resolution::srv_;
korvtest::Slapd *Resolution::refs_;
korvtest::SilentResolver *Resolution::dns_;

TEST_F(Resolution, AConnectToALiteralAddressCompletesWhileAnotherThreadsLookupWaits) {
    Session waiting, literal;
    ASSERT_NO_FATAL_FAILURE(start_waiting_lookup(waiting));
    literal.start("127.0.0.1", srv_->port(), 0, &waiting);
    // Generous: the waiting look-up itself lasts 10 s.
    ASSERT_TRUE(literal.wait(8)) << "the connect to 127.0.0.1 waited for the other look-up";
    EXPECT_EQ(literal.rc, LDAP_SUCCESS);
    EXPECT_FALSE(literal.other_was_done);
    waiting.thread.join();
    EXPECT_EQ(waiting.rc, LDAP_SERVER_DOWN);
}

// A change of the environment may not overlap a look-up, so it waits for the one that waits on
// the silent server; meanwhile reads of the environment and other look-ups go on.
TEST_F(Resolution, AnEnvironmentChangeWaitsForALookupWhileReadsAndConnectsGoOn) {
    Session waiting, literal;
    ASSERT_NO_FATAL_FAILURE(start_waiting_lookup(waiting));
    static char assignment[] = "KORV_RESOLUTION_PUT=1";
    std::atomic<bool> put_done{false};
    std::atomic<int> put_rc{-1};
    std::thread change([&] {
        put_rc = ldap_putenv(assignment);
        put_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(put_done) << "the change did not wait for the look-up";
    char *unset = ldap_getenv("KORV_RESOLUTION_UNSET");
    EXPECT_EQ(unset, nullptr);
    literal.start("127.0.0.1", srv_->port(), 0);
    ASSERT_TRUE(literal.wait(8));
    EXPECT_EQ(literal.rc, LDAP_SUCCESS);
    EXPECT_FALSE(put_done) << "reads and connects waited for the change";
    change.join();
    waiting.thread.join();
    EXPECT_EQ(put_rc, 0);
    char *value = ldap_getenv("KORV_RESOLUTION_PUT");
    EXPECT_STREQ(value, "1");
    free(value);
}

TEST_F(Resolution, ALookupUnderATwoSecondConnectTimeOutGives81BeforeAnUnboundedOneEnds) {
    if (std::string(KORV_SANITIZE_KIND) == "thread")
        GTEST_SKIP() << "under ThreadSanitizer a bounded look-up is a plain one (the resolver's "
                        "threads are libc's own, which it cannot follow)";
    Session waiting, bounded;
    ASSERT_NO_FATAL_FAILURE(start_waiting_lookup(waiting));
    bounded.start("bounded.korv.invalid", 389, 2, &waiting);
    bounded.wait(12);
    waiting.wait(12);
    ASSERT_TRUE(bounded.done);
    EXPECT_EQ(bounded.rc, LDAP_SERVER_DOWN);
    EXPECT_FALSE(bounded.other_was_done) << "the bounded look-up lasted as long as the resolver's";
    EXPECT_EQ(waiting.rc, LDAP_SERVER_DOWN);
    // An environment change waits for the look-up the bounded call left running, so nothing of
    // it is still running when the program ends.
    static char assignment[] = "KORV_RESOLUTION_TEST=1";
    EXPECT_EQ(ldap_putenv(assignment), 0);
}

TEST_F(Resolution, KorvldapsearchWithLimitTwoGives81AndSaysWhyBeforeAnUnboundedLookupEnds) {
    if (std::string(KORV_SANITIZE_KIND) == "thread")
        GTEST_SKIP() << "under ThreadSanitizer a bounded look-up is a plain one";
    Session waiting;
    ASSERT_NO_FATAL_FAILURE(start_waiting_lookup(waiting));
    korvtest::CommandResult r = korvtest::run_command(
        {std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch", "-x", "-H",
         "ldap://bounded.korv.invalid", "-l", "2", "-b", "dc=example,dc=com"},
        "", 30000);
    EXPECT_FALSE(waiting.done) << "korvldapsearch -l 2 waited as long as the resolver";
    EXPECT_EQ(r.status, 81) << r.output;
    EXPECT_EQ(r.output, "korvldapsearch: bind: Can't contact LDAP server (81)\n"
                        "korvldapsearch: connect to bounded.korv.invalid:389: Temporary failure "
                        "in name resolution\n");
    waiting.thread.join();
}

// A referral to a name that does not resolve is chased on one thread of a handle while another
// thread of it follows a referral to a connection it has: the connection chain is not held
// across the look-up, which ends with the connect time-out.
TEST_F(Resolution, AReferralToANameThatNeverResolvesHoldsUpNoOtherThreadOfItsHandle) {
    bool bounded = std::string(KORV_SANITIZE_KIND) != "thread";
    LDAP *ld = ldap_init(const_cast<char *>(refs_->host().c_str()), refs_->port());
    ASSERT_NE(ld, nullptr);
    struct timeval tv = {2, 0};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv), 0);
    // One entry from srv_, through the referral connection ou=near made (or found again).
    auto near = [&] {
        LDAPMessage *res = nullptr;
        int rc =
            ldap_search_s(ld, "ou=near,dc=example,dc=com", 0, "(objectClass=*)", nullptr, 0, &res);
        int entries = ldap_count_entries(ld, res);
        ldap_msgfree(res);
        return rc == LDAP_SUCCESS ? entries : -1;
    };
    ASSERT_EQ(near(), 1);
    ASSERT_EQ(korvtest::connection_count(ld), 2);

    Session waiting; // an unbounded look-up that began first
    ASSERT_NO_FATAL_FAILURE(start_waiting_lookup(waiting));
    size_t before = dns_->queries();
    std::atomic<bool> stuck_done{false}, waiting_was_done{false};
    std::atomic<int> stuck_rc{-1}, stuck_entries{-1};
    std::thread stuck([&] {
        LDAPMessage *res = nullptr;
        stuck_rc =
            ldap_search_s(ld, "ou=stuck,dc=example,dc=com", 0, "(objectClass=*)", nullptr, 0, &res);
        stuck_entries = ldap_count_entries(ld, res);
        ldap_msgfree(res);
        waiting_was_done = waiting.done.load();
        stuck_done = true;
    });
    for (int i = 0; i < 500 && dns_->queries() == before; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(dns_->queries(), before) << "the referred name was never looked up";
    EXPECT_EQ(near(), 1);
    EXPECT_FALSE(waiting.done) << "the other search waited for the referred name's look-up";
    EXPECT_FALSE(stuck_done) << "the look-up of the referred name ended before the other search";
    stuck.join();
    // Not followed: the referral stays the answer, with no entry and no new connection.
    EXPECT_EQ(stuck_entries, 0);
    EXPECT_EQ(stuck_rc, LDAP_SUCCESS);
    EXPECT_EQ(korvtest::connection_count(ld), 2);
    if (bounded) {
        EXPECT_FALSE(waiting_was_done) << "the chased search waited as long as the resolver";
    }
    waiting.thread.join();
    ldap_unbind(ld);
}

// A name server named by a host name is looked up for no longer than discovery's time-out.
TEST_F(Resolution, DiscoveryThroughANameServerWhoseNameNeverResolvesEndsWithinItsTimeOut) {
    if (std::string(KORV_SANITIZE_KIND) == "thread")
        GTEST_SKIP() << "under ThreadSanitizer a bounded look-up is a plain one";
    Session waiting;
    ASSERT_NO_FATAL_FAILURE(start_waiting_lookup(waiting));
    char server[] = "ns.korv.invalid";
    char *servers[] = {server, nullptr};
    char domain[] = "example.com";
    char *domains[] = {domain, nullptr};
    LDAPLocateRequest r{};
    r.lr_search_source = 2;
    r.lr_name_servers = servers;
    r.lr_dns_domains = domains;
    r.lr_timeout = 2;
    LDAPServerEntry *list = nullptr;
    EXPECT_EQ(ldap_server_locate(&r, &list), LDAP_LOCAL_ERROR);
    EXPECT_EQ(list, nullptr);
    EXPECT_FALSE(waiting.done) << "the name server's look-up lasted as long as the resolver's";
    waiting.thread.join();
}

} // namespace
