// Zero-terminated strings of 16-bit units, behaving like the standard wide-string functions.
#ifndef KORV_UCX_WCS_H
#define KORV_UCX_WCS_H

#include <stddef.h>

// Callers supply the buffers: d must already have room for the result, and the n of ucx_wcsncat
// limits what is taken from s, not the size of d. Pointers returned lead into the caller's own
// strings, and the searches drop const from them.
size_t ucx_wcslen(const unsigned short *s);
size_t ucx_wcsnlen(const unsigned short *s, size_t n);
unsigned short *ucx_wcscpy(unsigned short *d, const unsigned short *s);
unsigned short *ucx_wcsncpy(unsigned short *d, const unsigned short *s, size_t n);
unsigned short *ucx_wcscat(unsigned short *d, const unsigned short *s);
unsigned short *ucx_wcsncat(unsigned short *d, const unsigned short *s, size_t n);
int ucx_wcsncmp(const unsigned short *a, const unsigned short *b, size_t n);
unsigned short *ucx_wcschr(const unsigned short *s, unsigned short ch);
unsigned short *ucx_wcsrchr(const unsigned short *s, unsigned short ch);
size_t ucx_wcsspn(const unsigned short *s, const unsigned short *set);
size_t ucx_wcscspn(const unsigned short *s, const unsigned short *set);
unsigned short *ucx_wcspbrk(const unsigned short *s, const unsigned short *set);
unsigned short *ucx_wcswcs(const unsigned short *s, const unsigned short *sub);
// Cuts s up in place, so s must be writable; pass null to continue from save.
unsigned short *ucx_wcstok(unsigned short *s, const unsigned short *delims, unsigned short **save);

#endif
