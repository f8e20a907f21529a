// Conversions between UTF-8 and Unicode code units of 2 to 4 big-endian bytes, for the
// Unicode route of string translation (ldap_xlate). Results are collected in chunks and
// handed out as one buffer.
#ifndef KORV_LDAP_UCONVERT_H
#define KORV_LDAP_UCONVERT_H

#include <stddef.h>

// One piece of a result being collected; the data follow the record in the same allocation.
struct DataChunk {
    size_t dc_used; // bytes of dc_data in use
    size_t dc_size; // capacity of dc_data
    struct DataChunk *dc_next;
    unsigned char *dc_data;
};

// A chunk for about n bytes (110 %), chained behind prev when prev is not null; null when out
// of memory.
DataChunk *newDataChunk(DataChunk *prev, size_t n);
// A buffer of size bytes for a converted result, released with convert_free.
unsigned char *convert_alloc(size_t size);
void convert_free(void *buffer);
// Units of unit_size bytes to UTF-8 in a new buffer (convert_free): 0, 83 for a length that
// is no multiple of the unit size, 90 without memory (*out null, *outlen 0). With units of 2
// bytes a surrogate pair becomes one character.
int convert_UniCodetoUTF8(const unsigned char *data, size_t len, int unit_size, unsigned char **out,
                          size_t *outlen);
// UTF-8 to units of the smallest size (2, 3 or 4 bytes, in *unit_size) that holds every
// value, in a new buffer (convert_free): 0, 84 for malformed UTF-8, 90 without memory.
int convert_UTF8toUniCode(const unsigned char *data, size_t len, unsigned char **out,
                          size_t *outlen, int *unit_size);

#endif
