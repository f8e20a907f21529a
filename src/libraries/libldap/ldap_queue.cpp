// The receive queue between the thread that reads the socket and the rows of the message table.
#include "ldap_queue.h"

#include "debug.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_table.h"

// Messages enter at the tail under the queue's own lock, and flush_queue later takes the whole
// list away and files it into the table. The lock covers just the head and tail pointers and the
// links between queued messages. store_temporary_msg takes no lock and moves a single pointer into
// or out of the table.
static const char QUEUE_SRC[] = "src/libraries/libldap/ldap_queue";

int put_msg_in_queue(LDAPMsgTable *table, LDAPMessage *msg) {
    LDAP_TRACE(LDAP_TRC_API, "put_msg_in_queue: storing msgid=%d in queue\n", msg->msg_id);
    int rc = ldap_mutex_lock_traced(&table->mt_queue_lock, QUEUE_SRC, __LINE__);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_API, "put_msg_in_queue: failed to lock queue, rc=%d\n", rc);
        return LDAP_MUTEX_ERROR;
    }
    msg->msg_next = nullptr;
    msg->msg_prev = nullptr;
    if (table->mt_queue_tail != nullptr)
        table->mt_queue_tail->msg_next = msg;
    else
        __atomic_store_n(&table->mt_queue_head, msg, __ATOMIC_RELEASE);
    table->mt_queue_tail = msg;
    ldap_mutex_unlock_traced(&table->mt_queue_lock, QUEUE_SRC, __LINE__);
    return 0;
}

void flush_queue(LDAPMsgTable *table) {
    // Every waiter flushes each time it looks: an empty queue is told without its lock. A
    // message queued just after the look is filed by its reader, which flushes next.
    if (__atomic_load_n(&table->mt_queue_head, __ATOMIC_ACQUIRE) == nullptr)
        return;
    if (ldap_mutex_lock_traced(&table->mt_queue_lock, QUEUE_SRC, __LINE__) != 0) {
        LDAP_TRACE(LDAP_TRC_API, "flush_queue: failed to lock queue!\n");
        return;
    }
    LDAPMessage *msg = table->mt_queue_head;
    __atomic_store_n(&table->mt_queue_head, nullptr, __ATOMIC_RELAXED);
    table->mt_queue_tail = nullptr;
    ldap_mutex_unlock_traced(&table->mt_queue_lock, QUEUE_SRC, __LINE__);
    while (msg != nullptr) {
        LDAPMessage *next = msg->msg_next;
        msg->msg_next = nullptr;
        if (put_msg_in_table(table, msg) != 0)
            free_msg(msg, 0);
        msg = next;
    }
}

void store_temporary_msg(LDAPMsgTable *table, LDAPMessage **msg, int put) {
    if (put) {
        table->mt_partial_msg = *msg;
    } else {
        *msg = table->mt_partial_msg;
    }
}
