// String translation: the four converters between the local code page and UTF-8 or UCS-2,
// opened on first use and reopened after every code-page change, run under xlate_mutex one
// string at a time so that a change of code page never tears a string. The BER layer's string
// letters translate through the table at the end of this file.
#include "ldap_xlate.h"

#include "debug.h"
#include "fencode.h"
#include "ldap-iconv.h"
#include "ldap_charset.h"
#include "ldap_int.h"
#include "ldap_lock.h"
#include "ldap_uconvert.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Trace levels that show translation (the mask behind LDAP_TRC_XLATE).
#define LDAP_XLATE_MASK 0x0009

static const size_t XLATE_PIECE = 2000;

// Guarded by xlate_mutex.
static LdapIconv *mode_LocalToUtf8 = nullptr;
static LdapIconv *mode_Utf8ToLocal = nullptr;
static LdapIconv *mode_LocalToUnicode = nullptr;
static LdapIconv *mode_UnicodeToLocal = nullptr;
// "LDAP_USE_UNICODE" as last read (1: the Unicode route), at the code-page change counted in
// unicode_read_at; read again after every change, so a string costs no environment access.
static int use_unicode = 0;
static unsigned unicode_read_at = 0;
static int unicode_read = 0;

// Opens *cd from `from` to `to` unless open; equal names need none (*cd stays null).
static int iconv_init_safe(LdapIconv **cd, const char *to, const char *from) {
    if (*cd != nullptr || strcmp(to, from) == 0)
        return 0;
    LdapIconv *c = ldap_iconv_open(to, from);
    if (c == nullptr)
        return LDAP_NO_MEMORY;
    if (c->li_cs == nullptr) {
        // A code page without a table would pass its bytes off as the other side's.
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_iconv_open(%s, %s) failed: unknown code set\n", to, from);
        ldap_iconv_close(c);
        return LDAP_LOCAL_ERROR;
    }
    LDAP_TRACE(LDAP_TRC_XLATE, "ldap_iconv_open(%s, %s) successful:             handle = %p\n", to,
               from, (void *)c);
    *cd = c;
    return 0;
}

// Sets up the converter *cd between the local code page and name (from_local: local is the
// source). Caller holds xlate_mutex. 0, or 82 (90 without memory).
static int ldap_init_iconv(LdapIconv **cd, const char *name, int from_local, int *flag) {
    if (*cd != nullptr && *flag == 0)
        return 0;
    if (!ldap_is_locale_set()) {
        if (ldap_set_locale_direct("") != 0 || ldap_set_iconv_local_codepage_direct(nullptr) != 0)
            return LDAP_LOCAL_ERROR;
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_init_iconv: codepage = %s, locale = %s\n",
                   ldap_iconv_local_codepage_direct(), ldap_locale_direct());
    }
    if (*flag != 0 && *cd != nullptr) {
        ldap_iconv_close(*cd);
        *cd = nullptr;
    }
    const char *cp = ldap_iconv_local_codepage_direct();
    if (cp == nullptr)
        return LDAP_LOCAL_ERROR;
    char *local = strdup(cp);
    char *suffixed = nullptr;
    int rc = LDAP_NO_MEMORY;
    if (local == nullptr)
        return rc;
    *flag = 0;
    char *backslash = ldap_getenv("LDAP_BACKSLASH");
    int path =
        backslash != nullptr && (strcmp(backslash, "YES") == 0 || strcmp(backslash, "yes") == 0);
    free(backslash);
    if (path) {
        const char *base = from_local ? name : local;
        size_t n = strlen(base);
        if ((suffixed = (char *)malloc(n + sizeof "@path=yes")) == nullptr)
            goto done;
        memcpy(suffixed, base, n);
        memcpy(suffixed + n, "@path=yes", sizeof "@path=yes");
        rc = iconv_init_safe(cd, suffixed, local);
    } else {
        rc = from_local ? iconv_init_safe(cd, name, local) : iconv_init_safe(cd, local, name);
    }
done:
    free(suffixed);
    free(local);
    return rc;
}

int iconv_safe(LdapIconv *cd, const char **in, size_t *inleft, char **out, size_t *outleft) {
    errno = 0;
    if (cd == nullptr) {
        size_t n = *inleft;
        if (n > *outleft)
            return LDAP_XLATE_E2BIG;
        memcpy(*out, *in, n);
        if (n < *outleft)
            (*out)[n] = '\0';
        *in += n;
        *out += n;
        *inleft = 0;
        *outleft -= n;
        return 0;
    }
    int rc = ldap_iconv(cd, nullptr, nullptr, out, outleft);
    while (rc == 0 && *inleft > 0) {
        size_t piece = *inleft < XLATE_PIECE ? *inleft : XLATE_PIECE, pleft = piece;
        rc = ldap_iconv(cd, in, &pleft, out, outleft);
        size_t used = piece - pleft;
        *inleft -= used;
        if (rc == LDAP_XLATE_E2BIG)
            break;
        if (used == 0)
            rc = rc == LDAP_XLATE_EINVAL ? rc : LDAP_XLATE_EILSEQ;
        else if (rc == LDAP_XLATE_EINVAL && pleft < *inleft)
            rc = 0; // a character cut by the end of the piece continues in the next one
    }
    if (rc == 0)
        rc = ldap_iconv(cd, nullptr, nullptr, out, outleft);
    return rc;
}

// Units of 3 or 4 bytes as UTF-16 units of 2 (surrogate pairs above U+FFFF, '?' beyond
// U+10FFFF), in a new buffer: 0 or 90.
static int units_to_utf16(const unsigned char *units, size_t len, int size, unsigned char **out,
                          size_t *outlen) {
    size_t count = len / (size_t)size;
    unsigned char *buf = convert_alloc(4 * count);
    if (buf == nullptr)
        return LDAP_NO_MEMORY;
    unsigned char *o = buf;
    for (size_t i = 0; i < count; i++) {
        uint32_t v = 0;
        for (int k = 0; k < size; k++)
            v = v << 8 | units[i * (size_t)size + (size_t)k];
        if (v > 0x10FFFF)
            v = '?';
        if (v >= 0x10000) {
            uint32_t hi = 0xD800 + ((v - 0x10000) >> 10), lo = 0xDC00 + (v & 0x3FF);
            *o++ = (unsigned char)(hi >> 8);
            *o++ = (unsigned char)hi;
            v = lo;
        }
        *o++ = (unsigned char)(v >> 8);
        *o++ = (unsigned char)v;
    }
    *out = buf;
    *outlen = (size_t)(o - buf);
    return 0;
}

// Unicode route, local to UTF-8: the local text as UCS-2 first, then UTF-8.
static int translate_then_utf8_transform(LdapIconv *cd, const char *in, size_t *inlen, char *out,
                                         size_t *outspace) {
    size_t tsize = 2 * *inlen + 2, tleft = tsize, u8len = 0;
    char *temp = (char *)calloc(tsize, 1), *t = temp;
    unsigned char *u8 = nullptr;
    int rc = LDAP_NO_MEMORY;
    if (temp == nullptr)
        return rc;
    if ((rc = iconv_safe(cd, &in, inlen, &t, &tleft)) != 0)
        goto done;
    if ((rc = convert_UniCodetoUTF8((unsigned char *)temp, tsize - tleft, 2, &u8, &u8len)) != 0)
        goto done;
    if (u8len > *outspace) {
        rc = LDAP_XLATE_E2BIG;
        goto done;
    }
    memcpy(out, u8, u8len);
    *outspace -= u8len;
done:
    convert_free(u8);
    free(temp);
    return rc;
}

// Unicode route, UTF-8 to local: the UTF-8 decoded into units, then the units translated.
static int utf8_transform_then_translate(LdapIconv *cd, const char *in, size_t *inlen, char *out,
                                         size_t *outspace) {
    unsigned char *units = nullptr, *wide = nullptr;
    size_t len = 0;
    int size = 0;
    int rc = convert_UTF8toUniCode((const unsigned char *)in, *inlen, &units, &len, &size);
    if (rc != 0)
        return rc;
    if (size != 2) {
        rc = units_to_utf16(units, len, size, &wide, &len);
        convert_free(units);
        if (rc != 0)
            return rc;
        units = wide;
    }
    const char *p = (const char *)units;
    size_t left = len;
    rc = iconv_safe(cd, &p, &left, &out, outspace);
    if (rc == 0)
        *inlen = 0;
    convert_free(units);
    return rc;
}

// Caller holds xlate_mutex.
static void read_unicode_setting(void) {
    if (!unicode_read || unicode_read_at != ldap_codepage_changes) {
        char *value = ldap_getenv("LDAP_USE_UNICODE");
        use_unicode = value != nullptr && (value[0] == 'y' || value[0] == 'Y');
        free(value);
        unicode_read = 1;
        unicode_read_at = ldap_codepage_changes;
    }
}

int ldap_xlate_codepage(const char *in, size_t *inlen, char *out, size_t *outspace,
                        const char *name, int type) {
    ldap_lock_xlate_mutex();
    read_unicode_setting();
    int unicode = use_unicode && type <= LDAP_XLATE_NAMED_TO_LOCAL;
    int rc = 0;
    switch (type) {
    case LDAP_XLATE_LOCAL_TO_NAMED:
        if (unicode) {
            rc = ldap_init_iconv(&mode_LocalToUnicode, "UCS-2", 1, &flag_LocalToUnicode);
            if (rc == 0)
                rc = translate_then_utf8_transform(mode_LocalToUnicode, in, inlen, out, outspace);
        } else {
            rc = ldap_init_iconv(&mode_LocalToUtf8, name, 1, &flag_LocalToUtf8);
            if (rc == 0)
                rc = iconv_safe(mode_LocalToUtf8, &in, inlen, &out, outspace);
        }
        break;
    case LDAP_XLATE_NAMED_TO_LOCAL:
        if (unicode) {
            rc = ldap_init_iconv(&mode_UnicodeToLocal, "UCS-2", 0, &flag_UnicodeToLocal);
            if (rc == 0)
                rc = utf8_transform_then_translate(mode_UnicodeToLocal, in, inlen, out, outspace);
        } else {
            rc = ldap_init_iconv(&mode_Utf8ToLocal, name, 0, &flag_Utf8ToLocal);
            if (rc == 0)
                rc = iconv_safe(mode_Utf8ToLocal, &in, inlen, &out, outspace);
        }
        break;
    case LDAP_XLATE_LOCAL_TO_UNICODE:
        rc = ldap_init_iconv(&mode_LocalToUnicode, name, 1, &flag_LocalToUnicode);
        if (rc == 0)
            rc = iconv_safe(mode_LocalToUnicode, &in, inlen, &out, outspace);
        break;
    case LDAP_XLATE_UNICODE_TO_LOCAL:
        rc = ldap_init_iconv(&mode_UnicodeToLocal, name, 0, &flag_UnicodeToLocal);
        if (rc == 0)
            rc = iconv_safe(mode_UnicodeToLocal, &in, inlen, &out, outspace);
        break;
    default:
        break;
    }
    ldap_unlock_xlate_mutex();
    return rc;
}

// One library call: arguments checked, the data dumped before and after when translation is
// traced.
static int xlate_call(const char *fn, const char *in, size_t *inlen, char *out, size_t *outspace,
                      const char *name, int type) {
    if (in == nullptr || inlen == nullptr || out == nullptr || outspace == nullptr)
        return LDAP_PARAM_ERROR;
    size_t space = *outspace;
    if (ldap_debug & LDAP_XLATE_MASK) {
        char *cp = ldap_get_iconv_local_codepage();
        PrintDebug(LDAP_TRC_XLATE, "%s: codepage = %s, locale = %s\n", fn,
                   cp != nullptr ? cp : "NULL", ldap_is_locale_set() ? "set" : "not set");
        free(cp);
        PrintDebugDump((const unsigned char *)in, (unsigned)*inlen, "before translation");
    }
    int rc = ldap_xlate_codepage(in, inlen, out, outspace, name, type);
    if (ldap_debug & LDAP_XLATE_MASK) {
        PrintDebug(LDAP_TRC_XLATE, "%s: rc = %d\n", fn, rc);
        if (rc == 0)
            PrintDebugDump((const unsigned char *)out, (unsigned)(space - *outspace),
                           "after translation");
    }
    return rc;
}

int ldap_xlate_local_to_utf8(const char *in, size_t *inlen, char *out, size_t *outspace) {
    return xlate_call("ldap_xlate_local_to_utf8", in, inlen, out, outspace, "UTF-8",
                      LDAP_XLATE_LOCAL_TO_NAMED);
}

int ldap_xlate_utf8_to_local(const char *in, size_t *inlen, char *out, size_t *outspace) {
    return xlate_call("ldap_xlate_utf8_to_local", in, inlen, out, outspace, "UTF-8",
                      LDAP_XLATE_NAMED_TO_LOCAL);
}

int ldap_xlate_local_to_unicode(const char *in, size_t *inlen, char *out, size_t *outspace) {
    return xlate_call("ldap_xlate_local_to_unicode", in, inlen, out, outspace, "UCS-2",
                      LDAP_XLATE_LOCAL_TO_UNICODE);
}

int ldap_xlate_unicode_to_local(const char *in, size_t *inlen, char *out, size_t *outspace) {
    return xlate_call("ldap_xlate_unicode_to_local", in, inlen, out, outspace, "UCS-2",
                      LDAP_XLATE_UNICODE_TO_LOCAL);
}

typedef int xlate_fn(const char *in, size_t *inlen, char *out, size_t *outspace);

static int is_ascii(const char *p, size_t n) {
    unsigned char any = 0;
    for (size_t i = 0; i < n; i++)
        any |= (unsigned char)p[i];
    return any < 0x80;
}

// Whether ASCII text comes out of the UTF-8 converter of this direction as it went in (no
// converter needed, or an ASCII-based code set), the converter set up as for a translation.
static int ascii_passes(int from_local) {
    ldap_lock_xlate_mutex();
    read_unicode_setting();
    int same = 0;
    LdapIconv **cd = from_local ? &mode_LocalToUtf8 : &mode_Utf8ToLocal;
    if (!use_unicode && ldap_init_iconv(cd, "UTF-8", from_local,
                                        from_local ? &flag_LocalToUtf8 : &flag_Utf8ToLocal) == 0)
        same = *cd == nullptr || (*cd)->li_ascii_same;
    ldap_unlock_xlate_mutex();
    return same;
}

// A whole buffer into a new block of three times its length (plus a terminator). ASCII text
// that the code page leaves alone is handed back as it is when the caller gives it up.
static int xlate_buffer(xlate_fn *fn, int from_local, char **buf, uint32_t *len, int free_old) {
    if (free_old && *buf != nullptr && (ldap_debug & LDAP_XLATE_MASK) == 0 &&
        is_ascii(*buf, *len) && ascii_passes(from_local))
        return 0;
    size_t cap = 3 * (size_t)*len, space = cap, inlen = *len;
    char *out = (char *)malloc(cap + 1);
    if (out == nullptr)
        return LDAP_NO_MEMORY;
    int rc = fn(*buf != nullptr ? *buf : "", &inlen, out, &space);
    if (rc != 0) {
        free(out);
        return rc;
    }
    out[cap - space] = '\0';
    if (free_old)
        free(*buf);
    *buf = out;
    *len = (uint32_t)(cap - space);
    return 0;
}

int xlate_local_to_utf8(char **buf, uint32_t *len, int free_old) {
    return xlate_buffer(ldap_xlate_local_to_utf8, 1, buf, len, free_old);
}

int xlate_utf8_to_local(char **buf, uint32_t *len, int free_old) {
    return xlate_buffer(ldap_xlate_utf8_to_local, 0, buf, len, free_old);
}

int xlate_local_to_ascii(char **buf, uint32_t *len, int unused) {
    if (*buf == nullptr)
        return 1;
    char *copy = (char *)malloc((size_t)*len + 1);
    if (copy == nullptr)
        return 1;
    memcpy(copy, *buf, *len);
    copy[*len] = '\0';
    *buf = copy;
    return 0;
}

int xlate_ascii_to_local(char **buf, uint32_t *len, int unused) {
    return 0;
}

int ldap_xlate_local_to_utf8_wrp(const char *text, char **out) {
    if (text == nullptr) {
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_xlate_local_to_utf8_wrp: inbufp passed in as NULL!\n");
        return 1;
    }
    size_t inlen = strlen(text), cap = 3 * inlen, space = cap;
    char *buf = (char *)calloc(cap + 1, 1);
    if (buf == nullptr)
        return LDAP_NO_MEMORY;
    int rc = ldap_xlate_local_to_utf8(text, &inlen, buf, &space);
    if (rc != 0) {
        free(buf);
        return rc;
    }
    *out = buf;
    return 0;
}

int ldap_char_size(const char *p) {
    if (p == nullptr)
        return 0;
    return mblen(p, MB_CUR_MAX);
}

const BerXlateOps ldap_xlate_ber_ops = {xlate_local_to_utf8, xlate_local_to_ascii,
                                        xlate_utf8_to_local};
