// LDAPMessage records: every request built and every response read is one record; the responses
// of one operation form a chain handed to the caller. Eye-catchers let the functions here refuse
// pointers to freed or foreign memory.
#ifndef KORV_LDAP_MESSAGE_H
#define KORV_LDAP_MESSAGE_H

#include "ldap_int.h"

// One protocol message. Chain links change only under the mt_lock of the table holding the
// message (or, on the receive queue, under mt_queue_lock).
struct ldapmsg {
    int msg_id;                // message id: handed out by the table, or read from the wire
    int msg_type;              // protocol tag of the operation; 0x30 until known
    int msg_flags;             // MSG_SINGLE
    BerElement *msg_ber;       // the encoded message, owned
    struct LDAPConn *msg_conn; // connection the message belongs to (table and handle via it)
    LDAPMessage *msg_next;     // next of the chain; link of the receive queue
    LDAPMessage *msg_prev;     // previous of the chain
    char *msg_attr_hint;       // entry: where the attribute ldap_next_attribute last returned
                               // starts in msg_ber's buffer, or null; atomic (walkers share it)
    char msg_eyecatcher[8];    // "EYEALIVE" while live, "EYEDEAD" once freed (no terminator)
    unsigned msg_gen;          // request: lc_generation of the connection it was last written on
};

// Handed out alone by a one-message result call: not the head of a chain.
#define MSG_SINGLE 0x02
// A final result that referral chasing replaced by the result it built or kept: it stays in the
// chain but is never handed out alone, so it does not keep a done row alive.
#define MSG_KEPT_BACK 0x04
// A final result the library made from referrals it could not follow (the referral text as its
// message): delivered as it is, never chased again.
#define MSG_REFERRAL_OUTCOME 0x08
// A request written again after its connection broke (it is never written a third time).
#define MSG_RESENT 0x10
// A search reference that referral chasing followed, kept in its chain ahead of the referred
// server's answers because the session asked for it (option 0x7005). The chase itself goes on
// through a record of its own, which the caller never sees.
#define MSG_FOLLOWED 0x20
// A search reference that referral chasing could not follow, delivered where it arrived because
// the session asked for it (option 0x7006); never chased again.
#define MSG_NOT_FOLLOWED 0x40

// Protocol types of messages (the application tags of RFC 4511).
#define LDAP_REQ_BIND 0x60
#define LDAP_REQ_UNBIND 0x42
#define LDAP_REQ_SEARCH 0x63
#define LDAP_REQ_MODIFY 0x66
#define LDAP_REQ_ADD 0x68
#define LDAP_REQ_DELETE 0x4a
#define LDAP_REQ_MODDN 0x6c
#define LDAP_REQ_COMPARE 0x6e
#define LDAP_REQ_ABANDON 0x50
#define LDAP_REQ_EXTENDED 0x77
#define LDAP_RES_BIND 0x61
#define LDAP_RES_SEARCH_ENTRY 0x64
#define LDAP_RES_SEARCH_RESULT 0x65
#define LDAP_RES_MODIFY 0x67
#define LDAP_RES_ADD 0x69
#define LDAP_RES_DELETE 0x6b
#define LDAP_RES_MODDN 0x6d
#define LDAP_RES_COMPARE 0x6f
#define LDAP_RES_SEARCH_REFERENCE 0x73
#define LDAP_RES_EXTENDED 0x78
#define LDAP_RES_INTERMEDIATE 0x79

// What ldap_version reports about the library.
struct LDAPVersion {
    int sdk_version;            // 631 for 6.3.1
    int protocol_version;       // 300 for LDAP v3
    int SSL_version;            // 300
    int security_level;         // bits of the strongest cipher
    char ssl_max_cipher[64];    // cipher list, NUL-terminated
    const char *sdk_build_date; // static text
    char *sdk_vendor;           // unused, null
};
typedef struct LDAPVersion LDAPVersion;

// A record with msg_conn set, type 0x30, every other field empty and a live eye-catcher; null
// when out of memory. Released with free_msg (or, once filed in a table, with the table).
LDAPMessage *ldap_msginit(struct LDAPConn *conn);
// The same record for a response to be read from conn, in one block with its msg_ber: a reading
// element carrying the handle's encoding settings (ldap_ber_copy_options). The element is
// released with the record (free_msg); fber_free of it releases only its contents.
LDAPMessage *ldap_msginit_reading(LDAP *ld, struct LDAPConn *conn);
// 1 for a live record; 0 for null or a wrong eye-catcher (which aborts the process when
// ZUNLDAP_HANDLE_INVALID_LEVEL is above 0).
int isValidLDAPMessage(LDAPMessage *msg);
// Frees msg (with its BER element) and, when all is 1, every record after it through msg_next.
// The records must already be detached from any table.
void free_msg(LDAPMessage *msg, int all);
// The caller's release of a message or a chain it received: detaches it from its table row and
// frees it with everything linked behind it. Returns the type of the last message released, or 0.
int ldap_msgfree(LDAPMessage *msg);
int ldap_msgfree_direct(LDAPMessage *msg);
// Releases a request's id in its connection's table; frees the request if it was stored there.
void ldap_msgdestroy(LDAPMessage *request);
int ldap_msgid(LDAPMessage *msg);
int ldap_msgtype(LDAPMessage *msg);
// 1 when msg is the final response of its operation.
int is_last_msg(LDAPMessage *msg);
LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_first_message_direct(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg);
LDAPMessage *ldap_next_message_direct(LDAP *ld, LDAPMessage *msg);
int ldap_count_messages(LDAP *ld, LDAPMessage *chain);
int ldap_version(LDAPVersion *info);

#endif
