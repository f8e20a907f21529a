// A converter in the manner of iconv over the code-set library: between a local code set and
// UTF-8, or between a local code set and big-endian UCS-2 (the Unicode route of ldap_xlate).
// One converter serves one conversion at a time; ldap_xlate keeps its converters under
// xlate_mutex.
#ifndef KORV_LDAP_ICONV_H
#define KORV_LDAP_ICONV_H

#include <stddef.h>

struct UcxCodeSet;

enum LdapIconvKind {
    LDAP_ICONV_TO_UTF8,   // source code set to UTF-8
    LDAP_ICONV_FROM_UTF8, // UTF-8 to target code set
    LDAP_ICONV_TO_UCS2,   // source code set to UCS-2, big-endian
    LDAP_ICONV_FROM_UCS2, // UCS-2, big-endian, to target code set
};

struct LdapIconv {
    char *li_to;       // target code-set name (owned)
    char *li_from;     // source code-set name (owned)
    UcxCodeSet *li_cs; // the local side's code set; null: the library's default code set
    int li_kind;       // LdapIconvKind, from which side names UTF-8 or UCS-2
    int li_ascii_same; // 1: ASCII bytes come out as they went in (an ASCII-based code set)
};

// A converter from `from` to `to`; a name may carry a modifier after '@', which the code-set
// lookup ignores. Null when out of memory. Released with ldap_iconv_close.
LdapIconv *ldap_iconv_open(const char *to, const char *from);
// Converts what fits of [*in, *in + *inleft) into [*out, *out + *outleft), advancing the
// pointers and reducing the counts. 0 when all input was converted, LDAP_XLATE_E2BIG when the
// output ran out, LDAP_XLATE_EINVAL when the input ends inside a character (left unconsumed).
// A null in resets the shift state, first closing an open double-byte run of the output.
int ldap_iconv(LdapIconv *cd, const char **in, size_t *inleft, char **out, size_t *outleft);
int ldap_iconv_close(LdapIconv *cd);

#endif
