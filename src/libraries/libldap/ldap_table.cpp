// The message table of one connection. A message id is the index of its row, so filing a
// response is an array access. Threads meet here: any waiting thread reads the socket for all
// (ldap_get_msg), queues what it read and files the queue; each thread collects only the rows it
// owns. mt_lock is released around every socket read.
#include "ldap_table.h"

#include "debug.h"
#include "fber_io.h"
#include "fdecode.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_queue.h"
#include "ldap_referrals.h"
#include "ldap_values.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_utils.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Passed together with __LINE__ to the traced mutex calls, so a lock, unlock or init is tied to
// its place in this source.
static const char TABLE_SRC[] = "src/libraries/libldap/ldap_table";

// Returns the mutex call's own result, 0 on success. Callers turn a failure into LDAP_MUTEX_ERROR,
// -1 or an early return. ld may be null, for instance when the table has no connection yet; the
// failure is then reported through the result alone.
int ldap_msg_table_lock(LDAPMsgTable *table, LDAP *ld, const char *file, int line) {
    int rc = ldap_mutex_lock_traced(&table->mt_lock, file, line);
    if (rc != 0 && ld != nullptr)
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
    return rc;
}

int ldap_msg_table_unlock(LDAPMsgTable *table, LDAP *ld, const char *file, int line) {
    // The sleepers woken by what was filed meanwhile are signalled once the lock is free, so
    // that they do not wake only to wait for it; their conditions stay where they are.
    pthread_cond_t *wake[LDAP_TBL_WAKE_MAX];
    int n = table->mt_nwake;
    if (n > 0)
        memcpy(wake, table->mt_wake, (size_t)n * sizeof(wake[0]));
    table->mt_nwake = 0;
    int rc = ldap_mutex_unlock_traced(&table->mt_lock, file, line);
    if (rc != 0 && ld != nullptr)
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
    for (int i = 0; i < n; i++)
        pthread_cond_signal(wake[i]);
    return rc;
}

// Has the sleeper on `cond` signalled when mt_lock is released; signals it at once when the
// list is full. mt_lock held.
static void wake_later(LDAPMsgTable *table, pthread_cond_t *cond) {
    int n = table->mt_nwake;
    if (n > 0 && table->mt_wake[n - 1] == cond)
        return; // the messages of one operation tend to come together
    if (n == LDAP_TBL_WAKE_MAX) {
        pthread_cond_signal(cond);
        return;
    }
    table->mt_wake[n] = cond;
    table->mt_nwake = n + 1;
}

// Signals now what waits for the release of mt_lock: the caller is about to release it by
// sleeping. mt_lock held.
static void wake_now(LDAPMsgTable *table) {
    for (int i = 0; i < table->mt_nwake; i++)
        pthread_cond_signal(table->mt_wake[i]);
    table->mt_nwake = 0;
}

// Rows' conditions come in blocks of this many.
static constexpr unsigned WAIT_BLOCK = 64;

// The condition of row `id`, made on first use; null when memory is short. mt_lock held.
static pthread_cond_t *row_cond(LDAPMsgTable *table, unsigned id) {
    unsigned block = id / WAIT_BLOCK;
    if (block >= table->mt_wait_blocks) {
        unsigned n = block + 1;
        pthread_cond_t **blocks =
            (pthread_cond_t **)realloc(table->mt_wait_conds, n * sizeof(*blocks));
        if (blocks == nullptr)
            return nullptr;
        for (unsigned i = table->mt_wait_blocks; i < n; i++)
            blocks[i] = nullptr;
        table->mt_wait_conds = blocks;
        table->mt_wait_blocks = n;
    }
    if (table->mt_wait_conds[block] == nullptr) {
        pthread_cond_t *conds = (pthread_cond_t *)malloc(WAIT_BLOCK * sizeof(*conds));
        if (conds == nullptr)
            return nullptr;
        for (unsigned i = 0; i < WAIT_BLOCK; i++)
            pthread_cond_init(&conds[i], nullptr);
        table->mt_wait_conds[block] = conds;
    }
    return &table->mt_wait_conds[block][id % WAIT_BLOCK];
}

#define TABLE_LOCK(t, ld) ldap_msg_table_lock((t), (ld), TABLE_SRC, __LINE__)
#define TABLE_UNLOCK(t, ld) ldap_msg_table_unlock((t), (ld), TABLE_SRC, __LINE__)

static void set_code(LDAP *ld, int code) {
    if (ld != nullptr)
        ldap_set_lderrno_direct(ld, code, nullptr, nullptr);
}

// The table's locks are held for a few hundred instructions at a time by every thread of the
// connection: a thread that finds one taken spins briefly before it sleeps, which spares most
// sleeps and wake-ups when many threads share the connection.
static int init_adaptive_mutex(pthread_mutex_t *mutex, int line) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc == 0)
        LDAP_TRACE(LDAP_TRC_MUTEX, "MUTEX %p %s %d\n", (void *)mutex, TABLE_SRC, line);
    return rc;
}

LDAPMsgTable *ldap_msg_table_init(int rows) {
    if (rows < 1)
        return nullptr;
    LDAPMsgTable *table = (LDAPMsgTable *)calloc(1, sizeof(LDAPMsgTable));
    if (table == nullptr)
        return nullptr;
    table->mt_rows = (LDAPMsgTableRow *)calloc((size_t)rows, sizeof(LDAPMsgTableRow));
    if (table->mt_rows == nullptr) {
        free(table);
        return nullptr;
    }
    table->mt_free = rows;
    table->mt_size = (unsigned)rows;
    int rc = init_adaptive_mutex(&table->mt_lock, __LINE__);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_msg_table_init: pthread_mutex_init failed for table lock, errno %d\n", rc);
        goto fail_rows;
    }
    rc = init_adaptive_mutex(&table->mt_queue_lock, __LINE__);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_msg_table_init: pthread_mutex_init failed for queue lock, errno %d\n", rc);
        pthread_mutex_destroy(&table->mt_lock);
        goto fail_rows;
    }
    return table;
fail_rows:
    free(table->mt_rows);
    free(table);
    return nullptr;
}

// Frees everything a row holds and zeroes it. mt_lock held (or the table is private).
static void release_row(LDAPMsgTableRow *row) {
    free_msg(row->row_request, 0);
    free_msg(row->row_chain_head, 1);
    free(row->row_parent);
    free(row->row_child);
    free(row->row_referral_text);
    free_msg(row->row_saved_result, 0);
    ldap_value_free(row->row_chased_urls);
    memset(row, 0, sizeof(*row));
}

void ldap_msg_table_free(LDAPMsgTable *table) {
    if (table == nullptr)
        return;
    for (unsigned i = 0; i < table->mt_size; i++) {
        LDAPMsgTableRow *row = &table->mt_rows[i];
        if ((row->row_flags & ROW_IN_USE) != 0 || row->row_chain_head != nullptr)
            release_row(row);
    }
    free_msg(table->mt_queue_head, 1);
    free_msg(table->mt_partial_msg, 0);
    for (unsigned b = 0; b < table->mt_wait_blocks; b++) {
        if (table->mt_wait_conds[b] == nullptr)
            continue;
        for (unsigned i = 0; i < WAIT_BLOCK; i++)
            pthread_cond_destroy(&table->mt_wait_conds[b][i]);
        free(table->mt_wait_conds[b]);
    }
    free(table->mt_wait_conds);
    free(table->mt_rows);
    pthread_mutex_destroy(&table->mt_queue_lock);
    pthread_mutex_destroy(&table->mt_lock);
    free(table);
}

// Grows the table by LDAP_TBL_GROWTH rows. mt_lock held. 0 or -1.
static int grow_table(LDAPMsgTable *table) {
    unsigned size = table->mt_size + LDAP_TBL_GROWTH;
    if (size > LDAP_MAX_TBL_SIZE) {
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_msg_table_get_next_msgid: cannot grow beyond LDAP_MAX_TBL_SIZE==%d "
                   "rows!\n",
                   LDAP_MAX_TBL_SIZE);
        return -1;
    }
    // Growth allocates a new array and frees the old one. A row pointer taken earlier is therefore
    // stale once mt_lock has been released and taken again, and must be computed anew from the
    // index. Messages are separate allocations, so pointers to them stay valid. If the allocation
    // fails, the old table is left untouched.
    LDAPMsgTableRow *rows = (LDAPMsgTableRow *)calloc(size, sizeof(LDAPMsgTableRow));
    if (rows == nullptr) {
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_msg_table_get_next_msgid: NO_MEMORY to allocate table w/ %d rows x %d "
                   "bytes!\n",
                   (int)size, (int)sizeof(LDAPMsgTableRow));
        return -1;
    }
    memcpy(rows, table->mt_rows, table->mt_size * sizeof(LDAPMsgTableRow));
    free(table->mt_rows);
    table->mt_rows = rows;
    table->mt_size = size;
    table->mt_free += LDAP_TBL_GROWTH;
    LDAP_TRACE(LDAP_TRC_API, "ldap_msg_table_get_next_msgid: table size increased to %d\n",
               (int)size);
    return 0;
}

// Hands out a message id by marking its row in use, searching upwards from the last id given so
// that a released id is not reused at once. Returns -1 when the table is null, cannot be locked or
// cannot grow. The id is given back with ldap_msg_table_release_msgid or one of the functions here
// that release a finished row.
int ldap_msg_table_get_next_msgid(LDAPMsgTable *table) {
    if (table == nullptr) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_msg_table_get_next_msgid: NULL table passed - Error.\n");
        return -1;
    }
    LDAP *ld = table->mt_conn != nullptr ? table->mt_conn->lc_ld : nullptr;
    int rc = TABLE_LOCK(table, ld);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_msg_table_get_next_msgid: failed to lock table, rc=%d\n",
                   rc);
        return -1;
    }
    int id = -1;
    // One free row means that just row 0 is left, and that one is reserved for messages with id 0.
    // Growing here guarantees that the searches below find a row.
    if (table->mt_free <= 1 && grow_table(table) != 0)
        goto done;
    // Example with 5 rows, last id 3 and rows 1, 3 and 4 in use: this loop finds row 4 taken and
    // ends, then the next loop wraps round to row 1, taken, and row 2, free, so the id is 2.
    for (unsigned i = (unsigned)table->mt_last_msgid + 1; i < table->mt_size; i++) {
        if ((table->mt_rows[i].row_flags & ROW_IN_USE) == 0) {
            id = (int)i;
            break;
        }
    }
    for (int i = 1; id < 0 && i <= table->mt_last_msgid && i < (int)table->mt_size; i++) {
        if ((table->mt_rows[i].row_flags & ROW_IN_USE) == 0)
            id = i;
    }
    if (id > 0) {
        table->mt_rows[id].row_flags |= ROW_IN_USE;
        // The zeroed row would read as a hop limit of 0, so -1 is stored to tell "not set" from a
        // real limit.
        table->mt_rows[id].row_hop_limit = -1;
        table->mt_free--;
        table->mt_last_msgid = id;
    }
done:
    TABLE_UNLOCK(table, ld);
    return id;
}

// For callers that already hold mt_lock. The request, the chain and the kept results in the row
// are freed with it, so pointers to them must not be used afterwards. An id outside the table is
// ignored.
void ldap_msg_table_release_msgid_direct(LDAPMsgTable *table, int id) {
    if (table == nullptr || id < 0 || (unsigned)id >= table->mt_size)
        return;
    LDAPMsgTableRow *row = &table->mt_rows[id];
    // Only a row that was handed out counts towards mt_free; releasing a free row (or row 0)
    // must not make the count drift.
    int was_in_use = (row->row_flags & ROW_IN_USE) != 0;
    release_row(row);
    if (was_in_use)
        table->mt_free++;
}

int ldap_msg_table_release_msgid(LDAPMsgTable *table, int id) {
    if (table == nullptr)
        return LDAP_PARAM_ERROR;
    LDAP *ld = table->mt_conn != nullptr ? table->mt_conn->lc_ld : nullptr;
    if (TABLE_LOCK(table, ld) != 0)
        return LDAP_MUTEX_ERROR;
    ldap_msg_table_release_msgid_direct(table, id);
    TABLE_UNLOCK(table, ld);
    return 0;
}

// Files the request in the row of its id and then writes it to the connection. *stored tells the
// caller whether the request was put in the table: once it is 1, the row refers to the request,
// and releasing the row frees it.
int ldap_msg_table_send_message(LDAPMsgTable *table, LDAP *ld, LDAPMessage *request, int *stored,
                                struct timeval *timeout) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_msg_table_send_message entered: table=%p msg=%p msgid=%d\n",
               (void *)table, (void *)request, request != nullptr ? request->msg_id : -1);
    if (stored != nullptr)
        *stored = 0;
    set_code(ld, LDAP_SUCCESS);
    // Id 0 is refused because row 0 belongs to messages that answer no request.
    if (table == nullptr || request == nullptr || stored == nullptr || request->msg_id <= 0) {
        set_code(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    if (TABLE_LOCK(table, ld) != 0)
        return LDAP_MUTEX_ERROR;
    if ((unsigned)request->msg_id >= table->mt_size ||
        (table->mt_rows[request->msg_id].row_flags & ROW_IN_USE) == 0 ||
        table->mt_rows[request->msg_id].row_request != nullptr) {
        // Only an id handed out by this table and not yet used can carry a request.
        TABLE_UNLOCK(table, ld);
        set_code(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    // The request has to be in its row before it is written. Another thread may read the response
    // before ldap_write_msg returns, and put_msg_in_table turns away a response whose row has no
    // request.
    table->mt_rows[request->msg_id].row_request = request;
    *stored = 1;
    // The write runs without mt_lock, so a slow send does not keep other threads from filing or
    // collecting responses.
    TABLE_UNLOCK(table, ld);

    int rc = ldap_write_msg(ld, request, timeout);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_msg_table_send_message: failed to send request message, rc=%d, removing "
                   "request msg from table\n",
                   rc);
        if (TABLE_LOCK(table, ld) != 0) {
            LDAP_TRACE(LDAP_TRC_API,
                       "ldap_msg_table_send_message: failed to get table lock, row %d now unusable",
                       request->msg_id);
            return LDAP_MUTEX_ERROR;
        }
        TABLE_UNLOCK(table, ld);
        return rc;
    }
    LDAP_TRACE(LDAP_TRC_API, "ldap_msg_table_send_message: returning rc=%d\n", rc);
    return 0;
}

// True when a wait on this row could bring nothing more: the final response was filed, it has been
// read, and no referral child can still add messages.
static int row_is_exhausted(const LDAPMsgTableRow *row) {
    return (row->row_flags & ROW_DONE) != 0 && row->row_next_unread == nullptr &&
           row->row_child == nullptr;
}

// Chooses a row for a wait for any message (id -1). mt_lock held.
static int acquire_any_row(LDAP *ld, LDAPMsgTable *table, int *id, int all, pthread_t self) {
    // Row 0 is not scanned, so 0 can stand for "no candidate". The scan does two jobs at once: it
    // looks for a row this thread already owns and still has something to get from, which wins,
    // and it remembers the lowest row with a request and no owner.
    int candidate = 0;
    for (unsigned i = 1; i < table->mt_size; i++) {
        LDAPMsgTableRow *row = &table->mt_rows[i];
        if (row->row_owner != 0 && pthread_equal(row->row_owner, self) &&
            ((row->row_flags & ROW_DONE) == 0 || row->row_next_unread != nullptr)) {
            LDAP_TRACE(LDAP_TRC_API,
                       "ldap_get_msg_any: found a pre-occupied row for this thread, row-id = %d\n",
                       (int)i);
            *id = (int)i;
            return 0;
        }
        if (candidate == 0 && row->row_request != nullptr && row->row_owner == 0)
            candidate = (int)i;
    }
    if (candidate == 0) {
        // With nothing to wait for, a request for a complete set of responses is an error, while a
        // wait for a single message falls back to row 0, where messages without a request arrive.
        if (all) {
            LDAP_TRACE(LDAP_TRC_API, "Error - ldap_get_msg_any: No free row available in table "
                                     "for msgid=LDAP_RES_ANY\n");
            set_code(ld, LDAP_PARAM_ERROR);
            return LDAP_PARAM_ERROR;
        }
        LDAP_TRACE(LDAP_TRC_API, "ldap_get_msg_any: returning msgid=0\n");
        *id = 0;
        return 0;
    }
    int chosen = 0;
    int last = table->mt_last_any_row;
    // Starts after the row chosen last time, so low ids do not starve higher ones. With unowned
    // requests in rows 2, 5 and 7 and last = 5, row 7 is taken. On the next call, with last = 7
    // and nothing beyond it, the choice falls back to candidate 2.
    if (last != 0 && last != (int)table->mt_size - 1) {
        for (unsigned i = (unsigned)last + 1; i < table->mt_size; i++) {
            if (table->mt_rows[i].row_request != nullptr && table->mt_rows[i].row_owner == 0) {
                chosen = (int)i;
                break;
            }
        }
    }
    if (chosen == 0)
        chosen = candidate;
    table->mt_last_any_row = chosen;
    table->mt_rows[chosen].row_owner = self;
    LDAP_TRACE(LDAP_TRC_API, "ldap_get_msg_any: will take row-id = %d\n", chosen);
    *id = chosen;
    return 0;
}

// Settles which row the calling thread will wait on and makes the thread its owner, so two threads
// cannot collect the same responses. An id of -1 is replaced by the chosen one. Returns 0,
// LDAP_PARAM_ERROR for a bad argument or id, LDAP_MUTEX_ERROR, or -1 with LDAP_LOCAL_ERROR when
// the row is refused.
int verify_msgid_n_acquire_row(LDAP *ld, LDAPMsgTable *table, int *id, int all) {
    if (table == nullptr || id == nullptr) {
        set_code(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    if (TABLE_LOCK(table, ld) != 0)
        return LDAP_MUTEX_ERROR;
    pthread_t self = pthread_self();
    int rc = 0;
    if (*id != -1 && (*id < -1 || (unsigned)*id >= table->mt_size)) {
        LDAP_TRACE(LDAP_TRC_API, "verify_msgid_n_acquire_row: Bad msgid %d\n", *id);
        set_code(ld, LDAP_PARAM_ERROR);
        rc = LDAP_PARAM_ERROR;
    } else if (*id == -1) {
        rc = acquire_any_row(ld, table, id, all, self);
        if (rc != 0)
            LDAP_TRACE(LDAP_TRC_API,
                       "verify_msgid_n_acquire_row: No free row available for this thread\n");
    } else {
        int refused = 0;
        // Row 0 gets no owner, so several threads may wait on it. It has no final response either,
        // so asking for all of its messages could not end and is refused.
        if (*id == 0) {
            if (all) {
                LDAP_TRACE(LDAP_TRC_API,
                           "verify_acquire_row: LDAP_MSG_ALL asked for msgid=0 - Error\n");
                refused = 1;
            }
        } else {
            LDAPMsgTableRow *row = &table->mt_rows[*id];
            if (row->row_request == nullptr) {
                LDAP_TRACE(LDAP_TRC_API, "verify_acquire_row: no request msg present and msgid "
                                         "is non-zero - Error\n");
                refused = 1;
            } else if (row->row_owner != 0 && !pthread_equal(row->row_owner, self)) {
                refused = 1;
            } else {
                row->row_owner = self;
                if (row_is_exhausted(row))
                    refused = 1;
            }
        }
        if (refused) {
            LDAP_TRACE(LDAP_TRC_API, "verify_msgid_n_acquire_row: Unable to lock the row\n");
            set_code(ld, LDAP_LOCAL_ERROR);
            rc = -1;
        }
    }
    TABLE_UNLOCK(table, ld);
    LDAP_TRACE(LDAP_TRC_API, "verify_msgid_n_acquire_row: returning msgid=%d\n", *id);
    return rc;
}

// The caller holds mt_lock. The unread pointer is left alone on purpose: put_msg_in_table sets it
// for a new arrival, while deliver_kept_result hands its message out directly and must not have it
// delivered twice.
void append_to_chain(LDAPMsgTableRow *row, LDAPMessage *msg) {
    msg->msg_next = nullptr;
    msg->msg_prev = row->row_chain_tail;
    if (row->row_chain_tail != nullptr)
        row->row_chain_tail->msg_next = msg;
    else
        row->row_chain_head = msg;
    row->row_chain_tail = msg;
}

int put_msg_in_table(LDAPMsgTable *table, LDAPMessage *msg) {
    if (table == nullptr || msg == nullptr)
        return LDAP_PARAM_ERROR;
    if (msg->msg_id < 0 || (unsigned)msg->msg_id >= table->mt_size) {
        LDAP_TRACE(LDAP_TRC_API, "put_msg_in_table: BAD Msg (%d), throw it.\n", msg->msg_id);
        return LDAP_OTHER;
    }
    LDAPMsgTableRow *row = &table->mt_rows[msg->msg_id];
    if (msg->msg_id != 0 && row->row_request == nullptr) {
        LDAP_TRACE(LDAP_TRC_API, "put_msg_in_table: No corresponding request msg found.\n");
        return LDAP_OTHER;
    }
    append_to_chain(row, msg);
    if (row->row_next_unread == nullptr)
        row->row_next_unread = msg;
    table->mt_filed.fetch_add(1, std::memory_order_release);
    if (row->row_waiter != nullptr)
        wake_later(table, row->row_waiter);
    if (msg->msg_id != 0 && is_last_msg(msg)) {
        row->row_flags |= ROW_DONE;
        if ((row->row_flags & ROW_DISCARD) != 0)
            ldap_msg_table_release_msgid_direct(table, msg->msg_id);
    }
    return 0;
}

// Moves the unread pointer on and returns the message's type, or 0 when nothing is unread. The
// message stays linked in the chain until remove_msg_from_table takes it out. The caller holds
// mt_lock.
int get_msg_from_table(LDAPMsgTableRow *row, LDAPMessage **msg) {
    LDAPMessage *m = row->row_next_unread;
    if (m == nullptr)
        return 0;
    row->row_next_unread = m->msg_next;
    *msg = m;
    return m->msg_type;
}

// Row done and nothing unread: deliver what referral chasing kept back, if anything.
// mt_lock held. Type of the message handed out, or -1 with the code set.
static int deliver_kept_result(LDAP *ld, LDAPMsgTableRow *row, LDAPMessage **msg) {
    LDAPMessage *m = nullptr;
    if (row->row_child != nullptr) {
        set_code(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    if (row->row_referral_text == nullptr && row->row_saved_result == nullptr) {
        set_code(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    // The final result was the referral, taken out of the chain: nothing of the server's is left.
    m = build_referral_outcome(row, nullptr);
    if (m == nullptr) {
        set_code(ld, LDAP_NO_MEMORY);
        return -1;
    }
    append_to_chain(row, m);
    *msg = m;
    return m->msg_type;
}

// The condition a thread sleeps on when its row's condition is taken by another sleeper (row 0)
// or cannot be made: nobody signals it, the sleep is a short poll.
static thread_local pthread_cond_t thread_waiter = PTHREAD_COND_INITIALIZER;

// Pauses a waiter spins before it sleeps. With 16 threads searching on one handle, 2,000 pauses
// doubled the CPU per search and gave no more searches per second; 50 spend about what no spin
// spends and keep the throughput.
static constexpr int FILED_SPIN_PAUSES = 50;

// Spins (without mt_lock) until a message is filed in the table or a few microseconds passed.
static void spin_until_filed(LDAPMsgTable *table, unsigned seen) {
    for (int spin = 0; spin < FILED_SPIN_PAUSES; spin++) {
        if (table->mt_filed.load(std::memory_order_acquire) != seen)
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// The reader leaves the socket: one thread still waiting (other than for row `self`) takes over
// reading. mt_lock held.
static void wake_next_reader(LDAPMsgTable *table, int self) {
    if (table->mt_waiters == 0)
        return; // the common case of one thread: no scan of the rows per message
    for (unsigned i = 0; i < table->mt_size; i++) {
        LDAPMsgTableRow *row = &table->mt_rows[i];
        if (row->row_waiter != nullptr && (int)i != self && row->row_next_unread == nullptr) {
            wake_later(table, row->row_waiter);
            return;
        }
    }
}

// The absolute time `timeout` from now, for pthread_cond_timedwait.
static void deadline_after(const struct timeval *timeout, struct timespec *deadline) {
    clock_gettime(CLOCK_REALTIME, deadline);
    deadline->tv_sec += timeout->tv_sec;
    deadline->tv_nsec += (long)timeout->tv_usec * 1000L;
    // pthread_cond_timedwait needs nanoseconds below one second. For example, 999,000,000 ns plus
    // a wait of 10,000 microseconds gives 1,009,000,000 ns, which becomes one second more and
    // 9,000,000 ns.
    while (deadline->tv_nsec >= 1000000000L) {
        deadline->tv_sec++;
        deadline->tv_nsec -= 1000000000L;
    }
}

int ldap_msg_table_get_message(LDAP *ld, LDAPMsgTable *table, int *id, struct timeval *timeout,
                               LDAPMessage **msg) {
    if (table == nullptr || msg == nullptr || id == nullptr || *id < 0) {
        set_code(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    *msg = nullptr;
    set_code(ld, LDAP_SUCCESS);
    if (TABLE_LOCK(table, ld) != 0)
        return -1;
    // mt_size changes when another thread grows the table: read it under the lock.
    if ((unsigned)*id >= table->mt_size) {
        TABLE_UNLOCK(table, ld);
        set_code(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    int rc;
    struct LDAPDeadline until_end; // the whole call, for the socket reads
    struct timeval left;
    struct timespec deadline = {0, 0}; // the same on the clock of the condition
    LDAPMsgTableRow *row = &table->mt_rows[*id];
    if ((row->row_flags & ROW_DONE) != 0 && row->row_next_unread == nullptr) {
        rc = deliver_kept_result(ld, row, msg);
        goto done;
    }
    ldap_deadline_set(&until_end, timeout);
    if (timeout != nullptr)
        deadline_after(timeout, &deadline);
    for (;;) {
        rc = get_msg_from_table(row, msg);
        if (rc != 0)
            goto done;
        flush_queue(table);
        rc = get_msg_from_table(&table->mt_rows[*id], msg);
        if (rc != 0)
            goto done;
        rc = ldap_conn_recover_row(ld, table, *id, 0);
        if (rc < 0)
            goto done;
        row = &table->mt_rows[*id];
        if (rc > 0)
            continue;
        if (table->mt_reading) {
            // Another thread reads for everyone. Responses often follow within microseconds, so
            // look for a filing briefly before sleeping: a sleep and a wake-up cost more.
            unsigned seen = table->mt_filed.load(std::memory_order_acquire);
            TABLE_UNLOCK(table, ld);
            spin_until_filed(table, seen);
            if (TABLE_LOCK(table, ld) != 0)
                return -1;
            row = &table->mt_rows[*id];
            if (row->row_next_unread != nullptr || !table->mt_reading)
                continue;
            // Sleep until the reader files a message for this row or leaves the socket to the
            // next thread. Several threads may wait for unsolicited messages (row 0); only one
            // can be named in the row, the others look again every few milliseconds.
            pthread_cond_t *cond =
                row->row_waiter == nullptr ? row_cond(table, (unsigned)*id) : nullptr;
            int named = cond != nullptr;
            struct timespec until = deadline;
            if (!named) {
                struct timeval poll_interval = {0, 10000};
                deadline_after(&poll_interval, &until);
                if (timeout != nullptr &&
                    (deadline.tv_sec < until.tv_sec ||
                     (deadline.tv_sec == until.tv_sec && deadline.tv_nsec < until.tv_nsec)))
                    until = deadline;
            } else {
                row->row_waiter = cond;
                table->mt_waiters++;
            }
            wake_now(table);
            pthread_cond_t *sleep_on = named ? cond : &thread_waiter;
            int w = timeout != nullptr || !named
                        ? pthread_cond_timedwait(sleep_on, &table->mt_lock, &until)
                        : pthread_cond_wait(sleep_on, &table->mt_lock);
            row = &table->mt_rows[*id];
            if (named) {
                row->row_waiter = nullptr;
                table->mt_waiters--;
            }
            if (!named && w == ETIMEDOUT && !ldap_deadline_passed(&until_end))
                continue;
            if (w == ETIMEDOUT && get_msg_from_table(row, msg) == 0) {
                set_code(ld, LDAP_TIMEOUT);
                rc = 0;
                goto done;
            }
            continue;
        }
        table->mt_reading = 1;
        table->mt_read_more = (int)table->mt_size - table->mt_free > 1;
        TABLE_UNLOCK(table, ld);

        int read = ldap_get_msg(ld, table->mt_conn, ldap_deadline_left(&until_end, &left));

        if (TABLE_LOCK(table, ld) != 0)
            return -1;
        table->mt_reading = 0;
        flush_queue(table);
        wake_next_reader(table, *id);
        row = &table->mt_rows[*id];
        if (read != 0 && read != 1) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_msg_table_get_message: soc_err=%d\n", read);
            if (read != -3 && (rc = ldap_conn_recover_row(ld, table, *id, 1)) != 0) {
                if (rc < 0)
                    goto done;
                row = &table->mt_rows[*id];
                continue;
            }
            // The reader recorded its code (81, 90 or 129); 81 stands for any it did not.
            if (read != -3 && ldap_get_errno_direct(ld) == LDAP_SUCCESS)
                set_code(ld, LDAP_SERVER_DOWN);
            if (read != -3 || ldap_get_errno_direct(ld) != LDAP_SUCCESS) {
                rc = -1;
                goto done;
            }
            // An unsolicited notification other than the notice of disconnection: keep waiting.
        }
        rc = get_msg_from_table(row, msg);
        if (rc != 0)
            goto done;
        if (ldap_deadline_passed(&until_end)) {
            rc = 0;
            goto done;
        }
    }
done:
    TABLE_UNLOCK(table, ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_msg_table_get_message: returning rc=%d\n", rc);
    return rc;
}

// Unlinks the message from its row without freeing it; from then on it belongs to the caller
// alone. A message without a connection or table is left as it is.
void remove_msg_from_table(LDAPMessage *msg) {
    if (msg == nullptr || msg->msg_conn == nullptr || msg->msg_conn->lc_msgtable == nullptr)
        return;
    LDAPMsgTable *table = msg->msg_conn->lc_msgtable;
    LDAP *ld = msg->msg_conn->lc_ld;
    if (TABLE_LOCK(table, ld) != 0)
        return;
    if (msg->msg_id >= 0 && (unsigned)msg->msg_id < table->mt_size) {
        LDAPMsgTableRow *row = &table->mt_rows[msg->msg_id];
        // If the message was not read yet, reading goes on with its successor, so the row keeps no
        // pointer to a message the caller may free.
        if (row->row_next_unread == msg)
            row->row_next_unread = msg->msg_next;
        // The comparisons with head and tail matter for a message that is not in this chain: its
        // null links must not overwrite the row's ends.
        if (msg->msg_prev != nullptr)
            msg->msg_prev->msg_next = msg->msg_next;
        else if (row->row_chain_head == msg)
            row->row_chain_head = msg->msg_next;
        if (msg->msg_next != nullptr)
            msg->msg_next->msg_prev = msg->msg_prev;
        else if (row->row_chain_tail == msg)
            row->row_chain_tail = msg->msg_prev;
    }
    // Cut off so that freeing or walking the detached message cannot reach the row's remaining
    // messages.
    msg->msg_next = nullptr;
    msg->msg_prev = nullptr;
    TABLE_UNLOCK(table, ld);
}

// Returns 1 if the row was released. That needs the final response filed, every message taken out
// of the chain and no referral child left; otherwise, or when the lock fails, it returns 0 and the
// row stays.
int delete_row_if_all_done(LDAPMsgTable *table, int id) {
    LDAP *ld = table->mt_conn != nullptr ? table->mt_conn->lc_ld : nullptr;
    if (TABLE_LOCK(table, ld) != 0)
        return 0;
    int released = 0;
    if (id >= 0 && (unsigned)id < table->mt_size) {
        LDAPMsgTableRow *row = &table->mt_rows[id];
        if ((row->row_flags & ROW_DONE) != 0 && row->row_chain_head == nullptr &&
            row->row_child == nullptr) {
            ldap_msg_table_release_msgid_direct(table, id);
            released = 1;
        }
    }
    TABLE_UNLOCK(table, ld);
    return released;
}

// Inserts msg into the parent row's chain just before the placeholder. mt_lock held.
static void insert_before(LDAPMsgTableRow *row, LDAPMessage *placeholder, LDAPMessage *msg) {
    msg->msg_next = placeholder;
    msg->msg_prev = placeholder->msg_prev;
    if (placeholder->msg_prev != nullptr)
        placeholder->msg_prev->msg_next = msg;
    else
        row->row_chain_head = msg;
    placeholder->msg_prev = msg;
    if (row->row_next_unread == placeholder)
        row->row_next_unread = msg;
}

int store_msg_in_table(LDAPMessage **msgp, LDAPMsgTable *table, int id, int done) {
    LDAPMessage *msg = *msgp;
    LDAPMsgTableRow *row = &table->mt_rows[id];
    LDAPRowLink *child = row->row_child;
    if (child == nullptr || child->link_placeholder == nullptr) {
        free_msg(msg, 0);
        *msgp = nullptr;
        return 0;
    }
    LDAPMessage *placeholder = child->link_placeholder;
    LDAP *ld = table->mt_conn != nullptr ? table->mt_conn->lc_ld : nullptr;
    int placed = 0;
    msg->msg_id = id;
    msg->msg_conn = table->mt_conn;
    if (msg->msg_type != LDAP_RES_SEARCH_RESULT) {
        insert_before(row, placeholder, msg);
        placed = 1;
    } else {
        // The referred server's final result. When it answers a referral result of this row
        // (the placeholder) and succeeded, it is the base of the result delivered in its place;
        // otherwise set_err_msg keeps it at the topmost row if it failed.
        LDAPMessage *answer = nullptr;
        int code = -1;
        BerElement copy = *msg->msg_ber;
        if (placeholder->msg_type == LDAP_RES_SEARCH_RESULT &&
            fber_scanf(&copy, "{i", &code) != LBER_ERROR && code == LDAP_SUCCESS) {
            answer = msg;
        } else {
            TABLE_UNLOCK(table, ld);
            set_err_msg(msgp);
            TABLE_LOCK(table, ld);
        }
        row = &table->mt_rows[id];
        msg = nullptr;
        if (placeholder->msg_type == LDAP_RES_SEARCH_RESULT) {
            LDAPMessage *built = build_referral_outcome(row, answer);
            if (built != nullptr) {
                built->msg_id = id;
                built->msg_conn = table->mt_conn;
                insert_before(row, placeholder, built);
                msg = built;
                placed = 1;
            }
        }
        free_msg(answer, 0);
    }
    if (done == 1) {
        child = row->row_child;
        if (row->row_next_unread == placeholder)
            row->row_next_unread = placeholder->msg_next;
        if (placeholder->msg_prev != nullptr)
            placeholder->msg_prev->msg_next = placeholder->msg_next;
        else
            row->row_chain_head = placeholder->msg_next;
        if (placeholder->msg_next != nullptr)
            placeholder->msg_next->msg_prev = placeholder->msg_prev;
        else
            row->row_chain_tail = placeholder->msg_prev;
        placeholder->msg_next = nullptr;
        placeholder->msg_prev = nullptr;
        free_msg(placeholder, 0);
        free(child);
        row->row_child = nullptr;
    }
    *msgp = msg;
    return placed;
}

// Sets the flag on the row and then on its referral children, following the links from the default
// connection's table to the others. One table is locked at a time.
void set_flag(LDAP *ld, int id, int flag) {
    LDAPConn *conn = get_default_connection(ld);
    LDAPMsgTable *table = conn != nullptr ? conn->lc_msgtable : nullptr;
    while (table != nullptr) {
        if (TABLE_LOCK(table, ld) != 0)
            return;
        LDAPMsgTable *next = nullptr;
        if (id >= 0 && (unsigned)id < table->mt_size) {
            LDAPMsgTableRow *row = &table->mt_rows[id];
            row->row_flags |= flag;
            int this_id = id;
            // The link is copied before the row may be released below, because releasing the row
            // frees row_child.
            if (row->row_child != nullptr) {
                next = row->row_child->link_table;
                id = row->row_child->link_row;
            }
            // A done row is released even while a referral child is outstanding: the child is
            // discarded too and released when its own final response comes in.
            if ((flag & ROW_DISCARD) != 0 && (row->row_flags & ROW_DONE) != 0 &&
                (row->row_flags & ROW_IN_USE) != 0)
                ldap_msg_table_release_msgid_direct(table, this_id);
        }
        TABLE_UNLOCK(table, ld);
        table = next;
    }
}

// Releases a finished referral row and clears the link its parent holds to it. It acts just when
// the calling thread owns the row and the row has a parent; otherwise nothing changes.
void cleanup_table_and_references(LDAP *ld, LDAPMsgTable *table, int id) {
    if (table == nullptr || TABLE_LOCK(table, ld) != 0)
        return;
    LDAPRowLink parent = {nullptr, 0, nullptr};
    int has_parent = 0;
    if (id > 0 && (unsigned)id < table->mt_size) {
        LDAPMsgTableRow *row = &table->mt_rows[id];
        if (row->row_owner != 0 && pthread_equal(row->row_owner, pthread_self()) &&
            row->row_parent != nullptr) {
            // Copied by value, since releasing the row frees row_parent.
            parent = *row->row_parent;
            has_parent = 1;
            ldap_msg_table_release_msgid_direct(table, id);
        }
    }
    // The child's table is unlocked before the parent's is locked, so two table locks are not held
    // together and threads working on the two tables cannot deadlock here.
    TABLE_UNLOCK(table, ld);
    if (!has_parent)
        return;
    if (TABLE_LOCK(parent.link_table, ld) != 0)
        return;
    LDAPMsgTableRow *prow = &parent.link_table->mt_rows[parent.link_row];
    free(prow->row_child);
    // With the child gone, the parent row can count as exhausted and be released by
    // delete_row_if_all_done.
    prow->row_child = nullptr;
    TABLE_UNLOCK(parent.link_table, ld);
    set_code(ld, LDAP_SUCCESS);
}
