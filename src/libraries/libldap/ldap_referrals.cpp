// Referral chasing. Following referrals to other servers is not built yet: look_for_referrals
// delivers every message as it came, so a referral or search reference reaches the caller
// unchanged and no parent/child rows are ever created. The helpers below serve the message
// table's merging of referral results.
#include "ldap_referrals.h"

#include "debug.h"
#include "fber_io.h"
#include "fdecode.h"
#include "fencode.h"
#include "ldap_message.h"
#include "ldap_table.h"

#include <stdlib.h>

static const char REFERRALS_SRC[] = "src/libraries/libldap/ldap_referrals";

int look_for_referrals(LDAP *, LDAPMessage *msg, LDAPMessage **out, struct timeval *, int *, int) {
    *out = msg;
    return msg != nullptr ? msg->msg_type : 0;
}

int get_topmost_parent(LDAPMsgTable **table, int *id) {
    for (;;) {
        LDAPMsgTable *t = *table;
        if (ldap_msg_table_lock(t, nullptr, REFERRALS_SRC, __LINE__) != 0)
            return -1;
        LDAPRowLink *parent = t->mt_rows[*id].row_parent;
        if (parent == nullptr)
            return 0;
        *table = parent->link_table;
        *id = parent->link_row;
        ldap_msg_table_unlock(t, nullptr, REFERRALS_SRC, __LINE__);
    }
}

void set_err_msg(LDAPMessage **msg) {
    LDAPMessage *m = *msg;
    *msg = nullptr;
    if (m == nullptr)
        return;
    BerElement copy = *m->msg_ber;
    int code = 0;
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
    if (row->row_saved_result == nullptr)
        row->row_saved_result = m;
    else
        free_msg(m, 0);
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
        return request_type;
    }
}

BerElement *get_response_ber(int code, const char *matched, const char *text, int id, int type) {
    BerElement *ber = fber_alloc();
    if (ber == nullptr)
        return nullptr;
    if (fber_printf_w(ber, "{it{ess}}", id, (unsigned)type, code, matched != nullptr ? matched : "",
                      text != nullptr ? text : "") == -1)
        goto fail;
    fber_reset(ber, 1);
    // Positioned like a received message: past the outer SEQUENCE header and the message id.
    int skipped_id;
    if (fber_skip_tag(ber, nullptr) == LBER_ERROR || fber_get_int(ber, &skipped_id) == LBER_ERROR)
        goto fail;
    return ber;
fail:
    fber_free(ber);
    return nullptr;
}
