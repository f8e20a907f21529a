// The converter record of the translation layer: which side is the local code set, and the
// code-set library's step functions run over the caller's buffers. UCS-2 travels big-endian
// here, whatever the host, and is staged through a small buffer of host-order units.
#include "ldap-iconv.h"

#include "codeset.h"
#include "conv.h"
#include "ldap_int.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

// name without its modifier ("@..."), compared without regard to case.
static int names_code_set(const char *name, const char *code_set) {
    size_t n = strcspn(name, "@");
    return n == strlen(code_set) && strncasecmp(name, code_set, n) == 0;
}

// The code set of name (its modifier dropped), or null when the library has no table for it.
static UcxCodeSet *open_code_set(const char *name) {
    char base[128];
    size_t n = strcspn(name, "@");
    if (n >= sizeof base)
        return nullptr;
    memcpy(base, name, n);
    base[n] = '\0';
    return ucx_cs_new(base);
}

LdapIconv *ldap_iconv_open(const char *to, const char *from) {
    LdapIconv *cd = (LdapIconv *)calloc(1, sizeof *cd);
    if (cd == nullptr)
        return nullptr;
    cd->li_to = strdup(to);
    cd->li_from = strdup(from);
    if (cd->li_to == nullptr || cd->li_from == nullptr) {
        ldap_iconv_close(cd);
        return nullptr;
    }
    if (names_code_set(to, "UTF-8"))
        cd->li_kind = LDAP_ICONV_TO_UTF8;
    else if (names_code_set(to, "UCS-2"))
        cd->li_kind = LDAP_ICONV_TO_UCS2;
    else if (names_code_set(from, "UCS-2"))
        cd->li_kind = LDAP_ICONV_FROM_UCS2;
    else
        cd->li_kind = LDAP_ICONV_FROM_UTF8;
    int local_is_source = cd->li_kind == LDAP_ICONV_TO_UTF8 || cd->li_kind == LDAP_ICONV_TO_UCS2;
    cd->li_cs = open_code_set(local_is_source ? from : to);
    cd->li_ascii_same = cd->li_cs != nullptr && ucx_cs_ascii_based(cd->li_cs) &&
                        (cd->li_kind == LDAP_ICONV_TO_UTF8 || cd->li_kind == LDAP_ICONV_FROM_UTF8);
    return cd;
}

static int step_result(int r) {
    return r == 1 ? LDAP_XLATE_E2BIG : r == 2 ? LDAP_XLATE_EINVAL : 0;
}

static const size_t UCS2_STAGE = 256;

// Local code set to big-endian UCS-2.
static int to_ucs2_be(UcxCodeSet *cs, const char **in, size_t *inleft, char **out,
                      size_t *outleft) {
    unsigned short stage[UCS2_STAGE];
    for (;;) {
        size_t units = *outleft / 2 < UCS2_STAGE ? *outleft / 2 : UCS2_STAGE;
        unsigned short *o = stage;
        size_t room = units;
        int r = ucx_to_ucs2_r(cs, in, inleft, &o, &room);
        for (unsigned short *u = stage; u < o; u++) {
            *(*out)++ = (char)(*u >> 8);
            *(*out)++ = (char)*u;
        }
        *outleft -= 2 * (size_t)(o - stage);
        if (r != 1 || units < UCS2_STAGE)
            return step_result(r);
    }
}

// Big-endian UCS-2 to the local code set; an odd last byte is a cut character.
static int from_ucs2_be(UcxCodeSet *cs, const char **in, size_t *inleft, char **out,
                        size_t *outleft) {
    unsigned short stage[UCS2_STAGE];
    while (*inleft >= 2) {
        size_t units = *inleft / 2 < UCS2_STAGE ? *inleft / 2 : UCS2_STAGE;
        const unsigned char *b = (const unsigned char *)*in;
        for (size_t i = 0; i < units; i++)
            stage[i] = (unsigned short)(b[2 * i] << 8 | b[2 * i + 1]);
        const unsigned short *p = stage;
        size_t left = units;
        int r = ucx_from_ucs2_r(cs, &p, &left, out, outleft);
        size_t used = units - left;
        *in += 2 * used;
        *inleft -= 2 * used;
        if (r == 1)
            return LDAP_XLATE_E2BIG;
        // A high surrogate ending the stage waits for the next one unless the input ends.
        if (r == 2 && *inleft < 4)
            return LDAP_XLATE_EINVAL;
        if (used == 0)
            return LDAP_XLATE_EINVAL;
    }
    return *inleft != 0 ? LDAP_XLATE_EINVAL : 0;
}

int ldap_iconv(LdapIconv *cd, const char **in, size_t *inleft, char **out, size_t *outleft) {
    if (in == nullptr || *in == nullptr) {
        int r = 0;
        if (cd->li_kind == LDAP_ICONV_FROM_UTF8)
            r = ucx_from_utf8_r(cd->li_cs, nullptr, nullptr, out, outleft);
        else if (cd->li_kind == LDAP_ICONV_FROM_UCS2)
            r = ucx_from_ucs2_r(cd->li_cs, nullptr, nullptr, out, outleft);
        else if (cd->li_kind == LDAP_ICONV_TO_UTF8)
            ucx_to_utf8_r(cd->li_cs, nullptr, nullptr, out, outleft);
        else
            ucx_to_ucs2_r(cd->li_cs, nullptr, nullptr, nullptr, nullptr);
        return step_result(r);
    }
    switch (cd->li_kind) {
    case LDAP_ICONV_TO_UTF8:
        return step_result(ucx_to_utf8_r(cd->li_cs, in, inleft, out, outleft));
    case LDAP_ICONV_FROM_UTF8:
        return step_result(ucx_from_utf8_r(cd->li_cs, in, inleft, out, outleft));
    case LDAP_ICONV_TO_UCS2:
        return to_ucs2_be(cd->li_cs, in, inleft, out, outleft);
    default:
        return from_ucs2_be(cd->li_cs, in, inleft, out, outleft);
    }
}

int ldap_iconv_close(LdapIconv *cd) {
    if (cd == nullptr)
        return 0;
    free(cd->li_to);
    free(cd->li_from);
    ucx_cs_free(cd->li_cs);
    free(cd);
    return 0;
}
