// Extended operations. Requests are encoded with the fast encoder and sent through the message
// table like every other operation; the synchronous form waits for the extended response and
// decodes it with the result area's parser. Transactions, backup and restore are extended
// operations with values built here; the value creators only build values for the caller.
#include "ldap_exops.h"

#include <stdlib.h>
#include <string.h>

#include "debug.h"
#include "decode.h"
#include "fber_io.h"
#include "fdecode.h"
#include "fencode.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_ssl.h"
#include "ldap_table.h"
#include "ldap_values.h"

namespace {

// How long the synchronous form waits for its answer: the handle's time limit (option
// LDAP_OPT_TIMELIMIT, seconds) or its network time-out (LDAP_OPT_CONNECT_TIMEOUT), the shorter
// when both are set. StartTLS with neither is bounded by the handshake time-out: a server that
// never answers it must not hold the connection, and the handshake that follows has that bound
// too. Null: no limit.
struct timeval *answer_wait(LDAP *ld, const char *oid, struct timeval *out) {
    int limit = 0;
    struct timeval *network = nullptr;
    struct timeval *wait = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_TIMELIMIT, &limit) == 0 && limit > 0) {
        out->tv_sec = limit;
        out->tv_usec = 0;
        wait = out;
    }
    if (ldap_get_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &network) == 0 && network != nullptr &&
        (wait == nullptr || network->tv_sec < out->tv_sec ||
         (network->tv_sec == out->tv_sec && network->tv_usec < out->tv_usec))) {
        *out = *network;
        wait = out;
    }
    free(network);
    if (wait == nullptr && oid != nullptr && strcmp(oid, LDAP_EXOP_START_TLS) == 0)
        wait = ldap_ssl_handshake_timeout(out);
    return wait;
}

// 0, or 89 traced and recorded (when there is a handle to record it on).
int check_extended_arguments(LDAP *ld, const char *oid, int *msgidp) {
    // All three are required: the handle to send on, the OID to name the operation, and the place
    // for the message id. A null value is no error here, because an extended operation may go out
    // without one.
    if (ld != nullptr && oid != nullptr && msgidp != nullptr)
        return 0;
    // The pointers are narrowed to unsigned to match %x, so on a 64-bit platform the trace shows
    // only their low 32 bits.
    LDAP_TRACE(LDAP_TRC_API,
               "ldap_extended_operation: Bad parameters passed ld(%x) reqoid(%x) msgidp(%x)\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(ld)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(oid)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(msgidp)));
    // The error record lives on the handle, so with a null ld the return code is the caller's only
    // sign of the failure.
    if (ld != nullptr)
        ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return LDAP_PARAM_ERROR;
}

// The value creators' element: a new fast element, or null with alloc_trace written.
BerElement *value_element(const char *alloc_trace) {
    BerElement *ber = fber_alloc();
    // The trace text is passed as an argument to "%s", so a percent sign in it would be printed
    // and not read as a conversion.
    if (ber == nullptr)
        LDAP_TRACE(LDAP_TRC_ERROR, "%s", alloc_trace);
    return ber;
}

// Releases a value creator's element after a failed step; always null.
struct berval *value_failed(BerElement *ber, const char *trace) {
    // Returning null lets a creator trace, release and leave in a single return statement. The
    // element is gone afterwards, so the caller must not touch ber again.
    LDAP_TRACE(LDAP_TRC_ERROR, "%s", trace);
    fber_free(ber);
    return nullptr;
}

// The element's octets as a new berval; the element is released either way.
struct berval *value_flatten(BerElement *ber, const char *flatten_trace) {
    struct berval *bv = nullptr;
    // On failure value_failed releases the element, so the fber_free below belongs to the success
    // path alone and the element is released once on either path.
    if (fber_flatten(ber, &bv) == -1)
        return value_failed(ber, flatten_trace);
    fber_free(ber);
    return bv;
}

// The traces of one of the identifier-valued builders, all at trace_level.
struct TranValueTraces {
    // tran_value applies this one level to whichever of the three messages it writes. A builder
    // that wants different levels therefore has to pass a different set of traces.
    unsigned trace_level;
    const char *null_id;
    const char *no_berval;
    const char *no_octets;
};

// A new berval holding the identifier, preceded by one octet 0 or 1 when abort_flag is not -1,
// in a zeroed block two octets longer than the value.
struct berval *tran_value(const char *tran_id, int abort_flag, const TranValueTraces &t) {
    // A null identifier is refused before strlen reads it. The caller sees the same null result as
    // for a failed allocation.
    if (tran_id == nullptr) {
        LDAP_TRACE(t.trace_level, "%s", t.null_id);
        return nullptr;
    }
    size_t id_len = strlen(tran_id);
    // The flag octet exists only for the end-of-transaction form. With identifier "T1" and
    // abort_flag 1, id_len is 2 and prefix is 1, so bv_len becomes 3 and the block 5 octets: 1,
    // 'T', '1', 0, 0. With abort_flag -1 the same identifier gives bv_len 2 and no leading octet.
    size_t prefix = abort_flag == -1 ? 0 : 1;
    // Keeps the length within a positive int. ldap_extended_operation_direct casts bv_len to int
    // when it encodes the value, and bv_len itself is 32 bits wide.
    if (id_len + prefix > 0x7fffffffu)
        return nullptr;
    struct berval *bv = static_cast<struct berval *>(calloc(1, sizeof(*bv)));
    if (bv == nullptr) {
        LDAP_TRACE(t.trace_level, "%s", t.no_berval);
        return nullptr;
    }
    bv->bv_len = static_cast<uint32_t>(id_len + prefix);
    // calloc leaves the two spare octets zero, so the identifier is followed by a terminator that
    // bv_len does not count. The size_t operand makes the addition in size_t.
    bv->bv_val = static_cast<char *>(calloc(1, bv->bv_len + size_t(2)));
    if (bv->bv_val == nullptr) {
        LDAP_TRACE(t.trace_level, "%s", t.no_octets);
        free(bv);
        return nullptr;
    }
    // The octet is the binary number 0 or 1, not the character '0' or '1'.
    if (prefix)
        bv->bv_val[0] = static_cast<char>(abort_flag != 0 ? 1 : 0);
    memcpy(bv->bv_val + prefix, tran_id, id_len);
    return bv;
}

// Shared by createTransIDReqVal and createEndTransIDReqVal, so a trace does not tell which of the
// two failed.
const TranValueTraces create_trans_id_traces = {LDAP_TRC_ERROR,
                                                "createTransIDReqVal: tran_id is null.\n",
                                                "createTransIDReqVal: malloc of berval failed.\n",
                                                "createTransIDReqVal: malloc of berval failed.\n"};

// Sends an extended operation whose value could not be built as no operation at all: 80.
int value_not_built(LDAP *ld) {
    LDAP_TRACE(LDAP_TRC_ERROR, "createTransIDReqVal failed. No call to the server made.\n");
    // The callers get here before ldap_start_operation has looked at the handle, so it is checked
    // before an error is recorded on it. The return is 80 whether or not the recording took place.
    if (isValidLDAPdescriptor(ld))
        ldap_set_lderrno(ld, LDAP_OTHER, nullptr, nullptr);
    return LDAP_OTHER;
}

// The synchronous operation with a value of its own, whose response name and value are dropped.
int extended_s_dropping_response(LDAP *ld, const char *oid, struct berval *value,
                                 LDAPControl **sctrls, LDAPControl **cctrls) {
    char *retoid = nullptr;
    struct berval *retdata = nullptr;
    // The synchronous call has finished with value when it returns, so value is released here on
    // success and failure alike. This function takes ownership of it, and its callers must not
    // free it.
    int rc = ldap_extended_operation_s(ld, oid, value, sctrls, cctrls, &retoid, &retdata);
    free(retoid);
    ber_bvfree(retdata);
    ber_bvfree(value);
    return rc;
}

// Backup (kind 1) or restore (kind 2), traced under name.
int backup_or_restore(LDAP *ld, int *result, int kind, const char *name) {
    // Checked first because the next statement writes through the pointer. The 5 (kind 1) or 10
    // (kind 2) stored there stays in place unless a matching response is decoded later, so a
    // caller finds a defined number after any later failure too.
    if (result == nullptr)
        return LDAP_PARAM_ERROR;
    *result = kind == 1 ? 5 : 10;
    LDAP_TRACE(LDAP_TRC_API, "%s: fber_printf(ber, \"{e}\",%d)\n", name, kind);
    BerElement *ber = fber_alloc();
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - %s: fber_alloc() failed\n", name);
        return LDAP_NO_MEMORY;
    }
    struct berval *value = nullptr;
    if (fber_printf(ber, "{e}", kind) == -1) {
        LDAP_TRACE(LDAP_TRC_ERROR, "%s: fber_printf failed\n", name);
        fber_free(ber);
        return LDAP_OTHER;
    }
    int flattened = fber_flatten(ber, &value);
    // The flattened value does not depend on the element, so the element can be released before
    // the outcome is examined, which covers both branches with one call.
    fber_free(ber);
    if (flattened == -1) {
        LDAP_TRACE(LDAP_TRC_ERROR, "%s: fber_flatten failed\n", name);
        return LDAP_OTHER;
    }
    // An empty value would carry no kind, so nothing is sent; the berval exists at this point and
    // has to be released.
    if (value->bv_len == 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - %s: failed - no call to the server made.\n", name);
        ber_bvfree(value);
        return LDAP_OTHER;
    }
    char *retoid = nullptr;
    struct berval *retdata = nullptr;
    int rc = ldap_extended_operation_s(ld, LDAP_EXOP_BACKUP_RESTORE, value, nullptr, nullptr,
                                       &retoid, &retdata);
    // The response is decoded only if the operation succeeded, its name is the OID that was sent,
    // and it carries a value. Otherwise *result keeps 5 or 10. rc reports the extended operation
    // itself and is not changed by the decoding, so the two have to be read together.
    if (rc == 0 && retoid != nullptr && strcmp(retoid, LDAP_EXOP_BACKUP_RESTORE) == 0 &&
        retdata != nullptr)
        decode_backup_restore_result(retdata, result);
    free(retoid);
    ber_bvfree(retdata);
    ber_bvfree(value);
    return rc;
}

} // namespace

// Encodes and sends one extended request without waiting for the answer. The message is a sequence
// of the message id, the operation under LDAP_REQ_EXTENDED with the OID under tag 0x80 and the
// optional value under 0x81, and then the server controls. The first closing brace ends the
// operation and the last one the message, so controls must be written between them. The client
// controls parameter is unnamed and has no effect at this level.
int ldap_extended_operation_direct(LDAP *ld, const char *oid, struct berval *value,
                                   LDAPControl **sctrls, LDAPControl ** /*cctrls*/, int *msgidp,
                                   struct LDAPConn *conn) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_extended_operation_direct\n");
    // A connection given by the caller wins; the handle's default connection is used only when
    // conn is null.
    struct LDAPConn *lc = conn != nullptr ? conn : get_default_connection(ld);
    if (lc == nullptr || lc->lc_msgtable == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_ENCODING_ERROR, nullptr, nullptr);
        return LDAP_ENCODING_ERROR;
    }
    LDAPMessage *request = ldap_msginit(lc);
    if (request == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return LDAP_NO_MEMORY;
    }
    BerElement *ber = nullptr;
    // Estimates the buffer before encoding starts. A value of 10 octets adds 15, its content plus
    // 5 for tag and length; a null value adds nothing, matching the branch below that writes only
    // the closing brace.
    size_t size = LDAP_REQUEST_ENVELOPE + ldap_request_strlen(oid) +
                  (value != nullptr ? value->bv_len + 5 : 0) + ctrls_encoded_size(sctrls);
    int rc = ldap_request_begin(ld, request, &ber, size);
    if (rc != 0) {
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
        return rc;
    }
    // The value is opaque: it is written as it stands, never translated.
    if (fber_printf(ber, "{it{ts", request->msg_id, LDAP_REQ_EXTENDED, 0x80u, oid) == -1 ||
        (value != nullptr
             ? fber_printf_w(ber, "to}", 0x81u, value->bv_val, static_cast<int>(value->bv_len))
             : fber_printf(ber, "}")) == -1 ||
        put_ctrls_into_ber(ber, sctrls) != 0 || fber_printf(ber, "}") == -1)
        rc = LDAP_ENCODING_ERROR;
    // An encoding failure is not returned directly: it is handed to ldap_request_send in rc
    // together with the request and its element, so success and failure leave through the same
    // call.
    rc = ldap_request_send(ld, request, ber, rc, LDAP_REQ_EXTENDED, nullptr, msgidp);
    // Recorded for 0 as well, which replaces an older error of this thread.
    // ldap_extended_operation_s reads this record when no message id came back.
    ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    return rc;
}

// The shared middle layer: it checks the arguments and prepares the controls, then lets
// ldap_extended_operation_direct send on the default connection. It does not call
// ldap_start_operation itself, so the caller must already have done so; both
// ldap_extended_operation and ldap_extended_operation_s do.
int ldap_extended_operation_int(LDAP *ld, const char *oid, struct berval *value,
                                LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    // The id is preset so that -1 means "nothing was sent" on each failing path.
    // ldap_extended_operation_s relies on this.
    if (msgidp != nullptr)
        *msgidp = -1;
    int rc = check_extended_arguments(ld, oid, msgidp);
    if (rc != 0)
        return rc;
    // verify_and_set_controls gets the address of the local sctrls and may replace the list. taken
    // tells whether the list now held has to be released here; without the flag the caller's own
    // list could be freed.
    int taken = 0;
    rc = verify_and_set_controls(ld, &sctrls, cctrls, &taken);
    if (rc == 0)
        rc = ldap_extended_operation_direct(ld, oid, value, sctrls, cctrls, msgidp, nullptr);
    // Must follow the send, since the controls are read while the request is being encoded. It
    // also runs when the verification failed.
    if (taken)
        ldap_controls_free(sctrls);
    return rc;
}

// The asynchronous entry point. Arguments are checked before ldap_start_operation, so a bad call
// is rejected without starting an operation. Once that call succeeds, ldap_end_operation must
// follow whatever the send returns.
int ldap_extended_operation(LDAP *ld, const char *oid, struct berval *value, LDAPControl **sctrls,
                            LDAPControl **cctrls, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_extended_operation\n");
    if (msgidp != nullptr)
        *msgidp = -1;
    int rc = check_extended_arguments(ld, oid, msgidp);
    if (rc != 0)
        return rc;
    rc = ldap_start_operation(ld);
    if (rc != 0)
        return rc;
    rc = ldap_extended_operation_int(ld, oid, value, sctrls, cctrls, msgidp);
    ldap_end_operation(ld);
    return rc;
}

int ldap_extended_operation_s(LDAP *ld, const char *oid, struct berval *value, LDAPControl **sctrls,
                              LDAPControl **cctrls, char **retoidp, struct berval **retdatap) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_extended_operations_s\n");
    if (retoidp != nullptr)
        *retoidp = nullptr;
    if (retdatap != nullptr)
        *retdatap = nullptr;
    int rc = ldap_start_operation(ld);
    if (rc != 0)
        return rc;
    int id = -1;
    int type = 0;
    LDAPMessage *res = nullptr;
    rc = ldap_extended_operation_int(ld, oid, value, sctrls, cctrls, &id);
    if (id == -1) {
        int recorded = ldap_get_errno_direct(ld);
        if (recorded != 0)
            rc = recorded;
        goto done;
    }
    struct timeval bound;
    type = ldap_result_int(ld, id, 1, answer_wait(ld, oid, &bound), &res);
    if (type == 0) {
        // The answer may still come: nobody collects it, its row goes when it is in.
        set_flag(ld, id, ROW_DISCARD);
        rc = LDAP_TIMEOUT;
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_extended_operation_s: no answer to %s within %ld s\n", oid,
                   (long)bound.tv_sec);
        goto done;
    }
    if (type == -1) {
        rc = ldap_get_errno_direct(ld);
        if (rc == 0)
            rc = res != nullptr ? ldap_result2error_direct(ld, res, 0) : LDAP_LOCAL_ERROR;
    } else {
        rc = res != nullptr ? ldap_result2error_direct(ld, res, 0) : LDAP_LOCAL_ERROR;
    }
    if (res != nullptr) {
        // Any other final message is released here: it belongs to no caller.
        if (res->msg_type == LDAP_RES_EXTENDED)
            rc = ldap_parse_extended_result_direct(ld, res, retoidp, retdatap, 1, nullptr);
        else
            ldap_msgfree_direct(res);
    }
done:
    ldap_end_operation(ld);
    return rc;
}

// The value is the bare identifier: -1 tells tran_value to leave out the flag octet.
struct berval *createTransIDReqVal(const char *tran_id) {
    return tran_value(tran_id, -1, create_trans_id_traces);
}

// The flag is reduced to 0 or 1 before it is passed on. A caller's -1 therefore becomes 1, an
// abort, and is not mistaken for tran_value's "no flag octet" marker.
struct berval *createEndTransIDReqVal(const char *tran_id, int abort_flag) {
    return tran_value(tran_id, abort_flag != 0 ? 1 : 0, create_trans_id_traces);
}

// Starting needs no request value; the identifier arrives with the response, which the
// asynchronous caller has to fetch and parse.
int ldap_start_transaction(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    return ldap_extended_operation(ld, LDAP_EXOP_START_TRANSACTION, nullptr, sctrls, cctrls,
                                   msgidp);
}

// The response value is the new transaction's identifier and becomes the caller's. It is counted
// octets, which ldap_get_tran_id turns into a string. The response name is dropped.
int ldap_start_transaction_s(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls,
                             struct berval **tran_id) {
    char *retoid = nullptr;
    int rc = ldap_extended_operation_s(ld, LDAP_EXOP_START_TRANSACTION, nullptr, sctrls, cctrls,
                                       &retoid, tran_id);
    free(retoid);
    return rc;
}

int ldap_end_transaction(LDAP *ld, const char *tran_id, int abort_flag, LDAPControl **sctrls,
                         LDAPControl **cctrls, int *msgidp) {
    struct berval *value = createEndTransIDReqVal(tran_id, abort_flag);
    if (value == nullptr)
        return value_not_built(ld);
    int rc = ldap_extended_operation(ld, LDAP_EXOP_END_TRANSACTION, value, sctrls, cctrls, msgidp);
    // The request has already been encoded from the value, so it can be released although the
    // response is still outstanding.
    ber_bvfree(value);
    return rc;
}

int ldap_end_transaction_s(LDAP *ld, const char *tran_id, int abort_flag, LDAPControl **sctrls,
                           LDAPControl **cctrls) {
    struct berval *value = createEndTransIDReqVal(tran_id, abort_flag);
    if (value == nullptr)
        return value_not_built(ld);
    // The value is released by the helper, unlike in ldap_end_transaction, where it is freed in
    // place.
    return extended_s_dropping_response(ld, LDAP_EXOP_END_TRANSACTION, value, sctrls, cctrls);
}

// Follows the pattern of ldap_end_transaction, but the value is the identifier alone, with no
// octet in front.
int ldap_prepare_transaction(LDAP *ld, const char *tran_id, LDAPControl **sctrls,
                             LDAPControl **cctrls, int *msgidp) {
    struct berval *value = createTransIDReqVal(tran_id);
    if (value == nullptr)
        return value_not_built(ld);
    int rc =
        ldap_extended_operation(ld, LDAP_EXOP_PREPARE_TRANSACTION, value, sctrls, cctrls, msgidp);
    ber_bvfree(value);
    return rc;
}

int ldap_prepare_transaction_s(LDAP *ld, const char *tran_id, LDAPControl **sctrls,
                               LDAPControl **cctrls) {
    struct berval *value = createTransIDReqVal(tran_id);
    if (value == nullptr)
        return value_not_built(ld);
    return extended_s_dropping_response(ld, LDAP_EXOP_PREPARE_TRANSACTION, value, sctrls, cctrls);
}

// Makes a terminated copy, obtained with malloc and owned by the caller; the berval is left as it
// is. An octet 0 inside the identifier would end the string early for functions such as strlen.
char *ldap_get_tran_id(struct berval *tran_id_bv) {
    if (tran_id_bv == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_get_tran_id: invalid tran_id_bv passed in");
        return nullptr;
    }
    char *id = static_cast<char *>(malloc(size_t(tran_id_bv->bv_len) + 1));
    if (id == nullptr)
        return nullptr;
    // With length 0 the data pointer may be null, so memcpy is skipped and the result is an empty
    // string.
    if (tran_id_bv->bv_len > 0)
        memcpy(id, tran_id_bv->bv_val, tran_id_bv->bv_len);
    id[tran_id_bv->bv_len] = '\0';
    return id;
}

int ldap_backup(LDAP *ld, int *result) {
    return backup_or_restore(ld, result, 1, "ldap_backup");
}

int ldap_restore(LDAP *ld, int *result) {
    return backup_or_restore(ld, result, 2, "ldap_restore");
}

// Reads the leading integer of the response sequence. The format has no closing brace, so members
// after the integer are not looked at. Returns 0 or -1, and *result is written only on success,
// which lets backup_or_restore preset it. The value stays the caller's.
int decode_backup_restore_result(struct berval *value, int *result) {
    if (value == nullptr || result == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - decode_backup_restore_result(): result is NULL\n");
        return -1;
    }
    BerElement *ber = fber_init2(value);
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - decode_backup_restore_result(): fber_init2 failed\n");
        return -1;
    }
    // Decoded into a local first, so a failed scan cannot disturb the caller's *result.
    int code = 0;
    int rc = 0;
    if (fber_scanf(ber, "{i", &code) == LBER_ERROR) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - decode_backup_restore_result(): fber_scanf failed\n");
        rc = -1;
    } else {
        *result = code;
        LDAP_TRACE(LDAP_TRC_API, "decode_backup_restore_result(): read operation result code %d\n",
                   code);
    }
    fber_free(ber);
    return rc;
}

// This request has no parameters: the element is flattened with nothing written to it.
struct berval *ldap_create_user_type_request(void) {
    BerElement *ber = value_element("ber_alloc_t failed\n");
    return ber == nullptr ? nullptr : value_flatten(ber, "ber_flatten failed\n");
}

// Builds a sequence holding only the DN. The sequence is opened and closed by two separate writes,
// and the trace names the one that failed. The caller owns the returned berval.
struct berval *ldap_create_account_status_request(const char *dn) {
    if (dn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "EntryDN must not be NULL.\n");
        return nullptr;
    }
    BerElement *ber = value_element("fber_alloc failed\n");
    if (ber == nullptr)
        return nullptr;
    if (fber_printf(ber, "{s", dn) == -1)
        return value_failed(ber, "ldap_create_account_status_request:first fber_printf failed\n");
    if (fber_printf(ber, "}") == -1)
        return value_failed(ber, "ldap_create_account_status_request:second fber_printf failed\n");
    return value_flatten(ber, "ldap_create_account_status_request:fber_flatten failed\n");
}

struct berval *ldap_create_group_eval_request(const char *dn, char **attributes) {
    if (dn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "EntryDN must not be NULL.\n");
        return nullptr;
    }
    BerElement *ber = value_element("fber_alloc failed\n");
    if (ber == nullptr)
        return nullptr;
    if (fber_printf(ber, "{s", dn) == -1)
        return value_failed(ber, "ldap_create_group_eval_request: first fber_printf failed\n");
    // The attribute list is a nested sequence, and its format closes both levels. Attributes "cn"
    // and "sn" give {dn {cn sn}}, while a null pointer gives just {dn}, with the inner sequence
    // left out and not sent empty.
    if (attributes != nullptr) {
        if (fber_printf(ber, "{v}}", attributes) == -1)
            return value_failed(ber, "ldap_create_group_eval_request: second fber_printf failed\n");
    } else if (fber_printf(ber, "}") == -1) {
        return value_failed(ber, "ldap_create_group_eval_request: third fber_printf failed\n");
    }
    return value_flatten(ber, "ldap_create_group_eval_request: fber_flatten failed\n");
}

// Has the same shape as the account status request, one DN in a sequence. The answer is decoded by
// ldap_parse_effective_pwdpolicy_response.
struct berval *ldap_create_effective_pwdpolicy_request(const char *dn) {
    if (dn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "EntryDN must not be NULL.\n");
        return nullptr;
    }
    BerElement *ber = value_element("fber_alloc failed\n");
    if (ber == nullptr)
        return nullptr;
    if (fber_printf(ber, "{s", dn) == -1)
        return value_failed(ber,
                            "ldap_create_effective_pwdpolicy_request:first fber_printf failed\n");
    if (fber_printf(ber, "}") == -1)
        return value_failed(ber,
                            "ldap_create_effective_pwdpolicy_request:second fber_printf failed\n");
    return value_flatten(ber, "ldap_create_effective_pwdpolicy_request:fber_flatten failed\n");
}

struct berval *ldap_create_resume_role_request(int n, const char *a, const char *b) {
    // Null strings become empty ones, so both are still encoded and the sequence keeps its three
    // members in the same positions.
    a = a != nullptr ? a : "";
    b = b != nullptr ? b : "";
    LDAP_TRACE(LDAP_TRC_API,
               "ldap_create_resume_role_request: fber_printf(ber, \"{iss}\",%d,%s,%s)\n", n, a, b);
    BerElement *ber = value_element("ldap_create_resume_role_request: fber_alloc() failed\n");
    if (ber == nullptr)
        return nullptr;
    if (fber_printf(ber, "{ess}", n, a, b) == -1)
        return value_failed(ber, "ldap_create_resume_role_request: fber_printf failed\n");
    return value_flatten(ber, "ldap_create_resume_role_request: fber_flatten failed\n");
}

// A null name is encoded as an empty string and not refused, so the sequence has two members in
// either case, with the enumerated n first.
struct berval *ldap_create_get_file_request(int n, const char *name) {
    name = name != nullptr ? name : "";
    LDAP_TRACE(LDAP_TRC_API, "ldap_create_get_file_request: fber_printf(ber, \"{es}\",%d%s)\n", n,
               name);
    BerElement *ber = value_element("ldap_create_get_file_request: fber_alloc() failed\n");
    if (ber == nullptr)
        return nullptr;
    if (fber_printf(ber, "{es}", n, name) == -1)
        return value_failed(ber, "ldap_create_get_file_request: fber_printf failed\n");
    return value_flatten(ber, "ldap_create_get_file_request: fber_flatten failed\n");
}

// Here a null argument is refused, unlike in ldap_create_get_file_request, because the path is the
// request's only content.
struct berval *ldap_create_online_backup_request(const char *directory) {
    if (directory == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_create_online_backup_request: no directory path given\n");
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_API, "ldap_create_online_backup_request: fber_printf(ber, \"{s}\",%s)\n",
               directory);
    BerElement *ber = value_element("ldap_create_online_backup_request: fber_alloc() failed\n");
    if (ber == nullptr)
        return nullptr;
    if (fber_printf(ber, "{s}", directory) == -1)
        return value_failed(ber, "ldap_create_online_backup_request: fber_printf failed\n");
    return value_flatten(ber, "ldap_create_online_backup_request: fber_flatten failed\n");
}

struct berval *ldap_create_locate_entry_request(const char *dn) {
    // Null is refused without a trace, so the null return is the only sign.
    if (dn == nullptr)
        return nullptr;
    BerElement *ber = value_element("ldap_create_locate_entry_request: fber_alloc failed\n");
    if (ber == nullptr)
        return nullptr;
    if (fber_printf(ber, "{s}", dn) == -1)
        return value_failed(ber, "ldap_create_locate_entry_request: fber_printf failed\n");
    return value_flatten(ber, "ldap_create_locate_entry_request: fber_flatten failed\n");
}

// The first of a pair of requests: this one carries the bind DN alone, the finalize request adds a
// number after it.
struct berval *ldap_create_password_policy_bind_init_request(const char *bind_dn) {
    if (bind_dn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_create_password_policy_bind_init_request: bind_dn cannot be null\n");
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_API,
               "ldap_create_password_policy_bind_init_request: fber_printf(ber, \"{s}\",%s)\n",
               bind_dn);
    BerElement *ber =
        value_element("ldap_create_password_policy_bind_init_request: fber_alloc() failed\n");
    if (ber == nullptr)
        return nullptr;
    if (fber_printf(ber, "{s}", bind_dn) == -1)
        return value_failed(ber,
                            "ldap_create_password_policy_bind_init_request: fber_printf failed\n");
    return value_flatten(ber,
                         "ldap_create_password_policy_bind_init_request: fber_flatten failed\n");
}

struct berval *ldap_create_password_policy_bind_finalize_request(const char *bind_dn, int n) {
    if (bind_dn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_create_password_policy_bind_finalize_request: bind_dn cannot be null\n");
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_API,
               "ldap_create_password_policy_bind_finalize_request: fber_printf(ber, "
               "\"{si}\",%s, %i)\n",
               bind_dn, n);
    BerElement *ber =
        value_element("ldap_create_password_policy_bind_finalize_request: fber_alloc() failed\n");
    if (ber == nullptr)
        return nullptr;
    // The DN comes first and the enumerated n second, the reverse of the order in the get-file and
    // resume-role requests.
    if (fber_printf(ber, "{se}", bind_dn, n) == -1)
        return value_failed(
            ber, "ldap_create_password_policy_bind_finalize_request: fber_printf failed\n");
    return value_flatten(
        ber, "ldap_create_password_policy_bind_finalize_request: fber_flatten failed\n");
}

// The value is one flag octet followed by the identifier: "T1" with abort_flag 0 gives 0, 'T',
// '1'. Commit and abort are the same request and differ only in that octet.
struct berval *ldap_create_end_transaction_request(const char *tran_id, int abort_flag) {
    static const TranValueTraces traces = {
        LDAP_TRC_API, "ldap_create_end_transaction_request: tran_id is NULL\n",
        "ldap_create_end_transaction_request: calloc of berval failed.\n",
        "ldap_create_end_transaction_request: calloc of berval->bv_val failed.\n"};
    // Only the null identifier is an API trace; the allocation failures are errors.
    static const TranValueTraces alloc_traces = {LDAP_TRC_ERROR, traces.null_id, traces.no_berval,
                                                 traces.no_octets};
    // tran_value knows one level for all its messages, so the set is picked here by testing the
    // identifier in advance. Any nonzero flag is reduced to 1, which keeps -1 from dropping the
    // octet.
    return tran_value(tran_id, abort_flag != 0 ? 1 : 0, tran_id == nullptr ? traces : alloc_traces);
}

struct berval *ldap_create_commit_transaction_request(const char *tran_id) {
    return ldap_create_end_transaction_request(tran_id, 0);
}

struct berval *ldap_create_abort_transaction_request(const char *tran_id) {
    return ldap_create_end_transaction_request(tran_id, 1);
}

// Preparing carries no decision to commit or abort, so the value has no flag octet.
struct berval *ldap_create_prepare_transaction_request(const char *tran_id) {
    static const TranValueTraces traces = {
        LDAP_TRC_ERROR, "ldap_create_prepare_transaction_request: tran_id is null.\n",
        "ldap_create_prepare_tranaction_request: calloc of berval failed.\n",
        "ldap_create_prepare_tranaction_request: strdup to berval->bv_val failed.\n"};
    return tran_value(tran_id, -1, traces);
}

// Releases what ldap_parse_effective_pwdpolicy_response returned, and also its partial results
// when it fails. The attribute array must end in a null pointer, since the loop has no other
// bound.
void ldap_free_effective_pwdpolicy_response(struct LDAPPwdPolicyAttr **attrs, char **dns) {
    if (attrs != nullptr) {
        for (struct LDAPPwdPolicyAttr **p = attrs; *p != nullptr; p++) {
            free((*p)->ppa_name);
            ldap_value_free((*p)->ppa_values);
            free(*p);
        }
        free(attrs);
    }
    ldap_value_free(dns);
}

// Decodes a sequence of attribute records and an optional list of DNs. Both outputs are set to
// null once the arguments and OID are accepted and filled only on full success, so a caller never
// receives a partial list. On success the caller releases both with
// ldap_free_effective_pwdpolicy_response.
int ldap_parse_effective_pwdpolicy_response(const char *oid, struct berval *value,
                                            struct LDAPPwdPolicyAttr ***attrs, char ***dns) {
    if (oid == nullptr || value == nullptr || attrs == nullptr || dns == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_parse_effective_pwdpolicy_response: Param error - oidres(%p), "
                   "result(%p), attrs(%p), DNs(%p)\n",
                   (const void *)oid, (void *)value, (void *)attrs, (void *)dns);
        return LDAP_PARAM_ERROR;
    }
    if (strcmp(oid, LDAP_EXOP_EFFECTIVE_PWDPOLICY) != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_parse_effective_pwdpolicy_response: Unexpected extended response: %s\n",
                   oid);
        return LDAP_PARAM_ERROR;
    }
    *attrs = nullptr;
    *dns = nullptr;
    int rc = 0;
    BerElement *ber = nullptr;
    char **found_dns = nullptr;
    uint32_t len = 0;
    char *end = nullptr;
    // The zeroed array doubles as its own terminator: slots not yet filled are null, which the
    // release function needs when decoding stops halfway.
    struct LDAPPwdPolicyAttr **list =
        static_cast<struct LDAPPwdPolicyAttr **>(calloc(LDAP_PWDPOLICY_ATTR_SLOTS, sizeof(*list)));
    if (list == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "No memory\n");
        return LDAP_NO_MEMORY;
    }
    ber = fber_init2(value);
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_effective_pwdpolicy_response: fber_init2 failed\n");
        rc = LDAP_DECODING_ERROR;
        goto done;
    }
    if (fber_scanf(ber, "{") == LBER_ERROR || fber_peek_tag(ber, &len) == LBER_ERROR) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_effective_pwdpolicy_response: fber_scanf failed\n");
        rc = LDAP_DECODING_ERROR;
        goto done;
    }
    // The walk ends on LBER_ERROR both after the last member and at one it cannot read. The
    // comparison with end after the loop separates the two cases.
    for (uint32_t tag = fber_first_element(ber, &len, &end), n = 0; tag != LBER_ERROR;
         tag = fber_next_element(ber, &len, end), n++) {
        // Tested before the slot is used, so the last one stays null as the terminator. At most
        // LDAP_PWDPOLICY_ATTR_SLOTS - 1 records fit, and one more fails the whole response.
        if (n == LDAP_PWDPOLICY_ATTR_SLOTS - 1) {
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "ldap_parse_effective_pwdpolicy_response: too many attrs received.\n");
            rc = LDAP_DECODING_ERROR;
            goto done;
        }
        // The record goes into the list before it is decoded, so a failing scan leaves it
        // reachable for the cleanup at done, with null members where nothing was read.
        list[n] = static_cast<struct LDAPPwdPolicyAttr *>(calloc(1, sizeof(**list)));
        if (list[n] == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_effective_pwdpolicy_response: Malloc failed\n");
            rc = LDAP_NO_MEMORY;
            goto done;
        }
        if (fber_scanf(ber, "{a[v]}", &list[n]->ppa_name, &list[n]->ppa_values) == LBER_ERROR) {
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "ldap_parse_effective_pwdpolicy_response: fber_scanf failed\n");
            rc = LDAP_DECODING_ERROR;
            goto done;
        }
    }
    // A member the walk could not read leaves octets of the list behind: the list is cut.
    if (end != nullptr && ber->ber_ptr < end) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_effective_pwdpolicy_response: fber_scanf failed\n");
        rc = LDAP_DECODING_ERROR;
        goto done;
    }
    // The DN list is optional and marked by tag 0x80. When it is absent the call still succeeds,
    // with *dns null.
    if (fber_peek_tag(ber, &len) == 0x80u && fber_scanf(ber, "[v]", &found_dns) == LBER_ERROR) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_parse_effective_pwdpolicy_response: fber_scanf failed\n");
        rc = LDAP_DECODING_ERROR;
        goto done;
    }
// Success and failure meet here, because the decoder is released in both. A nonzero rc also
// releases the records gathered so far; otherwise ownership passes to the caller.
done:
    fber_free(ber);
    if (rc != 0) {
        ldap_free_effective_pwdpolicy_response(list, found_dns);
        return rc;
    }
    *attrs = list;
    *dns = found_dns;
    return 0;
}
