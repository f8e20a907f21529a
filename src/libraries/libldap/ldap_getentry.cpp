// Walking a result chain along msg_next for entries (0x64) and references (0x73). The walks do
// not look at MSG_SINGLE: a message obtained alone still leads to those chained after it.
#include "ldap_getentry.h"

#include "debug.h"
#include "fdecode.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_values.h"

namespace {

// The search includes from itself, so a "first" call passes the chain head and a "next" call must
// pass the successor, or it would find the same message again. In a chain of entry, reference,
// entry, a search for references from the head skips one message and gives the second.
LDAPMessage *find_type(LDAPMessage *from, int type) {
    for (LDAPMessage *m = from; m != nullptr; m = m->msg_next)
        if (m->msg_type == type)
            return m;
    return nullptr;
}

// Counts from the given message to the end, not from the head of the chain it belongs to. For
// types 0x64, 0x73, 0x64, 0x65 the head gives 2 entries and 1 reference, while starting at the
// third message gives 1 entry and 0 references.
int count_type(LDAPMessage *chain, int type) {
    int n = 0;
    for (LDAPMessage *m = chain; m != nullptr; m = m->msg_next)
        if (m->msg_type == type)
            n++;
    return n;
}

// The bracketed public walk: the operation refused gives null.
LDAPMessage *bracketed_find(LDAP *ld, LDAPMessage *from, int type) {
    if (ldap_start_operation(ld) != 0)
        return nullptr;
    // Clearing the error first means that a walk which simply runs off the end returns null with
    // code 0 on the handle.
    ldap_set_lderrno_direct(ld, 0, nullptr, nullptr);
    LDAPMessage *m = find_type(from, type);
    ldap_end_operation(ld);
    return m;
}

int bracketed_count(LDAP *ld, LDAPMessage *chain, int type) {
    // A refused operation gives -1, which keeps it apart from the 0 of a chain without a match.
    if (ldap_start_operation(ld) != 0)
        return -1;
    ldap_set_lderrno_direct(ld, 0, nullptr, nullptr);
    int n = count_type(chain, type);
    ldap_end_operation(ld);
    return n;
}

int parse_reference(LDAP *ld, LDAPMessage *ref, char ***referrals, LDAPControl ***serverctrls,
                    int freeit) {
    // A refusal returns before anything is touched: the outputs keep their old values and ref is
    // not released, even with freeit set.
    if (ldap_start_operation(ld) != 0)
        return LDAP_PARAM_ERROR;
    ldap_set_lderrno_direct(ld, 0, nullptr, nullptr);
    int rc = 0;
    char **urls = nullptr;
    LDAPControl **ctrls = nullptr;
    // Cleared before ref is checked, so each failure from here on leaves the caller with null
    // instead of an old pointer.
    if (referrals != nullptr)
        *referrals = nullptr;
    if (serverctrls != nullptr)
        *serverctrls = nullptr;
    if (ref == nullptr || ref->msg_type != LDAP_RES_SEARCH_REFERENCE || ref->msg_ber == nullptr) {
        rc = LDAP_PARAM_ERROR;
    } else {
        // Decoding advances a copy of the state, so the message keeps its own position and can be
        // parsed again when it is not freed. The copy still reads the message's buffer, which must
        // therefore outlive the decoding.
        BerElement copy = *ref->msg_ber;
        // When the caller does not want the URLs, the whole element is skipped instead. Either way
        // the copy has moved past it before the controls are read from the same state.
        uint32_t got =
            referrals != nullptr ? fber_scanf(&copy, "{v}", &urls) : fber_scanf(&copy, "x");
        if (got == LBER_ERROR)
            rc = LDAP_DECODING_ERROR;
        else if (serverctrls != nullptr)
            rc = get_ctrls_from_ber(&copy, &ctrls);
    }
    // Comes after the last read through the copy and does not depend on rc: with freeit set, a
    // message of the wrong type or one that fails to decode is released too.
    if (freeit && ref != nullptr)
        ldap_msgfree(ref);
    // Results are handed out only when everything succeeded. If the URLs decode but the controls
    // then fail, the URLs are released here and both outputs stay null, so the caller never gets
    // half a result.
    if (rc == 0) {
        if (referrals != nullptr)
            *referrals = urls;
        if (serverctrls != nullptr)
            *serverctrls = ctrls;
    } else {
        ldap_value_free(urls);
        ldap_controls_free(ctrls);
    }
    // Recorded while the operation is still open, and after the releases above, so the handle ends
    // with the same code that is returned.
    ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    ldap_end_operation(ld);
    return rc;
}

} // namespace

// The direct forms neither open an operation nor touch the error on ld, so a null result leaves no
// code behind. The public forms below add both around the same search.
LDAPMessage *ldap_first_entry_direct(LDAP *ld, LDAPMessage *chain) {
    return find_type(chain, LDAP_RES_SEARCH_ENTRY);
}

LDAPMessage *ldap_next_entry_direct(LDAP *ld, LDAPMessage *entry) {
    // Starting at the successor keeps the walk from returning entry again; a null entry ends it.
    return entry != nullptr ? find_type(entry->msg_next, LDAP_RES_SEARCH_ENTRY) : nullptr;
}

LDAPMessage *ldap_first_reference_direct(LDAP *ld, LDAPMessage *chain) {
    return find_type(chain, LDAP_RES_SEARCH_REFERENCE);
}

LDAPMessage *ldap_next_reference_direct(LDAP *ld, LDAPMessage *ref) {
    return ref != nullptr ? find_type(ref->msg_next, LDAP_RES_SEARCH_REFERENCE) : nullptr;
}

LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_first_entry: ld(%p) msg(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(chain));
    LDAPMessage *m = bracketed_find(ld, chain, LDAP_RES_SEARCH_ENTRY);
    LDAP_TRACE(LDAP_TRC_API, "ldap_first_entry: returning (%p)\n", static_cast<void *>(m));
    return m;
}

LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_next_entry: ld(%p) msg(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(entry));
    // The null test is needed because msg_next is read here, before the bracketed walk begins. A
    // null entry still goes through the bracket, so it clears the handle's error and returns null
    // like the end of a chain.
    LDAPMessage *m =
        bracketed_find(ld, entry != nullptr ? entry->msg_next : nullptr, LDAP_RES_SEARCH_ENTRY);
    LDAP_TRACE(LDAP_TRC_API, "ldap_next_entry: returning (%p)\n", static_cast<void *>(m));
    return m;
}

int ldap_count_entries(LDAP *ld, LDAPMessage *chain) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_count_entries: ld(%p) msg(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(chain));
    int n = bracketed_count(ld, chain, LDAP_RES_SEARCH_ENTRY);
    LDAP_TRACE(LDAP_TRC_API, "ldap_count_entries: returning (%d)\n", n);
    return n;
}

LDAPMessage *ldap_first_reference(LDAP *ld, LDAPMessage *chain) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_first_reference: ld(%p) msg(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(chain));
    LDAPMessage *m = bracketed_find(ld, chain, LDAP_RES_SEARCH_REFERENCE);
    LDAP_TRACE(LDAP_TRC_API, "ldap_first_reference: returning (%p)\n", static_cast<void *>(m));
    return m;
}

LDAPMessage *ldap_next_reference(LDAP *ld, LDAPMessage *ref) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_next_reference: ld(%p) msg(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(ref));
    LDAPMessage *m =
        bracketed_find(ld, ref != nullptr ? ref->msg_next : nullptr, LDAP_RES_SEARCH_REFERENCE);
    LDAP_TRACE(LDAP_TRC_API, "ldap_next_reference: returning (%p)\n", static_cast<void *>(m));
    return m;
}

int ldap_count_references(LDAP *ld, LDAPMessage *chain) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_count_references: ld(%p) msg(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(chain));
    int n = bracketed_count(ld, chain, LDAP_RES_SEARCH_REFERENCE);
    LDAP_TRACE(LDAP_TRC_API, "ldap_count_references: returning (%d)\n", n);
    return n;
}

int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referrals, LDAPControl ***serverctrls,
                         int freeit) {
    LDAP_TRACE(LDAP_TRC_API,
               "ldap_parse_reference: ld(%p) ref(%p) referralsp(%p) serverctrlsp(%p) freeit(%d)\n",
               static_cast<void *>(ld), static_cast<void *>(ref), static_cast<void *>(referrals),
               static_cast<void *>(serverctrls), freeit);
    int rc = parse_reference(ld, ref, referrals, serverctrls, freeit);
    LDAP_TRACE(LDAP_TRC_API, "ldap_parse_reference: returning (%d)\n", rc);
    return rc;
}

// Shares parse_reference with ldap_parse_reference and differs only in its trace text, so a change
// to the decoding or ownership rules reaches both.
int ldap_parse_reference_np(LDAP *ld, LDAPMessage *ref, char ***referrals,
                            LDAPControl ***serverctrls, int freeit) {
    LDAP_TRACE(
        LDAP_TRC_API,
        "ldap_parse_reference_np: ld(%p) ref(%p) referralsp(%p) serverctrlsp(%p) freeit(%d)\n",
        static_cast<void *>(ld), static_cast<void *>(ref), static_cast<void *>(referrals),
        static_cast<void *>(serverctrls), freeit);
    int rc = parse_reference(ld, ref, referrals, serverctrls, freeit);
    LDAP_TRACE(LDAP_TRC_API, "ldap_parse_reference_np: returning rc=%d\n", rc);
    return rc;
}
