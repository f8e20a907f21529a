// Feeds arbitrary formats to the bounded formatter: the first byte is the buffer size, the rest
// the format. Every argument slot holds the address of a zeroed page mapped low in memory, so it
// is an empty string as a pointer (narrow or wide) and a small number as an integer, and a '*'
// width taken from it stays cheap.
#include "nuvsnprintf.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

static void *low_page() {
    static void *page = [] {
        void *p = mmap((void *)0x10000, 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }();
    return page;
}

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 512)
        return 0;
    void *a = low_page();
    if (a == nullptr)
        abort();
    int buffer_size = data[0];
    char *format = (char *)malloc(size);
    memcpy(format, data + 1, size - 1);
    format[size - 1] = '\0';
    // Long runs of digits ask the platform's formatter for gigabytes of padding.
    int run = 0, directives = 0;
    for (const char *p = format; *p != '\0'; p++) {
        run = *p >= '0' && *p <= '9' ? run + 1 : 0;
        directives += *p == '%';
        if (run > 4 || directives > 8) {
            free(format);
            return 0;
        }
    }
    char *buffer = buffer_size > 0 ? (char *)malloc((size_t)buffer_size) : nullptr;
#define A4 a, a, a, a
#define A16 A4, A4, A4, A4
    int n = nuv_snprintf(buffer, buffer_size, format, A16, A16, A16, A16);
    if (n >= 0 && buffer_size > 0 && memchr(buffer, '\0', (size_t)buffer_size) == nullptr)
        abort(); // the result must always be terminated
    if (n >= 0 && buffer_size > 0 && n < buffer_size && buffer[n] != '\0')
        abort(); // a result that fits ends where the count says
    free(buffer);
    free(format);
    return 0;
}
