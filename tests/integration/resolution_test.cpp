// Name resolution beside other threads' connects, against a real slapd, with the system resolver
// pointed at a DNS server that never answers (SilentResolver): a name's look-up then waits the
// resolver's own 10 s. Needs root for the private mount namespace; skips otherwise.
#include "debug.h"
#include "ldap_bind.h"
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
    // slapd first, in the machine's namespace; then the resolver is redirected.
    static void SetUpTestSuite() {
        srv_ = new korvtest::Slapd();
        dns_ = new korvtest::SilentResolver();
    }
    static void TearDownTestSuite() {
        delete dns_;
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
    static korvtest::Slapd *srv_;
    static korvtest::SilentResolver *dns_;
};

korvtest::Slapd *Resolution::srv_;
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

} // namespace
