// Message records: chains handed to the caller, freeing them back into the table, eye-catchers.
#include "exchange_util.h"
#include "fber_io.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_queue.h"
#include "ldap_table.h"
#include "ldap_unbind.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

// The handle ld, the table t and the request id come from the base fixture, so every response
// filed here ends up in the chain of row id.
struct ChainFixture : korvtest::StoredRequestTest {
    // Files a response of `type` for the id, as the reader would.
    void file(int type) {
        LDAPMessage *m = ldap_msginit_reading(ld, ld->ld_defconn);
        m->msg_id = id;
        m->msg_type = type;
        // Filing takes two steps: the message is first put in the table's queue, then flush_queue
        // moves it to the row's chain. Only the flush runs under the table lock. Without it the
        // tests would find nothing in row_chain_head.
        put_msg_in_queue(t, m);
        ldap_msg_table_lock(t, ld, __FILE__, __LINE__);
        flush_queue(t);
        ldap_msg_table_unlock(t, ld, __FILE__, __LINE__);
    }
};

TEST(MessageRecord, FreshRecordIsLiveWithType0x30) {
    LDAPMessage *m = ldap_msginit(nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(memcmp(m->msg_eyecatcher, "EYEALIVE", 8), 0);
    EXPECT_EQ(m->msg_type, 0x30);
    EXPECT_EQ(m->msg_id, 0);
    EXPECT_EQ(isValidLDAPMessage(m), 1);
    EXPECT_EQ(isValidLDAPMessage(nullptr), 0);
    LDAPMessage fake;
    memset(&fake, 0, sizeof(fake));
    // Only seven characters are copied. The memset above supplies the zero after them, so the
    // eighth octet cannot hold a leftover value.
    memcpy(fake.msg_eyecatcher, "EYEDEAD", 7);
    EXPECT_EQ(isValidLDAPMessage(&fake), 0);
    free_msg(m, 0);
    // Null is accepted and gives 0, where a real message gives its type.
    EXPECT_EQ(ldap_msgfree(nullptr), 0);
}

// A received message comes with its reading element, which carries the handle's settings of the
// moment; releasing the element on its own leaves the record, which frees both.
TEST(MessageRecord, ReceivedMessageComesWithItsReadingElement) {
    LDAP *ld = ldap_init(const_cast<char *>("localhost"), 0);
    ASSERT_NE(ld, nullptr);
    // Set to 0 before the message is made and to 1 after it. The ber_xlate_opt of 0 checked below
    // therefore shows that the element copied the setting when it was created and does not follow
    // the handle.
    ld->ld_utf8_xlate = 0;
    LDAPMessage *m = ldap_msginit_reading(ld, ld->ld_defconn);
    ASSERT_NE(m, nullptr);
    ld->ld_utf8_xlate = 1;
    EXPECT_EQ(isValidLDAPMessage(m), 1);
    EXPECT_EQ(m->msg_type, 0x30);
    EXPECT_EQ(m->msg_conn, ld->ld_defconn);
    EXPECT_EQ(m->msg_next, nullptr);
    EXPECT_EQ(m->msg_attr_hint, nullptr);
    BerElement *ber = m->msg_ber;
    ASSERT_NE(ber, nullptr);
    EXPECT_EQ(ber->ber_options, LBER_OPT_FAST | LBER_OPT_READER | LBER_OPT_EMBEDDED);
    EXPECT_EQ(ber->ber_xlate_opt, 0);
    EXPECT_EQ(ber->ber_version, 3);
    ASSERT_EQ(fber_write(ber, "\x02\x01\x07", 3), 3); // contents in a block of their own
    // Releases the contents block but not the element itself, which is embedded in the record.
    // That is why ber can still be read on the next line and msg_ber still points to it.
    fber_free(ber);
    EXPECT_EQ(ber->ber_buf, nullptr);
    EXPECT_EQ(m->msg_ber, ber);
    free_msg(m, 0);
    // A message half read when the handle goes away is released with the table.
    m = ldap_msginit_reading(ld, ld->ld_defconn);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(fber_write(m->msg_ber, "\x30", 1), 1);
    // The message now belongs to the connection's table, so the test does not call free_msg for
    // it; ldap_unbind has to release both the record and the octet already written.
    store_temporary_msg(ld->ld_defconn->lc_msgtable, &m, 1);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST_F(ChainFixture, FreeingAWholeChainReturnsTheTypeOfItsLastMessageAndReleasesTheId) {
    file(LDAP_RES_SEARCH_ENTRY);
    file(LDAP_RES_SEARCH_ENTRY);
    file(LDAP_RES_SEARCH_RESULT);
    LDAPMessage *chain = t->mt_rows[id].row_chain_head;
    EXPECT_EQ(ldap_count_messages(ld, chain), 3);
    EXPECT_EQ(ldap_next_message(ld, chain), chain->msg_next);
    // The types in the chain are entry, entry, result, and the call returns the last of them. With
    // the whole chain gone the row is cleared too: no flags, no request, and mt_free is back at
    // the table's full size.
    EXPECT_EQ(ldap_msgfree(chain), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(t->mt_rows[id].row_flags, 0);
    EXPECT_EQ(t->mt_rows[id].row_request, nullptr);
    EXPECT_EQ(t->mt_free, (int)t->mt_size);
}

TEST_F(ChainFixture, FreeingTheTailOfAChainCutsTheChainThere) {
    file(LDAP_RES_SEARCH_ENTRY);
    file(LDAP_RES_SEARCH_ENTRY);
    file(LDAP_RES_SEARCH_RESULT);
    LDAPMessage *head = t->mt_rows[id].row_chain_head;
    // Frees the second and third messages and keeps the head. The row's tail has to move back to
    // the head and the head's next pointer has to become null, or a later append would follow a
    // released record.
    EXPECT_EQ(ldap_msgfree(head->msg_next), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(t->mt_rows[id].row_chain_tail, head);
    EXPECT_EQ(head->msg_next, nullptr);
    // The head is now the only message, so its own type is returned, and freeing it gives the row
    // back.
    EXPECT_EQ(ldap_msgfree(head), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(t->mt_free, (int)t->mt_size);
}

TEST_F(ChainFixture, OneMessageModeMessagesReleaseTheRowWithTheLastOfThem) {
    file(LDAP_RES_SEARCH_ENTRY);
    file(LDAP_RES_SEARCH_ENTRY);
    file(LDAP_RES_SEARCH_RESULT);
    LDAPMessage *got[3];
    // Each call hands out the next message of the row. The test sets MSG_SINGLE itself, which
    // makes the three records count and be freed one by one although they came from one chain.
    for (auto &m : got) {
        ASSERT_GT(get_msg_from_table(&t->mt_rows[id], &m), 0);
        m->msg_flags |= MSG_SINGLE;
    }
    // A single message has no next and counts as one, whatever follows it in the row.
    EXPECT_EQ(ldap_next_message(ld, got[0]), nullptr);
    EXPECT_EQ(ldap_count_messages(ld, got[0]), 1);
    // The messages are freed out of order: second, third, then first. Freeing the search result
    // does not release the row while the first entry is still held; only the last free does,
    // whatever its type.
    EXPECT_EQ(ldap_msgfree(got[1]), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(ldap_msgfree(got[2]), LDAP_RES_SEARCH_RESULT);
    EXPECT_TRUE(t->mt_rows[id].row_flags & ROW_IN_USE);
    EXPECT_EQ(ldap_msgfree(got[0]), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(t->mt_rows[id].row_flags, 0);
    EXPECT_EQ(t->mt_free, (int)t->mt_size);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORV_MEMORY_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature. The check has an #if of its own because a
// preprocessor without that macro could not parse the call, even behind a defined() test on the
// same line.
#define KORV_MEMORY_SANITIZER 1
#endif
#endif

TEST_F(ChainFixture, FreeingAChainTwiceIsRefusedByTheEyeCatcher) {
#ifdef KORV_MEMORY_SANITIZER
    GTEST_SKIP() << "the second free reads released memory by design; the sanitizers stop it";
#else
    file(LDAP_RES_BIND);
    LDAPMessage *chain = t->mt_rows[id].row_chain_head;
    EXPECT_EQ(ldap_msgfree(chain), LDAP_RES_BIND);
    EXPECT_EQ(ldap_msgfree(chain), 0);
#endif
}

TEST(MessageRecord, VersionReports631) {
    LDAPVersion v;
    EXPECT_EQ(ldap_version(&v), 631);
    EXPECT_EQ(v.protocol_version, 300);
    EXPECT_STREQ(v.ssl_max_cipher, "0A0504090306");
    EXPECT_STREQ(v.sdk_build_date, "Jul  8 2016");
    // The record is optional: with null the call still returns the same number and fills in
    // nothing.
    EXPECT_EQ(ldap_version(nullptr), 631);
}

} // namespace
