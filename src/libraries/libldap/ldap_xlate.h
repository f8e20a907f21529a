// String translation between the local code page (ldap_charset) and UTF-8 or UCS-2: four
// cached converters under xlate_mutex, the library's translation calls, and the functions the
// BER layer translates its string letters with.
#ifndef KORV_LDAP_XLATE_H
#define KORV_LDAP_XLATE_H

#include <stddef.h>
#include <stdint.h>

struct BerXlateOps;
struct LdapIconv;

// The BER layer's translation table, installed from the start.
extern const BerXlateOps ldap_xlate_ber_ops;

// Translation types of ldap_xlate_codepage.
enum {
    LDAP_XLATE_LOCAL_TO_NAMED = 0,
    LDAP_XLATE_NAMED_TO_LOCAL = 1,
    LDAP_XLATE_LOCAL_TO_UNICODE = 2,
    LDAP_XLATE_UNICODE_TO_LOCAL = 3,
};

// Translates [in, in + *inlen) into out (*outspace bytes) with the converter of type, taking
// xlate_mutex for the whole string: 0 with *outspace reduced by the bytes written, 82 when
// locale, code page or converter cannot be set up, 90, or a code of 160-162.
int ldap_xlate_codepage(const char *in, size_t *inlen, char *out, size_t *outspace,
                        const char *name, int type);

// The whole buffer *buf of *len bytes translated into a new block (the caller releases it with
// free) that replaces *buf, its length in *len; with free_old set the old block is freed. On
// failure nothing changes: 90, 82 or the translation's code.
int xlate_local_to_utf8(char **buf, uint32_t *len, int free_old);
int xlate_utf8_to_local(char **buf, uint32_t *len, int free_old);
// A plain copy with a terminating zero in a new block; 1 for a null buffer or no memory.
int xlate_local_to_ascii(char **buf, uint32_t *len, int unused);
int xlate_ascii_to_local(char **buf, uint32_t *len, int unused);

// Library calls: all four pointers required (else 89); *outspace shrinks by the bytes written.
int ldap_xlate_local_to_utf8(const char *in, size_t *inlen, char *out, size_t *outspace);
int ldap_xlate_utf8_to_local(const char *in, size_t *inlen, char *out, size_t *outspace);
int ldap_xlate_local_to_unicode(const char *in, size_t *inlen, char *out, size_t *outspace);
int ldap_xlate_unicode_to_local(const char *in, size_t *inlen, char *out, size_t *outspace);
// The NUL-terminated text translated into a new zero-filled block (free) stored in *out:
// 0, 1 for a null text, 90, or the translation's code (nothing stored).
int ldap_xlate_local_to_utf8_wrp(const char *text, char **out);
// Bytes of the multibyte character at p in the current locale; 0 for null.
int ldap_char_size(const char *p);

// Runs cd over the input in pieces of at most 2000 bytes (no converter: a plain copy): 0, or
// a code of 160-162 when the output runs out, the input ends inside a character or the
// converter stops consuming.
int iconv_safe(LdapIconv *cd, const char **in, size_t *inleft, char **out, size_t *outleft);

#endif
