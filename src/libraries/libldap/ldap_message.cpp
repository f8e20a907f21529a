// Message records: creation, the eye-catcher check, freeing single records and chains, and the
// caller's walk over a result chain. A chain given to the caller stays linked in its table row
// until the caller frees it; ldap_msgfree detaches it under the table lock.
#include "ldap_message.h"

#include "debug.h"
#include "fber_io.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_table.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

// Builds, checks, walks and frees protocol message records. A record starts in msg_init with a
// live eye-catcher, may be linked into the chain of a table row, and ends in free_one, which
// overwrites the mark before releasing the memory. Public calls bracket their work with
// ldap_start_operation and ldap_end_operation, while the _direct forms leave that to their caller.
// Freeing a received message has two stages: ldap_msgfree_direct unlinks it and repairs the row
// under the table lock, then free_msg releases the detached records after the lock is dropped.
static const char MESSAGE_SRC[] = "src/libraries/libldap/ldap_message";
static const char EYE_ALIVE[8] = {'E', 'Y', 'E', 'A', 'L', 'I', 'V', 'E'};

// ZUNLDAP_HANDLE_INVALID_LEVEL as read on first need; -1 until then.
static int g_crashOnInvalidMsg = -1;

// The level is cached after the first read, so later changes to the variable have no effect. An
// unset or empty variable gives 0, and so does text that atoi reads as no number. A negative
// setting such as -5 is stored as 0, because a negative cache value would mean "not read yet" and
// cause a new lookup on each call.
static int invalid_msg_level(void) {
    if (g_crashOnInvalidMsg < 0) {
        int level = 0;
        char *value = ldap_getenv("ZUNLDAP_HANDLE_INVALID_LEVEL");
        if (value != nullptr && value[0] != '\0')
            level = atoi(value);
        free(value);
        g_crashOnInvalidMsg = level < 0 ? 0 : level;
    }
    return g_crashOnInvalidMsg;
}

// Every field is set, so the memory needs no zero-filling.
static LDAPMessage *msg_init(LDAPMessage *msg, struct LDAPConn *conn) {
    // Fresh memory never holds a live eye-catcher (freed records carry "EYEDEAD"), and reading
    // it before it is written would be undefined, so the notice is written for every record.
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_msginit: Reusing freed LDAPMessage  structure");
    msg->msg_id = 0;
    msg->msg_type = 0x30;
    msg->msg_flags = 0;
    msg->msg_ber = nullptr;
    msg->msg_conn = conn;
    msg->msg_next = nullptr;
    msg->msg_prev = nullptr;
    msg->msg_attr_hint = nullptr;
    memcpy(msg->msg_eyecatcher, EYE_ALIVE, sizeof(EYE_ALIVE));
    return msg;
}

LDAPMessage *ldap_msginit(struct LDAPConn *conn) {
    LDAPMessage *msg = (LDAPMessage *)malloc(sizeof(LDAPMessage));
    return msg != nullptr ? msg_init(msg, conn) : nullptr;
}

// A received message and its element: one allocation, released by free() of the record.
struct MessageBlock {
    // free_one passes the record's own address to free, so this member has to stay at offset 0 for
    // that address to be the one malloc returned.
    LDAPMessage mb_msg; // first, so the record's address is the block's
    BerElement mb_ber;
};
static_assert(offsetof(MessageBlock, mb_msg) == 0, "the record starts the block");

LDAPMessage *ldap_msginit_reading(LDAP *ld, struct LDAPConn *conn) {
    MessageBlock *block = (MessageBlock *)malloc(sizeof(MessageBlock));
    if (block == nullptr)
        return nullptr;
    LDAPMessage *msg = msg_init(&block->mb_msg, conn);
    fber_init_reader(&block->mb_ber, 1);
    ldap_ber_copy_options(ld, &block->mb_ber);
    // This must follow msg_init, which clears msg_ber. The pointer leads into the same block, so
    // it must never be passed to free by itself.
    msg->msg_ber = &block->mb_ber;
    return msg;
}

int isValidLDAPMessage(LDAPMessage *msg) {
    if (msg == nullptr)
        return 0;
    // Eight bytes are compared without any terminator. A freed mark differs from a live one at its
    // fourth character, D against A.
    if (memcmp(msg->msg_eyecatcher, EYE_ALIVE, sizeof(EYE_ALIVE)) == 0)
        return 1;
    // Copying the bytes avoids reading a char array through an integer pointer. The trace shows
    // these four bytes as a number in the machine's byte order.
    uint32_t head;
    memcpy(&head, msg->msg_eyecatcher, sizeof(head));
    LDAP_TRACE(LDAP_TRC_ERROR, "ERROR: EYECATCHER INVALID msg(%p)  [%lX]\n", (void *)msg,
               (unsigned long)head);
    if (invalid_msg_level() > 0)
        abort();
    return 0;
}

// The record must already be unlinked, since nothing here touches its neighbours. The element goes
// first because msg_ber can only be reached while the record exists; for a record from
// ldap_msginit_reading, the final free releases the element's own storage too.
static void free_one(LDAPMessage *msg) {
    fber_free(msg->msg_ber);
    msg->msg_ber = nullptr;
    // Seven bytes are written over an eight-byte mark, so the last E of the live mark remains
    // behind EYEDEAD.
    memcpy(msg->msg_eyecatcher, "EYEDEAD", 7);
    // The mark must reach memory although the record is freed right away: a later check of a
    // stale pointer depends on it, and the compiler would drop a store it sees as dead.
    __asm__ __volatile__("" : : "r"(msg) : "memory");
    free(msg);
}

void free_msg(LDAPMessage *msg, int all) {
    if (msg == nullptr)
        return;
    if (!isValidLDAPMessage(msg)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "INVALID: free_msg invalid parm: %p\n", (void *)msg);
        return;
    }
    // The link has to be read before free_one, after which msg can no longer be dereferenced.
    LDAPMessage *next = msg->msg_next;
    free_one(msg);
    // For a value of all other than 1 the following record is only checked and reported, not
    // freed. That check can still end the process when the invalid-handle level is above 0.
    if (all != 1) {
        if (next != nullptr && !isValidLDAPMessage(next))
            LDAP_TRACE(LDAP_TRC_ERROR, "INVALID: ldap_msgfree:3 invalid msg in list: %p\n",
                       (void *)next);
        return;
    }
    // The walk stops at the first record with a wrong mark, because its msg_next cannot be relied
    // on. Whatever follows it stays allocated.
    while (next != nullptr) {
        if (!isValidLDAPMessage(next)) {
            LDAP_TRACE(LDAP_TRC_ERROR, "INVALID: ldap_msgfree:2 invalid msg in list: %p\n",
                       (void *)next);
            return;
        }
        msg = next;
        next = msg->msg_next;
        free_one(msg);
    }
}

int ldap_msgfree(LDAPMessage *msg) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_msgfree entered, msg=%p\n", (void *)msg);
    if (msg == nullptr)
        return 0;
    if (!isValidLDAPMessage(msg)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "INVALID: ldap_msgfree invalid parm: %p\n", (void *)msg);
        return 0;
    }
    if (msg->msg_conn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_msgfree: server pointer NULL\n");
        return 0;
    }
    // The handle is kept in a local because the message is gone by the time ldap_end_operation
    // needs it.
    LDAP *ld = msg->msg_conn->lc_ld;
    if (ld == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_msgfree: ld pointer NULL\n");
        return 0;
    }
    if (ldap_start_operation(ld) != 0)
        return 0;
    int type = ldap_msgfree_direct(msg);
    ldap_end_operation(ld);
    return type;
}

// 1 when no message of the chain is left for the caller to free (MSG_KEPT_BACK only).
static int only_kept_back(const LDAPMessage *chain) {
    for (; chain != nullptr; chain = chain->msg_next) {
        if ((chain->msg_flags & MSG_KEPT_BACK) == 0)
            return 0;
    }
    // An empty chain also gives 1, so a done row whose last message has just been removed counts
    // as finished.
    return 1;
}

// Unlinks either one message (MSG_SINGLE) or everything from msg to the tail, moves the row's
// unread pointer if needed, and may release the id, all under the table lock. For a chain the type
// returned is the tail's: freeing an entry 0x64 linked to a result 0x65 gives 0x65. It gives 0,
// and frees nothing, when the message is invalid, has no table, or the table lock fails.
int ldap_msgfree_direct(LDAPMessage *msg) {
    if (!isValidLDAPMessage(msg)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "INVALID: ldap_msgfree_direct invalid parm: %p\n", (void *)msg);
        return 0;
    }
    LDAPMsgTable *table = msg->msg_conn != nullptr ? msg->msg_conn->lc_msgtable : nullptr;
    if (table == nullptr)
        return 0;
    LDAP *ld = msg->msg_conn->lc_ld;
    if (ldap_msg_table_lock(table, ld, MESSAGE_SRC, __LINE__) != 0)
        return 0;
    int type = 0;
    int single = (msg->msg_flags & MSG_SINGLE) != 0;
    LDAPMsgTableRow *row = nullptr;
    // The id may come from the wire or be out of range for the table, so it is checked at both
    // ends before it serves as an index.
    if (msg->msg_id >= 0 && (unsigned)msg->msg_id < table->mt_size)
        row = &table->mt_rows[msg->msg_id];
    // A message counts as linked when it heads the row or has a predecessor. The head has no
    // msg_prev, hence the separate comparison.
    if (row != nullptr && (row->row_chain_head == msg || msg->msg_prev != nullptr)) {
        // The tail is saved before the branches below change the row, because its type is the
        // return value when a whole run of messages is freed.
        LDAPMessage *tail = row->row_chain_tail;
        // Whatever the caller had not read yet goes with the messages it frees.
        for (LDAPMessage *m = msg; m != nullptr && !single; m = m->msg_next) {
            if (row->row_next_unread == m) {
                row->row_next_unread = nullptr;
                break;
            }
        }
        // Only one message leaves here, so the unread position moves on to its successor, or
        // becomes null at the end of the chain.
        if (single && row->row_next_unread == msg)
            row->row_next_unread = msg->msg_next;
        if (row->row_chain_head == msg) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_msgfree_direct: removing head message\n");
            if (single) {
                row->row_chain_head = msg->msg_next;
                if (msg->msg_next != nullptr)
                    msg->msg_next->msg_prev = nullptr;
                else
                    row->row_chain_tail = nullptr;
                type = msg->msg_type;
            } else {
                row->row_chain_head = nullptr;
                row->row_chain_tail = nullptr;
                type = tail != nullptr ? tail->msg_type : msg->msg_type;
            }
        } else if (single) {
            // The predecessor exists in this branch, as msg is linked but not the head. With A, B
            // and C linked and B freed alone, A and C are joined to each other and the tail stays
            // C.
            msg->msg_prev->msg_next = msg->msg_next;
            if (msg->msg_next != nullptr)
                msg->msg_next->msg_prev = msg->msg_prev;
            else
                row->row_chain_tail = msg->msg_prev;
            type = msg->msg_type;
        } else {
            // The chain is cut in front of msg. With A, B and C linked and B freed, A becomes the
            // tail and B with C behind it is released below.
            row->row_chain_tail = msg->msg_prev;
            msg->msg_prev->msg_next = nullptr;
            type = tail != nullptr ? tail->msg_type : msg->msg_type;
        }
        msg->msg_prev = nullptr;
        // free_msg is called with all set to 1 further down, so a single message must lose its
        // forward link or the rest of the row's chain would be freed with it.
        if (single)
            msg->msg_next = nullptr;
        // The id is given back only once the row is done and no message in it still awaits the
        // caller. This runs while the table lock is held and before msg is freed, since its msg_id
        // is still needed.
        if ((row->row_flags & ROW_DONE) != 0 && only_kept_back(row->row_chain_head))
            ldap_msg_table_release_msgid_direct(table, msg->msg_id);
    } else {
        // Not in a chain (a message the caller built or already detached): free it as it is.
        type = msg->msg_type;
        if (single)
            msg->msg_next = nullptr;
    }
    ldap_msg_table_unlock(table, ld, MESSAGE_SRC, __LINE__);
    // The records are no longer reachable from the row, so they can be freed without the lock.
    free_msg(msg, 1);
    return type;
}

void ldap_msgdestroy(LDAPMessage *request) {
    if (!isValidLDAPMessage(request) || request->msg_conn == nullptr)
        return;
    LDAPMsgTable *table = request->msg_conn->lc_msgtable;
    int stored = 0;
    if (table != nullptr && ldap_msg_table_lock(table, nullptr, MESSAGE_SRC, __LINE__) == 0) {
        // This is worked out before the release, which may free the request along with its row. An
        // id of 0, the value a new record carries, does not count as stored.
        stored = request->msg_id > 0 && (unsigned)request->msg_id < table->mt_size &&
                 table->mt_rows[request->msg_id].row_request == request;
        ldap_msg_table_release_msgid_direct(table, request->msg_id);
        ldap_msg_table_unlock(table, nullptr, MESSAGE_SRC, __LINE__);
    }
    // A request the table did not hold is still owned here. The 0 leaves any record linked behind
    // it alone.
    if (!stored)
        free_msg(request, 0);
}

int ldap_msgid(LDAPMessage *msg) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_msgid: msg(%p)\n", (void *)msg);
    return msg != nullptr ? msg->msg_id : -1;
}

int ldap_msgtype(LDAPMessage *msg) {
    return msg != nullptr ? msg->msg_type : 0;
}

// The message must not be null. Entries (0x64), references (0x73) and intermediate responses
// (0x79) reach the default case, because more responses of the same operation can follow them.
int is_last_msg(LDAPMessage *msg) {
    switch (msg->msg_type) {
    case LDAP_RES_BIND:
    case LDAP_RES_SEARCH_RESULT:
    case LDAP_RES_MODIFY:
    case LDAP_RES_ADD:
    case LDAP_RES_DELETE:
    case LDAP_RES_MODDN:
    case LDAP_RES_COMPARE:
    case LDAP_RES_EXTENDED:
        LDAP_TRACE(LDAP_TRC_API, "is_last_msg: returning TRUE, msgid=%d\n", msg->msg_id);
        return 1;
    default:
        LDAP_TRACE(LDAP_TRC_API, "is_last_msg: returning FALSE, msgid=%d\n", msg->msg_id);
        return 0;
    }
}

// The chain pointer already is its first message, so the only work is to reset the handle's error
// to success.
LDAPMessage *ldap_first_message_direct(LDAP *ld, LDAPMessage *chain) {
    ldap_set_lderrno_direct(ld, LDAP_SUCCESS, nullptr, nullptr);
    return chain;
}

LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *chain) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_first_message: ld(%p) res(%p)\n", (void *)ld, (void *)chain);
    if (ldap_start_operation(ld) != 0)
        return nullptr;
    LDAPMessage *first = ldap_first_message_direct(ld, chain);
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_first_message: returning (%p)\n", (void *)first);
    return first;
}

LDAPMessage *ldap_next_message_direct(LDAP *, LDAPMessage *msg) {
    // A message handed out alone may still be linked in its row. Following msg_next would give the
    // caller a message it has not been handed.
    if (msg == nullptr || (msg->msg_flags & MSG_SINGLE) != 0)
        return nullptr;
    return msg->msg_next;
}

LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_next_message: ld(%p) msg(%p)\n", (void *)ld, (void *)msg);
    if (!isValidLDAPdescriptor(ld)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "INVALID: ldap_next_message invalid ld: %p\n", (void *)ld);
        return nullptr;
    }
    if (ldap_start_operation(ld) != 0)
        return nullptr;
    ldap_set_lderrno_direct(ld, LDAP_SUCCESS, nullptr, nullptr);
    LDAPMessage *next = nullptr;
    // A null message simply ends the walk with null and no trace, while a record with a wrong mark
    // is traced and also gives null.
    if (msg != nullptr && !isValidLDAPMessage(msg))
        LDAP_TRACE(LDAP_TRC_ERROR, "INVALID: ldap_next_message invalid parm: %p\n", (void *)msg);
    else
        next = ldap_next_message_direct(ld, msg);
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_next_message: returning (%p)\n", (void *)next);
    return next;
}

int ldap_count_messages(LDAP *ld, LDAPMessage *chain) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_count_messages: ld(%p) res(%p)\n", (void *)ld, (void *)chain);
    if (ldap_start_operation(ld) != 0)
        return -1;
    int count = 0;
    // The flag comes first for the same reason as in ldap_next_message_direct: the links of a lone
    // message lead to others outside this result. Otherwise the count runs from the given message
    // to the end, so passing the second of three gives 2, and null gives 0.
    if (chain != nullptr && (chain->msg_flags & MSG_SINGLE) != 0)
        count = 1;
    else
        for (LDAPMessage *m = chain; m != nullptr; m = m->msg_next)
            count++;
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_count_messages: returning (%d)\n", count);
    return count;
}

// The information is optional; a null pointer still gets the version number as the return value.
int ldap_version(LDAPVersion *info) {
    if (info != nullptr) {
        memset(info, 0, sizeof(*info));
        info->sdk_version = 631;
        info->protocol_version = 300;
        info->SSL_version = 300;
        info->security_level = 128;
        // The copy stops one byte short of the array, and the memset above has zeroed that last
        // byte, so the list is terminated.
        strncpy(info->ssl_max_cipher, "0A0504090306", sizeof(info->ssl_max_cipher) - 1);
        info->sdk_build_date = "Jul  8 2016";
    }
    return 631;
}
