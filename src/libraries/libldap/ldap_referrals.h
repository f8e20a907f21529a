// Referral chasing: search references and referral results of rows that chase referrals are
// resolved by sending the request, re-encoded, to the referred server and merging its answers
// into the row's chain in place of the referral (the referral stays there as the placeholder
// until the child row is complete). With option 0x7005 a search reference that is followed is
// kept too: a copy marked MSG_FOLLOWED stands before the referred server's answers.
#ifndef KORV_LDAP_REFERRALS_H
#define KORV_LDAP_REFERRALS_H

#include "ldap_int.h"

#include <sys/time.h>

// The marker of a version 2 referral inside the error text of a final result.
#define LDAP_REF_STR_W "Referral:\n"

// Classifies msg (a search reference or final result of a chasing row, still linked in its row)
// and follows what it refers to. *out is the message to deliver: msg itself, the first message
// of the referred server, or a final result built from the outcome of the referral tree. The
// result is the type of *out, 0 (a child timed out) or -1 (nothing to deliver, *status set).
int look_for_referrals(LDAP *ld, LDAPMessage *msg, LDAPMessage **out, struct timeval *timeout,
                       int *status, int hoplimit);
// Follows the first usable URL of `urls` for the referral message ref. Takes and frees urls.
// The first message to deliver (with option 0x7005 and ref a search reference, its kept copy),
// or null (time-out with *status 0, or *status set and ref removed from its chain and freed).
LDAPMessage *chase_v3_referrals(LDAP *ld, char **urls, LDAPMessage *ref, struct timeval *timeout,
                                int *status, int hoplimit);
// Follows the URLs found after LDAP_REF_STR_W in errstr one line at a time.
LDAPMessage *chase_v2_referrals(LDAP *ld, LDAPMessage *msg, char *errstr, struct timeval *timeout,
                                int *status, int hoplimit);
// The first connection that can serve a URL of the list, found or opened; *url is its parsed
// URL (the caller's, ldap_free_urldesc). Null with *code 81, 90 or 80.
struct LDAPConn *get_referral_connection(LDAP *ld, char **urls, LDAPURLDesc **url, int *code,
                                         const struct timeval *time_left);
// Binds to the referred server if needed and sends the re-encoded request of ref's row on
// table's connection: the new id, -1 (*status set) or -2 (the server could not be reached).
int reencode_and_send(LDAP *ld, LDAPMsgTable *table, LDAPURLDesc *url, LDAPMessage *ref,
                      int *status);
// The request of `request` (read from its start, left untouched) for the new id, with the
// URL's DN, scope and filter where it gives them. A new element (fber_free), or null with the
// code on ld.
BerElement *re_encode_request(LDAP *ld, BerElement *request, int id, LDAPURLDesc *url);
// Binds on table's connection as the rebind procedure says (or not at all). Result code.
int send_referral_bind_request(LDAP *ld, LDAPMsgTable *table);
// Links ref's row (parent) with row id of table (child); ref becomes the placeholder. 0, 90, 129.
int set_parent_child_pointers(LDAPMessage *ref, LDAPMsgTable *table, int id);
// *out becomes msg, or the final result built from the referral tree of msg's row
// (build_referral_outcome), appended to the chain behind msg. 0, 90 or 129.
int check_and_set_return_msg(LDAP *ld, LDAPMessage *msg, LDAPMessage **out);
// The final result delivered for the request of row (a topmost row whose referral text or saved
// result is set; mt_lock held): `final`, the server's own final result (or the referred
// server's, for a referral result that was followed; null when none is at hand), with the
// referral text as its diagnostic text; without referral text, the referred server's error
// result kept at the row in its place. Either way it carries final's response controls (the
// paged-results cookie goes on). Without final or saved result: code 0 for a search, 10
// otherwise. The text and saved result are taken out of the row. A new message marked
// MSG_REFERRAL_OUTCOME, not linked anywhere; null when out of memory (the row unchanged).
LDAPMessage *build_referral_outcome(struct LDAPMsgTableRow *row, LDAPMessage *final);
// Notes url in the referral text of the topmost parent of (table, id): 0, 90 or 129.
int set_referral_error_string(LDAP *ld, LDAPMsgTable *table, int id, const char *url);
// The referral text of an operation keeps at most LDAP_REFERRAL_TEXT_URLS URLs and
// LDAP_REFERRAL_TEXT_MAX octets; URLs beyond either are dropped (one trace line says so).
#define LDAP_REFERRAL_TEXT_URLS 100
#define LDAP_REFERRAL_TEXT_MAX 65536
// Appends url and a line feed (or a blank for none) to *text, starting it with
// LDAP_REF_STR_W. *len is the length of *text and *urls the URLs offered to it so far (both
// ignored while *text is null); both are updated. Costs the URL's length, whatever the text
// holds. 0 (also for a URL dropped at the caps) or 90.
int append_referral(char **text, size_t *len, int *urls, const char *url);
// A final result that a referred server returned: records it at the topmost parent of the
// referral tree when it failed, else frees it. *msg is consumed and cleared.
void set_err_msg(LDAPMessage **msg);
// The row of the topmost parent of (*table, *id); returns with that table's mt_lock held, or
// -1 (code 129) with no lock held.
int get_topmost_parent(LDAPMsgTable **table, int *id);
// The response type for a request type.
int get_res_msgtype(int request_type);
// A final result with code and text for msg's id, of the response type for msg's type, in *out.
// When msg is a response it is inserted just before msg in its row's chain (and handed out with
// the chain); otherwise it is the caller's (ldap_msgfree). 0, 90 (also for code 90 or an invalid
// msg) or 129.
int get_return_error_msg(LDAPMessage *msg, int code, const char *text, LDAPMessage **out);
// A final result {id, type, code, matched, text} positioned after the message id like a
// received message; released with fber_free. Null when out of memory.
BerElement *get_response_ber(int code, const char *matched, const char *text, int id, int type);
// Unlinks a referral message from its row's chain and frees it.
void remove_ref_msg(LDAPMessage *msg);
// The placeholder of a child that failed before its final result. With option 0x7006 it stays
// in its chain, marked MSG_NOT_FOLLOWED, and is returned for delivery (unless its copy kept by
// option 0x7005 went out already: then it is removed and freed); otherwise its first URL is
// noted at the topmost parent and it is removed from its chain and freed. Null then.
LDAPMessage *drop_referral_placeholder(LDAP *ld, LDAPMessage *placeholder);
// How long a chased request waits for the referred server's next answer when the result call
// gives no shorter time-out: the search's own time limit, or the dead-server time-out (option
// 0x7004) when that is shorter, else this many seconds.
#define LDAP_REFERRAL_SILENCE_DEFAULT 30
// The wait for the next answer of the chased request (table, id): `timeout` when it is shorter
// than the referral's own bound, else that bound in *bound, with *silent set to 1 (a time-out
// then means the referred server is given up, not that the caller's time ran out).
struct timeval *referral_wait(LDAP *ld, LDAPMsgTable *table, int id, struct timeval *timeout,
                              struct timeval *bound, int *silent);
// Drops the connection of table, a referred server that stayed silent for its bound, from the
// session (a late answer must not be read as the answer to a later request).
void give_up_silent_server(LDAP *ld, LDAPMsgTable *table);

#endif
