// The message table of one connection. A message id is the index of its row, so filing a
// response is an array access. Threads meet here: any waiting thread reads the socket for all
// (ldap_get_msg), queues what it read and files the queue; each thread collects only the rows it
// owns. mt_lock is released around every socket read.
#include "ldap_table.h"

#include "debug.h"
#include "ldap_error.h"
#include "ldap_lock.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

static const char TABLE_SRC[] = "src/libraries/libldap/ldap_table";

int ldap_msg_table_lock(LDAPMsgTable *table, LDAP *ld, const char *file, int line) {
    int rc = ldap_mutex_lock_traced(&table->mt_lock, file, line);
    if (rc != 0 && ld != nullptr)
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
    return rc;
}

int ldap_msg_table_unlock(LDAPMsgTable *table, LDAP *ld, const char *file, int line) {
    int rc = ldap_mutex_unlock_traced(&table->mt_lock, file, line);
    if (rc != 0 && ld != nullptr)
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
    return rc;
}

#define TABLE_LOCK(t, ld) ldap_msg_table_lock((t), (ld), TABLE_SRC, __LINE__)
#define TABLE_UNLOCK(t, ld) ldap_msg_table_unlock((t), (ld), TABLE_SRC, __LINE__)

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
    int rc = ldap_mutex_init_traced(&table->mt_lock, TABLE_SRC, __LINE__);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_msg_table_init: pthread_mutex_init failed for table lock, errno %d\n", rc);
        goto fail_rows;
    }
    rc = ldap_mutex_init_traced(&table->mt_queue_lock, TABLE_SRC, __LINE__);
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

void ldap_msg_table_free(LDAPMsgTable *table) {
    if (table == nullptr)
        return;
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
    if (table->mt_free <= 1 && grow_table(table) != 0)
        goto done;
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
        table->mt_rows[id].row_hop_limit = -1;
        table->mt_free--;
        table->mt_last_msgid = id;
    }
done:
    TABLE_UNLOCK(table, ld);
    return id;
}
