// Result retrieval against the scripted fake server: what a real server will not do on demand
// (messages cut in pieces, a close in the middle of a message, a notice of disconnection,
// responses for ids nobody asked for).
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "decode.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_unbind.h"
#include "ldap_values.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using korvtest::FakeLdapServer;
using korvtest::FakeScript;

namespace {

// Runs ldap_result and the parse calls over a socket against a server that plays back a script. A
// test writes the script, starts the server, opens a session on it, sends a request and then
// checks the return value, the session's error code and often the connection's message table. The
// scripted responses carry fixed ids, so they reach the caller only because the first request of a
// fresh session gets id 1. The session is built from the server, so the server must exist first
// and go last.
struct Session : korvtest::FakeSession {
    using FakeSession::FakeSession;
    // Reads the default connection's table without a lock, so call it after a request was sent and
    // while no other thread is inside ldap_result.
    LDAPMsgTable *table() const {
        return ld->ld_defconn->lc_msgtable;
    }
    // Only sends the request; the response is left for ldap_result. EXPECT is used because ASSERT
    // cannot return from a function with a value, so after a failed send the test goes on with the
    // returned id.
    int bind() {
        int rc = 0;
        int id = korvtest::send_bind(ld, &rc);
        EXPECT_EQ(rc, 0);
        return id;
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
    // 300 ms ends inside the 1200 ms pause that follows the first 4 octets, so the call gives up
    // with a message half read.
    struct timeval tv = {0, 300000};
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, &tv, &res), 0);
    EXPECT_EQ(ldap_get_errno_direct(c.ld), LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    // The octets already taken off the socket must be kept, or the next call would take the rest
    // of this message for the start of a new one.
    EXPECT_NE(c.table()->mt_partial_msg, nullptr);
    // A time-out is not a connection failure; with this flag set the second call could not
    // succeed.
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

TEST(Result, ATimeOutIsADeadlineForTheWholeCallAgainstAServerThatTrickles) {
    // One byte every 100 ms of an entry that never ends: every wait for the socket is short,
    // yet each call must return 85 once its second is over.
    std::string entry = korvtest::search_entry(1, "cn=x", {{"cn", {std::string(400, 'x')}}});
    std::vector<size_t> cuts;
    // 59 cuts turn the 60 octets into 60 single ones, about 5.9 s of trickle. The value alone has
    // 400 octets, so the message cannot become complete.
    for (size_t i = 1; i < 60; i++)
        cuts.push_back(i);
    FakeScript s;
    s.read().send_split(entry.substr(0, 60), cuts, 100).sleep(3000);
    FakeLdapServer srv(s);
    Session c(srv);
    int rc = 0;
    int id = korvtest::send_base_search(c.ld, "cn=x", &rc);
    ASSERT_EQ(id, 1);
    // The second call goes on with the same unfinished message: the two calls use up about 2 s of
    // the trickle.
    for (int all : {LDAP_MSG_ALL, LDAP_MSG_ONE}) {
        LDAPMessage *res = nullptr;
        struct timeval tv = {1, 0};
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ldap_result(c.ld, id, all, &tv, &res), 0);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(ldap_get_errno_direct(c.ld), LDAP_TIMEOUT);
        EXPECT_EQ(res, nullptr);
        EXPECT_GE(secs, 0.95);
        // If each arriving octet restarted the time-out, the call would run on until the trickle
        // stopped, far beyond 1.2 s.
        EXPECT_LT(secs, 1.2) << "all=" << all;
    }
    EXPECT_EQ(c.ld->ld_defconn->lc_sock_error, 0);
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
    // The socket error is remembered, so a later wait fails with the same code.
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(ldap_get_errno_direct(c.ld), LDAP_SERVER_DOWN);
    int rc = 0;
    // Sending is refused as well. Session::bind is not used here because it expects the send to
    // succeed.
    EXPECT_EQ(korvtest::send_bind(c.ld, &rc), -1);
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
}

TEST(Result, EveryThreadWaitingOnAConnectionThatClosesGets81) {
    FakeScript s;
    // All four requests are taken in before the answer and the close, so no bind is still being
    // sent when the connection goes away.
    s.read(4).send(korvtest::bind_response(1)).close();
    FakeLdapServer srv(s);
    Session c(srv);
    int ids[4];
    for (int &id : ids)
        id = c.bind();
    int got[4] = {0, 0, 0, 0}, code[4] = {0, 0, 0, 0};
    std::thread waiters[4];
    for (int i = 0; i < 4; i++) {
        // The index is captured by value because the loop changes it; each thread writes only its
        // own slots, which are read after the joins.
        waiters[i] = std::thread([&, i] {
            // The limit keeps a waiter that is never woken from hanging the test: it would return
            // 0 and fail the check for -1.
            struct timeval tv = {10, 0};
            LDAPMessage *m = nullptr;
            got[i] = ldap_result(c.ld, ids[i], LDAP_MSG_ALL, &tv, &m);
            code[i] = ldap_get_errno_direct(c.ld);
            ldap_msgfree(m);
        });
    }
    for (auto &w : waiters)
        w.join();
    // The first request was answered before the close; the others fail with 81.
    EXPECT_EQ(got[0], LDAP_RES_BIND);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(got[i], -1) << i;
        EXPECT_EQ(code[i], LDAP_SERVER_DOWN) << i;
    }
    EXPECT_EQ(c.ld->ld_defconn->lc_sock_error, 1);
}

TEST(Result, ANoticeOfDisconnectionGivesCode2WithTheServersText) {
    FakeScript s;
    // The 200 ms pause keeps the bind response out of the first call, which must end on the notice
    // alone.
    s.read()
        .send(korvtest::notice_of_disconnection(2, "shutting down for maintenance"))
        .sleep(200)
        .send(korvtest::bind_response(1));
    FakeLdapServer srv(s);
    Session c(srv);
    int id = c.bind();
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, nullptr, &res), -1);
    // The code is the one carried by the notice, which ends the wait although it is not a response
    // to the awaited id.
    EXPECT_EQ(ldap_get_errno_direct(c.ld), LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(korvtest::error_text(c.ld), "shutting down for maintenance");
    // The notice itself does not mark the connection failed: the next call reads again.
    EXPECT_EQ(c.ld->ld_defconn->lc_sock_error, 0);
    EXPECT_EQ(ldap_result(c.ld, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
    ldap_msgfree(res);
}

TEST(Result, ResponsesForIdsNobodyAskedForAreDropped) {
    FakeScript s;
    // The strays are a final response, an entry for a much higher id and a bind response for the
    // next id to be given out. The real answer comes last, so all of them have been read when
    // ldap_result returns.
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
    // Looks at all rows, including row 0 for unsolicited messages, so a stray filed under a wrong
    // id would show up too.
    for (unsigned i = 0; i < c.table()->mt_size; i++)
        EXPECT_EQ(c.table()->mt_rows[i].row_chain_head, nullptr) << "row " << i;
}

// Two entries without the final response, so that the caller decides when, or whether, the search
// ends.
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
    // The request is a bind although search responses follow: they are matched by message id, not
    // by the kind of request.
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
    // There is no time-out here, so a call that waited instead of refusing the finished id would
    // hang.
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
    // Two entries have arrived, but without the final response nothing is handed out. They must
    // stay filed, or the later count would be 1 instead of 3.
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
            // Gives the main thread time to become the one reading the socket; the first message
            // comes only at about 400 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            struct timeval tv = {5, 0};
            LDAPMessage *m = nullptr;
            // One-message mode is needed because id 0 has no final response that could complete a
            // chain.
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
        // The messages arrive at about 0.4 s and 0.7 s, so 2 s tells a prompt wake-up from one
        // that comes only with the 5 s time-out.
        EXPECT_LT(waited[i], 2.0);
    }
}

// Receives the scripted responses to one bind request, in one-message or all-messages mode.
struct Received {
    std::unique_ptr<FakeLdapServer> srv;
    // Declared after the server, so the session is destroyed first.
    std::unique_ptr<Session> c;
    // Not freed here: the test frees it with ldap_msgfree or by passing 1 as the last argument of
    // a parse call.
    LDAPMessage *res = nullptr;
    Received(const std::string &responses, int all) {
        FakeScript s;
        s.read().send(responses);
        srv = std::make_unique<FakeLdapServer>(s);
        c = std::make_unique<Session>(*srv);
        ldap_set_option(c->ld, LDAP_OPT_REFERRALS, nullptr);
        int id = c->bind();
        // Both a time-out (0) and a failure (-1) are reported, but the constructor still finishes,
        // with no message to parse.
        EXPECT_GT(ldap_result(c->ld, id, all, nullptr, &res), 0);
    }
};

TEST(Parse, AnEntryAloneHasNoResultToParse) {
    Received r(search_chain(1) + korvtest::search_done(1), LDAP_MSG_ONE);
    // The -1 is a marker: finding it again shows that the output was not written.
    int code = -1;
    EXPECT_EQ(ldap_parse_result(r.c->ld, r.res, &code, nullptr, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(code, -1);
    ldap_msgfree(r.res);
}

TEST(Parse, ReferralUrlsAreHandedOutOnlyWhenAskedFor) {
    std::string done = korvtest::search_done(1, LDAP_REFERRAL, "", "", "",
                                             {"ldap://a.example/", "ldap://b.example/"});
    Received r(done, LDAP_MSG_ALL);
    int code = 0;
    char **refs = nullptr;
    // The final 0 keeps the message for the second parse below, which passes 1.
    ASSERT_EQ(ldap_parse_result(r.c->ld, r.res, &code, nullptr, nullptr, &refs, nullptr, 0), 0);
    EXPECT_EQ(code, LDAP_REFERRAL);
    ASSERT_NE(refs, nullptr);
    EXPECT_STREQ(refs[0], "ldap://a.example/");
    EXPECT_STREQ(refs[1], "ldap://b.example/");
    EXPECT_EQ(refs[2], nullptr);
    ldap_value_free(refs);
    // Without the output the list is skipped; the message stayed parsable.
    ASSERT_EQ(ldap_parse_result(r.c->ld, r.res, &code, nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(code, LDAP_REFERRAL);
}

TEST(Parse, SaslBindResultHandsOutTheServerCredentials) {
    // 0x61 is the tag of a bind response and 0x87 that of the server credentials within it; 14 is
    // the code for a SASL bind in progress.
    std::string op = korvtest::ber::tlv(0x61, korvtest::ldap_result_fields(14, "", "") +
                                                  korvtest::ber::octets("challenge", 0x87));
    Received r(korvtest::ldap_message(1, op), LDAP_MSG_ALL);
    struct berval *cred = nullptr;
    // The return value is the server's own result code, so the credentials are delivered although
    // it is not 0.
    EXPECT_EQ(ldap_parse_sasl_bind_result(r.c->ld, r.res, &cred, 1), LDAP_SASL_BIND_IN_PROGRESS);
    ASSERT_NE(cred, nullptr);
    EXPECT_EQ(std::string(cred->bv_val, cred->bv_len), "challenge");
    ber_bvfree(cred);
}

TEST(Parse, ExtendedResultNameAndValueAreOptional) {
    std::string value = "\x01\x02";
    Received named(korvtest::extended_response(1, 0, "", "", "1.3.6.1.4.1.4203.1.11.3", &value),
                   LDAP_MSG_ALL);
    char *oid = nullptr;
    struct berval *data = nullptr;
    ASSERT_EQ(ldap_parse_extended_result(named.c->ld, named.res, &oid, &data, 1), 0);
    EXPECT_STREQ(oid, "1.3.6.1.4.1.4203.1.11.3");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data->bv_val, data->bv_len), value);
    free(oid);
    ber_bvfree(data);

    Received bare(korvtest::extended_response(1, 0, "", ""), LDAP_MSG_ALL);
    ASSERT_EQ(ldap_parse_extended_result(bare.c->ld, bare.res, &oid, &data, 1), 0);
    // Both pointers still hold the freed values from above, so null here proves that the call
    // itself clears them.
    EXPECT_EQ(oid, nullptr);
    EXPECT_EQ(data, nullptr);
    // A response of another type is refused with 89.
    Received bind(korvtest::bind_response(1), LDAP_MSG_ALL);
    EXPECT_EQ(ldap_parse_extended_result(bind.c->ld, bind.res, &oid, &data, 1), LDAP_PARAM_ERROR);
}

} // namespace
