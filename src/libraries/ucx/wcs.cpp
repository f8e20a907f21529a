// String functions on zero-terminated 16-bit units, the counterparts of the standard
// wide-string functions for UCS-2 text (whose unit is not wchar_t here).
#include "wcs.h"

// Works in units, not bytes, and allocates nothing: a walk stops at the zero unit or at a count.
// The functions build on one another: appending finds its start with ucx_wcslen, substring search
// compares with ucx_wcsncmp, and tokenising alternates ucx_wcsspn and ucx_wcscspn.
size_t ucx_wcslen(const unsigned short *s) {
    const unsigned short *p = s;
    while (*p != 0)
        p++;
    return (size_t)(p - s);
}

size_t ucx_wcsnlen(const unsigned short *s, size_t n) {
    size_t i = 0;
    // The count is tested before the unit is read, so an unterminated array of n units is not read
    // past its end.
    while (i < n && s[i] != 0)
        i++;
    return i;
}

unsigned short *ucx_wcscpy(unsigned short *d, const unsigned short *s) {
    unsigned short *p = d;
    while ((*p++ = *s++) != 0) {
    }
    return d;
}

unsigned short *ucx_wcsncpy(unsigned short *d, const unsigned short *s, size_t n) {
    size_t i = 0;
    for (; i < n && s[i] != 0; i++)
        d[i] = s[i];
    // When s has n units or more, nothing is left to pad and d gets no terminator.
    for (; i < n; i++)
        d[i] = 0;
    return d;
}

unsigned short *ucx_wcscat(unsigned short *d, const unsigned short *s) {
    ucx_wcscpy(d + ucx_wcslen(d), s);
    return d;
}

unsigned short *ucx_wcsncat(unsigned short *d, const unsigned short *s, size_t n) {
    unsigned short *p = d + ucx_wcslen(d);
    size_t i = 0;
    for (; i < n && s[i] != 0; i++)
        p[i] = s[i];
    // The terminator comes on top of the n units.
    p[i] = 0;
    return d;
}

int ucx_wcsncmp(const unsigned short *a, const unsigned short *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i])
            return (int)a[i] - (int)b[i];
        if (a[i] == 0)
            break;
    }
    return 0;
}

unsigned short *ucx_wcschr(const unsigned short *s, unsigned short ch) {
    for (;; s++) {
        // Matching before the end test lets ch 0 find the terminator itself.
        if (*s == ch)
            return (unsigned short *)s;
        if (*s == 0)
            return nullptr;
    }
}

unsigned short *ucx_wcsrchr(const unsigned short *s, unsigned short ch) {
    const unsigned short *last = nullptr;
    for (;; s++) {
        if (*s == ch)
            last = s;
        if (*s == 0)
            return (unsigned short *)last;
    }
}

static int in_set(unsigned short c, const unsigned short *set) {
    for (; *set != 0; set++)
        if (*set == c)
            return 1;
    return 0;
}

size_t ucx_wcsspn(const unsigned short *s, const unsigned short *set) {
    size_t i = 0;
    while (s[i] != 0 && in_set(s[i], set))
        i++;
    return i;
}

size_t ucx_wcscspn(const unsigned short *s, const unsigned short *set) {
    size_t i = 0;
    while (s[i] != 0 && !in_set(s[i], set))
        i++;
    return i;
}

unsigned short *ucx_wcspbrk(const unsigned short *s, const unsigned short *set) {
    s += ucx_wcscspn(s, set);
    return *s != 0 ? (unsigned short *)s : nullptr;
}

unsigned short *ucx_wcswcs(const unsigned short *s, const unsigned short *sub) {
    size_t n = ucx_wcslen(sub);
    if (n == 0)
        return (unsigned short *)s;
    // A tail shorter than sub differs from it at the tail's zero unit, so the comparison stops
    // there.
    for (; *s != 0; s++)
        if (*s == *sub && ucx_wcsncmp(s, sub, n) == 0)
            return (unsigned short *)s;
    return nullptr;
}

// With "a,,b" and ",", the calls return "a", then "b" (the leading delimiter is skipped), then
// null; save then rests on the terminator, so further calls return null too.
unsigned short *ucx_wcstok(unsigned short *s, const unsigned short *delims, unsigned short **save) {
    if (s == nullptr)
        s = *save;
    s += ucx_wcsspn(s, delims);
    if (*s == 0) {
        *save = s;
        return nullptr;
    }
    unsigned short *end = s + ucx_wcscspn(s, delims);
    if (*end != 0)
        *end++ = 0;
    *save = end;
    return s;
}
