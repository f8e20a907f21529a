// Referral chasing. A referral met by a row that chases referrals becomes the placeholder of a
// child row on the referred server's connection; the child's answers are merged into the
// parent's chain before the placeholder as the caller asks for messages (ldap_result). Outcomes
// of the whole tree (referrals not followed, the first failed result of a referred server) are
// kept at its topmost parent and turned into the final result delivered for the request.
#include "ldap_referrals.h"

#include "debug.h"
#include "fber_io.h"
#include "fdecode.h"
#include "fencode.h"
#include "ldap_bind.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_table.h"
#include "ldap_url.h"
#include "ldap_utils.h"
#include "ldap_values.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Turns a referral into a request on another server and hands the answer back through the row that
// asked. look_for_referrals decodes a message and sorts it into a search reference, a referral
// result, version 2 referral text or a plain result. The chase then picks a connection, claims the
// URL, binds, re-encodes the initial request, links parent and child rows and reads the first
// answer. Whatever fails is noted at the topmost parent, where check_and_set_return_msg later
// picks it up. Table locks taken here follow one another and are not nested, and
// get_topmost_parent returns with one held.
static const char REFERRALS_SRC[] = "src/libraries/libldap/ldap_referrals";

#define TABLE_LOCK(t, ld) ldap_msg_table_lock((t), (ld), REFERRALS_SRC, __LINE__)
#define TABLE_UNLOCK(t, ld) ldap_msg_table_unlock((t), (ld), REFERRALS_SRC, __LINE__)

// A decoding copy of msg's element: reading it leaves the message parsable.
static BerElement read_copy(const LDAPMessage *msg) {
    // The structure is copied but not the octets it points to, so scanning moves the copy's
    // position alone. The copy must not be freed or used after the message is gone.
    return *msg->msg_ber;
}

static const char *or_null(const char *s) {
    return s != nullptr ? s : "<NULL>";
}

// The block that holds a referral text of len octets and its zero: the next power of two, so
// that appending one URL after another copies the text a bounded number of times in all.
static size_t referral_capacity(size_t len) {
    size_t cap = 64;
    while (cap < len + 1)
        cap *= 2;
    return cap;
}

int append_referral(char **text, size_t *len, int *urls, const char *url) {
    LDAP_TRACE(LDAP_TRC_API, "append_referral: append_this(%s)\n", or_null(url));
    if (*text == nullptr) {
        *len = 0;
        *urls = 0;
    }
    int has_url = url != nullptr && url[0] != '\0';
    size_t old = *len;
    size_t prefix = *text == nullptr ? strlen(LDAP_REF_STR_W) : 0;
    size_t add = has_url ? strnlen(url, LDAP_REFERRAL_TEXT_MAX) + 1 : 1;
    if (*urls >= LDAP_REFERRAL_TEXT_URLS || old + prefix + add > LDAP_REFERRAL_TEXT_MAX) {
        // Traced once per operation: the first URL dropped.
        if (*urls < LDAP_REFERRAL_TEXT_URLS + 1) {
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "append_referral: referral text full (%d URLs, %lu octets kept, at most "
                       "%d URLs and %d octets): further URLs dropped\n",
                       *urls, (unsigned long)old, LDAP_REFERRAL_TEXT_URLS, LDAP_REFERRAL_TEXT_MAX);
            *urls = LDAP_REFERRAL_TEXT_URLS + 1;
        }
        return 0;
    }
    size_t need = old + prefix + add;
    char *grown = *text;
    if (grown == nullptr || referral_capacity(need) != referral_capacity(old)) {
        grown = (char *)realloc(*text, referral_capacity(need));
        if (grown == nullptr)
            return LDAP_NO_MEMORY;
    }
    if (prefix != 0)
        memcpy(grown, LDAP_REF_STR_W, prefix);
    char *p = grown + old + prefix;
    if (has_url) {
        memcpy(p, url, add - 1);
        p[add - 1] = '\n';
    } else {
        p[0] = ' ';
    }
    p[add] = '\0';
    *text = grown;
    *len = need;
    (*urls)++;
    return 0;
}

// get_topmost_parent that also counts the levels climbed.
static int topmost_parent_at_depth(LDAPMsgTable **table, int *id, int *depth) {
    *depth = 0;
    // The parent's table and row are copied out before this level is unlocked, and the next level
    // is locked after that, so two levels are not held at once by the climb. The loop ends with
    // the topmost table still locked. On failure nothing taken here remains locked. A row whose
    // parent has no parent itself gives a depth of 1.
    for (;;) {
        LDAPMsgTable *t = *table;
        if (ldap_msg_table_lock(t, nullptr, REFERRALS_SRC, __LINE__) != 0)
            return -1;
        LDAPRowLink *parent = t->mt_rows[*id].row_parent;
        if (parent == nullptr)
            return 0;
        *table = parent->link_table;
        *id = parent->link_row;
        (*depth)++;
        ldap_msg_table_unlock(t, nullptr, REFERRALS_SRC, __LINE__);
    }
}

// On 0, *table and *id name the topmost row and the caller holds that table's lock, which it must
// release. On -1 no lock is held, and the two may already have moved part of the way up, so they
// no longer name the starting row.
int get_topmost_parent(LDAPMsgTable **table, int *id) {
    int depth;
    return topmost_parent_at_depth(table, id, &depth);
}

// Whether the operation ref belongs to may follow one more referral: the referral must lie less
// than LDAP_MAX_REFERRAL_DEPTH levels down and the operation must have sent fewer referred
// requests than the session allows (option 0x7001). 0, 101 or 129; with 101 and `note` the first
// of urls is noted in the operation's referral text under the same hold of the lock (90 when
// that fails), so a server's flood of references costs one turn of the table lock each.
static int referral_allowed(LDAP *ld, LDAPMessage *ref, char **urls, int note) {
    int limit = LDAP_DEFAULT_REFERRAL_REQUESTS;
    if (ldap_get_option(ld, LDAP_OPT_REFERRAL_REQUEST_LIMIT, &limit) != 0)
        return ldap_get_errno_direct(ld);
    LDAPMsgTable *table = ref->msg_conn->lc_msgtable;
    int id = ref->msg_id;
    int depth = 0;
    if (topmost_parent_at_depth(&table, &id, &depth) != 0)
        return LDAP_MUTEX_ERROR;
    LDAPMsgTableRow *top = &table->mt_rows[id];
    int rc = depth >= LDAP_MAX_REFERRAL_DEPTH || top->row_referred >= limit
                 ? LDAP_REFERRAL_LIMIT_EXCEEDED
                 : 0;
    if (rc != 0 && note &&
        append_referral(&top->row_referral_text, &top->row_referral_len, &top->row_referral_urls,
                        urls != nullptr ? urls[0] : nullptr) != 0)
        rc = LDAP_NO_MEMORY;
    TABLE_UNLOCK(table, ld);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "chase_v3_referrals: referral not followed: depth %d, limit %d requests\n",
                   depth, limit);
    return rc;
}

// What a parsed URL asks for, as text: two URLs with the same text send the same request.
static char *referral_key(const LDAPURLDesc *url) {
    // Null parts become empty, so a URL without a filter and one with an empty filter give the
    // same key. The 32 spare octets cover two integers of up to 11 characters, four separators and
    // the terminator, 27 in all. Host "h", port 389, DN "dc=x", scope 2 and no filter give
    // "h:389/dc=x?2?".
    const char *host = url->lud_host != nullptr ? url->lud_host : "";
    const char *dn = url->lud_dn != nullptr ? url->lud_dn : "";
    const char *filter = url->lud_filter != nullptr ? url->lud_filter : "";
    size_t n = strlen(host) + strlen(dn) + strlen(filter) + 32;
    char *key = (char *)malloc(n);
    if (key != nullptr)
        snprintf(key, n, "%s:%d/%s?%d?%s", host, url->lud_port, dn, url->lud_scope, filter);
    return key;
}

// Claims the referred request that url asks for in the operation ref belongs to: a request
// already sent for the operation is not sent again (a server whose answers point back at itself
// is followed once). 0 (counted and noted at the topmost parent), 100, 90 or 129.
static int claim_referral(LDAP *ld, LDAPMessage *ref, const LDAPURLDesc *url) {
    char *key = referral_key(url);
    if (key == nullptr)
        return LDAP_NO_MEMORY;
    LDAPMsgTable *table = ref->msg_conn->lc_msgtable;
    int id = ref->msg_id;
    if (get_topmost_parent(&table, &id) != 0) {
        free(key);
        return LDAP_MUTEX_ERROR;
    }
    // The list of keys lives on the topmost row, so every branch of the referral tree checks
    // against the same one. After the loop n is the index of the match, or of the closing null
    // when there is no match, and it is 0 while no list exists.
    LDAPMsgTableRow *top = &table->mt_rows[id];
    size_t n = 0;
    for (; top->row_chased_urls != nullptr && top->row_chased_urls[n] != nullptr; n++)
        if (strcmp(top->row_chased_urls[n], key) == 0)
            break;
    int rc = 0;
    if (top->row_chased_urls != nullptr && top->row_chased_urls[n] != nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "chase_v3_referrals: referral followed already: %s\n", key);
        rc = LDAP_CLIENT_LOOP;
    } else {
        // Room for the old keys, the new one and the closing null: with two keys stored, n is 2
        // and four slots are requested. If realloc fails, the row keeps its old list and its count
        // unchanged.
        char **grown = (char **)realloc(top->row_chased_urls, (n + 2) * sizeof(char *));
        if (grown == nullptr) {
            rc = LDAP_NO_MEMORY;
        } else {
            grown[n] = key;
            grown[n + 1] = nullptr;
            top->row_chased_urls = grown;
            top->row_referred++;
            // The row owns the key now, so the free below must see null. On the other paths the
            // key is still local and is released there.
            key = nullptr;
        }
    }
    TABLE_UNLOCK(table, ld);
    free(key);
    return rc;
}

int set_referral_error_string(LDAP *ld, LDAPMsgTable *table, int id, const char *url) {
    if (get_topmost_parent(&table, &id) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return LDAP_MUTEX_ERROR;
    }
    LDAPMsgTableRow *row = &table->mt_rows[id];
    int rc = append_referral(&row->row_referral_text, &row->row_referral_len,
                             &row->row_referral_urls, url);
    TABLE_UNLOCK(table, ld);
    return rc;
}

// Notes the first URL of a list at the topmost parent of ref's row. 0, 90 or 129.
static int note_first_url(LDAP *ld, LDAPMessage *ref, char **urls) {
    // A null or empty list passes null on, which append_referral records as a space.
    const char *url = urls != nullptr ? urls[0] : nullptr;
    return set_referral_error_string(ld, ref->msg_conn->lc_msgtable, ref->msg_id, url);
}

// Takes the message over: *msg is cleared at once, and every path below either keeps the message
// at the topmost row or frees it. It must already be out of its chain, since its links are
// overwritten without being repaired.
void set_err_msg(LDAPMessage **msg) {
    LDAPMessage *m = *msg;
    *msg = nullptr;
    if (m == nullptr)
        return;
    BerElement copy = read_copy(m);
    int code = 0;
    // Results that cannot be decoded, successful ones and those without a connection carry no
    // failure worth keeping.
    if (fber_scanf(&copy, "{i", &code) == LBER_ERROR || code == 0 || m->msg_conn == nullptr) {
        free_msg(m, 0);
        return;
    }
    m->msg_next = nullptr;
    m->msg_prev = nullptr;
    LDAPMsgTable *table = m->msg_conn->lc_msgtable;
    int id = m->msg_id;
    if (table == nullptr || get_topmost_parent(&table, &id) != 0) {
        free_msg(m, 0);
        return;
    }
    LDAPMsgTableRow *row = &table->mt_rows[id];
    // The first failure of the tree wins. A later one finds the place taken and is freed.
    if (row->row_saved_result == nullptr) {
        // Kept for the topmost row's chain: it is filed there under that row's id.
        m->msg_id = id;
        m->msg_conn = table->mt_conn;
        row->row_saved_result = m;
    } else {
        free_msg(m, 0);
    }
    ldap_msg_table_unlock(table, nullptr, REFERRALS_SRC, __LINE__);
}

int get_res_msgtype(int request_type) {
    switch (request_type) {
    case LDAP_REQ_DELETE:
        return LDAP_RES_DELETE;
    case LDAP_REQ_SEARCH:
        return LDAP_RES_SEARCH_RESULT;
    case LDAP_REQ_MODIFY:
        return LDAP_RES_MODIFY;
    case LDAP_REQ_ADD:
        return LDAP_RES_ADD;
    case LDAP_REQ_MODDN:
        return LDAP_RES_MODDN;
    case LDAP_REQ_COMPARE:
        return LDAP_RES_COMPARE;
    default:
        // A type that is no request listed above passes through unchanged, so get_return_error_msg
        // can be given a response and keep its type.
        return request_type;
    }
}

// 1 for the protocol types of requests that referral chasing re-encodes.
static int is_request_type(int type) {
    return type == LDAP_REQ_DELETE || type == LDAP_REQ_SEARCH || type == LDAP_REQ_MODIFY ||
           type == LDAP_REQ_ADD || type == LDAP_REQ_MODDN || type == LDAP_REQ_COMPARE;
}

// Links msg into the chain of row (null: no row) just before at. mt_lock held.
static void link_before(LDAPMsgTableRow *row, LDAPMessage *at, LDAPMessage *msg) {
    msg->msg_prev = at->msg_prev;
    msg->msg_next = at;
    if (at->msg_prev != nullptr)
        at->msg_prev->msg_next = msg;
    else if (row != nullptr && row->row_chain_head == at)
        row->row_chain_head = msg;
    at->msg_prev = msg;
}

int get_return_error_msg(LDAPMessage *msg, int code, const char *text, LDAPMessage **out) {
    LDAP_TRACE(LDAP_TRC_API, "get_return_error_msg: msg(%p), err(%d), err_msg(%p), rc_msg(%p)\n",
               (void *)msg, code, (const void *)text, (void *)out);
    if (code == LDAP_NO_MEMORY || !isValidLDAPMessage(msg))
        return LDAP_NO_MEMORY;
    LDAPMessage *result = ldap_msginit(msg->msg_conn);
    if (result == nullptr)
        return LDAP_NO_MEMORY;
    result->msg_id = msg->msg_id;
    result->msg_type = get_res_msgtype(msg->msg_type);
    result->msg_ber = get_response_ber(code, nullptr, text, result->msg_id, result->msg_type);
    if (result->msg_ber == nullptr) {
        free_msg(result, 0);
        return LDAP_NO_MEMORY;
    }
    LDAPMsgTable *table = msg->msg_conn != nullptr ? msg->msg_conn->lc_msgtable : nullptr;
    if (!is_request_type(msg->msg_type) && table != nullptr) {
        // A response lives in its row's chain: the result goes just before it.
        if (ldap_msg_table_lock(table, nullptr, REFERRALS_SRC, __LINE__) != 0) {
            free_msg(result, 0);
            return LDAP_MUTEX_ERROR;
        }
        LDAPMsgTableRow *row =
            (unsigned)msg->msg_id < table->mt_size ? &table->mt_rows[msg->msg_id] : nullptr;
        link_before(row, msg, result);
        if (row != nullptr && row->row_next_unread == msg)
            row->row_next_unread = result;
        ldap_msg_table_unlock(table, nullptr, REFERRALS_SRC, __LINE__);
    }
    *out = result;
    return 0;
}

// Positions a new result element like a received message: past the outer SEQUENCE header and
// the message id. 0 or -1.
static int position_like_received(BerElement *ber) {
    fber_reset(ber, 1);
    int skipped_id;
    if (fber_skip_tag(ber, nullptr) == LBER_ERROR || fber_get_int(ber, &skipped_id) == LBER_ERROR)
        return -1;
    return 0;
}

BerElement *get_response_ber(int code, const char *matched, const char *text, int id, int type) {
    // Held in a result chain: sized for its contents.
    BerElement *ber = fber_alloc_size(
        (int)(LDAP_REQUEST_ENVELOPE + ldap_request_strlen(matched) + ldap_request_strlen(text)));
    if (ber == nullptr)
        return nullptr;
    if (fber_printf_w(ber, "{it{ess}}", id, (unsigned)type, code, matched != nullptr ? matched : "",
                      text != nullptr ? text : "") == -1 ||
        position_like_received(ber) != 0) {
        fber_free(ber);
        return nullptr;
    }
    return ber;
}

// The encoded parts of a received final result, as spans of its element: the result code and
// matched DN, the diagnostic text, what follows it in the operation (referral URLs, ...) and the
// response controls after the operation.
struct ResultParts {
    int code;
    const char *head; // resultCode and matchedDN, encoded
    uint32_t head_len;
    const char *text; // diagnosticMessage, encoded
    uint32_t text_len;
    const char *rest; // the rest of the operation
    uint32_t rest_len;
    const char *ctrls; // the controls element, or nothing
    uint32_t ctrls_len;
};

// The parts of msg, a final result positioned after its message id. 0 or -1 (malformed).
static int result_parts(const LDAPMessage *msg, struct ResultParts *p) {
    BerElement copy = read_copy(msg);
    uint32_t len = 0;
    if (fber_skip_tag(&copy, &len) == LBER_ERROR || len > (uint32_t)(copy.ber_end - copy.ber_ptr))
        return -1;
    const char *op_end = copy.ber_ptr + len;
    p->head = copy.ber_ptr;
    if (fber_get_int(&copy, &p->code) == LBER_ERROR || fber_skip_element(&copy) == -1)
        return -1;
    p->head_len = (uint32_t)(copy.ber_ptr - p->head);
    p->text = copy.ber_ptr;
    if (fber_skip_element(&copy) == -1 || copy.ber_ptr > op_end)
        return -1;
    p->text_len = (uint32_t)(copy.ber_ptr - p->text);
    p->rest = copy.ber_ptr;
    p->rest_len = (uint32_t)(op_end - copy.ber_ptr);
    p->ctrls = op_end;
    p->ctrls_len = (uint32_t)(copy.ber_end - op_end);
    return 0;
}

LDAPMessage *build_referral_outcome(LDAPMsgTableRow *row, LDAPMessage *final) {
    LDAPMessage *request = row->row_request;
    const char *text = row->row_referral_text;
    // The result whose code and matched DN are delivered: the referred server's error when no
    // referral was left unfollowed, else the server's own result.
    LDAPMessage *base =
        text == nullptr && row->row_saved_result != nullptr ? row->row_saved_result : final;
    LDAPMessage *controls_from = final != nullptr ? final : base;
    struct ResultParts b = {}, c = {};
    if (base != nullptr && result_parts(base, &b) != 0)
        base = nullptr;
    if (controls_from != nullptr && result_parts(controls_from, &c) != 0)
        c.ctrls_len = 0;
    LDAPMessage *m = ldap_msginit(request->msg_conn);
    if (m == nullptr)
        return nullptr;
    m->msg_id = request->msg_id;
    m->msg_type = get_res_msgtype(request->msg_type);
    m->msg_ber = fber_alloc_size((int)(LDAP_REQUEST_ENVELOPE + ldap_request_strlen(text) +
                                       b.head_len + b.text_len + b.rest_len + c.ctrls_len));
    int wrc = m->msg_ber != nullptr
                  ? fber_printf(m->msg_ber, "{it{", m->msg_id, (unsigned)m->msg_type)
                  : -1;
    if (wrc != -1 && base != nullptr) {
        wrc = fber_write(m->msg_ber, b.head, b.head_len);
    } else if (wrc != -1) {
        // Nothing of the server's is at hand: a search delivered what it could reach; any other
        // operation did not happen, and its unfollowed referral is its result.
        wrc =
            fber_printf_w(m->msg_ber, "es",
                          request->msg_type == LDAP_REQ_SEARCH ? LDAP_SUCCESS : LDAP_REFERRAL, "");
    }
    if (wrc != -1)
        wrc = text != nullptr ? fber_printf_w(m->msg_ber, "s", text)
                              : fber_write(m->msg_ber, b.text, b.text_len);
    if (wrc != -1 && b.rest_len > 0)
        wrc = fber_write(m->msg_ber, b.rest, b.rest_len);
    if (wrc != -1)
        wrc = fber_printf(m->msg_ber, "}");
    if (wrc != -1 && c.ctrls_len > 0)
        wrc = fber_write(m->msg_ber, c.ctrls, c.ctrls_len);
    if (wrc != -1)
        wrc = fber_printf(m->msg_ber, "}");
    if (wrc == -1 || position_like_received(m->msg_ber) != 0) {
        free_msg(m, 0);
        return nullptr;
    }
    m->msg_flags |= MSG_REFERRAL_OUTCOME;
    free_msg(row->row_saved_result, 0);
    row->row_saved_result = nullptr;
    free(row->row_referral_text);
    row->row_referral_text = nullptr;
    return m;
}

// The message is unlinked before it is freed, so the chain does not keep a pointer to released
// memory. The caller's pointer is dead afterwards, which the chase reports through *gone.
void remove_ref_msg(LDAPMessage *msg) {
    if (!isValidLDAPMessage(msg))
        return;
    remove_msg_from_table(msg);
    free_msg(msg, 0);
}

int check_and_set_return_msg(LDAP *ld, LDAPMessage *msg, LDAPMessage **out) {
    LDAPMsgTable *table = msg->msg_conn->lc_msgtable;
    if (TABLE_LOCK(table, ld) != 0)
        return LDAP_MUTEX_ERROR;
    int rc = 0;
    LDAPMsgTableRow *row = &table->mt_rows[msg->msg_id];
    LDAPMessage *result = nullptr;
    *out = msg;
    if (row->row_parent != nullptr ||
        (row->row_referral_text == nullptr && row->row_saved_result == nullptr))
        goto done;
    result = build_referral_outcome(row, msg);
    if (result == nullptr) {
        rc = LDAP_NO_MEMORY;
        goto done;
    }
    // The server's own result stays in the chain (a whole chain shows it) but is never handed
    // out alone; the row is released without waiting for the caller to free it.
    msg->msg_flags |= MSG_KEPT_BACK;
    append_to_chain(row, result);
    *out = result;
done:
    TABLE_UNLOCK(table, ld);
    return rc;
}

// Ties the placeholder's row to row id of table in both directions. Both links are allocated
// before a lock is taken, so running out of memory leaves the two rows untouched. Once linked, ref
// must outlive the child link, which points at it.
int set_parent_child_pointers(LDAPMessage *ref, LDAPMsgTable *table, int id) {
    LDAP_TRACE(LDAP_TRC_API, "set_parent_child_pointers\n");
    LDAPMsgTable *ptable = ref->msg_conn->lc_msgtable;
    LDAP *ld = ref->msg_conn->lc_ld;
    int pid = ref->msg_id;
    LDAPRowLink *child = (LDAPRowLink *)calloc(1, sizeof(LDAPRowLink));
    LDAPRowLink *parent = (LDAPRowLink *)calloc(1, sizeof(LDAPRowLink));
    if (child == nullptr || parent == nullptr) {
        free(child);
        free(parent);
        return LDAP_NO_MEMORY;
    }
    child->link_table = table;
    child->link_row = id;
    child->link_placeholder = ref;
    parent->link_table = ptable;
    parent->link_row = pid;
    if (TABLE_LOCK(ptable, ld) != 0) {
        free(child);
        free(parent);
        return LDAP_MUTEX_ERROR;
    }
    ptable->mt_rows[pid].row_child = child;
    // The hop limit is read in the same hold as the link is set and carried over in a local
    // variable, so that the child's table can be locked without keeping the parent's.
    int hoplimit = ptable->mt_rows[pid].row_hop_limit;
    TABLE_UNLOCK(ptable, ld);
    if (TABLE_LOCK(table, ld) != 0) {
        if (TABLE_LOCK(ptable, ld) == 0) {
            ptable->mt_rows[pid].row_child = nullptr;
            TABLE_UNLOCK(ptable, ld);
        }
        free(child);
        free(parent);
        return LDAP_MUTEX_ERROR;
    }
    LDAPMsgTableRow *row = &table->mt_rows[id];
    // Each level has one hop less than the one above: a parent with 10 gives its child 9. The
    // flags make the child chase the referrals it meets itself.
    row->row_hop_limit = hoplimit - 1;
    row->row_flags |= ROW_REFOPTS_SET | ROW_CHASE_REFS;
    row->row_parent = parent;
    // The child is collected by the thread chasing the parent, so that a failed child can be
    // cleaned up by that thread (cleanup_table_and_references acts only on its own rows).
    row->row_owner = pthread_self();
    TABLE_UNLOCK(table, ld);
    return 0;
}

// A bind whose connection failed leaves its id in use, and a connection holding a request is
// never released once dropped: give back this thread's unanswered bind rows of the table.
static void release_failed_binds(LDAP *ld, LDAPMsgTable *table) {
    if (TABLE_LOCK(table, ld) != 0)
        return;
    pthread_t self = pthread_self();
    for (unsigned i = 1; i < table->mt_size; i++) {
        LDAPMsgTableRow *row = &table->mt_rows[i];
        // Comparing the two masked flags with ROW_IN_USE alone selects rows that are in use and
        // not done. Bind rows of other threads, and rows with a parent, are left alone because
        // someone else may still be waiting for them.
        if ((row->row_flags & (ROW_IN_USE | ROW_DONE)) == ROW_IN_USE && row->row_owner != 0 &&
            pthread_equal(row->row_owner, self) && row->row_parent == nullptr &&
            row->row_request != nullptr && row->row_request->msg_type == LDAP_REQ_BIND)
            ldap_msg_table_release_msgid_direct(table, (int)i);
    }
    TABLE_UNLOCK(table, ld);
}

// Authenticates to the referred server before the request is sent there. A rebind procedure
// supplies the credentials if one is set. Without one, a version 3 session sends no bind at all,
// while a version 2 session binds with an empty DN and password. The result is the code of the
// bind, and LDAP_SERVER_DOWN makes reencode_and_send ask for a new connection.
int send_referral_bind_request(LDAP *ld, LDAPMsgTable *table) {
    LDAP_REBINDPROC_CALLBACK proc = nullptr;
    int version = 3;
    if (ldap_get_option(ld, LDAP_OPT_REBIND_FN, &proc) != 0 ||
        ldap_get_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != 0)
        return ldap_get_errno_direct(ld);
    char *dn = nullptr;
    char *password = nullptr;
    int method = LDAP_AUTH_SIMPLE;
    char empty[1] = {'\0'};
    int rc;
    char *mechanism = nullptr;
    struct berval *cred = nullptr;
    LDAPControl **sctrls = nullptr;
    LDAPControl **cctrls = nullptr;
    int sasl = 0;
    LDAPConn *previous = nullptr;
    if (proc != nullptr) {
        // The last argument is 0 to obtain credentials and 1 to give them back. If this call
        // fails, there is no second one. After a success, every path goes through the release
        // label, which makes it.
        rc = proc(ld, &dn, &password, &method, 0);
        if (rc != 0) {
            ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
            return rc;
        }
    } else if (version == 3) {
        LDAP_TRACE(LDAP_TRC_API, "send_referral_bind_request: no rebind proc specified. "
                                 "Anonymous bind is implicit for LDAPV3\n");
        return 0;
    } else {
        dn = empty;
        password = empty;
    }
    // Version 3 treats a connection without a bind as anonymous, so an empty simple bind would
    // change nothing. The jump still lets the rebind procedure release what it handed out.
    if (version == 3 && method == LDAP_AUTH_SIMPLE && (dn == nullptr || dn[0] == '\0') &&
        (password == nullptr || password[0] == '\0')) {
        LDAP_TRACE(LDAP_TRC_API, "send_referral_bind_request: bind supressed, rebindproc "
                                 "specified anonymous bind\n");
        rc = 0;
        goto release;
    }
    LDAP_TRACE(LDAP_TRC_API, "send_referral_bind_request: sending bind request\n");
    // Mechanism and credentials are copied under the session lock and the bind runs on the copies,
    // so the lock is not held while waiting for the network.
    if (ldap_mutex_lock_traced(&ld->ld_mutex, REFERRALS_SRC, __LINE__) != 0) {
        rc = LDAP_MUTEX_ERROR;
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
        goto release;
    }
    rc = 0;
    sasl = ld->ld_bind_method == LDAP_AUTH_SASL;
    if (sasl && ld->ld_bind_mech != nullptr) {
        mechanism = strdup(ld->ld_bind_mech);
        if (mechanism == nullptr)
            rc = LDAP_NO_MEMORY;
    }
    if (sasl && rc == 0 && ld->ld_bind_cred != nullptr) {
        cred = (struct berval *)calloc(1, sizeof(struct berval));
        if (cred == nullptr) {
            LDAP_TRACE(LDAP_TRC_API, "send_referral_bind_request: Failed to alloc cred\n");
            rc = LDAP_NO_MEMORY;
        } else {
            // The extra octet holds a terminator that bv_len does not count: credentials of 5
            // octets take 6, and bv_len stays 5. The length governs the copy, so octets of value
            // zero are preserved.
            cred->bv_val = (char *)malloc((size_t)ld->ld_bind_cred->bv_len + 1);
            if (cred->bv_val == nullptr) {
                LDAP_TRACE(LDAP_TRC_API,
                           "send_referral_bind_request: Failed to alloc cred->bv_val\n");
                rc = LDAP_NO_MEMORY;
            } else {
                if (ld->ld_bind_cred->bv_len > 0)
                    memcpy(cred->bv_val, ld->ld_bind_cred->bv_val, ld->ld_bind_cred->bv_len);
                cred->bv_val[ld->ld_bind_cred->bv_len] = '\0';
                cred->bv_len = ld->ld_bind_cred->bv_len;
            }
        }
    }
    ldap_mutex_unlock_traced(&ld->ld_mutex, REFERRALS_SRC, __LINE__);
    if (rc != 0) {
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
        goto release;
    }
    // An EXTERNAL bind below passes neither credentials nor controls, so the session's controls
    // are fetched for other mechanisms alone. Both lists start out null, so the release is correct
    // even if just the first was fetched.
    if (sasl && (mechanism == nullptr || strcasecmp(mechanism, "EXTERNAL") != 0) &&
        (ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &sctrls) != 0 ||
         ldap_get_option(ld, LDAP_OPT_CLIENT_CONTROLS, &cctrls) != 0)) {
        rc = ldap_get_errno_direct(ld);
        goto release;
    }
    // The bind goes to the referred server: its connection is this thread's default meanwhile.
    previous = get_default_connection(ld);
    rc = set_default_connection(ld, table->mt_conn);
    if (rc != 0)
        goto release;
    if (!sasl)
        rc = ldap_bind_s(ld, dn, password, method);
    else if (mechanism != nullptr && strcasecmp(mechanism, "EXTERNAL") == 0)
        rc = ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr);
    else
        rc = ldap_sasl_bind_s(ld, dn, mechanism, cred, sctrls, cctrls, nullptr);
    // Restored whatever the bind returned, or later requests of this thread would go to the
    // referred server. If the session's own default was in effect before, null is passed, so that
    // ld_defconn is not set as this thread's explicit choice.
    set_default_connection(ld, previous == ld->ld_defconn ? nullptr : previous);
    if (rc == LDAP_SERVER_DOWN)
        release_failed_binds(ld, table);
release:
    if (proc != nullptr)
        proc(ld, &dn, &password, &method, 1);
    free(mechanism);
    if (cred != nullptr)
        free(cred->bv_val);
    free(cred);
    ldap_controls_free(sctrls);
    ldap_controls_free(cctrls);
    LDAP_TRACE(LDAP_TRC_API, "send_referral_bind_request: Bind returned rc=%d\n", rc);
    return rc;
}

static const char *scope_name(int scope) {
    switch (scope) {
    case -1:
        return "NONE";
    case 0:
        return "BASE";
    case 1:
        return "ONE";
    case 2:
        return "SUB";
    default:
        return "invalid scope";
    }
}

// Copies the next element of src into dst byte for byte. 0 or -1 (read 84, write 83 in *code).
static int copy_element(BerElement *dst, BerElement *src, int *code) {
    // The skip moves ber_ptr past tag, length and contents, so the distance from start is the size
    // of the complete element. With one tag octet, one length octet and 5 octets of contents, 7
    // are written.
    char *start = src->ber_ptr;
    if (fber_skip_element(src) == -1) {
        *code = LDAP_DECODING_ERROR;
        return -1;
    }
    if (fber_write(dst, start, (uint32_t)(src->ber_ptr - start)) == -1) {
        *code = LDAP_ENCODING_ERROR;
        return -1;
    }
    return 0;
}

// Writes the initial request anew for the referred server, with the new id and with the DN, scope
// and filter of the URL where it gives them. The rest is carried over. The position of request
// must still be at the end of its octets, because the size of the new buffer is derived from it.
// The caller owns the returned element. Null means failure, with the reason stored as the
// session's error.
BerElement *re_encode_request(LDAP *ld, BerElement *request, int id, LDAPURLDesc *url) {
    LDAP_TRACE(LDAP_TRC_API,
               "re_encode_request: new msgid %d, new dn <%s>, new scope <%s>, new filter <%s>\n",
               id, url->lud_dn != nullptr ? url->lud_dn : "NONE", scope_name(url->lud_scope),
               url->lud_filter != nullptr ? url->lud_filter : "NONE");
    BerElement copy = *request;
    // The copy is rewound to the start for reading, and the position of the caller's element does
    // not change.
    fber_reset(&copy, 1);
    int old_id = 0;
    uint32_t tag = 0;
    char *dn = nullptr;
    int code = 0;
    BerElement *ber = nullptr;
    char **attrs = nullptr;
    char *text = nullptr;
    if (fber_scanf(&copy, "{it", &old_id, &tag) == LBER_ERROR) {
        code = LDAP_DECODING_ERROR;
        goto fail;
    }
    if (tag == LDAP_REQ_BIND) {
        int version = 0;
        if (fber_scanf(&copy, "{ia", &version, &dn) == LBER_ERROR)
            code = LDAP_DECODING_ERROR;
    } else if (fber_scanf(&copy, tag == LDAP_REQ_DELETE ? "a" : "{a", &dn) == LBER_ERROR) {
        code = LDAP_DECODING_ERROR;
    }
    if (code != 0)
        goto fail;
    // The initial request's octets, with room for the referral's DN and filter in place of its own.
    ber = alloc_request_ber(ld, (size_t)(request->ber_ptr - request->ber_buf) +
                                    LDAP_REQUEST_ENVELOPE + ldap_request_strlen(url->lud_dn) +
                                    3 * ldap_request_strlen(url->lud_filter));
    if (ber == nullptr) {
        code = LDAP_NO_MEMORY;
        goto fail;
    }
    {
        // A referral that names no DN keeps the one of the initial request.
        const char *target = url->lud_dn != nullptr ? url->lud_dn : dn;
        int wrc = 0;
        switch (tag) {
        case LDAP_REQ_DELETE:
            // A delete request is just the DN under the operation's tag, so there is no inner
            // sequence to open or close.
            wrc = fber_printf(ber, "{its", id, tag, target);
            break;
        case LDAP_REQ_MODIFY:
        case LDAP_REQ_ADD:
        case LDAP_REQ_COMPARE:
            wrc = fber_printf(ber, "{it{s", id, tag, target);
            // After the DN these three operations have a single further element: the changes, the
            // attributes or the assertion. One raw copy therefore carries the rest without
            // decoding it.
            if (wrc != -1 && copy_element(ber, &copy, &code) == -1)
                goto fail;
            if (wrc != -1)
                wrc = fber_printf(ber, "}");
            break;
        case LDAP_REQ_MODDN: {
            int delete_old = 0;
            uint32_t next = 0;
            wrc = fber_printf(ber, "{it{s", id, tag, target);
            if (wrc == -1)
                break;
            if (fber_scanf(&copy, "ai", &text, &delete_old) == LBER_ERROR) {
                code = LDAP_DECODING_ERROR;
                goto fail;
            }
            wrc = fber_printf(ber, "sb", text, delete_old);
            // Released and cleared here because the same variable receives the new superior next,
            // and the exits at the end free it once more.
            free(text);
            text = nullptr;
            // The new superior is optional, so its tag is looked at before anything is read. If it
            // is absent, the sequence is closed after the flag.
            if (wrc != -1 && fber_peek_tag(&copy, nullptr) == 0x80) {
                if (fber_scanf(&copy, "ta", &next, &text) == LBER_ERROR) {
                    code = LDAP_DECODING_ERROR;
                    goto fail;
                }
                wrc = fber_printf(ber, "ts", next, text);
            }
            if (wrc != -1)
                wrc = fber_printf(ber, "}");
            break;
        }
        case LDAP_REQ_SEARCH: {
            int scope = 0, deref = 0, sizelimit = 0, timelimit = 0, attrsonly = 0;
            if (fber_scanf(&copy, "eiiii", &scope, &deref, &sizelimit, &timelimit, &attrsonly) ==
                LBER_ERROR) {
                code = LDAP_DECODING_ERROR;
                goto fail;
            }
            // Scope -1 means that the URL named none. An initial scope of 2 stays 2 then, while a
            // URL with scope 0 turns the search into a base search.
            if (url->lud_scope != -1)
                scope = url->lud_scope;
            wrc = fber_printf(ber, "{it{seeiib", id, tag, target, scope, deref, sizelimit,
                              timelimit, attrsonly);
            if (wrc == -1)
                break;
            // Without a filter in the URL the initial one is copied as raw octets. With one, the
            // initial filter must still be skipped, because the attribute list is read from the
            // position right after it.
            if (url->lud_filter == nullptr) {
                if (copy_element(ber, &copy, &code) == -1)
                    goto fail;
            } else if (fber_skip_element(&copy) == -1) {
                code = LDAP_DECODING_ERROR;
                goto fail;
            } else if (put_filter(ber, url->lud_filter, 0) == -1) {
                // The referral's filter cannot be written: a write failure like any other.
                code = LDAP_ENCODING_ERROR;
                goto fail;
            }
            if (fber_scanf(&copy, "{v}", &attrs) == LBER_ERROR) {
                code = LDAP_DECODING_ERROR;
                goto fail;
            }
            wrc = fber_printf(ber, "{v}}", attrs);
            break;
        }
        default:
            LDAP_TRACE(LDAP_TRC_ERROR, "re_encode_request: Uknown request to encode, tag = %d\n",
                       (int)tag);
            code = LDAP_OTHER;
            goto fail;
        }
        if (wrc == -1) {
            code = LDAP_ENCODING_ERROR;
            goto fail;
        }
    }
    // Controls follow the operation inside the outer sequence. They can be copied once the
    // operation has been read to its end, and before the closing brace is written.
    code = ber_copy_controls(ber, &copy);
    if (code != 0)
        goto fail;
    if (fber_printf(ber, "}") == -1) {
        code = LDAP_ENCODING_ERROR;
        goto fail;
    }
    free(dn);
    free(text);
    ldap_value_free(attrs);
    return ber;
fail:
    ldap_set_lderrno_direct(ld, code, nullptr, nullptr);
    fber_free(ber);
    free(dn);
    free(text);
    ldap_value_free(attrs);
    return nullptr;
}

// Returns the id of the request sent, or -1 with the reason in *status, or -2 when the connection
// is dead and the caller should try a new one. From the moment an id is taken, each failure gives
// it back, since a row left in use would keep its connection from being released.
int reencode_and_send(LDAP *ld, LDAPMsgTable *table, LDAPURLDesc *url, LDAPMessage *ref,
                      int *status) {
    LDAP_TRACE(LDAP_TRC_API, "reencode_and_send: entered\n");
    int rc = send_referral_bind_request(ld, table);
    if (rc == LDAP_SERVER_DOWN)
        return -2;
    if (rc != 0) {
        *status = rc;
        return -1;
    }
    int id = ldap_msg_table_get_next_msgid(table);
    if (id == -1) {
        *status = LDAP_LOCAL_ERROR;
        return -1;
    }
    LDAPMessage *request = ldap_msginit(table->mt_conn);
    if (request == nullptr) {
        *status = LDAP_NO_MEMORY;
        ldap_msg_table_release_msgid(table, id);
        return -1;
    }
    LDAPMsgTable *ptable = ref->msg_conn->lc_msgtable;
    if (TABLE_LOCK(ptable, ld) != 0) {
        *status = LDAP_MUTEX_ERROR;
        free_msg(request, 0);
        ldap_msg_table_release_msgid(table, id);
        return -1;
    }
    // The initial request lives as long as the parent row, which this thread owns; its element
    // is only read, through a copy of its positions.
    LDAPMessage *initial = ptable->mt_rows[ref->msg_id].row_request;
    // Filled while the parent's table is locked and used after the unlock. If the row has no
    // request, type stays 0, nothing is encoded and the call fails below.
    BerElement initial_ber;
    int type = 0;
    if (initial != nullptr && initial->msg_ber != nullptr) {
        initial_ber = *initial->msg_ber;
        type = initial->msg_type;
    }
    TABLE_UNLOCK(ptable, ld);
    request->msg_id = id;
    request->msg_type = type;
    request->msg_ber = type != 0 ? re_encode_request(ld, &initial_ber, id, url) : nullptr;
    if (request->msg_ber == nullptr) {
        *status = LDAP_NO_MEMORY;
        free_msg(request, 0);
        ldap_msg_table_release_msgid(table, id);
        return -1;
    }
    // Tells who owns the request after a failed send. Once stored it belongs to the row, and
    // freeing it here as well would release it twice.
    int stored = 0;
    rc = ldap_msg_table_send_message(table, ld, request, &stored, nullptr);
    if (rc == 0)
        return id;
    *status = rc;
    if (!stored)
        free_msg(request, 0);
    ldap_msg_table_release_msgid(table, id);
    // A connection that failed earlier cannot carry the request; like a failed bind, this asks
    // for a fresh connection to the server.
    return rc == LDAP_SERVER_DOWN ? -2 : -1;
}

// Tries the URLs in order and returns the first connection that can be had, together with its
// parsed URL, which the caller frees. A URL that does not parse, has the wrong kind of scheme or
// leads to an unreachable server is passed over. Running out of memory, or an unexpected error,
// ends the search at once.
LDAPConn *get_referral_connection(LDAP *ld, char **urls, LDAPURLDesc **url, int *code,
                                  const struct timeval *time_left) {
    *url = nullptr;
    *code = 0;
    int secure = ld->ld_ssl_in_use == 1;
    for (char **u = urls; u != nullptr && *u != nullptr; u++) {
        LDAP_TRACE(LDAP_TRC_API, "get_referral_connection: parsing %s\n", *u);
        LDAPURLDesc *desc = nullptr;
        int rc = ldap_url_parse_internal(*u, &desc);
        if (rc == LDAP_URL_ERR_MEM) {
            ldap_set_lderrno_direct(ld, LDAP_NO_MEMORY, nullptr, nullptr);
            LDAP_TRACE(LDAP_TRC_API, "get_referral_connection: memory error\n");
            *code = LDAP_NO_MEMORY;
            return nullptr;
        }
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "chase_v3_referrals error parsing referral: %d - %s\n", rc,
                       *u);
            continue;
        }
        // The scheme is compared without regard to case, and a missing one counts as not "ldaps".
        // A session using SSL follows "ldaps" URLs alone and one without SSL follows the others,
        // so a referral does not change the protection of the traffic.
        int ldaps = desc->lud_scheme != nullptr && strcasecmp(desc->lud_scheme, "ldaps") == 0;
        if (!secure && ldaps) {
            LDAP_TRACE(LDAP_TRC_API, "get_referral_connection: Non-SSL client got an SSL URL to "
                                     "refer. Skipping the URL.\n");
            ldap_free_urldesc(desc);
            continue;
        }
        if (secure && !ldaps) {
            LDAP_TRACE(LDAP_TRC_API, "get_referral_connection: SSL client got a Non-SSL URL to "
                                     "refer. Skipping the URL.\n");
            ldap_free_urldesc(desc);
            continue;
        }
        int found_rc = 0;
        LDAPConn *conn =
            find_ldap_connection(ld, desc->lud_host, desc->lud_port, 1, &found_rc, 1, time_left);
        if (conn != nullptr) {
            *url = desc;
            return conn;
        }
        ldap_free_urldesc(desc);
        if (found_rc == 0 || found_rc == LDAP_SERVER_DOWN) {
            // The error of an unreachable server is cleared before the next URL, or it would
            // remain set although a later server answered.
            ldap_set_lderrno_direct(ld, LDAP_SUCCESS, nullptr, nullptr);
            continue;
        }
        if (found_rc == LDAP_NO_MEMORY) {
            LDAP_TRACE(LDAP_TRC_API, "get_referral_connection: memory error 2\n");
            *code = LDAP_NO_MEMORY;
        } else {
            LDAP_TRACE(LDAP_TRC_API, "get_referral_connection: unknown err %d\n", found_rc);
            *code = LDAP_OTHER;
        }
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_API, "get_referral_connection: No valid connection found\n");
    // Also reached with an empty list, which is reported like a list of unreachable servers.
    ldap_set_lderrno_direct(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
    *code = LDAP_SERVER_DOWN;
    return nullptr;
}

// The child of ref's row (ctable, cid) failed on its first message: the child row is released,
// the parent's link cleared and ref given up as a failed referral (drop_referral_placeholder:
// ref itself when it is kept, else null).
static LDAPMessage *abandon_child(LDAP *ld, LDAPMessage *ref, LDAPMsgTable *ctable, int cid) {
    cleanup_table_and_references(ld, ctable, cid);
    LDAPMsgTable *ptable = ref->msg_conn->lc_msgtable;
    if (TABLE_LOCK(ptable, ld) == 0) {
        LDAPMsgTableRow *row = &ptable->mt_rows[ref->msg_id];
        free(row->row_child);
        row->row_child = nullptr;
        TABLE_UNLOCK(ptable, ld);
    }
    return drop_referral_placeholder(ld, ref);
}

// 1 when the session delivers the referrals it cannot follow as they came (option 0x7006).
static int keeps_unfollowed(LDAP *ld) {
    int keep = 0;
    return ldap_get_option(ld, LDAP_OPT_KEEP_UNFOLLOWED_REFERRALS, &keep) == 0 && keep == 1;
}

// The time limit of the search request of row id (seconds; 0 for none or another operation).
static int request_time_limit(LDAP *ld, LDAPMsgTable *table, int id) {
    int limit = 0;
    if (TABLE_LOCK(table, ld) != 0)
        return 0;
    LDAPMessage *request = (unsigned)id < table->mt_size ? table->mt_rows[id].row_request : nullptr;
    if (request != nullptr && request->msg_type == LDAP_REQ_SEARCH && request->msg_ber != nullptr) {
        BerElement copy = *request->msg_ber;
        fber_reset(&copy, 1);
        int msgid = 0, scope = 0, deref = 0, sizelimit = 0;
        uint32_t tag = 0;
        if (fber_scanf(&copy, "{it{xeeii", &msgid, &tag, &scope, &deref, &sizelimit, &limit) ==
                LBER_ERROR ||
            limit < 0)
            limit = 0;
    }
    TABLE_UNLOCK(table, ld);
    return limit;
}

struct timeval *referral_wait(LDAP *ld, LDAPMsgTable *table, int id, struct timeval *timeout,
                              struct timeval *bound, int *silent) {
    *silent = 0;
    int seconds = request_time_limit(ld, table, id);
    int dead = 0;
    if (ldap_get_option(ld, LDAP_OPT_DEAD_SERVER_TIMEOUT, &dead) == 0 && dead > 0 &&
        (seconds == 0 || dead < seconds))
        seconds = dead;
    if (seconds == 0)
        seconds = LDAP_REFERRAL_SILENCE_DEFAULT;
    if (timeout != nullptr && timeout->tv_sec < seconds)
        return timeout;
    bound->tv_sec = seconds;
    bound->tv_usec = 0;
    *silent = 1;
    return bound;
}

void give_up_silent_server(LDAP *ld, LDAPMsgTable *table) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "chase_v3_referrals: referred server on sd=%d silent for too long, given up\n",
               table->mt_conn->lc_sb.sb_sd);
    remove_connection_from_list(ld, table->mt_conn);
}

// With option 0x7005 on, the search reference ref, whose child row was just linked, is kept
// where it arrived: a copy marked MSG_FOLLOWED goes into its chain before it (ref stays the
// child's placeholder, the referred answers follow the copy) and is what the caller gets now;
// the child's messages come with the next calls. Null when the session did not ask for it, or
// when the copy cannot be made (the chase goes on as without the option).
static LDAPMessage *keep_followed_reference(LDAP *ld, LDAPMessage *ref) {
    int keep = 0;
    if (ref->msg_type != LDAP_RES_SEARCH_REFERENCE ||
        ldap_get_option(ld, LDAP_OPT_KEEP_FOLLOWED_REFERENCES, &keep) != 0 || keep != 1)
        return nullptr;
    const BerElement *from = ref->msg_ber;
    struct berval op = {(uint32_t)(from->ber_end - from->ber_ptr), from->ber_ptr};
    LDAPMessage *kept = ldap_msginit(ref->msg_conn);
    if (kept == nullptr || (kept->msg_ber = fber_init2(&op)) == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "chase_v3_referrals: no memory to keep the reference\n");
        free_msg(kept, 0);
        return nullptr;
    }
    kept->msg_ber->ber_xlate_opt = from->ber_xlate_opt;
    kept->msg_ber->ber_version = from->ber_version;
    kept->msg_id = ref->msg_id;
    kept->msg_type = ref->msg_type;
    kept->msg_flags = MSG_FOLLOWED;
    LDAPMsgTable *table = ref->msg_conn->lc_msgtable;
    if (TABLE_LOCK(table, ld) != 0) {
        free_msg(kept, 0);
        return nullptr;
    }
    link_before(&table->mt_rows[ref->msg_id], ref, kept);
    // The placeholder says so too: if the chase fails later, the caller has seen the reference.
    ref->msg_flags |= MSG_FOLLOWED;
    TABLE_UNLOCK(table, ld);
    return kept;
}

// chase_urls with the connection it uses held in *held (given back by the caller).
static LDAPMessage *chase_urls_held(LDAP *ld, char **urls, LDAPMessage *ref,
                                    struct timeval *timeout, int *status, int hoplimit, int drop,
                                    int *gone, LDAPConn **held) {
    LDAPMsgTable *ptable = ref->msg_conn->lc_msgtable;
    int pid = ref->msg_id;
    LDAPURLDesc *url = nullptr;
    LDAPConn *conn = nullptr;
    int id = -1;
    // A referral that cannot be followed is either noted in the final result's text or, with
    // option 0x7006, delivered as it came (and not noted).
    int keep = drop && keeps_unfollowed(ld);
    // The request's time-out bounds the chase as a whole: connecting, and the first answer.
    struct LDAPDeadline deadline;
    struct timeval left;
    ldap_deadline_set(&deadline, timeout);
    *status = hoplimit < 0 ? LDAP_REFERRAL_LIMIT_EXCEEDED : referral_allowed(ld, ref, urls, !keep);
    if (*status != 0) {
        int rc = hoplimit < 0 && !keep ? note_first_url(ld, ref, urls) : 0;
        if (rc != 0)
            *status = rc;
        goto failed;
    }
    for (int attempt = 1;; attempt++) {
        int code = 0;
        conn = get_referral_connection(ld, urls, &url, &code, ldap_deadline_left(&deadline, &left));
        *held = conn;
        if (conn == nullptr) {
            *status = code;
            if (code != LDAP_NO_MEMORY && !keep)
                note_first_url(ld, ref, urls);
            goto failed;
        }
        if (attempt == 1 && (*status = claim_referral(ld, ref, url)) != 0) {
            if (*status != LDAP_NO_MEMORY && !keep)
                note_first_url(ld, ref, urls);
            goto failed;
        }
        *status = 0;
        id = reencode_and_send(ld, conn->lc_msgtable, url, ref, status);
        if (id != -2)
            break;
        remove_connection_from_list(ld, conn);
        ldap_conn_release(ld, conn);
        *held = nullptr;
        ldap_free_urldesc(url);
        url = nullptr;
        if (attempt == 2) {
            *status = LDAP_SERVER_DOWN;
            id = -1;
            break;
        }
    }
    ldap_free_urldesc(url);
    url = nullptr;
    if (id == -1) {
        if (!keep)
            note_first_url(ld, ref, urls);
        goto failed;
    }
    {
        LDAPMsgTable *ctable = conn->lc_msgtable;
        int rc = set_parent_child_pointers(ref, ctable, id);
        ldap_value_free(urls);
        urls = nullptr;
        if (rc != 0) {
            *status = rc;
            ldap_msg_table_release_msgid(ctable, id);
            remove_ref_msg(ref);
            *gone = 1;
            return nullptr;
        }
        LDAPMessage *kept = keep_followed_reference(ld, ref);
        if (kept != nullptr)
            return kept;
        LDAPMessage *msg = nullptr;
        struct timeval bound;
        int silent = 0;
        rc = ldap_return_one_msg(
            ld, id,
            referral_wait(ld, ctable, id, ldap_deadline_left(&deadline, &left), &bound, &silent),
            &msg, ctable, status, 1, hoplimit);
        if (rc == 0 && !silent)
            return nullptr;
        if (rc <= 0) {
            int err = rc == 0 ? LDAP_TIMEOUT : ldap_get_errno_direct(ld);
            if (rc == 0)
                give_up_silent_server(ld, ctable);
            LDAPMessage *unfollowed = abandon_child(ld, ref, ctable, id);
            if (unfollowed != nullptr) {
                *status = 0;
                return unfollowed;
            }
            *gone = 1;
            *status = err != 0 ? err : LDAP_SERVER_DOWN;
            return nullptr;
        }
        int type = msg->msg_type;
        remove_msg_from_table(msg);
        int done = delete_row_if_all_done(ctable, id);
        if (TABLE_LOCK(ptable, ld) != 0) {
            free_msg(msg, 0);
            *status = LDAP_MUTEX_ERROR;
            return nullptr;
        }
        int placed = store_msg_in_table(&msg, ptable, pid, done);
        TABLE_UNLOCK(ptable, ld);
        if (placed)
            return msg;
        if (type == LDAP_RES_SEARCH_RESULT) {
            *status = -1;
            return nullptr;
        }
        LDAPMessage *next = nullptr;
        if (ldap_return_one_msg(ld, pid, ldap_deadline_left(&deadline, &left), &next, ptable,
                                status, 1, hoplimit + 1) < 0) {
            int err = ldap_get_errno_direct(ld);
            *status = err != 0 ? err : LDAP_SERVER_DOWN;
        }
        return next;
    }
failed:
    ldap_free_urldesc(url);
    ldap_value_free(urls);
    if (keep) {
        ref->msg_flags |= MSG_NOT_FOLLOWED;
        *status = 0;
        return ref;
    }
    if (drop) {
        remove_ref_msg(ref);
        *gone = 1;
    }
    return nullptr;
}

// chase_v3_referrals with a choice: with `drop` 0 a referral that cannot be followed stays in its
// chain (a version 2 referral tries its next line with it). *gone is set to 1 once ref is freed.
// The referred connection is held while its request is sent and its first answer read; after
// that the child row, in use, keeps it.
static LDAPMessage *chase_urls(LDAP *ld, char **urls, LDAPMessage *ref, struct timeval *timeout,
                               int *status, int hoplimit, int drop, int *gone) {
    LDAPConn *held = nullptr;
    LDAPMessage *out = chase_urls_held(ld, urls, ref, timeout, status, hoplimit, drop, gone, &held);
    ldap_conn_release(ld, held);
    return out;
}

// Takes over urls, and drops ref when the referral cannot be followed. The caller should go on
// with the returned message alone, as ref may have been freed. Null with *status 0 means that the
// referred server has not answered yet.
LDAPMessage *chase_v3_referrals(LDAP *ld, char **urls, LDAPMessage *ref, struct timeval *timeout,
                                int *status, int hoplimit) {
    LDAP_TRACE(LDAP_TRC_API, "chase_v3_referrals:\n");
    int gone = 0;
    return chase_urls(ld, urls, ref, timeout, status, hoplimit, 1, &gone);
}

// The line after the version 2 marker in text, cut at its line end; null when none.
static char *v2_first_url(char *text) {
    if (text == nullptr)
        return nullptr;
    // The marker is found anywhere in the text and in any mix of case. The result points into text
    // just behind it and may be an empty string. The buffer is not changed here, so the further
    // lines still follow, and callers cut them off themselves.
    size_t marker = strlen(LDAP_REF_STR_W);
    for (char *p = text; *p != '\0'; p++) {
        if (strncasecmp(p, LDAP_REF_STR_W, marker) == 0)
            return p + marker;
    }
    return nullptr;
}

// Follows the URLs that a version 2 server puts into the error text, one per line, until one of
// them works. errstr is cut up in place. The message comes back unchanged when the text has no
// marker or no URL after it.
LDAPMessage *chase_v2_referrals(LDAP *ld, LDAPMessage *msg, char *errstr, struct timeval *timeout,
                                int *status, int hoplimit) {
    LDAP_TRACE(LDAP_TRC_API, "Chase_v2_referrals: errstr(%s)\n", or_null(errstr));
    char *lines = v2_first_url(errstr);
    if (lines == nullptr)
        return msg;
    // lines points right behind the marker, so the negative index is the marker's first character.
    // Cutting there leaves errstr with the server's own text.
    lines[-(int)strlen(LDAP_REF_STR_W)] = '\0';
    // Each line is followed with a list of its own; the referral message stays in its chain
    // while lines remain and is dropped once the last one failed.
    int gone = 0;
    int tried = 0;
    for (char *line = lines; line != nullptr && *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end != nullptr)
            *end = '\0';
        // For "a", a line feed and "b", the first round sees "a" and keeps the address of "b" for
        // the next. A last line without a line feed gives null and ends the loop.
        char *next = end != nullptr ? end + 1 : nullptr;
        if (*line != '\0') {
            LDAP_TRACE(LDAP_TRC_API, "chase_v2_referrals: V2 referral has been detected ref=%s\n",
                       line);
            // The two zeroed slots hold the URL and the closing null. chase_urls takes the list
            // over and frees it, so each line needs a new one.
            char **one = (char **)calloc(2, sizeof(char *));
            if (one == nullptr || (one[0] = strdup(line)) == nullptr) {
                free(one);
                *status = LDAP_NO_MEMORY;
                break;
            }
            tried = 1;
            LDAPMessage *out = chase_urls(ld, one, msg, timeout, status, hoplimit, 0, &gone);
            // The next line is tried only after a failure that left the message in place. Status 0
            // without a message means that the request was sent and its answer is awaited. Once
            // gone is set, msg is freed and cannot serve as placeholder again.
            if (out != nullptr || *status == 0 || gone)
                return out;
        }
        line = next;
    }
    // Nothing but empty lines followed the marker, so the message is handed back as an ordinary
    // result. Otherwise each line failed, and *status keeps the code of the last one.
    if (!tried && *status == 0)
        return msg;
    remove_ref_msg(msg);
    return nullptr;
}

LDAPMessage *drop_referral_placeholder(LDAP *ld, LDAPMessage *placeholder) {
    if (!isValidLDAPMessage(placeholder))
        return nullptr;
    if (keeps_unfollowed(ld)) {
        // Delivered as it came, unless its kept copy was delivered already (option 0x7005).
        if ((placeholder->msg_flags & MSG_FOLLOWED) == 0) {
            placeholder->msg_flags |= MSG_NOT_FOLLOWED;
            return placeholder;
        }
        remove_ref_msg(placeholder);
        return nullptr;
    }
    BerElement copy = read_copy(placeholder);
    char **urls = nullptr;
    char *matched = nullptr;
    char *text = nullptr;
    int code = 0;
    const char *first = nullptr;
    if (placeholder->msg_type == LDAP_RES_SEARCH_REFERENCE) {
        if (fber_scanf(&copy, "{v}", &urls) != LBER_ERROR && urls != nullptr)
            first = urls[0];
    } else if (fber_scanf(&copy, "{iaa", &code, &matched, &text) != LBER_ERROR) {
        if (code == LDAP_REFERRAL) {
            if (fber_scanf(&copy, "{v}", &urls) != LBER_ERROR && urls != nullptr)
                first = urls[0];
        } else if ((first = v2_first_url(text)) != nullptr) {
            char *end = strchr((char *)first, '\n');
            if (end != nullptr)
                *end = '\0';
        }
    }
    set_referral_error_string(ld, placeholder->msg_conn->lc_msgtable, placeholder->msg_id, first);
    ldap_value_free(urls);
    free(matched);
    free(text);
    remove_ref_msg(placeholder);
    return nullptr;
}

int look_for_referrals(LDAP *ld, LDAPMessage *msg, LDAPMessage **out, struct timeval *timeout,
                       int *status, int hoplimit) {
    *out = msg;
    // What chasing made or kept is delivered as it is (a message may be delivered again after a
    // whole-chain wait timed out).
    if ((msg->msg_flags & (MSG_REFERRAL_OUTCOME | MSG_FOLLOWED | MSG_NOT_FOLLOWED)) != 0)
        return msg->msg_type;
    BerElement copy = read_copy(msg);
    char **urls = nullptr;
    if (msg->msg_type == LDAP_RES_SEARCH_REFERENCE) {
        LDAP_TRACE(LDAP_TRC_API, "look_for_referrals: Search reference detected\n");
        if (fber_scanf(&copy, "{v}", &urls) != LBER_ERROR)
            *out = chase_v3_referrals(ld, urls, msg, timeout, status, hoplimit - 1);
    } else {
        int code = 0;
        char *matched = nullptr;
        char *text = nullptr;
        int version = 3;
        if (fber_scanf(&copy, "{iaa", &code, &matched, &text) != LBER_ERROR &&
            ldap_get_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == 0) {
            if (code == LDAP_REFERRAL) {
                LDAP_TRACE(LDAP_TRC_API, "look_for_referrals: V3 Referral detected\n");
                if (fber_scanf(&copy, "{v}", &urls) != LBER_ERROR)
                    *out = chase_v3_referrals(ld, urls, msg, timeout, status, hoplimit - 1);
                // A referral result kept unfollowed (option 0x7006) is the final result.
                if (*out == msg)
                    *status = check_and_set_return_msg(ld, msg, out);
            } else if (code != 0 && version == 2) {
                LDAP_TRACE(LDAP_TRC_API, "look_for_referrals: V2 Referral detected\n");
                *out = chase_v2_referrals(ld, msg, text, timeout, status, hoplimit - 1);
            } else {
                LDAP_TRACE(LDAP_TRC_API,
                           "look_for_referrals: No Referral detected. Checking for error\n");
                *status = check_and_set_return_msg(ld, msg, out);
            }
        }
        free(matched);
        free(text);
    }
    if (*out != nullptr)
        return (*out)->msg_type;
    return *status != 0 ? -1 : 0;
}
