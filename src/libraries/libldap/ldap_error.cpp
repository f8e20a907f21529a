// Result codes and their texts, and the per-thread error state of a session handle.
// Each thread that records an error on a handle gets its own record in ld_errors, so threads
// sharing a handle always read back the outcome of their own last operation.
#include "ldap_error.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug.h"
#include "fdecode.h"
#include "ldap_init.h"
#include "ldap_lock.h"
#include "ldap_message.h"

// Turns numeric codes into fixed texts by table search, and keeps a thread's last outcome on a
// handle in a linked list that hangs off ld_errors. The functions ending in _direct do the work,
// and their public namesakes bracket them with ldap_start_operation and ldap_end_operation.
// Records are changed under ld_err_mutex, and the matched and message strings go in and out as
// copies, so neither side depends on the other's memory. A server reply enters through
// ldap_result2error, is decoded, recorded for the calling thread and returned as a code, which
// ldap_perror can print later.
static const char ldap_src[] = "src/libraries/libldap/ldap_error";

// A table of these must end with code -1, which is where lookup stops, so -1 can never have a text
// of its own.
struct ErrText {
    int code;
    const char *text;
};

// The order carries no meaning, since the search is linear: 0x10 stands before 0x0a, for instance.
// Codes in the gaps, such as 121, read as "Unknown error", the same text that 0x50 has.
static constexpr ErrText ldap_errlist[] = {
    {0x00, "Success"},
    {0x01, "Operations error"},
    {0x02, "Protocol error"},
    {0x03, "Timelimit exceeded"},
    {0x04, "Sizelimit exceeded"},
    {0x05, "Compare false"},
    {0x06, "Compare true"},
    {0x07, "Strong authentication not supported"},
    {0x08, "Strong authentication required"},
    {0x09, "Partial results and referral received"},
    {0x10, "No such attribute"},
    {0x0a, "Referral returned"},
    {0x0b, "Administration limit exceeded"},
    {0x0c, "Critical extension not supported"},
    {0x0d, "Confidentiality is required"},
    {0x0e, "SASL Bind in progress"},
    {0x11, "Undefined attribute type"},
    {0x12, "Inappropriate matching"},
    {0x13, "Constraint violation"},
    {0x14, "Type or value exists"},
    {0x15, "Invalid syntax"},
    {0x20, "No such object"},
    {0x21, "Alias problem"},
    {0x22, "Invalid DN syntax"},
    {0x23, "Object is a leaf"},
    {0x24, "Alias dereferencing problem"},
    {0x30, "Inappropriate authentication"},
    {0x31, "Invalid credentials"},
    {0x32, "Insufficient access"},
    {0x33, "DSA is busy"},
    {0x34, "DSA is unavailable"},
    {0x35, "DSA is unwilling to perform"},
    {0x36, "Loop detected"},
    {0x3c, "Sort control missing"},
    {0x3d, "Index range error"},
    {0x40, "Naming violation"},
    {0x41, "Object class violation"},
    {0x42, "Operation not allowed on nonleaf"},
    {0x43, "Operation not allowed on RDN"},
    {0x44, "Already exists"},
    {0x45, "Cannot modify object class"},
    {0x46, "Results too large"},
    {0x47, "Affects multiple DSAS"},
    {0x50, "Unknown error"},
    {0x51, "Can't contact LDAP server"},
    {0x52, "Local error"},
    {0x53, "Encoding error"},
    {0x54, "Decoding error"},
    {0x55, "Timed out"},
    {0x56, "Unknown authentication method"},
    {0x57, "Bad search filter"},
    {0x58, "User cancelled operation"},
    {0x59, "Bad parameter to an ldap routine"},
    {0x5a, "Out of memory"},
    {0x5b, "Connection error"},
    {0x5c, "Not Supported"},
    {0x5d, "Control not found"},
    {0x5e, "No results returned"},
    {0x5f, "More result to return"},
    {0x60, "URL doesn't begin with ldap://"},
    {0x61, "URL has no DN (required)"},
    {0x62, "URL scope string is invalid"},
    {0x63, "can't allocate memory space"},
    {0x64, "Client loop"},
    {0x65, "Referral limit exceeded"},
    {112, "ldap_ssl_client_init successfully called previously in this process."},
    {113, "SSL initialization call failed"},
    {114, "Call ldap_ssl_client_init before attempting to use an ssl connection"},
    {115, "An invalid ssl parameter was previously specified."},
    {116, "Failed to connect to ssl server."},
    {117, "Failed to identify the maximum SSL encryption level for this host."},
    {118, "The SSL library cannot be loaded."},
    {119, "SSL Keyring file not found"},
    {120, "SSL password not specified"},
    {122, "The assertion filter evalues to false or undefined"},
    {128, "No explicit owner found"},
    {129, "Could not obtain lock"},
    {133, "no LDAP servers found"},
    {134, "Truncated DNS results"},
    {135, "Invalid DNS data"},
    {136, "Can't resolve system domain or nameserver"},
    {137, "DNS Configuration file error"},
    {160, "Output buffer overflow"},
    {161, "Input buffer truncated"},
    {162, "Unusable input character"},
    {163, "No codeset point to map to"},
    {176, "NT Registry file not found"},
    {177, "Cannot open NT Registry"},
    {178, "Cannot find NT Registry entry"},
    {192, "Plugin configuration file not opened"},
    {193, "Plugin library not loaded"},
    {194, "Plugin function not resolved"},
    {195, "Plugin library not initialized"},
    {196, "Plugin function could not bind"},
    {208, "gss_init_sec_context failed"},
    {-1, nullptr},
};

// These codes overlap those of ldap_errlist with other meanings (1 is a warning here, an
// operations error there), so the two tables can't be merged. The texts for 1 and 2 hold a %ld
// that is handed out unfilled: the caller has to format them with a long value.
static constexpr ErrText ldap_ctrlerr[] = {
    {0, "Success"},
    {1, "Warning, time before expiration is %ld"},
    {2, "Warning, %ld grace logins remain"},
    {3, "Error, Password has expired"},
    {4, "Error, Account is locked"},
    {5, "Error, Password must be changed after reset"},
    {6, "Error, Password may not be modified"},
    {7, "Error, Must supply old password"},
    {8, "Error, Invalid password syntax"},
    {9, "Error, Password too short"},
    {10, "Error, Password too young"},
    {11, "Error, Password in History"},
    {-1, nullptr},
};

// Gives a pointer to static text, never null, so callers can print the result directly and must
// not free it.
static const char *lookup(const ErrText *table, int code) {
    for (; table->code != -1; table++)
        if (table->code == code)
            return table->text;
    return "Unknown error";
}

const char *ldap_err2string(int code) {
    if (LDAP_TRACE_ON())
        PrintDebug(LDAP_TRC_API, "ldap_err2string: err(%d)\n", code);
    return lookup(ldap_errlist, code);
}

const char *ldap_pwdpolicy_err2string(int code) {
    if (LDAP_TRACE_ON())
        PrintDebug(LDAP_TRC_API, "ldap_pwdpolicy_err2string\n");
    return lookup(ldap_ctrlerr, code);
}

// The calling thread's record. Records are only ever put at the head of ld_errors, fully made
// before they are published, and stay until the handle is released; a record's fields are
// written only by its own thread. So the list can be walked without ld_err_mutex, and the
// caller's own record read without it too.
static struct LDAPError *find_record(LDAP *ld) {
    pthread_t self = pthread_self();
    // The acquire load pairs with the release store in own_record: a thread that sees a new head
    // also sees its le_thread and le_next filled in.
    for (struct LDAPError *e = __atomic_load_n(&ld->ld_errors, __ATOMIC_ACQUIRE); e != nullptr;
         e = e->le_next)
        if (pthread_equal(e->le_thread, self))
            return e;
    return nullptr;
}

// The calling thread's record, made and linked first when it has none: null when memory is
// short. ld_err_mutex is held.
static struct LDAPError *own_record(LDAP *ld) {
    struct LDAPError *e = find_record(ld);
    if (e != nullptr)
        return e;
    // Zeroed memory makes a new record read as code 0 with null strings, the same answer a thread
    // without a record gets.
    e = (struct LDAPError *)calloc(1, sizeof *e);
    if (e == nullptr)
        return nullptr;
    e->le_thread = pthread_self();
    // A plain read is enough here because the mutex keeps other threads from adding records. The
    // link must be set before the store below, or a reader without the lock could lose the rest of
    // the list.
    e->le_next = ld->ld_errors;
    __atomic_store_n(&ld->ld_errors, e, __ATOMIC_RELEASE);
    return e;
}

// A copy of an optional string: 0 with *copy set (null for null), or 90.
static int copy_optional(const char *text, char **copy) {
    *copy = nullptr;
    if (text == nullptr)
        return 0;
    *copy = strdup(text);
    return *copy != nullptr ? 0 : LDAP_NO_MEMORY;
}

// The return value tells whether the outcome was recorded, not the code that was passed in. When a
// copy, the lock or a new record fails, the thread's earlier record stays unchanged. The extra
// error value is not touched by this function.
int ldap_set_lderrno_direct(LDAP *ld, int code, const char *matched, const char *text) {
    if (ld == nullptr)
        return LDAP_PARAM_ERROR;
    // Every public call clears the thread's code as it begins. A thread with no record, or with
    // a clear one, reads 0 and null strings already: there is nothing to change.
    if (code == 0 && matched == nullptr && text == nullptr) {
        // This needs no lock because the fields belong to the calling thread. A code of 0 with an
        // old string still attached doesn't count as clear: it goes on to the locked update, which
        // frees the string.
        const struct LDAPError *e = find_record(ld);
        if (e == nullptr ||
            (e->le_errno == 0 && e->le_matched == nullptr && e->le_errmsg == nullptr))
            return LDAP_SUCCESS;
    }
    // The copies are made before the lock is taken, so that it is held only for the update.
    char *matched_copy = nullptr, *text_copy = nullptr;
    // If the first copy fails the second is not tried. If the second fails, the first is already
    // allocated and has to be freed here.
    if (copy_optional(matched, &matched_copy) != 0 || copy_optional(text, &text_copy) != 0) {
        free(matched_copy);
        return LDAP_NO_MEMORY;
    }
    if (ldap_mutex_lock_traced(&ld->ld_err_mutex, ldap_src, __LINE__) != 0) {
        free(matched_copy);
        free(text_copy);
        return LDAP_MUTEX_ERROR;
    }
    int rc = LDAP_SUCCESS;
    struct LDAPError *e = own_record(ld);
    if (e == nullptr) {
        free(matched_copy);
        free(text_copy);
        rc = LDAP_NO_MEMORY;
    } else {
        // The old strings are freed after the new copies exist, so a caller may pass in strings
        // that the record itself holds. From here the record owns the copies.
        free(e->le_matched);
        free(e->le_errmsg);
        e->le_matched = matched_copy;
        e->le_errmsg = text_copy;
        e->le_errno = code;
    }
    ldap_mutex_unlock_traced(&ld->ld_err_mutex, ldap_src, __LINE__);
    return rc;
}

// Makes a record if the thread has none, even for a value of 0, and leaves the code and strings of
// an existing one alone.
int ldap_set_exterror_direct(LDAP *ld, int value) {
    if (ld == nullptr)
        return LDAP_PARAM_ERROR;
    if (ldap_mutex_lock_traced(&ld->ld_err_mutex, ldap_src, __LINE__) != 0)
        return LDAP_MUTEX_ERROR;
    int rc = LDAP_SUCCESS;
    struct LDAPError *e = own_record(ld);
    if (e == nullptr)
        rc = LDAP_NO_MEMORY;
    else
        e->le_exterror = value;
    ldap_mutex_unlock_traced(&ld->ld_err_mutex, ldap_src, __LINE__);
    return rc;
}

// Gives the thread's code, or 0 when it has no record. LDAP_PARAM_ERROR and LDAP_MUTEX_ERROR can
// also come from this call itself, and the result doesn't tell the two cases apart. The strings
// are copies that the caller frees.
int ldap_get_lderrno_direct(LDAP *ld, char **matched, char **text) {
    // Cleared before the first return, so the caller can free both strings whatever the outcome.
    if (matched != nullptr)
        *matched = nullptr;
    if (text != nullptr)
        *text = nullptr;
    if (ld == nullptr)
        return LDAP_PARAM_ERROR;
    if (ldap_mutex_lock_traced(&ld->ld_err_mutex, ldap_src, __LINE__) != 0)
        return LDAP_MUTEX_ERROR;
    int code = 0;
    struct LDAPError *e = find_record(ld);
    if (e != nullptr) {
        code = e->le_errno;
        // A failed strdup leaves null, just as if there were no string, and the code is still
        // returned.
        if (matched != nullptr && e->le_matched != nullptr)
            *matched = strdup(e->le_matched);
        if (text != nullptr && e->le_errmsg != nullptr)
            *text = strdup(e->le_errmsg);
    }
    ldap_mutex_unlock_traced(&ld->ld_err_mutex, ldap_src, __LINE__);
    return code;
}

int ldap_get_errno_direct(LDAP *ld) {
    return ldap_get_lderrno_direct(ld, nullptr, nullptr);
}

int ldap_get_exterror_direct(LDAP *ld) {
    if (ld == nullptr)
        return LDAP_PARAM_ERROR;
    if (ldap_mutex_lock_traced(&ld->ld_err_mutex, ldap_src, __LINE__) != 0)
        return LDAP_MUTEX_ERROR;
    struct LDAPError *e = find_record(ld);
    int value = e != nullptr ? e->le_exterror : 0;
    ldap_mutex_unlock_traced(&ld->ld_err_mutex, ldap_src, __LINE__);
    return value;
}

// Writes one to three lines. With prefix "bind", code 0x31 and message "expired", it prints "bind:
// Invalid credentials" and then "bind: additional info: expired". A null handle prints the text
// for LDAP_PARAM_ERROR.
void ldap_perror_direct(LDAP *ld, const char *prefix) {
    char *matched = nullptr, *text = nullptr;
    int code = ldap_get_lderrno_direct(ld, &matched, &text);
    if (prefix == nullptr)
        prefix = "";
    fprintf(stderr, "%s: %s\n", prefix, ldap_err2string(code));
    if (matched != nullptr && *matched != '\0')
        fprintf(stderr, "%s: matched: %s\n", prefix, matched);
    if (text != nullptr && *text != '\0')
        fprintf(stderr, "%s: additional info: %s\n", prefix, text);
    free(matched);
    free(text);
    fflush(stderr);
}

int ldap_set_lderrno(LDAP *ld, int code, const char *matched, const char *text) {
    // A nonzero result means the operation did not start, so ldap_end_operation must not be
    // called. The -1 lies outside the codes of the table, and ldap_err2string turns it into
    // "Unknown error".
    if (ldap_start_operation(ld) != 0)
        return -1;
    int rc = ldap_set_lderrno_direct(ld, code, matched, text);
    ldap_end_operation(ld);
    return rc;
}

int ldap_get_lderrno(LDAP *ld, char **matched, char **text) {
    // Repeated from the direct version, because the -1 return below never reaches it.
    if (matched != nullptr)
        *matched = nullptr;
    if (text != nullptr)
        *text = nullptr;
    if (ldap_start_operation(ld) != 0)
        return -1;
    int code = ldap_get_lderrno_direct(ld, matched, text);
    ldap_end_operation(ld);
    return code;
}

int ldap_get_errno(LDAP *ld) {
    return ldap_get_lderrno(ld, nullptr, nullptr);
}

int ldap_get_exterror(LDAP *ld) {
    if (ldap_start_operation(ld) != 0)
        return -1;
    int value = ldap_get_exterror_direct(ld);
    ldap_end_operation(ld);
    return value;
}

// Prints nothing at all when the operation can't be started.
void ldap_perror(LDAP *ld, const char *prefix) {
    if (ldap_start_operation(ld) != 0)
        return;
    ldap_perror_direct(ld, prefix);
    ldap_end_operation(ld);
}

// Takes no lock, so the list must be out of reach of other threads by now. A null list is
// accepted.
void ldap_delete_error_msgs(struct LDAPError *list) {
    while (list != nullptr) {
        // Read before the record is freed, since le_next goes with it.
        struct LDAPError *next = list->le_next;
        free(list->le_matched);
        free(list->le_errmsg);
        free(list);
        list = next;
    }
}

// Finds the final message of a chain, decodes its code and strings, and records them for the
// calling thread. res must not be null. The decoded code is returned even if recording it failed.
int ldap_result2error_direct(LDAP *ld, LDAPMessage *res, int freeit) {
    LDAPMessage *last = res;
    // Stops at a message flagged MSG_SINGLE even if others are linked behind it, as those don't
    // belong to its result.
    while ((last->msg_flags & MSG_SINGLE) == 0 && last->msg_next != nullptr)
        last = last->msg_next;
    // Stands when the chain ends in an entry or reference, or in a message without a body: there
    // is no result to read a code from.
    int code = LDAP_PARAM_ERROR;
    if (last->msg_type == LDAP_RES_SEARCH_ENTRY || last->msg_type == LDAP_RES_SEARCH_REFERENCE ||
        last->msg_ber == nullptr) {
        ldap_set_lderrno_direct(ld, code, nullptr, nullptr);
    } else {
        // Decoded from a copy so that the message stays unread for the caller.
        BerElement copy = *last->msg_ber;
        // Null at the start, so that freeing them is harmless if decoding stops before reaching
        // them.
        char *matched = nullptr;
        char *text = nullptr;
        if (fber_scanf(&copy, "{iaa}", &code, &matched, &text) == LBER_ERROR)
            code = LDAP_DECODING_ERROR;
        // The record takes its own copies, which is why the decoded strings are freed right after.
        ldap_set_lderrno_direct(ld, code, matched, text);
        free(matched);
        free(text);
    }
    // Done last, because decoding reads from the message. It releases from res, the head that was
    // passed in, not from the final message found above.
    if (freeit)
        ldap_msgfree_direct(res);
    return code;
}

int ldap_result2error(LDAP *ld, LDAPMessage *res, int freeit) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_result2error: ld(%p) res(%p) freeit(%d)\n", (void *)ld,
               (void *)res, freeit);
    // Without a message, the thread's last error explains why. A recorded 0 becomes
    // LDAP_PARAM_ERROR, so a null result never reads as success. ldap_get_errno brackets its own
    // operation, so none is started here.
    if (res == nullptr) {
        int code = ldap_get_errno(ld);
        LDAP_TRACE(LDAP_TRC_API, "ldap_result2error:  errno=%d\n", code);
        return code != 0 ? code : LDAP_PARAM_ERROR;
    }
    // The message is checked first, so a bad one leaves no operation to end. On this return freeit
    // is not acted on: the message is still the caller's, and the thread's record is not updated.
    if (!isValidLDAPMessage(res) || ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    int code = ldap_result2error_direct(ld, res, freeit);
    ldap_end_operation(ld);
    return code;
}
