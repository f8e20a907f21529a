// Hands a fuzzed response to every parser of received messages that a search does not reach:
// result, SASL bind and extended results, the response controls and each control's parser,
// and the re-encoding of a request for a referral URL. Input: one octet n, an LDAP URL of n
// octets, then the contents of an LDAPMessage (message id, operation, controls).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "decode.h"
#include "fber_io.h"
#include "fdecode.h"
#include "ldap_controls.h"
#include "ldap_free.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_referrals.h"
#include "ldap_result.h"
#include "ldap_url.h"
#include "ldap_values.h"

namespace {

LDAP *session() {
    static LDAP *ld = ldap_init((char *)"127.0.0.1", 389);
    return ld;
}

// A message as the reader files it: the element positioned after the message id.
LDAPMessage *received(LDAP *ld, const uint8_t *data, size_t size) {
    struct berval bv = {(uint32_t)size, (char *)data};
    BerElement *ber = fber_init2(&bv);
    if (ber == nullptr)
        return nullptr;
    ber->ber_xlate_opt = 1;
    int id = 0;
    uint32_t len = 0;
    LDAPMessage *msg = ldap_msginit(ld->ld_defconn);
    if (msg == nullptr || fber_get_int(ber, &id) == LBER_ERROR) {
        free_msg(msg, 0);
        fber_free(ber);
        return nullptr;
    }
    msg->msg_id = id;
    msg->msg_type = (int)fber_peek_tag(ber, &len);
    msg->msg_ber = ber;
    return msg;
}

void parse_controls(LDAP *ld, LDAPControl **ctrls) {
    int size = 0, type = 0, has = 0, number = 0, err = 0, warn = 0, val = 0, result = 0;
    struct berval *cookie = nullptr, *context = nullptr;
    if (ldap_parse_page_control(ld, ctrls, &size, &cookie) == 0)
        ber_bvfree(cookie);
    unsigned long sort_result = 0, pos = 0, count = 0;
    char *attr = nullptr, *prev = nullptr;
    ldap_parse_sort_control(ld, ctrls, &sort_result, &attr);
    ldap_memfree(attr);
    if (ldap_parse_vlv_control(ld, ctrls, &pos, &count, &context, &result) == 0)
        ber_bvfree(context);
    if (ldap_parse_entrychange_control(ld, ctrls, &type, &prev, &has, &number) == 0)
        ldap_memfree(prev);
    struct LDAPNumValuesResponse *limits = nullptr;
    if (ldap_parse_limit_num_values_response(ld, ctrls, &limits) == 0)
        ldap_free_limit_num_values_response(&limits);
    ldap_parse_pwdpolicy_response(ctrls, &err, &warn, &val);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || (size_t)data[0] + 1 > size)
        return 0;
    size_t n = data[0];
    std::string url((const char *)data + 1, n);
    data += 1 + n;
    size -= 1 + n;
    LDAP *ld = session();
    if (ld == nullptr)
        return 0;

    LDAPMessage *msg = received(ld, data, size);
    if (msg == nullptr)
        return 0;
    int code = 0;
    char *matched = nullptr, *text = nullptr, *oid = nullptr;
    char **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    ldap_parse_result(ld, msg, &code, &matched, &text, &refs, &ctrls, 0);
    parse_controls(ld, ctrls);
    ldap_memfree(matched);
    ldap_memfree(text);
    ldap_value_free(refs);
    ldap_controls_free(ctrls);
    ctrls = nullptr;
    ldap_get_entry_controls(ld, msg, &ctrls);
    parse_controls(ld, ctrls);
    ldap_controls_free(ctrls);
    refs = nullptr;
    ctrls = nullptr;
    if (msg->msg_type == LDAP_RES_SEARCH_REFERENCE &&
        ldap_parse_reference(ld, msg, &refs, &ctrls, 0) == 0) {
        ldap_value_free(refs);
        ldap_controls_free(ctrls);
    }
    // Parsers that consume the element: each gets its own copy of the message.
    struct berval *cred = nullptr, *value = nullptr;
    LDAPMessage *bind = received(ld, data, size);
    if (bind != nullptr) {
        ldap_parse_sasl_bind_result_direct(ld, bind, &cred, 0);
        ber_bvfree(cred);
        free_msg(bind, 0);
    }
    LDAPMessage *ext = received(ld, data, size);
    if (ext != nullptr) {
        ctrls = nullptr;
        ldap_parse_extended_result_direct(ld, ext, &oid, &value, 0, &ctrls);
        ldap_memfree(oid);
        ber_bvfree(value);
        ldap_controls_free(ctrls);
        free_msg(ext, 0);
    }
    // The same octets as a request to send on to the server a referral names: the element as
    // an encoder leaves it, outer header included, position at its end.
    LDAPURLDesc *desc = nullptr;
    if (ldap_url_parse_internal(url.c_str(), &desc) == 0) {
        std::string whole = std::string("\x30\x84", 2);
        for (int shift = 24; shift >= 0; shift -= 8)
            whole += (char)((size >> shift) & 0xff);
        whole.append((const char *)data, size);
        struct berval bv = {(uint32_t)whole.size(), (char *)whole.data()};
        BerElement *request = fber_init2(&bv);
        if (request != nullptr) {
            request->ber_ptr = request->ber_end;
            fber_free(re_encode_request(ld, request, 7, desc));
            fber_free(request);
        }
        ldap_free_urldesc(desc);
    }
    free_msg(msg, 0);
    return 0;
}
