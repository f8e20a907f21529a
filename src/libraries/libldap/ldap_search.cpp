// Search requests. The string filter is parsed recursively on a private copy of its text, which
// is cut and restored in place while each element is encoded with the fast encoder; all
// strings of the filter are written untranslated because the outermost call translated the
// whole text once.
#include "ldap_search.h"

#include <stdlib.h>
#include <string.h>

#include "bprint.h"
#include "debug.h"
#include "fber_io.h"
#include "fencode.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_table.h"

namespace {

// Builds search requests, sends them and, in the synchronous forms, waits for the answer. The
// public entry points lead through ldap_search_ext to ldap_search_ext_direct, which writes the
// request header, lets put_filter add the filter, appends attributes and controls, and passes the
// element to ldap_request_send. put_filter handles one level of parentheses: put_complex_filter
// and put_filter_list lead back to it for nested filters, while put_simple_filter encodes a single
// assertion. The filter functions share the element being filled, so their calls must follow the
// order of the encoding, and a -1 from any of them fails the whole request.
constexpr unsigned FILTER_AND = 0xa0;
constexpr unsigned FILTER_OR = 0xa1;
constexpr unsigned FILTER_NOT = 0xa2;
constexpr unsigned FILTER_EQUALITY = 0xa3;
constexpr unsigned FILTER_SUBSTRINGS = 0xa4;
constexpr unsigned FILTER_GE = 0xa5;
constexpr unsigned FILTER_LE = 0xa6;
// Unlike its neighbours this tag lacks the constructed bit 0x20: a presence filter holds just the
// attribute name, so it is written with "ts" and opens no nested element.
constexpr unsigned FILTER_PRESENT = 0x87;
constexpr unsigned FILTER_APPROX = 0xa8;
constexpr unsigned FILTER_EXTENSIBLE = 0xa9;

bool ldap_isspace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

char *str_strip_leading(char *text) {
    while (ldap_isspace(*text))
        text++;
    return text;
}

// Cuts trailing whitespace, keeping a blank that a backslash escapes.
void str_strip_trailing(char *text) {
    size_t len = strlen(text);
    // The test repeats after each cut. For "ab\" followed by two blanks, the last blank goes, then
    // the remaining one is seen to follow the backslash and stays, so compress_value still finds a
    // complete escape.
    while (len > 0 && ldap_isspace(text[len - 1])) {
        if (len >= 2 && text[len - 2] == '\\')
            break;
        text[--len] = '\0';
    }
}

// The zero test is needed because strchr also finds the terminator of its string. Parentheses and
// '*' are not in the set, so a filter has to write them in hex, as \28, \29 and \2a.
bool is_filter_escapable(char c) {
    return c != '\0' && strchr(" \"#+,;<=>\\", c) != nullptr;
}

bool is_xdigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The time limit sent: the pair's seconds (at least 1 when only microseconds are given), or
// option 1 without a pair.
int search_time_limit(LDAP *ld, struct timeval *timeout, int *limit) {
    if (timeout == nullptr)
        return ldap_get_option_direct(ld, LDAP_OPT_TIMELIMIT, limit);
    *limit = static_cast<int>(timeout->tv_sec);
    // The protocol field counts whole seconds and 0 there means no limit, so {0, 500000} is sent
    // as 1. With whole seconds present the fraction is dropped: {2, 500000} is sent as 2.
    if (timeout->tv_sec == 0 && timeout->tv_usec > 0)
        *limit = 1;
    return 0;
}

// The wait of the synchronous forms: one result chain for id, ROW_DISCARD on time-out.
int wait_for_search(LDAP *ld, int id, struct timeval *timeout, LDAPMessage **res) {
    struct timeval *wait = nullptr;
    // A pair of two zeros is treated like a null pointer, so ldap_result gets no time limit; it
    // does not mean a poll.
    if (timeout != nullptr && (timeout->tv_sec != 0 || timeout->tv_usec != 0))
        wait = timeout;
    int type = ldap_result(ld, id, 1, wait, res);
    if (type == 0) {
        // The request is still outstanding after a time-out, so its row is flagged here, while the
        // id is still known; the synchronous callers do not return the id.
        set_flag(ld, id, ROW_DISCARD);
        int rc = ldap_get_errno_direct(ld);
        // A handle without a recorded code must not turn a time-out into 0, which callers read as
        // success. The error branch below has its own fallback for the same reason.
        return rc != 0 ? rc : LDAP_TIMEOUT;
    }
    if (type == -1) {
        int rc = ldap_get_errno_direct(ld);
        return rc != 0 ? rc : LDAP_LOCAL_ERROR;
    }
    // The last argument 0 keeps the chain allocated, because *res belongs to the caller even when
    // the code is an error.
    return ldap_result2error(ld, *res, 0);
}

// The checks of the synchronous forms before their operation starts: 0, or 89.
int check_sync_arguments(LDAP *ld, LDAPMessage **res, const char *invalid_trace) {
    // The handle is checked first because the later failure records its code on it. With an
    // invalid handle *res is left untouched; once both checks pass it is null, so a later failure
    // before the wait leaves no stale pointer.
    if (!isValidLDAPdescriptor(ld)) {
        LDAP_TRACE(LDAP_TRC_ERROR, invalid_trace, static_cast<void *>(ld));
        return LDAP_PARAM_ERROR;
    }
    if (res == nullptr) {
        ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *res = nullptr;
    return 0;
}

// A copy of filter text for the trace in which the value of every assertion on a password
// attribute is 'x' octet for octet; null when out of memory (the line is then left out). An
// assertion starts the text or follows '('; its value runs from the first '=' to the next
// unescaped ')'.
char *filter_for_trace(const char *text) {
    char *copy = strdup(text);
    if (copy == nullptr)
        return nullptr;
    for (char *p = copy; *p != '\0';) {
        // Skips everything that can stand before an attribute name, so in "(&(a=1)(b=2))" the
        // first name measured is "a".
        while (*p == '(' || *p == ' ' || *p == '&' || *p == '|' || *p == '!')
            p++;
        size_t alen = strcspn(p, "=~<>:()");
        char *q = p + alen;
        if (alen > 0 && ber_is_password_type(p, alen)) {
            // Steps over what may stand between name and '=', such as '~' or ":dn:". Meeting a
            // parenthesis first means that there is no value to hide.
            q += strcspn(q, "=()");
            if (*q == '=')
                for (q++; *q != '\0' && *q != ')'; q++) {
                    // An escaped pair is overwritten as a unit, so an escaped ')' does not end the
                    // value early and leave its tail readable. The value "a\)b" becomes "xxxx".
                    if (*q == '\\' && q[1] != '\0')
                        *q++ = 'x';
                    *q = 'x';
                }
        }
        // On to the next assertion: past the next '(' or ')' that is not escaped.
        for (p = q; *p != '\0' && *p != '(' && *p != ')'; p++)
            if (*p == '\\' && p[1] != '\0')
                p++;
        // Stepping over the parenthesis guarantees progress: at a ')' the name length is 0 and
        // nothing else would move p.
        if (*p != '\0')
            p++;
    }
    return copy;
}

// Writes an API trace line whose one %s is filter text, with password values hidden.
void trace_filter(const char *fmt, const char *text) {
    // The masked copy is made only while tracing is on. Otherwise shown stays null, which free
    // accepts.
    char *shown = LDAP_TRACE_ON() ? filter_for_trace(text) : nullptr;
    if (shown != nullptr)
        LDAP_TRACE(LDAP_TRC_API, fmt, shown);
    free(shown);
}

// The same for a line about the assertion `type` = `value`: "type=value" goes to the %s.
void trace_assertion(const char *fmt, const char *type, const char *value) {
    if (!LDAP_TRACE_ON())
        return;
    // Type and value are joined because filter_for_trace recognises a password by the name before
    // '='. The two extra octets hold the '=' and the terminator.
    size_t tlen = strlen(type);
    size_t vlen = strlen(value);
    char *both = static_cast<char *>(malloc(tlen + vlen + 2));
    if (both == nullptr)
        return;
    memcpy(both, type, tlen);
    both[tlen] = '=';
    memcpy(both + tlen + 1, value, vlen + 1);
    trace_filter(fmt, both);
    free(both);
}

} // namespace

// A character that is no hex digit gives 0, the same as '0', so compress_value tests both digits
// with is_xdigit before it relies on the result.
int xdigit_utf8_to_nibble(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// compress_hex for the value of an assertion on `type`: a password value is never traced.
static int compress_value(const char *type, char *text, long *len) {
    // Only the part of the type before a ':' is compared, so a suffix does not hide a password
    // attribute from the check.
    int secret = type != nullptr && ber_is_password_type(type, strcspn(type, ":"));
    if (secret)
        trace_assertion("into compress_hex \"%s\"\n", type, text);
    else
        LDAP_TRACE(LDAP_TRC_API, "into compress_hex \"%s\"\n", text);
    if (strchr(text, '\\') == nullptr) {
        *len = static_cast<long>(strlen(text));
        LDAP_TRACE(LDAP_TRC_API, "> nothing to do, len = %ld\n", *len);
        return 0;
    }
    // Unescaping can run in place because an escape of two or three characters yields one octet,
    // so out never passes p. "a\2ab" becomes "a*b" with length 3. On -1 the text may already be
    // partly rewritten and must not be used.
    char *out = text;
    for (char *p = text; *p != '\0'; p++) {
        if (*p != '\\') {
            *out++ = *p;
            continue;
        }
        if (p[1] == '\0') {
            LDAP_TRACE(LDAP_TRC_ERROR, "Invalid escape sequence: backslash at end of string!\n");
            return -1;
        }
        // The hex form is tried first; no hex digit is in the escapable set, so the two forms
        // cannot be confused. "\28" gives 2 * 16 + 8 = 40, the code of '('. "\00" gives a zero
        // octet, which is why callers pass on *len and do not measure the text again.
        if (is_xdigit(p[1]) && is_xdigit(p[2])) {
            *out++ =
                static_cast<char>(xdigit_utf8_to_nibble(p[1]) * 16 + xdigit_utf8_to_nibble(p[2]));
            p += 2;
        } else if (is_filter_escapable(p[1])) {
            *out++ = p[1];
            p++;
        } else {
            LDAP_TRACE(LDAP_TRC_ERROR, "Invalid escape sequence: \"\\%c%c\"!\n",
                       secret ? 'x' : p[1],
                       secret         ? 'x'
                       : p[2] != '\0' ? p[2]
                                      : ' ');
            return -1;
        }
    }
    *len = out - text;
    *out = '\0';
    if (secret)
        trace_assertion("Compressed put_filter \"%s\"\n", type, text);
    else
        LDAP_TRACE(LDAP_TRC_API, "Compressed put_filter \"%s\"\n", text);
    return 0;
}

// Passes no attribute type, so the text is traced as it stands; callers that know the type use
// compress_value, which masks password values.
int compress_hex(char *text, long *len) {
    return compress_value(nullptr, text, len);
}

char *find_right_paren(char *text) {
    // The depth starts at 1 for the parenthesis the caller has already passed. From "a=1)(b=2)"
    // the first ')' brings it to 0 and is returned.
    int depth = 1;
    bool escaped = false;
    for (char *p = text; *p != '\0'; p++) {
        // The character after a backslash is never counted, so "\)" does not close a level and a
        // doubled backslash does not escape what follows it. In "\29" merely the '2' is skipped,
        // which is harmless.
        if (escaped) {
            escaped = false;
        } else if (*p == '\\') {
            escaped = true;
        } else if (*p == '(') {
            depth++;
        } else if (*p == ')' && --depth == 0) {
            return p;
        }
    }
    return nullptr;
}

// Rewrites the octets E2 80 BE as a single '~', so that put_simple_filter can recognise "~=" by
// the one character before '='. It stops at the first '<', '=' or '>', and the text can only get
// shorter. The comparisons stop at the terminator, so a sequence cut off at the end is not read
// past.
void ldap_scan_for_operator_anomalies(char *text) {
    char *out = text;
    char *p = text;
    for (; *p != '\0' && *p != '<' && *p != '=' && *p != '>'; p++) {
        if (static_cast<unsigned char>(p[0]) == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
            static_cast<unsigned char>(p[2]) == 0xBE) {
            *out++ = '~';
            p += 2;
        } else {
            *out++ = *p;
        }
    }
    // Closes the gap left by the replacements, terminator included. Source and destination
    // overlap, hence memmove.
    if (out != p)
        memmove(out, p, strlen(p) + 1);
}

// Splits the value at each '*' and writes the non-empty pieces as initial (0x80), any (0x81) and
// final (0x82). "a*b*c" gives the three tags in turn; "*b" gives just a final piece and "a*" just
// an initial one. Splitting comes before unescaping, so a \2a stays part of its piece and is not
// taken for a wildcard.
int put_substring_filter(BerElement *ber, const char *type, char *value) {
    trace_assertion("put_substring_filter \"%s\"\n", type, value);
    if (fber_printf_w(ber, "t{s{", FILTER_SUBSTRINGS, type) == -1)
        return -1;
    unsigned tag = 0x80;
    char *piece = value;
    for (;;) {
        char *star = strchr(piece, '*');
        if (star != nullptr)
            *star = '\0';
        else
            tag = 0x82;
        int rc = 0;
        if (*piece != '\0') {
            long len = 0;
            rc = compress_value(type, piece, &len);
            if (rc == 0)
                rc = fber_printf_w(ber, "to", tag, piece, static_cast<int>(len));
        }
        // The star goes back before the error check, so it is restored on failure too. The pieces
        // themselves may have been shortened by compress_value, so value is not intact afterwards.
        if (star != nullptr)
            *star = '*';
        if (rc == -1)
            return -1;
        if (star == nullptr)
            break;
        piece = star + 1;
        tag = 0x81;
    }
    return fber_printf_w(ber, "}}") == -1 ? -1 : 0;
}

int put_extensible_filter(BerElement *ber, char *left, char *value) {
    // Traced before the first colon is cut, while left still holds the whole type and rule.
    trace_assertion("put_extensible_filter \"%s\"\n", left, value);
    char *colon = strchr(left, ':');
    if (colon == nullptr)
        return -1;
    *colon = '\0';
    char *type = left;
    char *rest = colon + 1;
    if (*rest == ':')
        return -1;
    // The caller cut the colon before '=': "dn" alone is the dnAttributes flag with no rule.
    int dn = 0;
    if (strcmp(rest, "dn") == 0) {
        dn = 1;
        rest += 2;
    } else if (strncmp(rest, "dn:", 3) == 0) {
        dn = 1;
        rest += 3;
        if (*rest == ':')
            return -1;
    }
    long len = 0;
    // The value is unescaped before the element is opened, so a bad escape fails before this
    // filter has written anything.
    if (compress_value(type, value, &len) == -1)
        return -1;
    if (fber_printf_w(ber, "t{", FILTER_EXTENSIBLE) == -1)
        return -1;
    // The parts must go out in tag order: rule, type, value, flag. Rule and type are optional and
    // left out when empty; the last call writes the value and the flag and closes the element.
    if (*rest != '\0' && fber_printf_w(ber, "ts", 0x81u, rest) == -1)
        return -1;
    if (*type != '\0' && fber_printf_w(ber, "ts", 0x82u, type) == -1)
        return -1;
    if (fber_printf_w(ber, "totb}", 0x83u, value, static_cast<int>(len), 0x84u, dn) == -1)
        return -1;
    return 0;
}

int put_simple_filter(BerElement *ber, const char *text) {
    trace_filter("put_simple_filter %s\n", text);
    // The copy lets the operator be cut out and the value be unescaped in place without touching
    // the caller's text.
    char *copy = strdup(text);
    if (copy == nullptr)
        return -1;
    int rc = -1;
    // The first '=' separates the two sides, so later ones belong to the value. In "cn>=5" the
    // character before it is '>', which picks FILTER_GE; cutting it leaves "cn".
    char *eq = strchr(copy, '=');
    // An empty attribute has no character before '=' to choose the kind of filter.
    if (eq == nullptr || eq == copy)
        goto done;
    {
        *eq = '\0';
        char *value = str_strip_leading(eq + 1);
        str_strip_trailing(value);
        char *attr = copy;
        unsigned tag = FILTER_EQUALITY;
        switch (eq[-1]) {
        case '<':
            tag = FILTER_LE;
            eq[-1] = '\0';
            break;
        case '>':
            tag = FILTER_GE;
            eq[-1] = '\0';
            break;
        case '~':
            tag = FILTER_APPROX;
            eq[-1] = '\0';
            break;
        case ':':
            eq[-1] = '\0';
            rc = put_extensible_filter(ber, attr, value);
            goto done;
        default:
            // A lone "*" must be tested before the general search for a star, or a presence test
            // would be encoded as a substring filter. An escaped star contains no '*' at this
            // point and so ends up as an equality. After '<', '>' or '~' a star is an ordinary
            // character.
            if (strcmp(value, "*") == 0) {
                rc = fber_printf_w(ber, "ts", FILTER_PRESENT, attr) == -1 ? -1 : 0;
                goto done;
            }
            if (strchr(value, '*') != nullptr) {
                rc = put_substring_filter(ber, attr, value);
                goto done;
            }
            break;
        }
        long len = 0;
        if (compress_value(attr, value, &len) == -1)
            goto done;
        rc = fber_printf_w(ber, "t{so}", tag, attr, value, static_cast<int>(len)) == -1 ? -1 : 0;
    }
done:
    free(copy);
    return rc;
}

// Encodes the filters of a list one after another, cutting each after its ')' and passing it to
// put_filter with its own parentheses. The character overwritten by the cut is usually the next
// '(', so it is put back before moving on. An empty list returns 0 without writing anything.
int put_filter_list(BerElement *ber, char *list) {
    trace_filter("put_filter_list \"%s\"\n", list);
    char *p = list;
    for (;;) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            return 0;
        char *close = find_right_paren(p + 1);
        if (close == nullptr)
            return -1;
        char saved = close[1];
        close[1] = '\0';
        // Nested is 1 because the text has been translated already; a second translation would
        // garble it.
        int rc = put_filter(ber, p, 1);
        close[1] = saved;
        if (rc == -1)
            return -1;
        p = close + 1;
    }
}

// op points at the operator, just inside the opening parenthesis, so find_right_paren returns the
// one that closes the whole group. It is blanked while the list is encoded, so the list ends
// there, and restored before the result is tested, because put_filter goes on scanning behind it.
char *put_complex_filter(BerElement *ber, char *op, unsigned tag) {
    if (fber_printf_w(ber, "t{", tag) == -1)
        return nullptr;
    char *close = find_right_paren(op);
    if (close == nullptr)
        return nullptr;
    *close = '\0';
    int rc = put_filter_list(ber, op + 1);
    *close = ')';
    if (rc == -1 || fber_printf_w(ber, "}") == -1)
        return nullptr;
    return close + 1;
}

int put_filter(BerElement *ber, const char *filter, int nested) {
    char *copy = strdup(filter);
    if (copy == nullptr)
        return -1;
    int rc = -1;
    char *p;
    // Translation comes before parsing, because the parser compares against UTF-8 characters. An
    // element with ber_xlate_opt set gets the caller's text as it is, and without translation
    // functions the filter fails.
    if (!nested && ber->ber_xlate_opt == 0) {
        const BerXlateOps *ops = ber_get_xlate_ops();
        uint32_t len = static_cast<uint32_t>(strlen(copy));
        if (ops == nullptr || ops->bx_local_to_utf8(&copy, &len, 1) != 0)
            goto done;
        // The translated block is counted, not necessarily terminated.
        char *text = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
        if (text == nullptr)
            goto done;
        memcpy(text, copy, len);
        text[len] = '\0';
        free(copy);
        copy = text;
        ldap_scan_for_operator_anomalies(copy);
    }
    p = str_strip_leading(copy);
    if (*p == '\0')
        goto done;
    // Each pass consumes one parenthesised filter or one blank. Text without parentheses, such as
    // "cn=x", is taken as a single assertion up to the end of the string. A ')' here has no
    // partner and fails the filter.
    while (*p != '\0') {
        if (*p == '(') {
            p = str_strip_leading(p + 1);
            if (*p == '&' || *p == '|' || *p == '!') {
                unsigned tag = *p == '&' ? FILTER_AND : *p == '|' ? FILTER_OR : FILTER_NOT;
                LDAP_TRACE(LDAP_TRC_API, "%s",
                           tag == FILTER_AND  ? "put_filter: AND\n"
                           : tag == FILTER_OR ? "put_filter: OR\n"
                                              : "put_filter: NOT\n");
                p = put_complex_filter(ber, p, tag);
                if (p == nullptr)
                    goto done;
            } else {
                LDAP_TRACE(LDAP_TRC_API, "put_filter: simple\n");
                char *close = find_right_paren(p);
                if (close == nullptr)
                    goto done;
                *close = '\0';
                int simple = put_simple_filter(ber, p);
                *close = ')';
                if (simple == -1)
                    goto done;
                p = close + 1;
            }
        } else if (*p == ')') {
            LDAP_TRACE(LDAP_TRC_API, "put_filter: end\n");
            goto done;
        } else if (*p == ' ') {
            p++;
        } else {
            LDAP_TRACE(LDAP_TRC_API, "put_filter: default\n");
            str_strip_trailing(p);
            if (put_simple_filter(ber, p) == -1)
                goto done;
            break;
        }
    }
    rc = 0;
done:
    free(copy);
    return rc;
}

// The octets of a search request, for its element: a string filter's encoding takes up to about
// three times its text ("(a=b*)": SEQUENCE, type, SEQUENCE, initial).
static size_t search_request_size(const char *base, const char *filter, char **attrs,
                                  LDAPControl **sctrls) {
    // For "(a=b*)" the filter takes 10 octets: two for the outer header, three for "a", two for
    // the inner header and three for "b". Three times the 6 characters leaves room for that.
    size_t n = LDAP_REQUEST_ENVELOPE + ldap_request_strlen(base) + 3 * ldap_request_strlen(filter);
    for (char **a = attrs; a != nullptr && *a != nullptr; a++)
        n += ldap_request_strlen(*a);
    return n + ctrls_encoded_size(sctrls);
}

int ldap_search_ext_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                           int attrsonly, LDAPControl **sctrls, int sizelimit,
                           struct timeval *timeout, int *msgidp, struct LDAPConn *conn) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_search_ext_direct\n");
    if (!isValidLDAPdescriptor(ld)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "INVALID: ldap_search_ext_direct invalid ld:%p\n",
                   static_cast<void *>(ld));
        return LDAP_PARAM_ERROR;
    }
    // A caller may name the connection; otherwise the thread's default is used. The message is
    // created for this connection, so it must be settled first.
    struct LDAPConn *lc = conn != nullptr ? conn : get_default_connection(ld);
    if (lc == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_ENCODING_ERROR, nullptr, nullptr);
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_search_ext_direct: NULL server connection\n");
        return LDAP_ENCODING_ERROR;
    }
    if (lc->lc_msgtable == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_ENCODING_ERROR, nullptr, nullptr);
        return LDAP_ENCODING_ERROR;
    }
    LDAPMessage *request = ldap_msginit(lc);
    if (request == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return LDAP_NO_MEMORY;
    }
    BerElement *ber = nullptr;
    int rc =
        ldap_request_begin(ld, request, &ber, search_request_size(base, filter, attrs, sctrls));
    if (rc != 0) {
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
        return rc;
    }
    int deref = 0;
    int timelimit = 0;
    rc = ldap_get_option_direct(ld, LDAP_OPT_DEREF, &deref);
    if (rc == 0)
        rc = search_time_limit(ld, timeout, &timelimit);
    // Opens the message and, behind its id, the search operation; both stay open. The filter has
    // to follow attrsonly directly, and the attribute list comes after it.
    if (rc == 0 && fber_printf(ber, "{it{seeiib", request->msg_id, LDAP_REQ_SEARCH,
                               base != nullptr ? base : "", scope, deref, sizelimit, timelimit,
                               attrsonly) == -1)
        rc = LDAP_ENCODING_ERROR;
    if (rc == 0) {
        trace_filter("putting filter %s into ber\n", filter);
        if (put_filter(ber, filter, 0) == -1)
            rc = LDAP_FILTER_ERROR;
    }
    // "{v}}" writes the attribute list and closes the search operation. Controls belong to the
    // message, not the operation, so they go between that and the final "}".
    if (rc == 0 && (fber_printf(ber, "{v}}", attrs) == -1 || put_ctrls_into_ber(ber, sctrls) != 0 ||
                    fber_printf(ber, "}") == -1))
        rc = LDAP_ENCODING_ERROR;
    // Called on failure as well: from ldap_request_begin on, the steps do not return early but
    // skip on rc, and this call receives the request, the element and the code together.
    rc = ldap_request_send(ld, request, ber, rc, LDAP_REQ_SEARCH, timeout, msgidp);
    if (rc != 0)
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    return rc;
}

int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                    int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                    struct timeval *timeout, int sizelimit, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_search_ext\n");
    // Set before any check, so a caller that ignores the return code does not find an old id.
    if (msgidp != nullptr)
        *msgidp = -1;
    if (!isValidLDAPdescriptor(ld)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "INVALID: ldap_search_ext  invalid ld:%p\n",
                   static_cast<void *>(ld));
        return LDAP_PARAM_ERROR;
    }
    if (scope < 0 || scope > 2 || filter == nullptr || msgidp == nullptr) {
        ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    int rc = ldap_start_operation(ld);
    if (rc != 0)
        return rc;
    int taken = 0;
    rc = verify_and_set_controls(ld, &sctrls, cctrls, &taken);
    if (rc == 0) {
        rc = ldap_search_ext_direct(ld, base, scope, filter, attrs, attrsonly, sctrls, sizelimit,
                                    timeout, msgidp, nullptr);
        if (taken)
            ldap_controls_free(sctrls);
    }
    ldap_end_operation(ld);
    return rc;
}

int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                int attrsonly) {
    if (!isValidLDAPdescriptor(ld)) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "INVALID: ldap_search: bad ld provided ld(%p) base(%s) scope(%d) filter(%s)\n",
                   static_cast<void *>(ld), base != nullptr ? base : "<NULL>", scope,
                   filter != nullptr ? filter : "<NULL>");
        return -1;
    }
    if (scope < 0 || scope > 2 || filter == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_search: bad ld, base, scope or filter provided ld(%x) base(%s) scope(%d) "
                   "filter(%s)\n",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(ld)),
                   base != nullptr ? base : "<NULL>", scope, filter != nullptr ? filter : "<NULL>");
        ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return -1;
    }
    // The limits are read as the request's encoder reads the handle's other search settings
    // (ldap_search_ext_direct), without a lock round trip of their own.
    int sizelimit = 0;
    int timelimit = 0;
    ldap_get_option_direct(ld, LDAP_OPT_SIZELIMIT, &sizelimit);
    ldap_get_option_direct(ld, LDAP_OPT_TIMELIMIT, &timelimit);
    struct timeval *tv = static_cast<struct timeval *>(malloc(sizeof(struct timeval)));
    if (tv == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapsearch: Insufficient memory to alloc timeval structure\n");
        ldap_set_lderrno(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return -1;
    }
    // Passing the limit as a pair makes search_time_limit send exactly these seconds; an option of
    // 0 gives {0, 0} and is sent as 0.
    tv->tv_sec = timelimit;
    tv->tv_usec = 0;
    int id = -1;
    int rc = ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, tv,
                             sizelimit, &id);
    free(tv);
    return rc == 0 ? id : -1;
}

int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                      int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                      struct timeval *timeout, int sizelimit, LDAPMessage **res) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_search_ext_s\n");
    int rc = check_sync_arguments(ld, res, "INVALID: ldap_search_ext_s invalid ld:%p\n");
    if (rc == 0)
        rc = ldap_start_operation(ld);
    if (rc != 0)
        return rc;
    int id = -1;
    // The same timeout serves twice: as the server's limit in whole seconds and as the local wait.
    // {0, 500000} asks the server for 1 second but waits here for half a second.
    rc = ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, sctrls, cctrls, timeout,
                         sizelimit, &id);
    if (rc == 0)
        rc = wait_for_search(ld, id, timeout, res);
    ldap_end_operation(ld);
    return rc;
}

int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                  int attrsonly, LDAPMessage **res) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_search_s\n");
    // The null timeout takes the server's limit from the handle and waits without one. The size
    // limit is sent as 0, not read from the handle as in ldap_search.
    int rc = ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, nullptr,
                               0, res);
    LDAP_TRACE(LDAP_TRC_API, "ldap_search_s: returning rc=%d\n", rc);
    return rc;
}

int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                   int attrsonly, struct timeval *timeout, LDAPMessage **res) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_search_st\n");
    int rc = check_sync_arguments(ld, res, "INVALID: ldap_search_st invalid ld:%p\n");
    if (rc == 0)
        rc = ldap_start_operation(ld);
    if (rc != 0)
        return rc;
    // Here timeout bounds just the local wait; the limit sent to the server comes from the handle,
    // through ldap_search.
    int id = ldap_search(ld, base, scope, filter, attrs, attrsonly);
    rc = ldap_get_errno_direct(ld);
    // ldap_search reports failure by id alone, so a -1 without a recorded code is given one;
    // otherwise the wait would start on an invalid id.
    if (id == -1 && rc == 0)
        rc = LDAP_LOCAL_ERROR;
    if (rc == 0)
        rc = wait_for_search(ld, id, timeout, res);
    ldap_end_operation(ld);
    LDAP_TRACE(LDAP_TRC_API, "ldap_search_st: returning rc=%d\n", rc);
    return rc;
}
