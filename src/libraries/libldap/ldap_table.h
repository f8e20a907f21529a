// The per-connection message table: message ids as row indexes, the receive queue, row
// ownership and the parent/child links of referral chasing.
#ifndef KORV_LDAP_TABLE_H
#define KORV_LDAP_TABLE_H

#include "ldap_int.h"

#include <sys/time.h>

#include <atomic>

#define LDAP_MAX_TBL_SIZE 65536
#define LDAP_TBL_GROWTH 256
#define LDAP_TBL_WAKE_MAX 64

// row_flags
#define ROW_IN_USE 0x01      // the id is handed out
#define ROW_DONE 0x02        // the final response has been filed
#define ROW_REFOPTS_SET 0x04 // the session's referral options were captured into the row
#define ROW_CHASE_REFS 0x08  // referrals are chased for this id
#define ROW_DISCARD 0x20     // nobody collects the results: release once the final response is in

// A link between a referral parent row and its child row in another table.
struct LDAPRowLink {
    LDAPMsgTable *link_table;      // table of the linked row
    int link_row;                  // row index (message id) of the linked row
    LDAPMessage *link_placeholder; // row_child: the referral in the parent chain; else null
};
typedef struct LDAPRowLink LDAPRowLink;

// One message id. All fields are guarded by the table's mt_lock.
struct LDAPMsgTableRow {
    pthread_t row_owner;         // thread collecting the results; 0 = none yet
    LDAPMessage *row_request;    // the request as sent, owned
    LDAPMessage *row_chain_head; // responses in arrival order (msg_next/msg_prev), owned
    LDAPMessage *row_chain_tail;
    LDAPMessage *row_next_unread;  // next response not yet handed out; null when none
    int row_flags;                 // ROW_*
    int row_hop_limit;             // captured referral hop limit; -1 when handed out
    LDAPRowLink *row_parent;       // set in a referral child: names the parent row, owned
    LDAPRowLink *row_child;        // set while a referral is followed: names the child, owned
    char *row_referral_text;       // text of referrals that could not be followed, owned
    LDAPMessage *row_saved_result; // topmost parent: first failed final result of a referral
    int row_referred;              // topmost parent: referred requests sent for the operation
    char **row_chased_urls;        // topmost parent: the URLs followed so far, owned
    pthread_cond_t *row_waiter;    // the owner's condition while it sleeps, another thread
                                   // reading for it: the row's own (mt_wait_conds)
    size_t row_referral_len;       // octets in row_referral_text (meaningless while it is null)
    int row_referral_urls;         // URLs offered to row_referral_text, kept or not
};
typedef struct LDAPMsgTableRow LDAPMsgTableRow;

struct LDAPMsgTable {
    LDAPMsgTableRow *mt_rows;   // mt_size rows (mt_lock)
    struct LDAPConn *mt_conn;   // owning connection
    pthread_mutex_t mt_lock;    // rows, mt_free, mt_size, mt_last_msgid, mt_last_any_row
    int mt_free;                // rows not in use, row 0 included
    unsigned int mt_size;       // number of rows
    LDAPMessage *mt_queue_head; // read but not yet filed (mt_queue_lock; looked at atomically)
    LDAPMessage *mt_queue_tail;
    pthread_mutex_t mt_queue_lock;  // taken after mt_lock, or alone by the reader
    int mt_last_msgid;              // last id handed out
    int mt_last_any_row;            // last row taken by a wait for any message
    LDAPMessage *mt_partial_msg;    // half-read message kept across a time-out (lc_read_mutex)
    int mt_partial_state;           // the stream reader's state for mt_partial_msg
    std::atomic<unsigned> mt_filed; // messages filed so far; waiters spin on it briefly
    int mt_read_more; // set by the reader for its turn: other ids are in use, more will come
    int mt_reading;   // 1 while a thread reads the socket for this table
    int mt_waiters;   // threads asleep with their condition named in a row (mt_lock)
    // One condition per row that a thread has slept on, in blocks of LDAP_TBL_GROWTH that never
    // move (the table of blocks grows), so that they can be signalled after mt_lock is released.
    pthread_cond_t **mt_wait_conds;
    unsigned mt_wait_blocks;
    // Sleepers whose rows got a message (or the socket) while mt_lock was held: the holder
    // signals them once after releasing it, each once however many messages it filed for them.
    pthread_cond_t *mt_wake[LDAP_TBL_WAKE_MAX];
    int mt_nwake;
};

// A table of `rows` rows (256 for a session's first connection, 8 for referral connections);
// released with ldap_msg_table_free, which also frees every message the table still holds.
LDAPMsgTable *ldap_msg_table_init(int rows);
// Take or release mt_lock; a failure is traced with the source location and records 129 on ld
// (when given). The pthread result.
int ldap_msg_table_lock(LDAPMsgTable *table, LDAP *ld, const char *file, int line);
int ldap_msg_table_unlock(LDAPMsgTable *table, LDAP *ld, const char *file, int line);
void ldap_msg_table_free(LDAPMsgTable *table);
// A fresh id (its row marked in use), or -1 when the table is full or cannot grow.
int ldap_msg_table_get_next_msgid(LDAPMsgTable *table);
// Releases row id: frees its request, its responses and its links and zeroes it.
int ldap_msg_table_release_msgid(LDAPMsgTable *table, int id);
// mt_lock held.
void ldap_msg_table_release_msgid_direct(LDAPMsgTable *table, int id);
// Stores request in its row (*stored = 1 once the table owns it) and writes it.
int ldap_msg_table_send_message(LDAPMsgTable *table, LDAP *ld, LDAPMessage *request, int *stored,
                                struct timeval *timeout);
// Makes the calling thread the collector of *id (resolving -1 to a row); 0 or -1 with the code
// on the handle.
int verify_msgid_n_acquire_row(LDAP *ld, LDAPMsgTable *table, int *id, int all);
// Hands out the next response of row *id, reading from the socket when none is filed. Returns
// the message type, 0 on time-out, -1 on error. *msg stays linked in the row.
int ldap_msg_table_get_message(LDAP *ld, LDAPMsgTable *table, int *id, struct timeval *timeout,
                               LDAPMessage **msg);
// mt_lock held: msg becomes the new tail of the row's chain (the table owns it).
void append_to_chain(LDAPMsgTableRow *row, LDAPMessage *msg);
// mt_lock held: 0 when filed (the table owns msg), 80 or 89 when refused (caller keeps it).
int put_msg_in_table(LDAPMsgTable *table, LDAPMessage *msg);
// mt_lock held: hands out the row's next unread response; its type, or 0 when none.
int get_msg_from_table(LDAPMsgTableRow *row, LDAPMessage **msg);
void remove_msg_from_table(LDAPMessage *msg);
int store_msg_in_table(LDAPMessage **msg, LDAPMsgTable *table, int row, int done);
int delete_row_if_all_done(LDAPMsgTable *table, int row);
void set_flag(LDAP *ld, int id, int flag);
void cleanup_table_and_references(LDAP *ld, LDAPMsgTable *table, int id);

#endif
