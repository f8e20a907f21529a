// The message table: id allocation, growth, row ownership and filing of responses.
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_queue.h"
#include "ldap_result.h"
#include "ldap_table.h"
#include "exchange_util.h"
#include "fdecode.h"
#include "ldap_error.h"
#include "ldap_unbind.h"

#include <gtest/gtest.h>

#include <string.h>
#include <thread>

namespace {

struct TableFixture : ::testing::Test {
    LDAPMsgTable *t = ldap_msg_table_init(256);
    void TearDown() override {
        ldap_msg_table_free(t);
    }
};

// A response record as the reader makes it (no BER needed for filing).
LDAPMessage *response(LDAPConn *conn, int id, int type) {
    LDAPMessage *m = ldap_msginit(conn);
    m->msg_id = id;
    m->msg_type = type;
    return m;
}

TEST_F(TableFixture, FirstIdIsOneAndIdsRiseByOne) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mt_size, 256u);
    EXPECT_EQ(t->mt_free, 256);
    for (int want = 1; want <= 10; want++)
        EXPECT_EQ(ldap_msg_table_get_next_msgid(t), want);
    EXPECT_EQ(t->mt_free, 246);
}

TEST_F(TableFixture, AfterTheTopRowTheLowestReleasedIdComesBack) {
    for (int i = 1; i < 256; i++)
        ASSERT_EQ(ldap_msg_table_get_next_msgid(t), i);
    // 255 ids in use: release 7 and 3; the next id is the lowest released one, without growth.
    ASSERT_EQ(ldap_msg_table_release_msgid(t, 7), 0);
    ASSERT_EQ(ldap_msg_table_release_msgid(t, 3), 0);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(t), 3);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(t), 7);
    EXPECT_EQ(t->mt_size, 256u);
    // Releasing a free row twice must not create ids out of nothing.
    ASSERT_EQ(ldap_msg_table_release_msgid(t, 3), 0);
    ASSERT_EQ(ldap_msg_table_release_msgid(t, 3), 0);
    EXPECT_EQ(t->mt_free, 2);
}

TEST_F(TableFixture, The256thIdGrowsTheTableTo512Rows) {
    for (int i = 1; i < 256; i++)
        ASSERT_EQ(ldap_msg_table_get_next_msgid(t), i);
    EXPECT_EQ(t->mt_size, 256u);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(t), 256);
    EXPECT_EQ(t->mt_size, 512u);
    EXPECT_EQ(t->mt_free, 256);
}

TEST_F(TableFixture, AFullTableOf65536RowsRefusesANewId) {
    for (int i = 1; i < LDAP_MAX_TBL_SIZE; i++)
        ASSERT_EQ(ldap_msg_table_get_next_msgid(t), i);
    EXPECT_EQ(t->mt_size, 65536u);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(t), -1);
    EXPECT_EQ(t->mt_size, 65536u);
    ASSERT_EQ(ldap_msg_table_release_msgid(t, 4242), 0);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(t), 4242);
}

TEST_F(TableFixture, ResponsesAreFiledByIdAndUnknownIdsAreDropped) {
    LDAPConn *conn = nullptr; // filing never looks at the connection
    int id = ldap_msg_table_get_next_msgid(t);
    t->mt_rows[id].row_request = ldap_msginit(conn);
    // Queued: an entry and the done for id, one for an id without request, one beyond the
    // table, one unsolicited (id 0). Dropped messages are freed (LeakSanitizer checks).
    put_msg_in_queue(t, response(conn, id, LDAP_RES_SEARCH_ENTRY));
    put_msg_in_queue(t, response(conn, 77, LDAP_RES_SEARCH_RESULT));
    put_msg_in_queue(t, response(conn, 9999, LDAP_RES_SEARCH_RESULT));
    put_msg_in_queue(t, response(conn, 0, LDAP_RES_EXTENDED));
    put_msg_in_queue(t, response(conn, id, LDAP_RES_SEARCH_RESULT));
    flush_queue(t);
    EXPECT_EQ(t->mt_queue_head, nullptr);
    LDAPMsgTableRow *row = &t->mt_rows[id];
    ASSERT_NE(row->row_chain_head, nullptr);
    EXPECT_EQ(row->row_chain_head->msg_type, LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(row->row_chain_tail->msg_type, LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(row->row_chain_tail->msg_prev, row->row_chain_head);
    EXPECT_TRUE(row->row_flags & ROW_DONE);
    EXPECT_EQ(t->mt_rows[77].row_chain_head, nullptr);
    ASSERT_NE(t->mt_rows[0].row_chain_head, nullptr);
    EXPECT_EQ(t->mt_rows[0].row_chain_head->msg_type, LDAP_RES_EXTENDED);
    LDAPMessage *m = nullptr;
    EXPECT_EQ(get_msg_from_table(row, &m), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(get_msg_from_table(row, &m), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(get_msg_from_table(row, &m), 0);
}

TEST_F(TableFixture, ADiscardedRowIsReleasedWhenItsFinalResponseArrives) {
    int id = ldap_msg_table_get_next_msgid(t);
    t->mt_rows[id].row_request = ldap_msginit(nullptr);
    t->mt_rows[id].row_flags |= ROW_DISCARD;
    put_msg_in_queue(t, response(nullptr, id, LDAP_RES_SEARCH_ENTRY));
    put_msg_in_queue(t, response(nullptr, id, LDAP_RES_SEARCH_RESULT));
    flush_queue(t);
    EXPECT_EQ(t->mt_rows[id].row_flags, 0);
    EXPECT_EQ(t->mt_rows[id].row_chain_head, nullptr);
    EXPECT_EQ(t->mt_free, (int)t->mt_size);
}

// Row ownership needs a session handle for the codes.
struct OwnershipFixture : korvtest::StoredRequestTest {};

TEST_F(OwnershipFixture, SecondThreadAskingForAnotherThreadsIdGets82) {
    int mine = id;
    ASSERT_EQ(verify_msgid_n_acquire_row(ld, t, &mine, 1), 0);
    int rc = 0, code = 0;
    std::thread other([&] {
        int theirs = id;
        rc = verify_msgid_n_acquire_row(ld, t, &theirs, 1);
        code = ldap_get_errno_direct(ld);
    });
    other.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(code, LDAP_LOCAL_ERROR);
    // The owner itself may keep asking.
    EXPECT_EQ(verify_msgid_n_acquire_row(ld, t, &mine, 1), 0);
}

TEST_F(OwnershipFixture, WaitsForAnyMessageTakeAnOutstandingRowOrFallBackToId0) {
    int any = LDAP_RES_ANY;
    ASSERT_EQ(verify_msgid_n_acquire_row(ld, t, &any, 0), 0);
    EXPECT_EQ(any, id);
    // The only outstanding row is now owned by this thread; another thread finds none.
    int other_id = 99, other_all_rc = 0, other_all_id = 0;
    std::thread other([&] {
        int a = LDAP_RES_ANY;
        verify_msgid_n_acquire_row(ld, t, &a, 0);
        other_id = a;
        int b = LDAP_RES_ANY;
        other_all_rc = verify_msgid_n_acquire_row(ld, t, &b, 1);
        other_all_id = ldap_get_errno_direct(ld);
    });
    other.join();
    EXPECT_EQ(other_id, 0);
    EXPECT_NE(other_all_rc, 0);
    EXPECT_EQ(other_all_id, LDAP_PARAM_ERROR);
    int zero = 0;
    EXPECT_EQ(verify_msgid_n_acquire_row(ld, t, &zero, 1), -1);
    int bad = (int)t->mt_size;
    EXPECT_NE(verify_msgid_n_acquire_row(ld, t, &bad, 0), 0);
    EXPECT_EQ(ldap_get_errno_direct(ld), LDAP_PARAM_ERROR);
}

TEST_F(OwnershipFixture, WaitingOnAConnectionNeverOpenedGives81) {
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(ld, id, 1, nullptr, &res), -1);
    EXPECT_EQ(ldap_get_errno_direct(ld), LDAP_SERVER_DOWN);
    EXPECT_EQ(res, nullptr);
}

TEST_F(OwnershipFixture, ADoneRowDeliversTheResultReferralChasingKeptBack) {
    // A search whose referrals could not be followed: its row is done, everything was handed
    // out, and the referral text is left. The next call builds the final result from it.
    LDAPMsgTableRow *row = &t->mt_rows[id];
    row->row_request->msg_type = 0x63;
    row->row_flags |= ROW_DONE;
    row->row_referral_text = strdup("Referral:\nldap://elsewhere.example/\n");
    LDAPMessage *m = nullptr;
    int want = id;
    ASSERT_EQ(ldap_msg_table_get_message(ld, t, &want, nullptr, &m), LDAP_RES_SEARCH_RESULT);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->msg_id, id);
    EXPECT_EQ(row->row_referral_text, nullptr);
    EXPECT_EQ(row->row_chain_tail, m);
    BerElement copy = *m->msg_ber;
    int code = -1;
    char *matched = nullptr, *text = nullptr;
    ASSERT_NE(fber_scanf(&copy, "{iaa}", &code, &matched, &text), LBER_ERROR);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(matched, "");
    EXPECT_STREQ(text, "Referral:\nldap://elsewhere.example/\n");
    free(matched);
    free(text);
    // Nothing more is kept: a further call finds nothing to deliver.
    EXPECT_EQ(ldap_msg_table_get_message(ld, t, &want, nullptr, &m), -1);
    EXPECT_EQ(ldap_get_errno_direct(ld), LDAP_PARAM_ERROR);
}

TEST_F(OwnershipFixture, ResultForAnIdBelowMinusOneIsRefusedWith89) {
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(ld, -2, 1, nullptr, &res), -1);
    EXPECT_EQ(ldap_get_errno_direct(ld), LDAP_PARAM_ERROR);
    EXPECT_EQ(res, nullptr);
}

} // namespace
