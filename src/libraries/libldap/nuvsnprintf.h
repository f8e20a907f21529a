// The library's bounded string formatter: the POSIX snprintf format language, numbered
// arguments included, with the whole format checked before any argument is fetched.
#ifndef KORV_NUVSNPRINTF_H
#define KORV_NUVSNPRINTF_H

#include <stdarg.h>

// Both give the length of the complete result (without the NUL) whatever `size` is, or -1 for a
// directive or numbering they refuse, leaving the buffer untouched then. At most size - 1
// characters and a NUL are stored when size is at least 1; nothing with size 0.
int nuv_snprintf(char *buffer, int size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int nuv_vsnprintf(char *buffer, int size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

#endif
