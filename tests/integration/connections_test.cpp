// Connections under faults and load, against a real slapd: descriptors above the fixed set of
// select, referrals to servers that hang or reset connections, threads sharing one handle.
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "korv_test_support.h"
#include "ldap_bind.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvtest::Slapd;

// One slapd serves all the tests here, so each referral entry needs a name of its own (hang1,
// hang2, good, flaky).
Slapd &server() {
    return korvtest::shared_slapd();
}

LDAP *open_handle(const Slapd &srv) {
    std::string host = srv.host_port();
    // ldap_init gets a writable copy of the host string that lives only until this function
    // returns.
    return ldap_init(&host[0], 0);
}

// A referral object under ou=conn of the shared server pointing at url; its DN.
std::string add_referral(const std::string &name, const std::string &url) {
    // Remembers across tests that the parent entry was added, since a directory refuses a second
    // entry with the same DN. The parent has to exist before a child can be added below it.
    static bool parent = false;
    std::string base = "ou=conn," + server().suffix();
    if (!parent) {
        server().add("dn: " + base + "\nobjectClass: organizationalUnit\nou: conn\n\n");
        parent = true;
    }
    std::string dn = "ou=" + name + "," + base;
    // The referral class itself does not allow ou, which names the entry; extensibleObject does.
    server().add("dn: " + dn + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: " +
                     name + "\nref: " + url + "\n\n",
                 true);
    return dn;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads the one entry dn (scope 0 is base) and keeps only the result code. The message is local to
// the call, so threads sharing ld do not share results.
int base_search(LDAP *ld, const std::string &dn, struct timeval *timeout) {
    LDAPMessage *res = nullptr;
    int rc = ldap_search_st(ld, dn.c_str(), 0, "(objectClass=*)", nullptr, 0, timeout, &res);
    ldap_msgfree(res);
    return rc;
}

TEST(Connections, WithOver1100DescriptorsOpenATimedConnectBindAndSearchWork) {
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t want = 1300;
    if (lim.rlim_cur < want) {
        // An unprivileged process may raise its soft limit only up to the hard one, so a lower
        // hard limit skips the test.
        if (lim.rlim_max < want)
            GTEST_SKIP() << "the hard limit of descriptors is below " << want;
        struct rlimit raised = lim;
        raised.rlim_cur = want;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    // open returns the lowest free descriptor, so holding 1100 of them takes every number below
    // 1024 and pushes the next socket above the range of an fd_set. The limit of 1300 leaves about
    // 200 for the rest of the process.
    std::vector<int> held;
    for (int i = 0; i < 1100; i++) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    LDAP *ld = open_handle(server());
    ASSERT_NE(ld, nullptr);
    struct timeval five = {5, 0};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &five), 0);
    EXPECT_EQ(ldap_simple_bind_s(ld, server().root_dn().c_str(), server().root_password().c_str()),
              LDAP_SUCCESS);
    // Proves that the connection really got a descriptor select cannot represent; without this the
    // test could pass on a low one.
    EXPECT_GE(ld->ld_defconn->lc_sb.sb_sd, 1024);
    LDAPMessage *res = nullptr;
    struct timeval ten = {10, 0};
    EXPECT_EQ(
        ldap_search_st(ld, server().suffix().c_str(), 0, "(objectClass=*)", nullptr, 0, &ten, &res),
        LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld, res), 1);
    ldap_msgfree(res);
    ldap_unbind(ld);
    for (int fd : held)
        close(fd);
    // Puts the first limits back, so that later tests in this process run under them.
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(Connections, AReferralConnectLastsNoLongerThanTheRequestsTimeLeft) {
    korvtest::FullBacklogListener hang;
    std::string dn = add_referral("hang1", "ldap://127.0.0.1:" + std::to_string(hang.port()) + "/" +
                                               server().suffix());
    LDAP *ld = open_handle(server());
    // No connect timeout is set on this handle, so the one second given to the search is the limit
    // under test. The bound of 1.2 leaves 0.2 seconds for overhead.
    struct timeval one = {1, 0};
    auto t0 = std::chrono::steady_clock::now();
    int rc = base_search(ld, dn, &one);
    double secs = seconds_since(t0);
    EXPECT_LT(secs, 1.2);
    // The referral could not be followed: it is noted in a successful final result.
    EXPECT_EQ(rc, LDAP_SUCCESS);
    // rfind with position 0 is a prefix test: it gives 0 when the text starts with the referral
    // list and npos otherwise.
    EXPECT_EQ(korvtest::error_text(ld).rfind("Referral:\n", 0), 0u) << korvtest::error_text(ld);
    ldap_unbind(ld);
}

TEST(Connections, AThreadWhoseReferralConnectHangsDoesNotHoldUpTheOthers) {
    korvtest::FullBacklogListener hang;
    std::string bad = add_referral("hang2", "ldap://127.0.0.1:" + std::to_string(hang.port()) +
                                                "/" + server().suffix());
    std::string good = add_referral("good", server().url() + "/" + server().suffix());
    LDAP *ld = open_handle(server());
    // Longer than the three seconds of the stuck search below, so the connect timeout is not what
    // ends that search first.
    struct timeval four = {4, 0};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &four), 0);
    // Searches per thread in 1.5 s, seven threads chasing the good referral.
    auto run = [&] {
        std::atomic<long> done{0};
        std::atomic<int> failed{0};
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        std::vector<std::thread> threads;
        for (int t = 0; t < 7; t++)
            threads.emplace_back([&] {
                // The clock is read between searches only, so a search begun just before the end
                // still completes and counts.
                while (std::chrono::steady_clock::now() < end) {
                    struct timeval ten = {10, 0};
                    if (base_search(ld, good, &ten) != LDAP_SUCCESS)
                        failed++;
                    // Counts failed searches too; the check on failed after the joins is what
                    // makes the total a count of successes.
                    done++;
                }
            });
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(failed.load(), 0);
        return done.load();
    };
    long alone = run();
    // This search has to outlast the second run: 200 ms of sleep and 1.5 s of searching end at
    // about 1.7 s, well within its three seconds. Its own result code does not matter here.
    std::thread stuck([&] {
        struct timeval three = {3, 0};
        base_search(ld, bad, &three);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the bad thread connects
    long beside = run();
    // The thread uses ld and the locals by reference, so it must end before the handle is unbound.
    stuck.join();
    // With no searches in the first run, the comparison below would hold for any count.
    EXPECT_GT(alone, 0);
    // Passes when the second run keeps at least half the pace: with 1000 searches alone, 500 pass
    // and 499 fail.
    EXPECT_GE(beside * 2, alone) << "alone " << alone << ", beside the hanging connect " << beside;
    ldap_unbind(ld);
}

TEST(Connections, ThreadsChasingReferralsToAServerThatDropsConnectionsAllGetACode) {
    // The referred server closes every connection after three requests, with other threads'
    // requests on it in flight.
    korvtest::FakeScript s;
    // A reply must carry the message id of its request for the client to match the two, so it is
    // built from the request read.
    auto done = [](const korvtest::FakeRequest &r) { return korvtest::search_done(r.id); };
    s.read().reply(done).read().reply(done).read().reply(done).close();
    korvtest::FakeLdapServer flaky({s}, true);
    flaky.step_timeout_ms = 2000;
    std::string dn = add_referral("flaky", flaky.url() + "/" + server().suffix());
    LDAP *ld = open_handle(server());
    std::mutex mu;
    std::set<int> codes;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            // Enough rounds that a connection freed under another thread shows (the old
            // remove_connection_from_list did so in most runs of 40).
            for (int i = 0; i < 100; i++) {
                struct timeval five = {5, 0};
                int rc = base_search(ld, dn, &five);
                // Taken only after the search has returned, so the lock guards the set without
                // making the searches take turns.
                std::lock_guard<std::mutex> lock(mu);
                codes.insert(rc);
            }
        });
    for (std::thread &t : threads)
        t.join();
    // The set folds the 800 results into their distinct codes. A dropped connection may surface as
    // server down or timeout, but as no other error.
    for (int rc : codes)
        EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT)
            << "code " << rc;
    // Keeps the test from passing when every search failed.
    EXPECT_TRUE(codes.count(LDAP_SUCCESS));
    // One connection answers at most three requests, so this many searches need further
    // connections.
    EXPECT_GT(flaky.connections(), 1);
    ldap_unbind(ld);
}

} // namespace
