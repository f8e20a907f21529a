// Result retrieval. There is no reader thread: a thread waiting for its results reads one message
// at a time from the socket under lc_read_mutex, queues it and files the queue (ldap_table). The
// half-read message of a time-out stays with the table for the next reader.
#include "ldap_result.h"

#include "debug.h"
#include "fber_io.h"
#include "fdecode.h"
#include "ldap_clientosutils.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_queue.h"
#include "ldap_referrals.h"
#include "ldap_table.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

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
    for (;;) {
        uint32_t tag = fber_get_next_nb(&conn->lc_sb, *ber, state);
        if (tag == LBER_WOULDBLOCK) {
            if (timeout != nullptr && timeout->tv_usec > 999999)
                LDAP_TRACE(LDAP_TRC_ERROR,
                           "wait_for_message: BAD TIMEOUT value received. tv_sec=%ld  "
                           "tv_usec=%ld \n",
                           (long)timeout->tv_sec, (long)timeout->tv_usec);
            struct timeval tv;
            struct timeval *wait = nullptr;
            if (timeout != nullptr) {
                tv = *timeout; // select may change its argument
                wait = &tv;
            }
            int rc = fber_select(&conn->lc_sb, wait);
            if (rc == 0)
                return -2;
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
        return tag == LBER_ERROR ? -1 : 1;
    }
}

// An unsolicited notification (id 0, extended response): decoded for the notice of
// disconnection and discarded.
static void handle_notification(LDAP *ld, LDAPMessage *msg) {
    int code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    char *name = nullptr;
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
    free_msg(msg, 0);
}

// Reads one message into the table's partial message and queues it. lc_read_mutex held.
// 1 queued, -2 time-out (the partial message kept), -1 read failure, -3 notification,
// -90 out of memory.
static int read_one(LDAP *ld, LDAPConn *conn, LDAPMsgTable *table, struct timeval *timeout) {
    LDAPMessage *msg = nullptr;
    store_temporary_msg(table, &msg, 0);
    if (msg == nullptr) {
        msg = ldap_msginit(conn);
        if (msg == nullptr) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_get_msg: Failed with memory error\n");
            return -LDAP_NO_MEMORY;
        }
        msg->msg_ber = alloc_ber_with_options(ld, 1);
        if (msg->msg_ber == nullptr) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_get_msg: Failed to alloc memory\n");
            free_msg(msg, 0);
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
    if (put_msg_in_queue(table, msg) != 0) {
        free_msg(msg, 0);
        return -1;
    }
    return 1;
}

// Messages read in one turn at most: what the socket already holds is read without waiting,
// so that one reader serves many waiting threads per turn.
enum { READ_BATCH = 64 };

int ldap_get_msg(LDAP *ld, LDAPConn *conn, struct timeval *timeout) {
    if (conn == nullptr || conn->lc_msgtable == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return -1;
    }
    if (conn->lc_sock_error == 1) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_get_msg: Socket connection was closed earlier\n");
        ldap_set_lderrno_direct(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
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
    int rc = read_one(ld, conn, table, timeout);
    struct timeval now = {0, 0};
    for (int n = 1; rc == 1 && n < READ_BATCH; n++) {
        int more = read_one(ld, conn, table, &now);
        if (more == -1)
            conn->lc_sock_error = 1; // the next read reports it; this turn's messages count
        if (more == -3)
            rc = -3; // a notice of disconnection reaches the waiting caller like a lone one
        if (more != 1)
            break;
    }
    conn->lc_reader = 0;
    ldap_mutex_unlock_traced(&conn->lc_read_mutex, RESULT_SRC, __LINE__);
    if (rc == -1) {
        conn->lc_sock_error = 1;
        ldap_set_lderrno_direct(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
        return -1;
    }
    if (rc == -2) {
        conn->lc_sock_error = 0;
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
    return ldap_msg_table_get_message(ld, table, &msgid, timeout, res);
}

// Takes the next message of the referral child of row msgid and merges it into the row.
// Returns the type of the message delivered, 0 or -1.
static int return_from_child(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res,
                             LDAPMsgTable *table, int *status, int chase, int hoplimit,
                             LDAPRowLink *child) {
    LDAPMsgTable *ctable = child->link_table;
    int crow = child->link_row;
    LDAPMessage *msg = nullptr;
    int rc = ldap_return_one_msg(ld, crow, timeout, &msg, ctable, status, 1, hoplimit - 1);
    if (rc == 0)
        return 0;
    if (rc < 0) {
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
        return ldap_return_one_msg(ld, msgid, timeout, res, table, status, chase, hoplimit);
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
    return ldap_return_one_msg(ld, msgid, timeout, res, table, status, chase, hoplimit);
}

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
        child = *table->mt_rows[msgid].row_child;
        has_child = 1;
    }
    ldap_msg_table_unlock(table, ld, RESULT_SRC, __LINE__);
    if (has_child)
        return return_from_child(ld, msgid, timeout, res, table, status, chase, hoplimit, &child);
    int rc;
    for (;;) {
        LDAPMessage *msg = nullptr;
        rc = ldap_get_result(ld, msgid, timeout, &msg, table);
        if (rc <= 0)
            break;
        if (!chase || rc == LDAP_RES_SEARCH_ENTRY || rc == LDAP_RES_BIND) {
            *res = msg;
            break;
        }
        LDAPMessage *out = nullptr;
        rc = look_for_referrals(ld, msg, &out, timeout, status, hoplimit);
        if (rc == -1) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_return_one_msg: error at referral chasing. Continue "
                                     "with next referral (if any)\n");
            continue;
        }
        *res = out;
        break;
    }
    if (rc < 0 && ldap_get_errno_direct(ld) == LDAP_PARAM_ERROR)
        cleanup_table_and_references(ld, table, msgid);
    LDAP_TRACE(LDAP_TRC_API, "ldap_return_one_msg: rc=%d\n", rc);
    return rc;
}

// Seconds and microseconds from a to b; -1 when b is before a.
static long elapsed_usec(const struct timeval *a, const struct timeval *b) {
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
        if (is_last_msg(msg))
            goto complete;
        if (first == nullptr)
            first = msg;
        if (timeout != nullptr) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            long used = elapsed_usec(&last, &now);
            last = now;
            if (used > 0) {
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
            table->mt_rows[msgid].row_next_unread = first;
            ldap_msg_table_unlock(table, ld, RESULT_SRC, __LINE__);
        }
        return 0;
    }
    cleanup_table_and_references(ld, table, msgid);
    *res = nullptr;
    return -1;
complete:
    if (ldap_msg_table_lock(table, ld, RESULT_SRC, __LINE__) != 0) {
        *res = nullptr;
        return -1;
    }
    *res = table->mt_rows[msgid].row_chain_head;
    rc = table->mt_rows[msgid].row_chain_tail != nullptr
             ? table->mt_rows[msgid].row_chain_tail->msg_type
             : -1;
    ldap_msg_table_unlock(table, ld, RESULT_SRC, __LINE__);
    return rc;
}

int ldap_result_int(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **res) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_result_int\n");
    if (ld != nullptr)
        ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    if (msgid < -1 || ld == nullptr || res == nullptr || ld->ld_servers == nullptr) {
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_result: Invalid parameter - msgid(%d), ld(%p), result(%p), "
                   "ld->ld_servers(%p)\n",
                   msgid, (void *)ld, (void *)res,
                   ld != nullptr ? (void *)ld->ld_servers : nullptr);
        return -1;
    }
    *res = nullptr;
    LDAPConn *conn = get_default_connection(ld);
    if (conn == nullptr || conn->lc_msgtable == nullptr)
        return -1;
    LDAPMsgTable *table = conn->lc_msgtable;
    if (verify_msgid_n_acquire_row(ld, table, &msgid, all) != 0)
        return -1;
    ldap_set_lderrno_direct(ld, LDAP_SUCCESS, nullptr, nullptr);
    int chase_opt = 0;
    int hoplimit = 0;
    if (ldap_get_option(ld, LDAP_OPT_REFERRALS, &chase_opt) != 0 ||
        ldap_get_option(ld, LDAP_OPT_REFHOPLIMIT, &hoplimit) != 0)
        return -1;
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
    if (rc == 0)
        ldap_set_lderrno_direct(ld, LDAP_TIMEOUT, nullptr, nullptr);
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_result returning resulttype=%d\n", rc);
    return rc;
}
