// Helpers of the message-exchange tests: requests encoded with the library's encoder and sent
// through the message table, as the operations layer will.
#ifndef KORV_EXCHANGE_UTIL_H
#define KORV_EXCHANGE_UTIL_H

#include "fber_io.h"
#include "fencode.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_table.h"
#include "ldap_unbind.h"

#include <gtest/gtest.h>

#include <string>

namespace korvtest {

// Encodes and sends a request on ld's default connection. The body is encoded with
// fber_printf after "{it" (id, tag); returns the id, or -1 with the send's code in *rc.
template <typename... Args>
int send_request(LDAP *ld, unsigned tag, int *rc, const char *body, Args... args) {
    LDAPConn *conn = ld->ld_defconn;
    LDAPMsgTable *table = conn->lc_msgtable;
    int id = ldap_msg_table_get_next_msgid(table);
    if (id < 0) {
        *rc = LDAP_NO_MEMORY;
        return -1;
    }
    LDAPMessage *req = ldap_msginit(conn);
    if (req == nullptr) {
        ldap_msg_table_release_msgid(table, id);
        *rc = LDAP_NO_MEMORY;
        return -1;
    }
    req->msg_id = id;
    req->msg_type = (int)tag;
    req->msg_ber = alloc_ber_with_options(ld, 0);
    std::string fmt = std::string("{it") + body + "}";
    if (req->msg_ber == nullptr) {
        ldap_msgdestroy(req);
        *rc = LDAP_NO_MEMORY;
        return -1;
    }
    if (fber_printf_w(req->msg_ber, fmt.c_str(), id, tag, args...) == -1) {
        ldap_msgdestroy(req);
        *rc = LDAP_ENCODING_ERROR;
        return -1;
    }
    int stored = 0;
    *rc = ldap_msg_table_send_message(table, ld, req, &stored, nullptr);
    if (*rc != 0) {
        if (stored)
            ldap_msg_table_release_msgid(table, id);
        else
            ldap_msgdestroy(req);
        return -1;
    }
    return id;
}

// An anonymous simple bind.
inline int send_bind(LDAP *ld, int *rc) {
    return send_request(ld, 0x60, rc, "{ists}", 3, "", 0x80u, "");
}

// A base-object search for dn with the filter (objectClass=*), all attributes.
inline int send_base_search(LDAP *ld, const std::string &dn, int *rc) {
    return send_request(ld, 0x63, rc, "{seeiibts{}}", dn.c_str(), 0, 0, 0, 0, 0, 0x87u,
                        "objectClass");
}

// Whether every id of the table is free again.
inline bool table_all_free(LDAPMsgTable *t) {
    return t->mt_free == (int)t->mt_size;
}

// A handle (never connected) whose default table has one id with a stored request, as an
// operation leaves it before writing: the row accepts and hands out responses.
struct StoredRequestTest : ::testing::Test {
    LDAP *ld = ldap_init((char *)"127.0.0.1", 9);
    LDAPMsgTable *t = nullptr;
    int id = 0;
    void SetUp() override {
        ASSERT_NE(ld, nullptr);
        t = ld->ld_defconn->lc_msgtable;
        id = ldap_msg_table_get_next_msgid(t);
        LDAPMessage *req = ldap_msginit(ld->ld_defconn);
        req->msg_id = id;
        t->mt_rows[id].row_request = req;
    }
    void TearDown() override {
        ldap_unbind(ld);
    }
};

} // namespace korvtest

#endif
