// The receive queue of a message table: messages read from the socket wait here until a thread
// holding the table lock files them into their rows. The queue has its own lock, so a reader
// never needs mt_lock.
#ifndef KORV_LDAP_QUEUE_H
#define KORV_LDAP_QUEUE_H

#include "ldap_int.h"

// Appends msg to the receive queue (queue lock only): 0, or 129 when the lock fails (the
// message then stays with the caller).
int put_msg_in_queue(LDAPMsgTable *table, LDAPMessage *msg);
// mt_lock held: files every queued message in arrival order, freeing those that cannot be filed.
void flush_queue(LDAPMsgTable *table);
// The half-read message of the connection: put 1 stores *msg, put 0 fetches it into *msg.
// lc_read_mutex held.
void store_temporary_msg(LDAPMsgTable *table, LDAPMessage **msg, int put);

#endif
