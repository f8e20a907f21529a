// Result retrieval: ldap_result hands out the next message of an operation, or its whole chain
// once complete, reading the socket when nothing is filed; and the parsers of final results.
#ifndef KORV_LDAP_RESULT_H
#define KORV_LDAP_RESULT_H

#include "ldap_int.h"

#include <sys/time.h>

#define LDAP_RES_ANY (-1)
#define LDAP_RES_UNSOLICITED 0
#define LDAP_MSG_ONE 0
#define LDAP_MSG_ALL 1

// The message type (> 0), 0 on time-out (code 85), -1 on error (code on ld). *res stays linked
// in its table row; the caller releases it with ldap_msgfree.
int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **res);
// ldap_result without the operation bracket, for the synchronous operations.
int ldap_result_int(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **res);
int ldap_return_all_msgs(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res,
                         LDAPMsgTable *table, int *status, int chase, int hoplimit);
int ldap_return_one_msg(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res,
                        LDAPMsgTable *table, int *status, int chase, int hoplimit);
int ldap_get_result(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res,
                    LDAPMsgTable *table);
// Reads one message from conn and queues it, with whatever further messages the socket already
// holds: 1, 0 on time-out (85), -1 on failure (81; the connection is then marked failed), -3 for
// an unsolicited notification, 81 when the connection is unusable.
int ldap_get_msg(LDAP *ld, LDAPConn *conn, struct timeval *timeout);
// 1 complete element, -2 time-out, -1 failure. lc_read_mutex held.
int wait_for_message(LDAPConn *conn, BerElement **ber, struct timeval *timeout);

// Decodes the final result behind entries and references of res: 0, 1 (no final result) or 84.
// The strings (ldap_memfree), the referral array (ldap_value_free) and the control list
// (ldap_controls_free) are the caller's; res is freed when freeit is 1.
int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *code, char **matched, char **text,
                      char ***referrals, LDAPControl ***controls, int freeit);
// The bind response's code, recorded with the server's matched DN and text; *servercredp
// (ber_bvfree) gets the server's SASL credentials when it sent any.
int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                int freeit);
int ldap_parse_sasl_bind_result_direct(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                       int freeit);
// Name and value of an extended response (the caller's: ldap_memfree, ber_bvfree). Decoding
// consumes the message's element. The result code, 89 or 84.
int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **oid, struct berval **data,
                               int freeit);
int ldap_parse_extended_result_w_controls(LDAP *ld, LDAPMessage *res, char **oid,
                                          struct berval **data, int freeit,
                                          LDAPControl ***controls);
int ldap_parse_extended_result_direct(LDAP *ld, LDAPMessage *res, char **oid, struct berval **data,
                                      int freeit, LDAPControl ***controls);
// The password-policy response among controls: *err the error + 3 (0: none), *warn 1 (seconds
// before expiration) or 2 (grace logins left) with *val. 0, 84 or 89.
int ldap_parse_pwdpolicy_response(LDAPControl **controls, int *err, int *warn, int *val);

#endif
