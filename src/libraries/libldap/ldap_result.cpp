// Result retrieval. There is no reader thread: a thread waiting for its results reads one message
// at a time from the socket under lc_read_mutex, queues it and files the queue (ldap_table). The
// half-read message of a time-out stays with the table for the next reader.
#include "ldap_result.h"

#include "debug.h"
#include "fber_io.h"
#include "fdecode.h"
#include "ldap_clientosutils.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_queue.h"
#include "ldap_referrals.h"
#include "ldap_table.h"
#include "ldap_utils.h"
#include "ldap_values.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Reads LDAP messages from a connection, delivers them to callers by message id and decodes the
// final ones. ldap_result goes through ldap_result_int, which settles the referral options of the
// operation's row and then asks for one message or for the whole chain. ldap_return_one_msg and
// child_message call each other to follow a referral into the table named by the child link and to
// bring its messages back into the row first asked for. ldap_get_msg is the reading side: it runs
// read_one under the read lock and leaves whole messages in the table's queue. The parse functions
// work on messages already delivered and need no socket.
static const char RESULT_SRC[] = "src/libraries/libldap/ldap_result";

#define NOTICE_OF_DISCONNECTION "1.3.6.1.4.1.1466.20036"

int wait_for_message(LDAPConn *conn, BerElement **ber, struct timeval *timeout) {
    if (conn == nullptr || conn->lc_msgtable == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ERROR: wait_for_message() lc == NULL!\n");
        return -1;
    }
    int sd = conn->lc_sb.sb_sd;
    if (LDAP_TRACE_ON()) {
        int port = get_local_port(sd);
        if (port < 0) {
            PrintDebug(LDAP_TRC_API, "wait_for_message entered for sd=%d, port=ERROR\n", sd);
            PrintDebug(LDAP_TRC_API, "wait_for_message returning -1\n");
            return -1;
        }
        PrintDebug(LDAP_TRC_API, "wait_for_message entered for sd=%d, port=%d\n", sd, port);
    }
    // The reader's state belongs to the element: a message cut short by a time-out continues
    // where it stopped, so the state is kept with the table's partial message.
    int *state = &conn->lc_msgtable->mt_partial_state;
    // The time-out bounds the whole message: a server that trickles bytes cannot stretch it.
    struct LDAPDeadline deadline;
    ldap_deadline_set(&deadline, timeout);
    for (;;) {
        uint32_t tag = fber_get_next_nb(&conn->lc_sb, *ber, state);
        if (tag == LBER_WOULDBLOCK) {
            if (timeout != nullptr && timeout->tv_usec > 999999)
                LDAP_TRACE(LDAP_TRC_ERROR,
                           "wait_for_message: BAD TIMEOUT value received. tv_sec=%ld  "
                           "tv_usec=%ld \n",
                           (long)timeout->tv_sec, (long)timeout->tv_usec);
            struct timeval left;
            struct timeval bounded;
            int rc = fber_select(
                &conn->lc_sb,
                ldap_conn_dead_bound(conn, ldap_deadline_left(&deadline, &left), &bounded));
            if (rc == 0 && ldap_conn_check_dead(conn))
                rc = -1;
            else if (rc == 0 && !ldap_deadline_passed(&deadline))
                continue;
            if (rc == 0)
                return -2;
            if (rc > 0)
                ldap_conn_received(conn);
            if (rc < 0) {
                LDAP_TRACE(LDAP_TRC_ERROR,
                           "wait_for_message: select 2 failed with socket error: rc=%d, "
                           "errno=%d\n",
                           rc, errno);
                (*ber)->ber_buf = (*ber)->ber_ptr;
                *state = 0;
                return -1;
            }
            continue;
        }
        *state = 0;
        if (tag != LBER_ERROR)
            ldap_conn_received(conn);
        return tag == LBER_ERROR ? -1 : 1;
    }
}

// An unsolicited notification (id 0, extended response): decoded for the notice of
// disconnection and discarded.
static void handle_notification(LDAP *ld, LDAPMessage *msg) {
    // The outputs start as null because a scan that fails part-way may leave some of them unset,
    // and all are freed at the end whatever happened.
    int code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    char *name = nullptr;
    // read_one has already taken the id from the element, so the scan starts at the header of the
    // operation: result code, matched DN, text and response name, in that order.
    if (fber_scanf(msg->msg_ber, "{iaaa", &code, &matched, &text, &name) == LBER_ERROR) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_get_msg: error in fber_scanf.\n");
    } else if (code == LDAP_PROTOCOL_ERROR && name != nullptr &&
               strcmp(name, NOTICE_OF_DISCONNECTION) == 0) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_get_msg: %s\n", text != nullptr ? text : "");
        ldap_set_lderrno_direct(ld, LDAP_PROTOCOL_ERROR, nullptr, text);
    }
    free(matched);
    free(text);
    free(name);
    // The message belongs to this function: read_one returns -3 right after the call and does not
    // touch it again.
    free_msg(msg, 0);
}

// Reads one message into the table's partial message and queues it. lc_read_mutex held.
// 1 queued (*final tells whether it ends its operation), -2 time-out (the partial message
// kept), -1 read failure, -3 notification, -90 out of memory.
static int read_one(LDAP *ld, LDAPConn *conn, LDAPMsgTable *table, struct timeval *timeout,
                    int *final) {
    LDAPMessage *msg = nullptr;
    store_temporary_msg(table, &msg, 0);
    if (msg == nullptr) {
        // The message and its reading element are one allocation.
        msg = ldap_msginit_reading(ld, conn);
        if (msg == nullptr) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_get_msg: Failed with memory error\n");
            return -LDAP_NO_MEMORY;
        }
        store_temporary_msg(table, &msg, 1);
    }
    int rc = wait_for_message(conn, &msg->msg_ber, timeout);
    if (rc == -2)
        return -2;
    LDAPMessage *none = nullptr;
    store_temporary_msg(table, &none, 1);
    if (rc != 1) {
        free_msg(msg, 0);
        return -1;
    }
    uint32_t len = 0;
    if (fber_get_int(msg->msg_ber, &msg->msg_id) == LBER_ERROR) {
        // A message without a readable id cannot be filed; the stream is out of step.
        free_msg(msg, 0);
        return -1;
    }
    msg->msg_type = (int)fber_peek_tag(msg->msg_ber, &len);
    if (msg->msg_id == 0 && msg->msg_type == LDAP_RES_EXTENDED) {
        handle_notification(ld, msg);
        return -3;
    }
    *final = is_last_msg(msg);
    if (put_msg_in_queue(table, msg) != 0) {
        free_msg(msg, 0);
        return -1;
    }
    return 1;
}

// Messages read in one turn at most: while other ids are outstanding, what the socket already
// holds is read without waiting, so that one reader serves many waiting threads per turn.
enum { READ_BATCH = 64 };

int ldap_get_msg(LDAP *ld, LDAPConn *conn, struct timeval *timeout) {
    if (conn == nullptr || conn->lc_msgtable == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return -1;
    }
    if (conn_failed(conn)) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_get_msg: Socket connection was closed earlier\n");
        // The reason a security layer gave, when no reader or reconnect holds the socket.
        char why[160] = "";
        if (pthread_mutex_trylock(&conn->lc_read_mutex) == 0) {
            const char *refused =
                conn_failed(conn) ? ber_sasl_layer_failure(&conn->lc_sb) : nullptr;
            if (refused != nullptr)
                snprintf(why, sizeof(why), "%s", refused);
            pthread_mutex_unlock(&conn->lc_read_mutex);
        }
        ldap_set_lderrno_direct(ld, LDAP_SERVER_DOWN, nullptr, why[0] != '\0' ? why : nullptr);
        return LDAP_SERVER_DOWN;
    }
    if (!conn->lc_connected) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_get_msg: FATAL ERROR - Socket is not yet created\n");
        ldap_set_lderrno_direct(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
        return LDAP_SERVER_DOWN;
    }
    LDAPMsgTable *table = conn->lc_msgtable;
    if (ldap_mutex_lock_traced(&conn->lc_read_mutex, RESULT_SRC, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return -1;
    }
    conn->lc_reader = pthread_self();
    int final = 0;
    // A socket replaced since the caller looked at its request holds no answer to it.
    int rc = ldap_conn_reader_stale(conn) ? 1 : read_one(ld, conn, table, timeout, &final);
    struct timeval now = {0, 0};
    // Behind a message that does not end its operation, what the read-ahead already holds is
    // taken in the same turn, with no system call: likely the rest of that operation. Octets
    // behind a final response stay unread (a StartTLS response must be the last in clear).
    // With other ids in use, what the socket holds is read too, without waiting: it is likely
    // theirs.
    for (int n = 1;
         rc == 1 && n < READ_BATCH &&
         (table->mt_read_more || (!final && conn->lc_sb.sb_nb_ptr != conn->lc_sb.sb_nb_end));
         n++) {
        int more = read_one(ld, conn, table, &now, &final);
        if (more == -1)
            set_conn_failed(conn, 1); // the next read reports it; this turn's messages count
        if (more == -3)
            rc = -3; // a notice of disconnection reaches the waiting caller like a lone one
        if (more != 1)
            break;
    }
    // Marked under the read lock: a reconnect replaces the socket under it, and a mark made
    // after would fall on the new socket.
    if (rc == -1 || rc == -2)
        set_conn_failed(conn, rc == -1);
    // A security layer that refused the server's stream says why.
    char why[160] = "";
    const char *refused = rc == -1 ? ber_sasl_layer_failure(&conn->lc_sb) : nullptr;
    if (refused != nullptr)
        snprintf(why, sizeof(why), "%s", refused);
    conn->lc_reader = 0;
    ldap_mutex_unlock_traced(&conn->lc_read_mutex, RESULT_SRC, __LINE__);
    if (rc == -1) {
        ldap_set_lderrno_direct(ld, LDAP_SERVER_DOWN, nullptr, why[0] != '\0' ? why : nullptr);
        return -1;
    }
    if (rc == -2) {
        ldap_set_lderrno_direct(ld, LDAP_TIMEOUT, nullptr, nullptr);
        return 0;
    }
    if (rc == -LDAP_NO_MEMORY) {
        ldap_set_lderrno_direct(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return -1;
    }
    return rc;
}

int ldap_get_result(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res,
                    LDAPMsgTable *table) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_get_result: entered with msgid(%d), all(%d)\n", msgid, 0);
    // The table receives the address of the local copy of msgid, so a change made there does not
    // reach the caller.
    return ldap_msg_table_get_message(ld, table, &msgid, timeout, res);
}

// Takes the next message of the referral child of row msgid and merges it into the row.
// Returns the type of the message delivered, 0 or -1.
static int child_message(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res,
                         LDAPMsgTable *table, int *status, int chase, int hoplimit,
                         LDAPRowLink *child) {
    LDAPMsgTable *ctable = child->link_table;
    int crow = child->link_row;
    LDAPMessage *msg = nullptr;
    struct LDAPDeadline deadline;
    struct timeval left;
    ldap_deadline_set(&deadline, timeout);
    struct timeval bound;
    int silent = 0;
    int rc =
        ldap_return_one_msg(ld, crow, referral_wait(ld, ctable, crow, timeout, &bound, &silent),
                            &msg, ctable, status, 1, hoplimit - 1);
    if (rc == 0 && !silent)
        return 0;
    if (rc == 0)
        give_up_silent_server(ld, ctable);
    if (rc <= 0) {
        if (ldap_msg_table_lock(table, ld, RESULT_SRC, __LINE__) != 0)
            return -1;
        int still = table->mt_rows[msgid].row_child != nullptr;
        ldap_msg_table_unlock(table, ld, RESULT_SRC, __LINE__);
        if (still) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_return_one_msg: Child entry not NULL after error, "
                                     "calling cleanup_table_and_references again.\n");
            cleanup_table_and_references(ld, ctable, crow);
        }
        if (ldap_msg_table_lock(table, ld, RESULT_SRC, __LINE__) != 0)
            return -1;
        LDAPMsgTableRow *row = &table->mt_rows[msgid];
        if (row->row_child != nullptr) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_return_one_msg: Child poiner is still not NULL! Hard "
                                     "resetting to NULL to avoid possible infinite recursion.\n");
            free(row->row_child);
            row->row_child = nullptr;
        }
        ldap_msg_table_unlock(table, ld, RESULT_SRC, __LINE__);
        // The referral was not followed to its end: noted and taken out of the chain, or
        // delivered as it came (option 0x7006; a referral result as the final result).
        LDAPMessage *kept = drop_referral_placeholder(ld, child->link_placeholder);
        if (kept != nullptr && is_last_msg(kept) &&
            (*status = check_and_set_return_msg(ld, kept, res)) != 0)
            return -1;
        if (kept != nullptr) {
            if (!is_last_msg(kept))
                *res = kept;
            return (*res)->msg_type;
        }
        return ldap_return_one_msg(ld, msgid, ldap_deadline_left(&deadline, &left), res, table,
                                   status, chase, hoplimit);
    }
    remove_msg_from_table(msg);
    int done = delete_row_if_all_done(ctable, crow);
    int placed = 0;
    if (ldap_msg_table_lock(table, ld, RESULT_SRC, __LINE__) == 0) {
        placed = store_msg_in_table(&msg, table, msgid, done);
        ldap_msg_table_unlock(table, ld, RESULT_SRC, __LINE__);
    } else {
        free_msg(msg, 0);
        return -1;
    }
    if (placed) {
        *res = msg;
        return msg->msg_type;
    }
    return ldap_return_one_msg(ld, msgid, ldap_deadline_left(&deadline, &left), res, table, status,
                               chase, hoplimit);
}

// child_message with the child's connection held: its row in use keeps it alive up to here,
// and once the row is given back the release frees a connection that was dropped meanwhile.
static int return_from_child(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res,
                             LDAPMsgTable *table, int *status, int chase, int hoplimit,
                             LDAPRowLink *child) {
    // Fetched before the child runs, because the child's row and table may be gone afterwards,
    // while the release still needs the connection.
    LDAPConn *conn = child->link_table->mt_conn;
    if (ldap_conn_hold(ld, conn) != 0)
        return -1;
    // The child may itself lead to a further child and so back into return_from_child. Each level
    // holds and releases its own connection.
    int rc = child_message(ld, msgid, timeout, res, table, status, chase, hoplimit, child);
    ldap_conn_release(ld, conn);
    return rc;
}

// Returns the type of the message delivered, 0 for a time-out or a negative value for a failure. A
// row with a referral child is served from that child first; its own messages come when no link is
// set.
int ldap_return_one_msg(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res,
                        LDAPMsgTable *table, int *status, int chase, int hoplimit) {
    *res = nullptr;
    LDAP_TRACE(LDAP_TRC_API, "ldap_return_one_msg: entered\n");
    if (ldap_msg_table_lock(table, ld, RESULT_SRC, __LINE__) != 0)
        return -1;
    LDAPRowLink child = {nullptr, 0, nullptr};
    int has_child = 0;
    if (msgid >= 0 && (unsigned)msgid < table->mt_size &&
        table->mt_rows[msgid].row_child != nullptr) {
        // The link is copied under the lock and used after it is released. child_message locks the
        // table itself, and the link in the row may be freed while the child is being read.
        child = *table->mt_rows[msgid].row_child;
        has_child = 1;
    }
    ldap_msg_table_unlock(table, ld, RESULT_SRC, __LINE__);
    if (has_child)
        return return_from_child(ld, msgid, timeout, res, table, status, chase, hoplimit, &child);
    int rc;
    // Referrals that fail send this loop round again: the time-out bounds all of it.
    struct LDAPDeadline deadline;
    struct timeval left;
    ldap_deadline_set(&deadline, timeout);
    for (;;) {
        LDAPMessage *msg = nullptr;
        rc = ldap_get_result(ld, msgid, ldap_deadline_left(&deadline, &left), &msg, table);
        if (rc <= 0)
            break;
        // Search entries and bind responses are handed out as they are. Other types, such as
        // search references and final results, are examined for referrals first, provided chase is
        // set.
        if (!chase || rc == LDAP_RES_SEARCH_ENTRY || rc == LDAP_RES_BIND) {
            *res = msg;
            break;
        }
        LDAPMessage *out = nullptr;
        rc = look_for_referrals(ld, msg, &out, ldap_deadline_left(&deadline, &left), status,
                                hoplimit);
        // On -1 the loop asks the same row for its next message. Another value ends the loop and
        // becomes the return value, with out delivered in place of the message that was read.
        if (rc == -1) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_return_one_msg: error at referral chasing. Continue "
                                     "with next referral (if any)\n");
            continue;
        }
        *res = out;
        break;
    }
    // Only this error drops the row here. After other failures the row and its links are left as
    // they are, which is why child_message checks for a remaining link.
    if (rc < 0 && ldap_get_errno_direct(ld) == LDAP_PARAM_ERROR)
        cleanup_table_and_references(ld, table, msgid);
    LDAP_TRACE(LDAP_TRC_API, "ldap_return_one_msg: rc=%d\n", rc);
    return rc;
}

// Seconds and microseconds from a to b; -1 when b is before a.
static long elapsed_usec(const struct timeval *a, const struct timeval *b) {
    // The result is in microseconds. From 10.900000 to 12.100000 the seconds give 2000000 and the
    // microseconds -800000, together 1200000.
    long usec = (long)(b->tv_sec - a->tv_sec) * 1000000L + (long)(b->tv_usec - a->tv_usec);
    if (usec < 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "Error - gettimeofday() system call returned an incorrect value. The current "
                   "time (%ld.%06ld) is less than the start time (%ld.%06ld)\n",
                   (long)b->tv_sec, (long)b->tv_usec, (long)a->tv_sec, (long)a->tv_usec);
        return -1;
    }
    return usec;
}

// Fetches messages one by one until the last one is there, then sets *res to the head of the row's
// chain and returns the type of its tail. The messages stay in the row meanwhile, so the head
// leads to all of them. On a time-out *res is not written; ldap_result_int has set it to null
// beforehand.
int ldap_return_all_msgs(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res,
                         LDAPMsgTable *table, int *status, int chase, int hoplimit) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_return_all_msgs: entered\n");
    struct timeval last;
    struct timeval budget;
    if (timeout != nullptr) {
        gettimeofday(&last, nullptr);
        budget = *timeout;
    }
    LDAPMessage *first = nullptr;
    int rc;
    for (;;) {
        LDAPMessage *msg = nullptr;
        rc = ldap_return_one_msg(ld, msgid, timeout != nullptr ? &budget : nullptr, &msg, table,
                                 status, chase, hoplimit);
        if (rc <= 0)
            break;
        // Tested before the elapsed time is charged, so a complete result is delivered even if the
        // budget ran out while its last message was read.
        if (is_last_msg(msg))
            goto complete;
        if (first == nullptr)
            first = msg;
        if (timeout != nullptr) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            long used = elapsed_usec(&last, &now);
            // Moves on with each message, so used is the time since the previous one and is taken
            // off the budget once. A clock that was set back gives -1, and the budget then stays
            // as it is.
            last = now;
            if (used > 0) {
                // With a budget of 2.500000 and 700000 used, 1800000 are left, which is split into
                // 1 s and 800000 microseconds. Exactly 0 left still allows one more poll; less
                // than 0 counts as a time-out.
                long left = (long)budget.tv_sec * 1000000L + (long)budget.tv_usec - used;
                if (left < 0) {
                    rc = 0;
                    break;
                }
                budget.tv_sec = left / 1000000L;
                budget.tv_usec = left % 1000000L;
            }
        }
    }
    if (rc == 0) {
        if (first != nullptr && ldap_msg_table_lock(table, ld, RESULT_SRC, __LINE__) == 0) {
            // Points the row back at the first message taken in this call, so that a later call
            // starts from there again and what was collected before the time-out is not skipped.
            table->mt_rows[msgid].row_next_unread = first;
            ldap_msg_table_unlock(table, ld, RESULT_SRC, __LINE__);
        }
        return 0;
    }
    // After a failure the collected messages are not handed out in part: the row is cleaned up and
    // the caller gets null.
    cleanup_table_and_references(ld, table, msgid);
    *res = nullptr;
    return -1;
complete:
    if (ldap_msg_table_lock(table, ld, RESULT_SRC, __LINE__) != 0) {
        *res = nullptr;
        return -1;
    }
    *res = table->mt_rows[msgid].row_chain_head;
    // The type comes from the tail, where the final result is, although *res points to the head.
    // An empty chain gives -1.
    rc = table->mt_rows[msgid].row_chain_tail != nullptr
             ? table->mt_rows[msgid].row_chain_tail->msg_type
             : -1;
    ldap_msg_table_unlock(table, ld, RESULT_SRC, __LINE__);
    return rc;
}

int ldap_result_int(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **res) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_result_int\n");
    // The code is written only where it changes: each write of a code other than the last one
    // takes ld_err_mutex, which all threads of the handle share.
    if (msgid < -1 || ld == nullptr || res == nullptr || ld->ld_servers == nullptr) {
        if (ld != nullptr)
            ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_result: Invalid parameter - msgid(%d), ld(%p), result(%p), "
                   "ld->ld_servers(%p)\n",
                   msgid, (void *)ld, (void *)res,
                   ld != nullptr ? (void *)ld->ld_servers : nullptr);
        return -1;
    }
    *res = nullptr;
    LDAPConn *conn = get_default_connection(ld);
    if (conn == nullptr || conn->lc_msgtable == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return -1;
    }
    LDAPMsgTable *table = conn->lc_msgtable;
    if (verify_msgid_n_acquire_row(ld, table, &msgid, all) != 0)
        return -1;
    ldap_set_lderrno_direct(ld, LDAP_SUCCESS, nullptr, nullptr);
    int chase_opt = 0;
    int hoplimit = 0;
    ldap_get_option_direct(ld, LDAP_OPT_REFERRALS, &chase_opt);
    ldap_get_option_direct(ld, LDAP_OPT_REFHOPLIMIT, &hoplimit);
    if (ldap_msg_table_lock(table, ld, RESULT_SRC, __LINE__) != 0)
        return -1;
    LDAPMsgTableRow *row = &table->mt_rows[msgid];
    int chase;
    if ((row->row_flags & ROW_REFOPTS_SET) != 0) {
        chase = (row->row_flags & ROW_CHASE_REFS) != 0;
        hoplimit = row->row_hop_limit;
    } else {
        chase = chase_opt == 1;
        if (chase) {
            row->row_flags |= ROW_CHASE_REFS;
            row->row_hop_limit = hoplimit;
        } else {
            row->row_flags &= ~ROW_CHASE_REFS;
        }
        row->row_flags |= ROW_REFOPTS_SET;
    }
    ldap_msg_table_unlock(table, ld, RESULT_SRC, __LINE__);
    int status = 0;
    int rc;
    if (all == 0) {
        rc = ldap_return_one_msg(ld, msgid, timeout, res, table, &status, chase, hoplimit);
        if (rc > 0 && *res != nullptr)
            (*res)->msg_flags |= MSG_SINGLE;
    } else {
        rc = ldap_return_all_msgs(ld, msgid, timeout, res, table, &status, chase, hoplimit);
    }
    return rc;
}

// Returns the type of the message, or of the last one when all is not 0; 0 means a time-out and -1
// a failure.
int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **res) {
    if (timeout != nullptr)
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_result entered ld(%p), msgid(%d), all (%d), timeout(tv_sec=%d, "
                   "tv_usec=%d), result(%p)\n",
                   (void *)ld, msgid, all, (int)timeout->tv_sec, (int)timeout->tv_usec,
                   (void *)res);
    else
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_result entered ld(%p), msgid(%d), all(%d), timeout(NULL), result(%p)\n",
                   (void *)ld, msgid, all, (void *)res);
    // A refused start is a failure (-1): its code, 89 or 129, would read as a message type.
    if (ldap_start_operation(ld) != 0)
        return -1;
    int rc = ldap_result_int(ld, msgid, all, timeout, res);
    // Set here for both modes, because ldap_return_all_msgs can find its budget used up without
    // setting an error.
    if (rc == 0)
        ldap_set_lderrno_direct(ld, LDAP_TIMEOUT, nullptr, nullptr);
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_result returning resulttype=%d\n", rc);
    return rc;
}

// Parsers of final results. Each decodes from a copy of the message's element, so the message
// itself can be parsed again.

int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *code, char **matched, char **text,
                      char ***referrals, LDAPControl ***controls, int freeit) {
    if (ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    if (matched != nullptr)
        *matched = nullptr;
    if (text != nullptr)
        *text = nullptr;
    if (referrals != nullptr)
        *referrals = nullptr;
    if (controls != nullptr)
        *controls = nullptr;
    // rc tells whether the decoding worked, result is what the server answered. An operation
    // refused by the server therefore gives rc 0 and the refusal in *code.
    int rc = 0;
    int result = 0;
    char *m = nullptr;
    char *t = nullptr;
    char **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    LDAPMessage *msg = res;
    // A message handed out alone (one-message mode) has no next, whatever its row holds.
    while (msg != nullptr &&
           (msg->msg_type == LDAP_RES_SEARCH_ENTRY || msg->msg_type == LDAP_RES_SEARCH_REFERENCE))
        msg = (msg->msg_flags & MSG_SINGLE) != 0 ? nullptr : msg->msg_next;
    if (msg == nullptr || msg->msg_ber == nullptr) {
        // Reached when res holds no final message, for instance when a single search entry was
        // passed.
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_result: NULLMSG passed\n");
        rc = 1;
    } else {
        // Copies the positions, not the bytes: decoding moves only the pointer of the copy. The
        // buffer is still that of the message, so freeit can be honoured only after the decoding.
        BerElement copy = *msg->msg_ber;
        // The response controls follow the whole operation, whatever fields it has after the
        // result (server SASL credentials, an extended response's name and value).
        uint32_t len = 0;
        char *op_end = nullptr;
        if (fber_peek_tag(&copy, &len) != LBER_ERROR) {
            BerElement header = copy;
            // Finds the end of the operation from its header. For 61 07 0a 01 00 04 00 04 00 the
            // header takes 2 bytes and len is 7, so op_end lies 9 bytes after the start. A length
            // beyond the data leaves op_end null and ends in LDAP_DECODING_ERROR.
            if (fber_skip_tag(&header, &len) != LBER_ERROR &&
                len <= static_cast<uint32_t>(header.ber_end - header.ber_ptr))
                op_end = header.ber_ptr + len;
        }
        if (op_end == nullptr || fber_scanf(&copy, "{iaa", &result, &m, &t) == LBER_ERROR) {
            rc = LDAP_DECODING_ERROR;
        } else {
            LDAP_TRACE(LDAP_TRC_API, "ldap_parse_result: msgid=%d, resulttype=%d, resultcode=%d\n",
                       msg->msg_id, msg->msg_type, result);
            // The comparison with op_end keeps a tag behind the operation from being taken for the
            // referral list. When the caller gives no place for the list, it is skipped instead of
            // decoded.
            if (result == LDAP_REFERRAL && copy.ber_ptr < op_end &&
                fber_peek_tag(&copy, &len) == 0xa3 &&
                (referrals != nullptr ? fber_scanf(&copy, "{v}", &refs) : fber_scanf(&copy, "x")) ==
                    LBER_ERROR)
                rc = LDAP_DECODING_ERROR;
            if (rc == 0 && controls != nullptr) {
                // Jumps over fields of the operation that were not scanned; get_ctrls_from_ber has
                // to start exactly behind the operation.
                copy.ber_ptr = op_end;
                rc = get_ctrls_from_ber(&copy, &ctrls);
            }
        }
    }
    // Frees from res and not from msg, because the loop above may have moved on from the head of
    // the chain. This also happens after a decoding error.
    if (freeit)
        ldap_msgfree(res);
    // The outputs are filled only when everything was decoded. Each value handed over is set to
    // null here, so the frees below release just what the caller did not ask for or what a failure
    // left over.
    if (rc == 0) {
        if (code != nullptr)
            *code = result;
        if (matched != nullptr) {
            *matched = m;
            m = nullptr;
        }
        if (text != nullptr) {
            *text = t;
            t = nullptr;
        }
        if (referrals != nullptr) {
            *referrals = refs;
            refs = nullptr;
        }
        if (controls != nullptr) {
            *controls = ctrls;
            ctrls = nullptr;
        }
    }
    free(m);
    free(t);
    ldap_value_free(refs);
    ldap_controls_free(ctrls);
    ldap_end_operation(ld);
    return rc;
}

// Returns the server's result code, or a local code when the message is unsuitable or cannot be
// decoded. An unsuitable message is refused before freeit is looked at and stays with the caller.
int ldap_parse_sasl_bind_result_direct(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                       int freeit) {
    LDAP_TRACE(LDAP_TRC_ALWAYS, "ldap_parse_sasl_bind_result_direct \n");
    ldap_set_lderrno_direct(ld, 0, nullptr, nullptr);
    if (servercredp != nullptr)
        *servercredp = nullptr;
    if (res == nullptr || res->msg_type != LDAP_RES_BIND || res->msg_ber == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    BerElement copy = *res->msg_ber;
    int result = 0;
    char *matched = nullptr;
    char *text = nullptr;
    int rc = 0;
    if (fber_scanf(&copy, "{iaa", &result, &matched, &text) == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
    } else if (servercredp != nullptr) {
        // serverSaslCreds [7]: opaque octets, never translated.
        uint32_t len = 0;
        // The credentials are delivered whatever the result code is: a bind still in progress
        // returns 14 and fills *servercredp all the same, as the next step of the exchange needs
        // them.
        if (fber_peek_tag(&copy, &len) == 0x87) {
            if (fber_get_stringal_w(&copy, servercredp) == LBER_ERROR)
                rc = LDAP_DECODING_ERROR;
        } else {
            LDAP_TRACE(LDAP_TRC_API, "ldap_parse_sasl_bind_result_direct: No credentials were "
                                     "returned from the server for the sasl_bind\n");
        }
    }
    if (freeit)
        ldap_msgfree(res);
    // The server's code becomes the return value only if the decoding succeeded, so a local error
    // is not overwritten.
    if (rc == 0 && result != 0) {
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_parse_sasl_bind_result_direct: msgrc in ldap_sasl_bind returned non-zero "
                   "value of 0x%x \n",
                   result);
        rc = result;
    }
    // The server's matched DN and text go with its code.
    ldap_set_lderrno_direct(ld, rc, rc == result ? matched : nullptr,
                            rc == result ? text : nullptr);
    free(matched);
    free(text);
    if (rc == 0)
        LDAP_TRACE(LDAP_TRC_API, "ldap_parse_sasl_bind_result_direct: rc=%d\n", rc);
    return rc;
}

// Runs the direct variant between the start and the end of an operation. If the start is refused,
// the message is neither parsed nor freed.
int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                int freeit) {
    LDAP_TRACE(LDAP_TRC_API,
               "ldap_parse_sasl_bind_result: ld(%p) res(%p)servercredp(%p) freeit(%d)\n",
               (void *)ld, (void *)res, (void *)servercredp, freeit);
    if (ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    ldap_set_lderrno_direct(ld, 0, nullptr, nullptr);
    int rc = ldap_parse_sasl_bind_result_direct(ld, res, servercredp, freeit);
    ldap_end_operation(ld);
    return rc;
}

namespace {

// Warning kinds by the inner tag: 1 seconds before expiration, 2 grace logins remaining.
int pwdpolicy_warning_kind(uint32_t tag) {
    // Another tag gives 0, the same value as no warning at all.
    return tag == 0x80 ? 1 : tag == 0x81 ? 2 : 0;
}

// One password-policy response value: 0 or 84, the outputs set on success.
int parse_pwdpolicy_value(const struct berval *value, int *err, int *warn, int *val) {
    BerElement *ber = fber_init2(value);
    if (ber == nullptr)
        return LDAP_NO_MEMORY;
    ber->ber_xlate_opt = 1;
    // The first tag inside the outer SEQUENCE selects the layout: 0x80 and 0xa0 are two encodings
    // of a warning, 0x81 is an error without a warning. A different tag leaves the outputs as they
    // were and still returns 0.
    int rc = 0;
    uint32_t tag = 0;
    uint32_t inner = 0;
    int number = 0;
    uint32_t len = 0;
    // An empty SEQUENCE (neither warning nor error, as servers send after a failed bind) is a
    // valid response.
    if (fber_peek_tag(ber, &len) == 0x30 && len == 0) {
        rc = 0;
    } else if (fber_scanf(ber, "{t", &tag) == LBER_ERROR) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_pwdpolicy_response: Bad fber_scanf for first tag\n");
        rc = LDAP_DECODING_ERROR;
    } else if (tag == 0x80) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_parse_pwdpolicy_response: have LDAP_PWDPOLICY_WARNING\n");
        // In this layout the number is an element of its own inside the inner tag, hence the extra
        // brace before the i. Under 0xa0 the number stands directly below the inner tag.
        if (fber_scanf(ber, "{") == LBER_ERROR ||
            fber_scanf(ber, "t{i", &inner, &number) == LBER_ERROR) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_pwdpolicy_response: bad fber_scanf(s) for "
                                       "LDAP_PWDPOLICY_WARNING\n");
            rc = LDAP_DECODING_ERROR;
        } else {
            *warn = pwdpolicy_warning_kind(inner);
            *val = number;
        }
    } else if (tag == 0xa0) {
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_parse_pwdpolicy_response: have OPENLDAP_PWDPOLICY_WARNING\n");
        // For 30 08 a0 03 81 01 02 81 01 00 the inner tag is 0x81 and the number 2, so *warn is 2
        // and *val is 2. The trailing 81 01 00 is then read as an error and gives *err 3.
        if (fber_scanf(ber, "{") == LBER_ERROR ||
            fber_scanf(ber, "ti", &inner, &number) == LBER_ERROR) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_pwdpolicy_response: bad fber_scanf(s) for "
                                       "OPENLDAP_PWDPOLICY_WARNING\n");
            rc = LDAP_DECODING_ERROR;
        } else {
            *warn = pwdpolicy_warning_kind(inner);
            *val = number;
            // The error after a warning is optional, so a scan that fails here does not spoil the
            // warning already decoded.
            if (ber->ber_ptr < ber->ber_end &&
                fber_scanf(ber, "ti", &inner, &number) != LBER_ERROR && inner == 0x81)
                *err = number + 3;
        }
    } else if (tag == 0x81) {
        // The layout is guessed from the bytes left: 81 01 05 has 3 and holds the number directly,
        // 81 03 0a 01 05 has 5 and wraps it in an element of its own.
        bool rfc = ber->ber_end - ber->ber_ptr < 4;
        // Keeps the position before the first attempt. If the guess was wrong, the other layout is
        // tried from the same place.
        BerElement start = *ber;
        int e = 0;
        LDAP_TRACE(LDAP_TRC_API, rfc ? "ldap_parse_pwdpolicy_response: LDAP_PWDPOLICY_ERROR (RFC)\n"
                                     : "ldap_parse_pwdpolicy_response: LDAP_PWDPOLICY_ERROR "
                                       "(nonRFC)\n");
        bool ok = fber_scanf(ber, rfc ? "e}" : "{e}}", &e) != LBER_ERROR;
        if (!ok) {
            *ber = start;
            ok = fber_scanf(ber, rfc ? "{e}}" : "e}", &e) != LBER_ERROR;
        }
        // The server's numbering starts at 0, which is already an error. Adding 3 keeps it apart
        // from the 0 that tells the caller no error was reported: 0 becomes 3 and 5 becomes 8.
        if (ok) {
            *err = e + 3;
        } else {
            LDAP_TRACE(LDAP_TRC_ERROR,
                       rfc ? "ldap_parse_pwdpolicy_response: both RFC decoding failed and non RFC "
                             "decoding failed.\n"
                           : "ldap_parse_pwdpolicy_response: both non RFC decoding failed and RFC "
                             "decoding failed.\n");
            rc = LDAP_DECODING_ERROR;
        }
    }
    fber_free(ber);
    return rc;
}

} // namespace

// Returns the server's code if it is not 0, and in that case oid, data and controls stay null. A
// message of the wrong kind is refused with LDAP_PARAM_ERROR and is not freed.
int ldap_parse_extended_result_direct(LDAP *ld, LDAPMessage *res, char **oid, struct berval **data,
                                      int freeit, LDAPControl ***controls) {
    if (controls != nullptr)
        *controls = nullptr;
    if (oid != nullptr)
        *oid = nullptr;
    if (data != nullptr)
        *data = nullptr;
    ldap_set_lderrno_direct(ld, LDAP_SUCCESS, nullptr, nullptr);
    if (!isValidLDAPMessage(res) || res->msg_type != LDAP_RES_EXTENDED || res->msg_ber == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    BerElement *ber = res->msg_ber;
    int code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    int rc;
    if (fber_scanf(ber, "{iaa", &code, &matched, &text) == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
    } else if (code != 0) {
        rc = code;
    } else {
        rc = 0;
        uint32_t len = 0;
        // The response name is optional, so its tag is peeked before the scan; a missing one
        // leaves *oid null and is no error.
        if (oid != nullptr && fber_peek_tag(ber, &len) == 0x8a) {
            if (fber_scanf(ber, "a", oid) == LBER_ERROR)
                rc = LDAP_DECODING_ERROR;
        } else {
            LDAP_TRACE(LDAP_TRC_API,
                       "ldap_parse_extended_result_direct: No optional oid returned\n");
        }
        if (rc == 0 && data != nullptr && fber_peek_tag(ber, &len) == 0x8b) {
            if (fber_scanf(ber, "O", data) == LBER_ERROR)
                rc = LDAP_DECODING_ERROR;
        } else if (rc == 0) {
            LDAP_TRACE(LDAP_TRC_API,
                       "ldap_parse_extended_result_direct: No optional data returned\n");
        }
        if (rc == 0 && controls != nullptr)
            rc = get_ctrls_from_ber(ber, controls);
    }
    // The server's matched DN and text go with its code, as for every other final result.
    ldap_set_lderrno_direct(ld, rc, matched, text);
    free(matched);
    free(text);
    // Comes last, after the error is stored, and only for the value 1.
    if (freeit == 1)
        ldap_msgfree_direct(res);
    return rc;
}

// Brackets the direct variant with the start and the end of an operation. When the start is
// refused, the outputs are not touched and the message stays with the caller.
int ldap_parse_extended_result_w_controls(LDAP *ld, LDAPMessage *res, char **oid,
                                          struct berval **data, int freeit,
                                          LDAPControl ***controls) {
    LDAP_TRACE(LDAP_TRC_API,
               "ldap_parse_extended_result: ld(%p), res(%p), resultoidp(%p), resultdata(%p), "
               "freeit(%d)\n",
               (void *)ld, (void *)res, (void *)oid, (void *)data, freeit);
    if (ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    ldap_set_lderrno_direct(ld, LDAP_SUCCESS, nullptr, nullptr);
    int rc = ldap_parse_extended_result_direct(ld, res, oid, data, freeit, controls);
    ldap_end_operation(ld);
    return rc;
}

int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **oid, struct berval **data,
                               int freeit) {
    // The null for controls makes the direct variant leave the response controls undecoded.
    return ldap_parse_extended_result_w_controls(ld, res, oid, data, freeit, nullptr);
}

// Walks a null-terminated list of controls and needs no handle, so errors are reported through the
// return value alone. Without a matching control it returns 0 with all three outputs at 0, the
// same as for an empty response.
int ldap_parse_pwdpolicy_response(LDAPControl **controls, int *err, int *warn, int *val) {
    if (controls == nullptr || err == nullptr || warn == nullptr || val == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_parse_pwdpolicy_response: Bad params serverControls(%p), controlerr(%p), "
                   "controlwarn(%p), controlres(%p)\n",
                   (void *)controls, (void *)err, (void *)warn, (void *)val);
        return LDAP_PARAM_ERROR;
    }
    *err = 0;
    *warn = 0;
    *val = 0;
    for (LDAPControl **c = controls; *c != nullptr; c++) {
        if ((*c)->ctl_oid == nullptr || strcmp((*c)->ctl_oid, "1.3.6.1.4.1.42.2.27.8.5.1") != 0 ||
            (*c)->ctl_value.bv_val == nullptr)
            continue;
        // The loop goes on after a match, so a second control of this kind overwrites the outputs
        // for which it carries a value.
        int rc = parse_pwdpolicy_value(&(*c)->ctl_value, err, warn, val);
        // Wipes what this value or an earlier control has already set, so a failure does not leave
        // half a result with the caller.
        if (rc != 0) {
            *err = 0;
            *warn = 0;
            *val = 0;
            return LDAP_DECODING_ERROR;
        }
    }
    return 0;
}
