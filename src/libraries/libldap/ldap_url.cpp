// LDAP URL parsing for handle creation and referral chasing. The URL is cut apart in a working
// copy (lud_string); every failure releases the whole record, so nothing is left allocated.
#include "ldap_url.h"

#include <climits>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "debug.h"

// Works on a local pointer and stores it back at the very end, so a caller whose text is no LDAP
// URL keeps its own pointer unmoved. ldap_is_ldap_url uses it as a pure test with a null desc;
// ldap_url_parse_internal uses it to get the scheme and the start of the host.
int skip_url_prefix(const char **url, LDAPURLDesc *desc, int *enclosed, int *secure, int copy) {
    const char *p = *url;
    *enclosed = 0;
    if (p == nullptr)
        return 0;
    if (*p == '<') {
        *enclosed = 1;
        p++;
    }
    if (strlen(p) > 3 && strncasecmp(p, "URL:", 4) == 0)
        p += 4;
    size_t scheme_len;
    if (strncasecmp(p, "ldap://", 7) == 0)
        scheme_len = 4;
    else if (strncasecmp(p, "ldaps://", 8) == 0)
        scheme_len = 5;
    else
        return 0;
    if (secure != nullptr)
        *secure = scheme_len == 5;
    if (copy && desc != nullptr)
        desc->lud_scheme = strndup(p, scheme_len);
    *url = p + scheme_len + 3;
    return 1;
}

int ldap_is_ldap_url(const char *url) {
    int enclosed;
    return skip_url_prefix(&url, nullptr, &enclosed, nullptr, 0);
}

// '7' gives 7, and both 'C' and 'c' give 12. The last return covers a to f, so the result has a
// meaning for hexadecimal digits alone.
int unhex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return c - 'a' + 10;
}

// Writing in place works because three characters shrink to one, so `out` cannot overtake `p`.
// "a%2Cb" becomes "a,b": 16 * 2 + 12 = 44, the comma.
void hex_unescape(char *s) {
    char *out = s;
    for (const char *p = s; *p != '\0'; p++) {
        if (*p == '%') {
            if (p[1] == '\0' || p[2] == '\0')
                break;
            *out++ = (char)(16 * unhex(p[1]) + unhex(p[2]));
            p += 2;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
}

int check_int(const char *s) {
    if (s == nullptr)
        return 0;
    for (; *s != '\0'; s++)
        if (*s < '0' || *s > '9')
            return 0;
    return 1;
}

// Also releases a half-built record: ldap_url_parse_internal gets it from calloc, so fields not
// reached yet are null, and the attribute walk stops at the first slot that was not filled.
void ldap_free_urldesc(LDAPURLDesc *desc) {
    if (desc == nullptr)
        return;
    free(desc->lud_scheme);
    free(desc->lud_host);
    free(desc->lud_dn);
    if (desc->lud_attrs != nullptr)
        for (char **a = desc->lud_attrs; *a != nullptr; a++)
            free(*a);
    free(desc->lud_attrs);
    free(desc->lud_filter);
    free(desc->lud_string);
    free(desc);
}

// Reads the decimal port text after a ":" into *port; 0 for an empty text.
static int parse_port(const char *text, int *port) {
    if (!check_int(text))
        return 0;
    // strtol stops at LONG_MAX for an overlong number, and the next line cuts that down to
    // INT_MAX, so "99999999999" yields 2147483647 and not a wrapped value.
    long n = strtol(text, nullptr, 10);
    *port = n > INT_MAX ? INT_MAX : (int)n;
    return 1;
}

// Splits a comma-separated attribute list into a new null-terminated array in desc.
static int split_attrs(LDAPURLDesc *desc, char *list) {
    // One slot more than there are commas: "cn,sn,mail" has 2 commas and 3 slots, and calloc adds
    // a fourth that stays null as the terminator. "cn,,sn" also gives 3 names, the middle one
    // empty.
    size_t slots = 1;
    for (const char *p = list; *p != '\0'; p++)
        slots += *p == ',';
    desc->lud_attrs = (char **)calloc(slots + 1, sizeof(char *));
    if (desc->lud_attrs == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: No memory for attrs array\n");
        return LDAP_URL_ERR_MEM;
    }
    char *name = list;
    for (size_t i = 0; i < slots; i++) {
        char *comma = strchr(name, ',');
        if (comma != nullptr)
            *comma = '\0';
        desc->lud_attrs[i] = strdup(name);
        // The names copied so far stay in desc; the caller's fail path releases them.
        if (desc->lud_attrs[i] == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: No memory for lud_attrs[%d]\n",
                       (int)i);
            return LDAP_URL_ERR_MEM;
        }
        // Unescaping comes after the split, so a "%2C" inside a name becomes a comma of that name
        // and does not divide it.
        hex_unescape(desc->lud_attrs[i]);
        name = comma != nullptr ? comma + 1 : name + strlen(name);
    }
    return LDAP_SUCCESS;
}

// Copies a non-empty part into *field; 99 after the given trace when the copy fails.
static int copy_part(char **field, const char *part, const char *failure) {
    if (part == nullptr || part[0] == '\0')
        return LDAP_SUCCESS;
    *field = strdup(part);
    if (*field != nullptr)
        return LDAP_SUCCESS;
    LDAP_TRACE(LDAP_TRC_ERROR, "%s", failure);
    return LDAP_URL_ERR_MEM;
}

int ldap_url_parse_internal(const char *url, LDAPURLDesc **out) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_url_parse_internal(%s)\n", url != nullptr ? url : "(null)");
    if (out == nullptr)
        return LDAP_PARAM_ERROR;
    *out = nullptr;
    int rc = LDAP_SUCCESS;
    int enclosed = 0, secure = 0;
    // Declared ahead of the first goto because C++ does not allow a jump to `fail` over an
    // initialised declaration. Apart from the null ones, these pointers will point into lud_string
    // and own nothing.
    char *host, *rest, *dn = nullptr, *attrs = nullptr, *scope = nullptr, *filter = nullptr;
    const char *p = url;
    LDAPURLDesc *desc = (LDAPURLDesc *)calloc(1, sizeof *desc);
    if (desc == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: No memory for LDAPURLDesc\n");
        return LDAP_URL_ERR_MEM;
    }
    if (!skip_url_prefix(&p, desc, &enclosed, &secure, 1)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: Not an LDAP URL\n");
        rc = LDAP_URL_ERR_NOTLDAP;
        goto fail;
    }
    desc->lud_string = strdup(p);
    // skip_url_prefix reports success even when copying the scheme failed, so that failure is
    // caught here.
    if (desc->lud_scheme == nullptr || desc->lud_string == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: No memory for copy of url\n");
        rc = LDAP_URL_ERR_MEM;
        goto fail;
    }
    if (enclosed) {
        size_t n = strlen(desc->lud_string);
        if (n > 0 && desc->lud_string[n - 1] == '>')
            desc->lud_string[n - 1] = '\0';
    }
    // Both fields need a mark for "not written", since the zero from calloc is itself a valid
    // scope (base) and is the port an empty text after ":" gives.
    desc->lud_scope = -1;
    desc->lud_port = secure ? -2 : -1;

    host = desc->lud_string;
    rest = strchr(host, '/');
    if (rest != nullptr)
        *rest++ = '\0';
    // An address in brackets holds colons of its own, so the port is looked for right after the
    // "]". "[::1]:390" gives host "::1" and port 390; searching for the first colon would cut
    // inside the address.
    if (char *bracket = strchr(host, ']')) {
        char *open = strchr(host, '[');
        *bracket = '\0';
        if (open != nullptr && open < bracket)
            host = open + 1;
        if (bracket[1] == ':' && !parse_port(bracket + 2, &desc->lud_port))
            rc = LDAP_URL_ERR_BADPORT;
    } else if (char *colon = strchr(host, ':')) {
        *colon = '\0';
        if (!parse_port(colon + 1, &desc->lud_port))
            rc = LDAP_URL_ERR_BADPORT;
    }
    if (rc != LDAP_SUCCESS)
        goto fail;
    // The port has been split off by now, so a "%3A" in the host becomes a plain character and not
    // a port separator. The dn and the filter are likewise unescaped after the cuts at "?".
    hex_unescape(host);

    if (rest != nullptr) {
        dn = rest;
        if ((attrs = strchr(dn, '?')) != nullptr) {
            *attrs++ = '\0';
            if ((scope = strchr(attrs, '?')) != nullptr) {
                *scope++ = '\0';
                if ((filter = strchr(scope, '?')) != nullptr)
                    *filter++ = '\0';
            }
        }
        hex_unescape(dn);
        if (filter != nullptr)
            hex_unescape(filter);
    }
    if (scope != nullptr && scope[0] != '\0') {
        if (strcasecmp(scope, "base") == 0)
            desc->lud_scope = 0;
        else if (strcasecmp(scope, "one") == 0)
            desc->lud_scope = 1;
        else if (strcasecmp(scope, "sub") == 0)
            desc->lud_scope = 2;
        else {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: bad scope=%s\n", scope);
            rc = LDAP_URL_ERR_BADSCOPE;
            goto fail;
        }
    }
    if (attrs != nullptr && attrs[0] != '\0' && (rc = split_attrs(desc, attrs)) != LDAP_SUCCESS)
        goto fail;
    if ((rc = copy_part(&desc->lud_dn, dn,
                        "ldap_url_parse_internal: strdup for lud_dn failed\n")) != LDAP_SUCCESS ||
        (rc = copy_part(&desc->lud_filter, filter,
                        "ldap_url_parse_internal: strdup for lud_filter failed\n")) !=
            LDAP_SUCCESS ||
        (rc = copy_part(&desc->lud_host, host,
                        "ldap_url_parse_internal: strdup for lud_host failed\n")) != LDAP_SUCCESS)
        goto fail;

    // host, dn, attrs, scope and filter point into this working copy, so it can go once the parts
    // are duplicated. The null keeps ldap_free_urldesc from freeing it a second time.
    free(desc->lud_string);
    desc->lud_string = nullptr;
    *out = desc;
    LDAP_TRACE(LDAP_TRC_API, "ldap_url_parse_internal: return(SUCCESS)\n");
    return LDAP_SUCCESS;
fail:
    ldap_free_urldesc(desc);
    return rc;
}

int ldap_url_parse(const char *url, LDAPURLDesc **out) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_url_parse(%s)\n", url != nullptr ? url : "(null)");
    int rc = ldap_url_parse_internal(url, out);
    if (rc != LDAP_SUCCESS)
        return rc;
    LDAPURLDesc *desc = *out;
    // The two marks still tell the schemes apart here. A port written in the URL is kept,
    // including the 0 from an empty port text.
    if (desc->lud_port == -1)
        desc->lud_port = 389;
    else if (desc->lud_port == -2)
        desc->lud_port = 636;
    if (desc->lud_scope == -1)
        desc->lud_scope = 0;
    if (desc->lud_filter == nullptr) {
        desc->lud_filter = strdup("(objectClass=*)");
        if (desc->lud_filter == nullptr) {
            ldap_free_urldesc(desc);
            *out = nullptr;
            LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse: strdup for default filter failed\n");
            return LDAP_URL_ERR_MEM;
        }
    }
    return LDAP_SUCCESS;
}
