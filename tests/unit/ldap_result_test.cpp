// Result retrieval against the scripted fake server: what a real server will not do on demand
// (messages cut in pieces, a close in the middle of a message, a notice of disconnection,
// responses for ids nobody asked for).
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "ldap_error.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_unbind.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <chrono>
#include <string>
#include <thread>

using korvtest::FakeLdapServer;
using korvtest::FakeScript;

namespace {

struct Session {
    LDAP *ld = nullptr;
    explicit Session(const FakeLdapServer &srv) {
        std::string host = srv.host_port();
        ld = ldap_init(&host[0], 0);
    }
    ~Session() {
        ldap_unbind(ld);
    }
    LDAPMsgTable *table() const {
        return ld->ld_defconn->lc_msgtable;
    }
    int bind() {
        int rc = 0;
        int id = korvtest::send_bind(ld, &rc);
        EXPECT_EQ(rc, 0);
        return id;
    }
    std::string error_text() {
        char *matched = nullptr, *text = nullptr;
        ldap_get_lderrno_direct(ld, &matched, &text);
        std::string t = text != nullptr ? text : "";
        free(matched);
        free(text);
        return t;
    }
};

TEST(Result, TimeOutGives85AndTheHalfReadMessageIsCompletedByTheNextCall) {
    FakeScript s;
    s.read().send_split(korvtest::bind_response(1), {4}, 1200);
    FakeLdapServer srv(s);
    Session c(srv);
    int id = c.bind();
    ASSERT_EQ(id, 1);
    LDAPMessage *res = nullptr;
    struct timeval tv = {0, 300000};
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, &tv, &res), 0);
    EXPECT_EQ(ldap_get_errno_direct(c.ld), LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    EXPECT_NE(c.table()->mt_partial_msg, nullptr);
    EXPECT_EQ(c.ld->ld_defconn->lc_sock_error, 0);
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->msg_id, id);
    // What stays kept now is at most a fresh element for the next message.
    if (c.table()->mt_partial_msg != nullptr) {
        EXPECT_EQ(c.table()->mt_partial_msg->msg_ber->ber_tag, LBER_DEFAULT);
    }
    EXPECT_EQ(ldap_msgfree(res), LDAP_RES_BIND);
    EXPECT_TRUE(korvtest::table_all_free(c.table()));
}

TEST(Result, AConnectionClosedMidMessageGives81AndStaysFailed) {
    FakeScript s;
    s.read().send(korvtest::bind_response(1).substr(0, 6)).close();
    FakeLdapServer srv(s);
    Session c(srv);
    int id = c.bind();
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(ldap_get_errno_direct(c.ld), LDAP_SERVER_DOWN);
    EXPECT_EQ(c.ld->ld_defconn->lc_sock_error, 1);
    EXPECT_EQ(c.table()->mt_partial_msg, nullptr);
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(ldap_get_errno_direct(c.ld), LDAP_SERVER_DOWN);
    int rc = 0;
    EXPECT_EQ(korvtest::send_bind(c.ld, &rc), -1);
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
}

TEST(Result, ANoticeOfDisconnectionGivesCode2WithTheServersText) {
    FakeScript s;
    s.read()
        .send(korvtest::notice_of_disconnection(2, "shutting down for maintenance"))
        .sleep(200)
        .send(korvtest::bind_response(1));
    FakeLdapServer srv(s);
    Session c(srv);
    int id = c.bind();
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(ldap_get_errno_direct(c.ld), LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(c.error_text(), "shutting down for maintenance");
    // The notice itself does not mark the connection failed: the next call reads again.
    EXPECT_EQ(c.ld->ld_defconn->lc_sock_error, 0);
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
    ldap_msgfree(res);
}

TEST(Result, ResponsesForIdsNobodyAskedForAreDropped) {
    FakeScript s;
    s.read()
        .send(korvtest::search_done(77))
        .send(korvtest::search_entry(3000, "cn=x", {{"cn", {"x"}}}))
        .send(korvtest::bind_response(2, 49))
        .send(korvtest::bind_response(1));
    FakeLdapServer srv(s);
    Session c(srv);
    int id = c.bind();
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
    EXPECT_EQ(ldap_count_messages(c.ld, res), 1);
    ldap_msgfree(res);
    for (unsigned i = 0; i < c.table()->mt_size; i++)
        EXPECT_EQ(c.table()->mt_rows[i].row_chain_head, nullptr) << "row " << i;
}

std::string search_chain(long id) {
    return korvtest::search_entry(id, "cn=a", {{"cn", {"a"}}}) +
           korvtest::search_entry(id, "cn=b", {{"cn", {"b"}}});
}

TEST(Result, OneMessageModeHandsOutEachMessageAloneInArrivalOrder) {
    FakeScript s;
    s.read().send(search_chain(1) + korvtest::search_done(1));
    FakeLdapServer srv(s);
    Session c(srv);
    ldap_set_option(c.ld, LDAP_OPT_REFERRALS, nullptr);
    int id = c.bind();
    const int want[] = {LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_RESULT};
    LDAPMessage *got[3] = {};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ONE, nullptr, &got[i]), want[i]);
        ASSERT_NE(got[i], nullptr);
        EXPECT_TRUE(got[i]->msg_flags & MSG_SINGLE);
    }
    // Everything was handed out: a further call for the id is refused.
    LDAPMessage *more = nullptr;
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ONE, nullptr, &more), -1);
    EXPECT_EQ(ldap_get_errno_direct(c.ld), LDAP_LOCAL_ERROR);
    for (LDAPMessage *m : got)
        ldap_msgfree(m);
    EXPECT_TRUE(korvtest::table_all_free(c.table()));
}

TEST(Result, AllMessagesModeTimedOutReturnsTheWholeChainLater) {
    FakeScript s;
    s.read().send(search_chain(1)).sleep(900).send(korvtest::search_done(1));
    FakeLdapServer srv(s);
    Session c(srv);
    ldap_set_option(c.ld, LDAP_OPT_REFERRALS, nullptr);
    int id = c.bind();
    LDAPMessage *res = nullptr;
    struct timeval tv = {0, 300000};
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, &tv, &res), 0);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_count_messages(c.ld, res), 3);
    EXPECT_EQ(ldap_msgfree(res), LDAP_RES_SEARCH_RESULT);
    EXPECT_TRUE(korvtest::table_all_free(c.table()));
}

TEST(Result, TwoThreadsWaitingForUnsolicitedMessagesEachGetOnePromptly) {
    // The main thread reads the socket while it waits for its bind; two other threads wait for
    // unsolicited messages (row 0) and must each get theirs as soon as it is filed.
    FakeScript s;
    s.read()
        .sleep(400)
        .send(korvtest::search_entry(0, "cn=first", {}))
        .sleep(300)
        .send(korvtest::search_entry(0, "cn=second", {}))
        .sleep(300)
        .send(korvtest::bind_response(1));
    FakeLdapServer srv(s);
    Session c(srv);
    int id = c.bind();
    double waited[2] = {0, 0};
    int got[2] = {0, 0};
    std::thread waiters[2];
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; i++) {
        waiters[i] = std::thread([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            struct timeval tv = {5, 0};
            LDAPMessage *m = nullptr;
            got[i] = ldap_result(c.ld, LDAP_RES_UNSOLICITED, LDAP_MSG_ONE, &tv, &m);
            waited[i] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ldap_msgfree(m);
        });
    }
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
    ldap_msgfree(res);
    for (auto &w : waiters)
        w.join();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(got[i], LDAP_RES_SEARCH_ENTRY);
        EXPECT_LT(waited[i], 2.0);
    }
}

} // namespace
