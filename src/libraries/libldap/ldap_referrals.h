// Referral chasing: search references and referral results of rows that chase referrals are
// resolved by sending the request to the referred server and merging its answers into the row.
#ifndef KORV_LDAP_REFERRALS_H
#define KORV_LDAP_REFERRALS_H

#include "ldap_int.h"

#include <sys/time.h>

// Classifies msg (a search reference or final result of a chasing row) and follows what it
// refers to. *out is the message to deliver; the result its type, 0, or -1 when *status is set.
int look_for_referrals(LDAP *ld, LDAPMessage *msg, LDAPMessage **out, struct timeval *timeout,
                       int *status, int hoplimit);
// A final result that a referred server returned: records it at the topmost parent of the
// referral tree when it failed, else frees it. *msg is consumed and cleared.
void set_err_msg(LDAPMessage **msg);
// The row of the topmost parent of (*table, *id); returns with that table's mt_lock held, or
// -1 (code 129) with no lock held.
int get_topmost_parent(LDAPMsgTable **table, int *id);
// The response type for a request type.
int get_res_msgtype(int request_type);
// A final result {id, type, code, matched, text} positioned after the message id like a
// received message; released with fber_free. Null when out of memory.
BerElement *get_response_ber(int code, const char *matched, const char *text, int id, int type);

#endif
