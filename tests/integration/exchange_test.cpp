// Message exchange against the real server of the harness (slapd, or 389): requests encoded by hand
// with the encoder, responses filed to their rows, an ldapi socket, sixteen threads on one
// connection.
#include "exchange_util.h"
#include "fdecode.h"
#include "korv_test_support.h"
#include "ldap_error.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_unbind.h"
#include "directory.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kParent = "ou=exchange,dc=example,dc=com";
const int kEntries = 64;

// Adds the entries on the first call only, as a second add of the same DNs would be refused. The
// flag is set after the add, and no lock guards it, so call this before starting threads, as the
// threaded test does.
korvtest::Directory &server() {
    static bool loaded = false;
    korvtest::Directory &srv = korvtest::shared_directory();
    if (!loaded) {
        srv.add(korvtest::synthetic_entries(kParent, kEntries));
        loaded = true;
    }
    return srv;
}

// Must follow the names that synthetic_entries gives: entry_dn(7) is
// "uid=user000007,ou=exchange,dc=example,dc=com". Valid numbers run from 0 to kEntries - 1.
std::string entry_dn(int i) {
    char uid[32];
    snprintf(uid, sizeof(uid), "uid=user%06d,", i);
    return uid + std::string(kParent);
}

// The DN of a search entry message.
std::string dn_of(LDAPMessage *entry) {
    // Decoding moves the read position, so it is done on a copy and the message can be decoded
    // again from its start.
    BerElement copy = *entry->msg_ber;
    char *dn = nullptr;
    // "{" enters the sequence and "a" allocates its first string, which in a search entry is the
    // DN. Nothing further is read.
    if (fber_scanf(&copy, "{a", &dn) == LBER_ERROR)
        return "";
    std::string s = dn;
    free(dn);
    return s;
}

// ldap_init takes a writable string, hence the copy. A null value switches referrals off, so the
// library follows none to another server and the requests stay on the one connection.
LDAP *open_session(const std::string &host) {
    std::string h = host;
    LDAP *ld = ldap_init(&h[0], 0);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, nullptr);
    return ld;
}

TEST(Exchange, HandEncodedSearchesAreAnsweredAndFiledToTheirRows) {
    LDAP *ld = open_session(server().host_port());
    int rc = 0;
    int ids[3];
    for (int i = 0; i < 3; i++) {
        // All three requests go out before any answer is read, so the replies to the others have
        // to be kept while one id is waited for.
        ids[i] = korvtest::send_base_search(ld, entry_dn(i), &rc);
        ASSERT_EQ(rc, 0);
    }
    EXPECT_EQ(ids[0] + 1, ids[1]);
    // Collected in the reverse order of sending: each id gets its own entry.
    for (int i = 2; i >= 0; i--) {
        LDAPMessage *res = nullptr;
        // A null timeout waits without limit. With LDAP_MSG_ALL the return value is the type of
        // the closing message, while res points at the first one, the entry.
        ASSERT_EQ(ldap_result(ld, ids[i], LDAP_MSG_ALL, nullptr, &res), LDAP_RES_SEARCH_RESULT);
        // One entry and the search result that closes it.
        ASSERT_EQ(ldap_count_messages(ld, res), 2);
        EXPECT_EQ(res->msg_type, LDAP_RES_SEARCH_ENTRY);
        EXPECT_EQ(res->msg_id, ids[i]);
        EXPECT_EQ(dn_of(res), entry_dn(i));
        EXPECT_EQ(ldap_msgfree(res), LDAP_RES_SEARCH_RESULT);
    }
    // A row left in use after its answer was collected would be lost to later requests, so the
    // table is checked while the connection is still open.
    EXPECT_TRUE(korvtest::table_all_free(ld->ld_defconn->lc_msgtable));
    ldap_unbind(ld);
}

TEST(Exchange, AHostListWhoseFirstHostRefusesConnectsToTheSecond) {
    // A loopback port nobody listens on: bound, never listened on, closed.
    LDAP *ld = open_session("127.0.0.1:" + std::to_string(korvtest::pick_free_port()) + " " +
                            server().host_port());
    int rc = 0;
    // The host list is separated by spaces. The handle was made without an error although the
    // first host refuses; the move to the second shows in this request being sent and answered.
    int id = korvtest::send_bind(ld, &rc);
    ASSERT_EQ(rc, 0);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
    // The last argument 1 makes the call free res, so no ldap_msgfree follows.
    EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_SUCCESS);
    ldap_unbind(ld);
}

TEST(Exchange, AHostBeginningWithSlashIsTheLdapiSocket) {
    LDAP *ld = open_session(server().ldapi_path());
    int rc = 0;
    int id = korvtest::send_bind(ld, &rc);
    ASSERT_EQ(rc, 0);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
    ldap_msgfree(res);
    ldap_unbind(ld);
}

TEST(Exchange, SixteenThreadsShareOneConnectionAndEachGetsItsOwnResults) {
    LDAP *ld = open_session(server().host_port());
    const int kThreads = 16, kRounds = 40;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // For t = 1 and r = 30, a is 70 % 64 = 6 and b is 13. The two always differ, since 7
            // is less than 64, so swapped answers show up as a wrong DN. Threads overlap in the
            // entries they ask for, and only the message id keeps those answers apart.
            for (int r = 0; r < kRounds; r++) {
                // Two requests in flight per thread, collected in the other order.
                int a = (t * kRounds + r) % kEntries, b = (a + 7) % kEntries;
                int rc = 0;
                int ia = korvtest::send_base_search(ld, entry_dn(a), &rc);
                int ib = korvtest::send_base_search(ld, entry_dn(b), &rc);
                // Checked before waiting, as a negative id stands for a request that was not sent.
                // The thread only counts the failure; the main thread asserts once all have been
                // joined.
                if (ia < 0 || ib < 0) {
                    failed++;
                    return;
                }
                for (auto [id, want] : {std::pair{ib, b}, std::pair{ia, a}}) {
                    LDAPMessage *res = nullptr;
                    if (ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res) !=
                        LDAP_RES_SEARCH_RESULT) {
                        failed++;
                        return;
                    }
                    // The count is tested first, so the DN is decoded only from a full answer of
                    // entry and result.
                    if (ldap_count_messages(ld, res) != 2 || dn_of(res) != entry_dn(want) ||
                        res->msg_id != id)
                        wrong++;
                    ldap_msgfree(res);
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // Read without a lock, which is possible only because all threads have been joined. A message
    // filed to no waiting row, or left in one, would still hang in the queue or in a row's chain.
    LDAPMsgTable *t = ld->ld_defconn->lc_msgtable;
    EXPECT_TRUE(korvtest::table_all_free(t));
    EXPECT_EQ(t->mt_queue_head, nullptr);
    for (unsigned i = 0; i < t->mt_size; i++)
        EXPECT_EQ(t->mt_rows[i].row_chain_head, nullptr) << "row " << i;
    ldap_unbind(ld);
}

TEST(Exchange, ResultToErrorGivesTheFinalCodeWithMatchedDnAndRefusesAnEntry) {
    LDAP *ld = open_session(server().host_port());
    int rc = 0;
    int id = korvtest::send_base_search(ld, "uid=nobody," + std::string(kParent), &rc);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    // The flag 0 keeps res, which is freed below. The call also stores code and matched DN in the
    // handle, where ldap_get_lderrno finds them.
    EXPECT_EQ(ldap_result2error(ld, res, 0), 32); // noSuchObject
    char *matched = nullptr;
    EXPECT_EQ(ldap_get_lderrno(ld, &matched, nullptr), 32);
    // The server names the deepest entry that exists on the way to the missing one, here the
    // parent. The string is a copy for the caller to free.
    EXPECT_STREQ(matched, kParent);
    free(matched);
    EXPECT_EQ(ldap_msgfree(res), LDAP_RES_SEARCH_RESULT);

    // One-message mode: an entry alone gives 89, and the free flag releases it even then.
    id = korvtest::send_base_search(ld, entry_dn(1), &rc);
    // LDAP_MSG_ONE hands out each message as it comes, so the same id is asked for again below
    // until the final result arrives.
    ASSERT_EQ(ldap_result(ld, id, LDAP_MSG_ONE, nullptr, &res), LDAP_RES_SEARCH_ENTRY);
    // An entry carries no result code, hence the parameter error.
    EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_PARAM_ERROR);
    ASSERT_EQ(ldap_result(ld, id, LDAP_MSG_ONE, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_SUCCESS);
    EXPECT_TRUE(korvtest::table_all_free(ld->ld_defconn->lc_msgtable));
    ldap_unbind(ld);
}

TEST(Exchange, OpenConnectsAtOnceWithTheVersionFromTheEnvironment) {
    std::string host = server().host_port();
    // Cleared first, so that a value from the caller's environment cannot decide the result.
    // Without the variable the version is 2.
    unsetenv("LDAP_VERSION");
    LDAP *ld = ldap_open(&host[0], 0);
    ASSERT_NE(ld, nullptr);
    // Already connected with no request sent, unlike a handle from ldap_init.
    EXPECT_EQ(ld->ld_defconn->lc_connected, 1);
    EXPECT_EQ(ld->ld_version, 2);
    ldap_unbind(ld);
    setenv("LDAP_VERSION", "3", 1);
    ld = ldap_open(&host[0], 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ld->ld_version, 3);
    ldap_unbind(ld);
    // The environment belongs to the whole process, so later tests would otherwise open their
    // handles with version 3.
    unsetenv("LDAP_VERSION");
    std::string nowhere = "/nonexistent/ldapi.sock";
    // As ldap_open connects at once, a socket path that does not exist gives no handle at all.
    EXPECT_EQ(ldap_open(&nowhere[0], 0), nullptr);
}

} // namespace
