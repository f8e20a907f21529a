// Applies one of the formats the library decodes responses and controls with to fuzzed
// element contents, through the fast and the classic format engines, plus the by-reference
// readers. The first octet picks the format; the rest is the element.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "decode.h"
#include "fber_io.h"
#include "fdecode.h"

static const char *const formats[] = {
    "{iaa}", "{iaaa", "{a",    "[v]", "[V]",  "{x{", "{sx}", "{iie", "o}",   "a",      "b",
    "o",     "{iaa",  "{aii}", "tlT", "{OB}", "nx",  "{{v}", "{iO",  "[ae]", "{a[v]}", "{i{{i",
};

static void free_strings(char **v) {
    for (char **p = v; p != nullptr && *p != nullptr; p++)
        free(*p);
    free(v);
}

// Runs the format one letter at a time (a '{' or '[' in front of v or V goes with it), so
// that each letter gets pointers of its own type; everything decoded is released.
static void scan(uint32_t (*scanf_fn)(BerElement *, const char *, ...), BerElement *ber,
                 const char *fmt) {
    for (const char *p = fmt; *p != '\0'; p++) {
        char one[3] = {p[0], 0, 0};
        if ((p[0] == '{' || p[0] == '[') && (p[1] == 'v' || p[1] == 'V'))
            one[1] = *++p;
        char letter = one[1] != 0 ? one[1] : one[0];
        uint32_t rc = LBER_ERROR;
        switch (letter) {
        case 'a': {
            char *s = nullptr;
            rc = scanf_fn(ber, one, &s);
            free(s);
            break;
        }
        case 's': {
            char buf[64];
            uint32_t size = sizeof buf;
            rc = scanf_fn(ber, one, buf, &size);
            break;
        }
        case 'o': {
            struct berval bv = {0, nullptr};
            rc = scanf_fn(ber, one, &bv);
            free(bv.bv_val);
            break;
        }
        case 'O': {
            struct berval *bv = nullptr;
            rc = scanf_fn(ber, one, &bv);
            ber_bvfree(bv);
            break;
        }
        case 'b':
        case 'i':
        case 'e': {
            int v = 0;
            rc = scanf_fn(ber, one, &v);
            break;
        }
        case 'B': {
            char *bits = nullptr;
            int nbits = 0;
            rc = scanf_fn(ber, one, &bits, &nbits);
            free(bits);
            break;
        }
        case 't':
        case 'T':
        case 'l': {
            uint32_t v = 0;
            rc = scanf_fn(ber, one, &v);
            break;
        }
        case 'v': {
            char **v = nullptr;
            rc = scanf_fn(ber, one, &v);
            free_strings(v);
            break;
        }
        case 'V': {
            struct berval **v = nullptr;
            rc = scanf_fn(ber, one, &v);
            ber_bvecfree(v);
            break;
        }
        default:
            rc = scanf_fn(ber, one);
            break;
        }
        if (rc == LBER_ERROR)
            return;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const char *fmt = formats[data[0] % (sizeof formats / sizeof formats[0])];
    struct berval bv = {(uint32_t)(size - 1), (char *)data + 1};
    int untranslated = 1;

    BerElement *ber = fber_init2(&bv);
    if (ber == nullptr)
        return 0;
    ber->ber_xlate_opt = untranslated;
    scan(fber_scanf, ber, fmt);

    fber_reset(ber, 0);
    ber->ber_ptr = ber->ber_buf;
    scan(ber_scanf, ber, fmt);

    ber->ber_ptr = ber->ber_buf;
    char **vec = nullptr;
    if (fber_get_string_vector(ber, &vec) == 0)
        free(vec);
    ber->ber_ptr = ber->ber_buf;
    char *alias;
    uint32_t len;
    while (fber_get_string_alias(ber, &alias, &len) != LBER_ERROR)
        ;
    fber_terminate_string(ber);
    fber_free(ber);
    return 0;
}
