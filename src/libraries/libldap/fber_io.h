// Fast BER elements: one allocation with an inline buffer and a nesting stack, and the
// non-blocking stream functions that read and write whole elements on a connection's socket.
// Every function returns -1 (LBER_ERROR where unsigned) on failure and records nothing on a
// handle.
#ifndef KORV_FBER_IO_H
#define KORV_FBER_IO_H

#include "ldap_int.h"

#include <sys/time.h>

// The secure-socket toolkit's read and write entry points, installed by the secure-transport
// layer once the toolkit is loaded. Codes: 0 success, 502 would block, 406 I/O error. A read
// with a null buffer and length 1 reports in *nread how many decrypted octets wait. Plain
// sockets never use the table.
struct BerSecureIo {
    int (*sio_read)(void *soc, void *buf, int len, int *nread);
    int (*sio_write)(void *soc, const void *buf, int len, int *nwritten);
    const char *(*sio_strerror)(int rc); // text of a toolkit code for the traces
};
#define BER_SECURE_WOULDBLOCK 502
#define BER_SECURE_IOERROR 406
// io stays in use until replaced; null uninstalls it.
void ber_set_secure_io(const BerSecureIo *io);

// A SASL security layer's codec, as the SASL plug-in gives it after a bind that negotiated a
// layer. sc_wrap wraps len clear octets (at most the maxout installed) into one record with its
// 4-octet length; sc_unwrap unwraps one whole record, its length octets included; both 0 or -1,
// their output the codec's until its next call in the same direction. sc_release ends the
// context. One thread wraps and one unwraps at a time, possibly at once.
struct BerSaslCodec {
    int (*sc_wrap)(void *ctx, const char *in, unsigned len, const char **out, unsigned *outlen);
    int (*sc_unwrap)(void *ctx, const char *in, unsigned len, const char **out, unsigned *outlen);
    void (*sc_release)(void *ctx);
};
// Puts the layer on the socket, replacing one it had: the octets after the bind's response are
// wrapped. The read lock and an idle writer are the caller's. Octets read ahead in clear are the
// first of the wrapped stream. 0, or -1 without memory (ctx is released either way on failure).
int ber_sasl_layer_install(struct Sockbuf *sb, const BerSaslCodec *codec, void *ctx,
                           uint32_t maxout, uint32_t maxin);
// Ends the layer of a socket being closed (and releases its context); nothing without one.
void ber_sasl_layer_free(struct Sockbuf *sb);
// Whether a wrapped record of the layer is not yet wholly sent (the one sender's question).
int ber_sasl_layer_pending(const struct Sockbuf *sb);
// Why the layer refused the server's stream (a record above the agreed size, one that does not
// unwrap), or null. Read lock held.
const char *ber_sasl_layer_failure(const struct Sockbuf *sb);

// Creation, release and positioning. The caller releases an element with fber_free.
BerElement *fber_alloc(void);
BerElement *fber_alloc_size(int size);
// A reading element (no inline buffer, no nesting stack), fresh for fber_get_next_nb.
// fber_init_reader makes one in the caller's memory; with embedded nonzero that memory belongs
// to a larger block and fber_free then releases only the contents, never the record.
BerElement *fber_alloc_reader(void);
void fber_init_reader(BerElement *ber, int embedded);
void fber_free(BerElement *ber);
BerElement *fber_init2(const struct berval *bv);
BerElement *fber_reset(BerElement *ber, int was_writing);
// *bvp is the caller's, released with ber_bvfree.
int fber_flatten(BerElement *ber, struct berval **bvp);
int fber_write(BerElement *ber, const void *src, uint32_t len);
int fber_extend(BerElement *ber, uint32_t need);
uint32_t fber_read(BerElement *ber, void *dst, uint32_t count);

// Stream functions. *state is 0 before the first call for a new element; the caller calls
// again with the same element and state while the result is LBER_WOULDBLOCK. Reads go through
// the read-ahead of the Sockbuf: fber_select reports it readable while octets wait there, and
// fber_readahead_free releases it.
#define FBER_READAHEAD 65536
uint32_t fber_get_next_nb(struct Sockbuf *sb, BerElement *ber, int *state);
int FBerReadDirect_nb(struct Sockbuf *sb, void *dst, int count, int *left);
int fber_socket_read_nb(struct Sockbuf *sb, void *dst, int count, int *would_block);
int fber_select(struct Sockbuf *sb, struct timeval *timeout);
void fber_readahead_free(struct Sockbuf *sb);
// 0 when everything is written, -11 when the socket would block (call again), -1.
int fber_flush_nb(struct Sockbuf *sb, BerElement *ber);
int BerWrite_nb(struct Sockbuf *sb, const void *data, int count);

#endif
