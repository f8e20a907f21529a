// Distinguished names. The parser works on a private copy of the DN string, cutting types and
// values in place with two small state machines, and builds a tree of RDNs and AVAs; the
// explode and user-friendly-name functions rebuild strings from that tree.
#include "ldap_dn.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "debug.h"
#include "fdecode.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_values.h"

namespace {

// Newline counts as blank as well as space and tab, so a DN folded over several lines parses the
// same way. Carriage return does not count.
bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\n';
}

bool is_hex(int c) {
    // The cast keeps a char with its high bit set in the range isxdigit accepts; a negative
    // argument other than EOF is undefined.
    return isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// '+' joins another AVA to the same RDN, while ',' and ';' both end the RDN. Inside quotes or
// after a backslash the scanner does not consult this test.
bool is_separator(int c) {
    return c == '+' || c == ',' || c == ';';
}

// Characters that may follow a backslash as themselves.
bool is_escapable(int c) {
    // The test for '\0' is needed because strchr also matches the terminator, and a backslash at
    // the very end of a string would otherwise pass as a good escape.
    return c != '\0' && strchr(" \"#+,;<=>\\", c) != nullptr;
}

// Characters that need a backslash when written back.
bool needs_escape(int c) {
    // Space and '#' are missing from this set because they need a backslash only in certain
    // positions, which put_escaped checks itself.
    return c != '\0' && strchr("\"+,;<=>\\", c) != nullptr;
}

// INOIDDIGIT means a digit must come next, INDIGITS that more digits, a dot or the end may.
// Keeping them apart is what rejects "1..2" and "1.=".
enum type_state { B4TYPE, INDIGITS, INOIDDIGIT, INIDENT, AFTERTYPE, TYPEDONE };

// INESCAPE is entered from both plain and quoted text, so the scanner keeps the state to return to
// in a separate variable. AFTERVALUE accepts only blanks until a separator or the string's end.
enum value_state { B4VALUE, INQUOTED, INHEX, INPLAIN, INESCAPE, AFTERVALUE };

// Writes the escaped form of a value at out and returns the position after it.
char *put_escaped(char *out, const char *value) {
    size_t len = strlen(value);
    for (size_t i = 0; i < len; i++) {
        char c = value[i];
        if ((i == 0 && (c == ' ' || c == '#')) || needs_escape(c) ||
            (i > 0 && i == len - 1 && c == ' '))
            *out++ = '\\';
        *out++ = c;
    }
    return out;
}

// Upper bound in bytes for put_rdn plus a terminator. Each AVA counts its type, '=', every value
// character doubled for escapes, and one separator. For type "cn" and value "a,b" that is 2+1+6+1,
// plus 1 for the terminator, so 11, while "cn=a\,b" needs 8.
size_t rdn_string_size(struct ldapRDN_elem *first) {
    size_t size = 1;
    for (struct ldapRDN_elem *n = first; n != nullptr; n = n->next)
        size += strlen(n->rdn->type) + 1 + 2 * strlen(n->rdn->value) + 1;
    return size;
}

// Writes one RDN (escaped AVAs joined by '+') at out; returns the position after it.
char *put_rdn(char *out, struct ldapRDN_elem *first, int values_only) {
    // The output has no terminator, so build_dn can append the next RDN directly and
    // BuildRDNString_esc adds its own. The buffer must be sized with rdn_string_size; with
    // values_only set less is written, so the same size still fits.
    for (struct ldapRDN_elem *n = first; n != nullptr; n = n->next) {
        if (n != first)
            *out++ = '+';
        if (!values_only) {
            size_t tl = strlen(n->rdn->type);
            memcpy(out, n->rdn->type, tl);
            out += tl;
            *out++ = '=';
        }
        out = put_escaped(out, n->rdn->value);
    }
    return out;
}

// The whole DN with RDNs joined by ','; values only for the user-friendly name.
char *build_dn(struct ldapDN *dn, int values_only, int *code) {
    size_t size = 1;
    // The separator byte counted for each AVA also covers the ',' between RDNs, because an RDN
    // with n AVAs writes only n-1 plus signs. Any change to what put_rdn writes must be matched in
    // rdn_string_size.
    for (struct ldapDN_elem *e = dn->dn_elems; e != nullptr; e = e->next)
        size += rdn_string_size(e->rdn_elems);
    char *buf = static_cast<char *>(malloc(size));
    if (buf == nullptr) {
        *code = LDAP_NO_MEMORY;
        return nullptr;
    }
    char *out = buf;
    for (struct ldapDN_elem *e = dn->dn_elems; e != nullptr; e = e->next) {
        if (e != dn->dn_elems)
            *out++ = ',';
        out = put_rdn(out, e->rdn_elems, values_only);
    }
    *out = '\0';
    return buf;
}

// Types are compared first and values only on a tie, both without regard to case. "CN=a" and
// "cn=A" therefore compare equal.
int compare_ava(const struct ldapRDN *a, const struct ldapRDN *b) {
    int c = strcasecmp(a->type, b->type);
    return c != 0 ? c : strcasecmp(a->value, b->value);
}

// A null-terminated array with room for count strings.
char **new_string_array(int count) {
    // calloc leaves every slot null, so the array is terminated at each stage of filling and can
    // be given to ldap_value_free when half full.
    return static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
}

} // namespace

char *ldap_get_dn(LDAP *ld, LDAPMessage *entry) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_get_dn\n");
    // When the operation cannot be started the function leaves at once without ldap_end_operation.
    // After a successful start both the error and the success path run down to the single end
    // call.
    if (ldap_start_operation(ld) != 0)
        return nullptr;
    char *dn = nullptr;
    if (entry == nullptr || entry->msg_ber == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    } else {
        // A copy of the decoding state, so the entry can be read again from its start.
        BerElement copy = *entry->msg_ber;
        if (fber_scanf(&copy, "{a", &dn) == LBER_ERROR) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_get_dn: fber_scanf failed\n");
            ldap_set_lderrno_direct(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
            // dn starts as null, so this free is harmless when decoding failed before a string was
            // stored, and it releases the string when one was.
            free(dn);
            dn = nullptr;
        }
    }
    ldap_end_operation(ld);
    return dn;
}

int ldap_is_dns_dn(const char *dn) {
    return dn != nullptr && *dn != '\0' && strchr(dn, '=') == nullptr && strchr(dn, ',') == nullptr;
}

// Does no checking: 'F' gives 15 and '7' gives 7, but 'G' gives 16. The parser tests characters
// with is_hex before calling it.
int hexval(int c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return c - '0';
}

// Reads exactly 2 * octets digits, most significant octet first, and they must all be valid hex.
// "01F4" with 2 octets gives (1 << 8) | 244 = 500. If there are more octets than an unsigned long
// holds, the leading ones are shifted out.
unsigned long convert_hex(const char *text, int octets) {
    unsigned long v = 0;
    for (int i = 0; i < octets; i++)
        v = (v << 8) |
            static_cast<unsigned long>(hexval(text[2 * i]) * 16 + hexval(text[2 * i + 1]));
    return v;
}

void dn_upcase(char *text) {
    for (; *text != '\0'; text++)
        *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
}

// Zeroed memory is a valid empty DN: no RDNs, count 0 and null strings. The insert and free
// functions rely on this for the node types below as well.
struct ldapDN *new_ldapDN_esc(void) {
    return static_cast<struct ldapDN *>(calloc(1, sizeof(struct ldapDN)));
}

struct ldapDN_elem *new_ldapDN_elem_esc(void) {
    return static_cast<struct ldapDN_elem *>(calloc(1, sizeof(struct ldapDN_elem)));
}

struct ldapRDN_elem *new_ldapRDN_elem_esc(void) {
    return static_cast<struct ldapRDN_elem *>(calloc(1, sizeof(struct ldapRDN_elem)));
}

struct ldapRDN *new_ldapRDN_esc(const char *type, const char *value) {
    struct ldapRDN *rdn = static_cast<struct ldapRDN *>(calloc(1, sizeof(struct ldapRDN)));
    if (rdn == nullptr)
        return nullptr;
    rdn->type = strdup(type);
    rdn->value = strdup(value);
    // calloc left both pointers null beforehand, so free_ldapRDN_esc can release the record
    // whichever of the two copies failed.
    if (rdn->type == nullptr || rdn->value == nullptr) {
        free_ldapRDN_esc(rdn);
        return nullptr;
    }
    return rdn;
}

void insert_ldapDN_elem_esc(struct ldapDN *dn, struct ldapDN_elem *elem) {
    // Walking the address of each link rather than the node makes an empty list and a non-empty
    // one the same case. The new element goes last, which keeps the RDNs in written order. Its own
    // next must already be null, as new_ldapDN_elem_esc leaves it.
    struct ldapDN_elem **link = &dn->dn_elems;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = elem;
    dn->dn_count++;
}

// Returns 0, or 90 when no node could be allocated (the AVA then stays the caller's).
int insert_ldapRDN_elem_esc(struct ldapDN_elem *elem, struct ldapRDN *rdn, int mode) {
    struct ldapRDN_elem *node = new_ldapRDN_elem_esc();
    if (node == nullptr)
        return LDAP_NO_MEMORY;
    node->rdn = rdn;
    struct ldapRDN_elem **link = &elem->rdn_elems;
    // The "<= 0" steps past equal AVAs, so duplicates are kept and stay in the order they were
    // written. Sorting lets "ou=x+cn=y" and "cn=y+ou=x" produce the same normal form.
    if (mode == LDAP_DN_MODE_SORTED) {
        while (*link != nullptr && compare_ava((*link)->rdn, rdn) <= 0)
            link = &(*link)->next;
    } else {
        while (*link != nullptr)
            link = &(*link)->next;
    }
    node->next = *link;
    *link = node;
    elem->rdn_count++;
    return 0;
}

void free_ldapRDN_esc(struct ldapRDN *rdn) {
    if (rdn == nullptr)
        return;
    free(rdn->type);
    free(rdn->value);
    free(rdn);
}

// Frees one node and the AVA it owns but not its successors; a caller walking a list must read
// next beforehand.
void free_ldapRDN_elem_esc(struct ldapRDN_elem *node) {
    if (node == nullptr)
        return;
    free_ldapRDN_esc(node->rdn);
    free(node);
}

// Releases this RDN with all its AVAs and leaves the following RDNs alone. parseDN_esc uses that
// to drop a half-built RDN that was never linked into the DN.
void free_ldapDN_elem_esc(struct ldapDN_elem *elem) {
    if (elem == nullptr)
        return;
    struct ldapRDN_elem *n = elem->rdn_elems;
    while (n != nullptr) {
        struct ldapRDN_elem *next = n->next;
        free_ldapRDN_elem_esc(n);
        n = next;
    }
    free(elem);
}

// Releases the whole tree together with both strings, so a pointer returned by BuildDNString_esc
// is dead after this call.
void free_ldapDN_esc(struct ldapDN *dn) {
    if (dn == nullptr)
        return;
    struct ldapDN_elem *e = dn->dn_elems;
    while (e != nullptr) {
        struct ldapDN_elem *next = e->next;
        free_ldapDN_elem_esc(e);
        e = next;
    }
    free(dn->dn_string);
    free(dn->dn_upper);
    free(dn);
}

// On entry *pos is where the type may start; on return *pos is the type's first character,
// *type_end the position just after its last one, and the result the position of the '='.
char *find_end_attr_type_esc(char **pos, char **type_end, int *code) {
    char *p = *pos;
    type_state state = B4TYPE;
    LDAP_TRACE(LDAP_TRC_DN, "Looking for end of attribute type in %s, %p.\n", p,
               static_cast<void *>(p));
    LDAP_TRACE(LDAP_TRC_DN, "Start in state B4TYPE.\n");
    for (;; p++) {
        char c = *p;
        // A type must be ended by '=', so reaching the string's end is an error in whichever state
        // it happens, and the states below never see a '\0'.
        if (c == '\0') {
            *code = DN_ERR_BAD_CHAR;
            return nullptr;
        }
        switch (state) {
        case B4TYPE:
            if (is_blank(c))
                break;
            if (is_digit(c)) {
                *pos = p;
                state = INDIGITS;
                LDAP_TRACE(LDAP_TRC_DN, "\nState tx B4TYPE -> INDIGITS.\n");
            } else if (strncasecmp(p, "oid.", 4) == 0) {
                LDAP_TRACE(LDAP_TRC_DN, "\nRead in OID prefix.");
                // Moves to the dot; the loop's own p++ then lands on the first digit. The type
                // starts after the prefix, so "OID.2.5=" yields "2.5". The prefix is tested ahead
                // of the letter case, which would otherwise take its 'o' as the start of a name.
                p += 3;
                *pos = p + 1;
                state = INOIDDIGIT;
                LDAP_TRACE(LDAP_TRC_DN, "\nState tx B4TYPE -> INOIDDIGIT.\n");
            } else if (is_alpha(c)) {
                *pos = p;
                state = INIDENT;
                LDAP_TRACE(LDAP_TRC_DN, "\nState tx B4TYPE -> INIDENT.\n");
            } else {
                LDAP_TRACE(LDAP_TRC_DN, "\nState tx B4TYPE -> INVALID.\n");
                *code = DN_ERR_BAD_CHAR;
                return nullptr;
            }
            break;
        case INOIDDIGIT:
            if (!is_digit(c)) {
                LDAP_TRACE(LDAP_TRC_ALWAYS, "Found bad attribute type, bad oid %c not digit.\n", c);
                LDAP_TRACE(LDAP_TRC_DN, "State tx INOIDDIGIT -> INVALID.\n");
                *code = DN_ERR_BAD_OID;
                return nullptr;
            }
            state = INDIGITS;
            LDAP_TRACE(LDAP_TRC_DN, "State tx INOIDDIGIT -> INDIGITS.\n");
            break;
        case INDIGITS:
            if (is_digit(c))
                break;
            if (c == '.') {
                state = INOIDDIGIT;
                LDAP_TRACE(LDAP_TRC_DN, "State tx INDIGITS -> INOIDDIGIT.\n");
            } else if (c == '=') {
                *type_end = p;
                LDAP_TRACE(LDAP_TRC_DN, "State tx INDIGITS -> TYPEDONE.\n");
                return p;
            } else {
                *type_end = p;
                // The end is recorded at the first character that cannot belong to the type,
                // before that character is judged. AFTERTYPE looks only from the next one on.
                state = AFTERTYPE;
                LDAP_TRACE(LDAP_TRC_DN, "State tx INDIGITS -> AFTERTYPE.\n");
            }
            break;
        case INIDENT:
            if (is_alpha(c) || is_digit(c) || c == '-')
                break;
            *type_end = p;
            if (c == '=') {
                LDAP_TRACE(LDAP_TRC_DN, "State tx INIDENT -> TYPEDONE.\n");
                return p;
            }
            state = AFTERTYPE;
            LDAP_TRACE(LDAP_TRC_DN, "State tx INIDENT -> AFTERTYPE.\n");
            break;
        case AFTERTYPE:
            // Blanks are allowed between type and '='. In "cn = x" the type ends at the first
            // blank while the result points at the '=', so the caller needs both positions.
            if (is_blank(c))
                break;
            if (c == '=') {
                LDAP_TRACE(LDAP_TRC_DN, "State tx AFTERTYPE -> TYPEDONE.\n");
                return p;
            }
            LDAP_TRACE(LDAP_TRC_ALWAYS, "Found bad attribute type, bad char %c after type.\n", c);
            LDAP_TRACE(LDAP_TRC_DN, "State tx AFTERTYPE -> INVALID.\n");
            *code = DN_ERR_BAD_CHAR;
            return nullptr;
        case TYPEDONE:
            return p;
        }
    }
}

// On entry *pos is just after the '='; on return *pos is the value's first character, *last
// its last significant character, and the result the position of the character that ended the
// value ('+', ',', ';' or the string's end).
char *find_end_attr_value_esc(char **pos, char **last, int *code) {
    char *p = *pos;
    value_state state = B4VALUE;
    value_state after_escape = INPLAIN;
    LDAP_TRACE(LDAP_TRC_DN, "Looking for end of attribute in %s, %p.\n", p, static_cast<void *>(p));
    LDAP_TRACE(LDAP_TRC_DN, "Start in state B4Value.\n");
    // "cn=" with nothing behind it gives DN_ERR_NO_VALUE, which is negative, so callers must
    // compare the code with 0 and not test for a positive number. "cn=,o=x" is reported as
    // DN_ERR_SPECIAL instead.
    if (*p == '\0') {
        *code = DN_ERR_NO_VALUE;
        return nullptr;
    }
    *last = nullptr;
    for (;; p++) {
        char c = *p;
        switch (state) {
        case B4VALUE:
            if (c == '\0') {
                *code = DN_ERR_NO_VALUE;
                return nullptr;
            }
            // This continue belongs to the for loop, not the switch, so it advances p and drops
            // leading blanks before *pos is set.
            if (is_blank(c))
                continue;
            *pos = p;
            if (c == '"') {
                state = INQUOTED;
            } else if (c == '#') {
                state = INHEX;
                *last = p;
            } else if (c == '\\') {
                state = INESCAPE;
                after_escape = INPLAIN;
            } else if (c == '+' || c == ',' || c == ';' || c == '<' || c == '=' || c == '>') {
                *code = DN_ERR_SPECIAL;
                return nullptr;
            } else {
                state = INPLAIN;
                *last = p;
            }
            break;
        case INQUOTED:
            if (c == '\0') {
                *last = p - 1;
                return p;
            }
            // Separators have no meaning in this state, so "a,b" in quotes is one value. The
            // closing quote becomes the last character, and minAttrValue_esc later strips both
            // quotes.
            if (c == '\\') {
                state = INESCAPE;
                after_escape = INQUOTED;
            } else if (c == '"') {
                *last = p;
                state = AFTERVALUE;
            }
            break;
        case INHEX:
            if (c == '\0' || is_separator(c))
                return p;
            if (is_blank(c)) {
                state = AFTERVALUE;
            } else if (is_hex(c)) {
                // Digits are consumed two at a time, so *last falls on the second digit of a pair.
                // An odd digit before a separator or the end gives DN_ERR_BAD_HEXPAIR.
                if (!is_hex(p[1])) {
                    *code = DN_ERR_BAD_HEXPAIR;
                    return nullptr;
                }
                p++;
                *last = p;
            } else {
                *code = DN_ERR_BAD_HEXVALUE;
                return nullptr;
            }
            break;
        case INPLAIN:
            if (c == '\0' || is_separator(c))
                return p;
            // Blanks pass without moving *last, so inner ones are covered by the next visible
            // character and trailing ones fall away. For " a b ,o=x" the value starts at 'a',
            // *last is at 'b' and the result is the ','.
            if (c == '\\') {
                state = INESCAPE;
                after_escape = INPLAIN;
            } else if (c == '"' || c == '<' || c == '=' || c == '>') {
                *code = DN_ERR_SPECIAL;
                return nullptr;
            } else if (!is_blank(c)) {
                *last = p;
            }
            break;
        case INESCAPE:
            // Two hex digits form one escaped octet, as in "\2C"; p moves to the second so the
            // loop continues behind the pair. A '\0' here matches neither test and becomes
            // DN_ERR_BAD_ESCAPE.
            if (is_hex(c)) {
                if (!is_hex(p[1])) {
                    *code = DN_ERR_BAD_HEXPAIR;
                    return nullptr;
                }
                p++;
            } else if (!is_escapable(c)) {
                *code = DN_ERR_BAD_ESCAPE;
                return nullptr;
            }
            if (after_escape == INPLAIN)
                *last = p;
            state = after_escape;
            break;
        case AFTERVALUE:
            if (c == '\0' || is_separator(c))
                return p;
            if (!is_blank(c)) {
                *code = DN_ERR_AFTER_QUOTE;
                return nullptr;
            }
            break;
        }
    }
}

// Turns the three written forms, hex, quoted and plain, into the bare value. Decoding never yields
// more characters than the text has, so the buffer is large enough, and calloc keeps the result
// terminated at every early return. The caller frees the result even when *code is set.
char *minAttrValue_esc(const char *text, int *code) {
    size_t len = strlen(text);
    char *out = static_cast<char *>(calloc(len + 5, 1));
    if (out == nullptr) {
        *code = LDAP_NO_MEMORY;
        return nullptr;
    }
    char *o = out;
    const char *p = text;
    while (is_blank(*p))
        p++;
    if (*p == '#') {
        // The hex form must start with "#04" and a two-digit length octet. "#0403414243" skips
        // "#0403" and decodes 41, 42, 43 to "ABC".
        if (strncmp(p, "#04", 3) != 0 || !is_hex(p[3]) || !is_hex(p[4])) {
            *code = DN_ERR_BAD_CHAR;
            return out;
        }
        int lenoctet = hexval(p[3]) * 16 + hexval(p[4]);
        p += 5;
        // With the high bit set, the low seven bits give the number of further length octets, at
        // most 4 here. In "#048103414243" the 81 means one more, so "03" is skipped before the
        // content begins.
        if (lenoctet & 0x80) {
            int n = lenoctet & 0x7f;
            if (n > 4) {
                *code = DN_ERR_BAD_CHAR;
                return out;
            }
            for (int i = 0; i < 2 * n; i++, p++) {
                if (!is_hex(*p)) {
                    *code = DN_ERR_BAD_CHAR;
                    return out;
                }
            }
        }
        for (; *p != '\0'; p += 2) {
            if (!is_hex(p[0]) || !is_hex(p[1])) {
                *code = DN_ERR_BAD_CHAR;
                return out;
            }
            *o++ = static_cast<char>(hexval(p[0]) * 16 + hexval(p[1]));
        }
        return out;
    }
    bool quoted = *p == '"';
    if (quoted)
        p++;
    for (; *p != '\0'; p++) {
        char c = *p;
        if (quoted && c == '"') {
            // After the closing quote only blanks may follow up to the end of the text.
            for (p++; *p != '\0'; p++) {
                if (!is_blank(*p)) {
                    *code = DN_ERR_BAD_CHAR;
                    return out;
                }
            }
            return out;
        }
        if (c == '\\') {
            char n = p[1];
            if (is_hex(n) && is_hex(p[2])) {
                *o++ = static_cast<char>(hexval(n) * 16 + hexval(p[2]));
                p += 2;
            } else if (n == ' ') {
                if (o != out && p[2] != '\0') {
                    *code = DN_ERR_BAD_CHAR;
                    return out;
                }
                *o++ = ' ';
                p++;
            } else if (is_escapable(n)) {
                *o++ = n;
                p++;
            } else {
                *code = DN_ERR_BAD_CHAR;
                return out;
            }
            continue;
        }
        if (!quoted && (c == '"' || c == '<' || c == '=' || c == '>')) {
            *code = DN_ERR_BAD_CHAR;
            return out;
        }
        *o++ = c;
    }
    return out;
}

// Parses one RDN and adds its AVAs to elem, looping while they are joined by '+'. *code must be 0
// on entry, because it is tested after each step. On success the result points at ',' , ';' or the
// string's end. On failure elem may already hold earlier AVAs, and it stays the caller's to free.
char *parseRDN_esc(char *pos, struct ldapDN_elem *elem, int mode, int *code) {
    for (;;) {
        char *type = pos;
        char *type_end = nullptr;
        char *eq = find_end_attr_type_esc(&type, &type_end, code);
        if (*code != 0) {
            LDAP_TRACE(LDAP_TRC_API, "BAD RDN type, code=%d.\n", *code);
            return pos;
        }
        *type_end = '\0';
        // The replacement is shorter than the name it overwrites, so it fits in place within the
        // working copy.
        if (strcasecmp(type, "zun-kerberosname") == 0)
            strcpy(type, "zun-kn");
        char *value = eq + 1;
        char *last = nullptr;
        char *end = find_end_attr_value_esc(&value, &last, code);
        if (*code != 0) {
            LDAP_TRACE(LDAP_TRC_API, "BAD RDN value, code=%d.\n", *code);
            return eq + 1;
        }
        // The ending character must be saved before the cut: without trailing blanks last + 1 is
        // the same position as end, and writing the '\0' erases the separator.
        char ending = *end;
        last[1] = '\0';
        char *minimal = minAttrValue_esc(value, code);
        if (*code == 0) {
            struct ldapRDN *rdn = new_ldapRDN_esc(type, minimal);
            if (rdn == nullptr || insert_ldapRDN_elem_esc(elem, rdn, mode) != 0) {
                free_ldapRDN_esc(rdn);
                *code = LDAP_NO_MEMORY;
            }
        }
        free(minimal);
        if (*code != 0)
            return end;
        // Restoring the character lets parseDN_esc see whether another RDN follows. After '+' this
        // is not needed, since parsing resumes one position beyond it.
        if (ending != '+') {
            *end = ending;
            return end;
        }
        pos = end + 1;
    }
}

char *BuildDNString_esc(struct ldapDN *dn, int *code) {
    // Dropping the old strings first allows the normal form to be rebuilt on the same DN. Pointers
    // obtained from an earlier call become invalid.
    free(dn->dn_string);
    free(dn->dn_upper);
    dn->dn_string = nullptr;
    dn->dn_upper = nullptr;
    // A DN whose parse failed gets an empty normal form even if some RDNs were read, so a partial
    // name is never presented as the whole.
    if (dn->dn_count == 0 || *code != 0)
        dn->dn_string = strdup("");
    else
        dn->dn_string = build_dn(dn, 0, code);
    if (dn->dn_string != nullptr)
        dn->dn_upper = strdup(dn->dn_string);
    // Also catches a failed dn_string, because dn_upper is then still null. The returned string
    // belongs to dn and must not be freed by the caller.
    if (dn->dn_upper == nullptr) {
        *code = LDAP_NO_MEMORY;
        return dn->dn_string;
    }
    dn_upcase(dn->dn_upper);
    return dn->dn_string;
}

// Values are escaped here, with AVAs joined by '+', so the AVAs cn "a,b" and ou "x" give
// "cn=a\,b+ou=x". BuildSimpleRDNString copies a single value without escapes.
char *BuildRDNString_esc(struct ldapRDN_elem *first, int *code, int values_only) {
    char *buf = static_cast<char *>(malloc(rdn_string_size(first)));
    if (buf == nullptr) {
        *code = LDAP_NO_MEMORY;
        return nullptr;
    }
    *put_rdn(buf, first, values_only) = '\0';
    return buf;
}

char *BuildSimpleRDNString(struct ldapRDN *rdn, int *code, int values_only) {
    size_t tl = strlen(rdn->type);
    size_t vl = strlen(rdn->value);
    char *buf = static_cast<char *>(malloc(tl + vl + 2));
    if (buf == nullptr) {
        *code = LDAP_NO_MEMORY;
        return nullptr;
    }
    if (values_only) {
        memcpy(buf, rdn->value, vl + 1);
    } else {
        memcpy(buf, rdn->type, tl);
        buf[tl] = '=';
        // Copying vl + 1 bytes brings the value's terminator along; the two extra bytes allocated
        // are for it and the '='.
        memcpy(buf + tl + 1, rdn->value, vl + 1);
    }
    return buf;
}

struct ldapDN *parseDN_esc(const char *dn, int mode, int *code) {
    struct ldapDN *parsed = new_ldapDN_esc();
    if (parsed == nullptr)
        return nullptr;
    // *code is not written on this path, so callers must set it to 0 themselves. The result is an
    // empty DN with count 0 and two empty strings, not null.
    if (dn == nullptr || *dn == '\0') {
        LDAP_TRACE(LDAP_TRC_API, "NULL DN value.\n");
        parsed->dn_string = strdup("");
        parsed->dn_upper = strdup("");
        if (parsed->dn_string == nullptr || parsed->dn_upper == nullptr) {
            free_ldapDN_esc(parsed);
            return nullptr;
        }
        return parsed;
    }
    char *copy = strdup(dn);
    if (copy == nullptr) {
        free_ldapDN_esc(parsed);
        return nullptr;
    }
    *code = 0;
    char *p = copy;
    // Each pass reads one RDN and steps over the ',' or ';' behind it. An element is linked in
    // only after it parsed completely, so on error it is freed here while the earlier ones stay in
    // the tree. The caller must check *code even when the result is not null, and still free it.
    while (*p != '\0' && *code == 0) {
        struct ldapDN_elem *elem = new_ldapDN_elem_esc();
        if (elem == nullptr) {
            *code = LDAP_NO_MEMORY;
            break;
        }
        p = parseRDN_esc(p, elem, mode, code);
        if (*code == 0 && (*p == ',' || *p == ';')) {
            LDAP_TRACE(LDAP_TRC_DN, "End of DN component, found %c.\n", *p);
            p++;
        }
        if (*code != 0) {
            free_ldapDN_elem_esc(elem);
            LDAP_TRACE(LDAP_TRC_ALWAYS, "Bad DN %s.\n", dn);
            break;
        }
        LDAP_TRACE(LDAP_TRC_DN, "Parsed DN element %d.\n", parsed->dn_count + 1);
        insert_ldapDN_elem_esc(parsed, elem);
    }
    // Runs after a failure too, so that both strings are normally set. The type and value strings
    // in the tree are copies, which is why the working copy can go right after this.
    BuildDNString_esc(parsed, code);
    free(copy);
    return parsed;
}

char **ldap_explode_dns2(const char *text, int d1, int d2) {
    if (text == nullptr)
        return nullptr;
    char *copy = strdup(text);
    if (copy == nullptr)
        return nullptr;
    // Passing 0 as d2 leaves d1 as the only delimiter, since the set then ends one character
    // earlier.
    char delims[3] = {static_cast<char>(d1), static_cast<char>(d2), '\0'};
    int slots = 8;
    int count = 0;
    char **array = static_cast<char **>(calloc(static_cast<size_t>(slots), sizeof(char *)));
    char *save = nullptr;
    // strtok_r treats a run of delimiters as one, so "a..b" gives two strings and no empty one
    // between. Text made up only of delimiters gives an array with no strings, not null.
    for (char *tok = array != nullptr ? strtok_r(copy, delims, &save) : nullptr; tok != nullptr;
         tok = strtok_r(nullptr, delims, &save)) {
        // Room is needed for the new string and the closing null. With 8 slots the array doubles
        // to 16 when count is 7, just before the eighth string is stored.
        if (count + 2 > slots) {
            char **grown = static_cast<char **>(
                realloc(array, sizeof(char *) * static_cast<size_t>(2 * slots)));
            // A failed realloc leaves the old block valid and still null-terminated, so it can be
            // released as a normal array.
            if (grown == nullptr) {
                ldap_value_free(array);
                array = nullptr;
                break;
            }
            array = grown;
            slots *= 2;
        }
        array[count] = strdup(tok);
        array[count + 1] = nullptr;
        if (array[count] == nullptr) {
            ldap_value_free(array);
            array = nullptr;
            break;
        }
        count++;
    }
    free(copy);
    return array;
}

char **ldap_explode_dns(const char *name) {
    return ldap_explode_dns2(name, '@', '.');
}

char **ldap_explode_dn(const char *dn, int values_only) {
    if (dn == nullptr)
        return nullptr;
    if (ldap_is_dns_dn(dn))
        return ldap_explode_dns2(dn, '@', '.');
    int code = 0;
    struct ldapDN *parsed = parseDN_esc(dn, LDAP_DN_MODE_ASIS, &code);
    char **array = nullptr;
    // A parse error, an empty DN and lack of memory all end as a null result; the code is not
    // passed on to the caller.
    if (parsed != nullptr && code == 0 && parsed->dn_count > 0)
        array = new_string_array(parsed->dn_count);
    if (array != nullptr) {
        int i = 0;
        for (struct ldapDN_elem *e = parsed->dn_elems; e != nullptr; e = e->next, i++) {
            // Gives one string for each RDN, so "cn=a+ou=b,o=c" yields "cn=a+ou=b" and "o=c", or
            // "a+b" and "c" with values_only set.
            array[i] = BuildRDNString_esc(e->rdn_elems, &code, values_only);
            if (array[i] == nullptr) {
                ldap_value_free(array);
                array = nullptr;
                break;
            }
        }
    }
    free_ldapDN_esc(parsed);
    return array;
}

char **ldap_explode_rdn(const char *rdn, int values_only) {
    int code = 0;
    struct ldapDN *parsed = parseDN_esc(rdn, LDAP_DN_MODE_ASIS, &code);
    char **array = nullptr;
    if (parsed != nullptr && code == 0 && parsed->dn_count > 0)
        array = new_string_array(parsed->dn_elems->rdn_count);
    if (array != nullptr) {
        int i = 0;
        for (struct ldapRDN_elem *n = parsed->dn_elems->rdn_elems; n != nullptr; n = n->next) {
            // An empty value given alone ends the array there.
            if (values_only && n->rdn->value[0] == '\0')
                break;
            array[i] = BuildSimpleRDNString(n->rdn, &code, values_only);
            if (array[i] == nullptr) {
                ldap_value_free(array);
                array = nullptr;
                break;
            }
            i++;
        }
    }
    free_ldapDN_esc(parsed);
    return array;
}

char *ldap_dn2ufn2(struct ldapDN *dn, int *code) {
    if (*code != 0 || dn->dn_count == 0)
        return nullptr;
    // The new string holds the escaped values without their types, so "cn=a,o=b" becomes "a,b". It
    // is separate from the strings kept in dn and outlives it.
    return build_dn(dn, 1, code);
}

char *ldap_dn2ufn(const char *dn) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_dn2ufn\n");
    if (dn == nullptr)
        return nullptr;
    if (ldap_is_dns_dn(dn))
        return strdup(dn);
    int code = 0;
    struct ldapDN *parsed = parseDN_esc(dn, LDAP_DN_MODE_ASIS, &code);
    if (parsed == nullptr)
        return nullptr;
    // A parse error needs no test of its own here: ldap_dn2ufn2 returns null when code is set, and
    // the parsed tree is freed either way.
    char *ufn = ldap_dn2ufn2(parsed, &code);
    free_ldapDN_esc(parsed);
    return ufn;
}
