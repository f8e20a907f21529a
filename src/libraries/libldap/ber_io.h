// Classic BER elements: a bare record whose buffer grows in 1024-octet steps, and the
// traditional blocking stream interface with its read-ahead buffer, plus the classic
// non-blocking twins. Every function returns -1 (LBER_ERROR where unsigned) on failure and
// records nothing on a handle.
#ifndef KORV_BER_IO_H
#define KORV_BER_IO_H

#include "ldap_int.h"

// The caller releases an element with ber_free (release_buf nonzero also frees the buffer).
BerElement *ber_alloc_t(int options);
BerElement *ber_alloc(void);
BerElement *der_alloc(void);
void ber_free(BerElement *ber, int release_buf);
BerElement *ber_init(BerElement *ber, int options);
// The copy shares the buffer of the original; release it with ber_free(copy, 0).
BerElement *ber_dup(BerElement *ber);
BerElement *ber_init2(const struct berval *bv);
BerElement *ber_reset(BerElement *ber, int was_writing);
// *bvp is the caller's, released with ber_bvfree.
int ber_flatten(BerElement *ber, struct berval **bvp);
int ber_write(BerElement *ber, const void *src, uint32_t len, int nosos);
int ber_realloc(BerElement *ber, uint32_t need);
uint32_t ber_read(BerElement *ber, void *dst, uint32_t count);

// Non-blocking twins of the fast stream functions.
int ber_socket_read_nb(struct Sockbuf *sb, void *dst, int count, int *would_block);
int BerReadDirect_nb(struct Sockbuf *sb, void *dst, int count, int *left);
int ber_flush_nb(struct Sockbuf *sb, BerElement *ber);

// Blocking stream functions over the read-ahead buffer sb_buf.
uint32_t ber_get_next(struct Sockbuf *sb, uint32_t *len, BerElement *ber);
uint32_t get_tag(struct Sockbuf *sb);
int BerRead(struct Sockbuf *sb, void *dst, int count);
int ber_filbuf(struct Sockbuf *sb, int wanted);
int ber_socket_read(struct Sockbuf *sb, void *dst, int count);
int BerReadDirect(struct Sockbuf *sb, void *dst, int count);
// release nonzero frees the element and its buffer once everything is written.
int ber_flush(struct Sockbuf *sb, BerElement *ber, int release);
int BerWrite(struct Sockbuf *sb, const void *data, int count);

#endif
