// Fast BER elements and their non-blocking stream I/O. Requests are encoded into a fast
// element and flushed with fber_flush_nb; responses are read with fber_get_next_nb, which
// keeps its progress in the element and the caller's state int, so a reader can return to
// its caller whenever the socket has nothing more and resume later.
#include "fber_io.h"

#include "ber_io.h"
#include "bprint.h"
#include "debug.h"
#include "lber_int.h"
#include "ldap_clientosutils.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static std::atomic<const BerSecureIo *> ber_secure_io{nullptr};

void ber_set_secure_io(const BerSecureIo *io) {
    ber_secure_io.store(io, std::memory_order_release);
}

// Without an installed toolkit a secure socket fails like an I/O error of the toolkit.
int ber_secure_read(struct Sockbuf *sb, void *buf, int len, int *nread) {
    const BerSecureIo *io = ber_secure_io.load(std::memory_order_acquire);
    if (io == nullptr || io->sio_read == nullptr)
        return BER_SECURE_IOERROR;
    return io->sio_read(sb->sb_ssl, buf, len, nread);
}

int ber_secure_write(struct Sockbuf *sb, const void *buf, int len, int *nwritten) {
    const BerSecureIo *io = ber_secure_io.load(std::memory_order_acquire);
    if (io == nullptr || io->sio_write == nullptr)
        return BER_SECURE_IOERROR;
    return io->sio_write(sb->sb_ssl, buf, len, nwritten);
}

const char *ber_secure_strerror(int rc) {
    const BerSecureIo *io = ber_secure_io.load(std::memory_order_acquire);
    if (io == nullptr || io->sio_strerror == nullptr)
        return "secure-socket toolkit not loaded";
    const char *text = io->sio_strerror(rc);
    return text != nullptr ? text : "";
}

BerElement *fber_alloc(void) {
    return fber_alloc_size(LBER_DEFAULT_INLINE);
}

BerElement *fber_alloc_size(int size) {
    size_t inl = size < 1 ? 0 : ((size_t)size + 3u) & ~(size_t)3u;
    BerElement *ber = (BerElement *)malloc(sizeof(BerElement) + inl + sizeof(FberStack));
    if (ber == nullptr)
        return nullptr;
    memset(ber, 0, sizeof(*ber));
    ber->ber_buf = fber_inline_buf(ber);
    ber->ber_ptr = ber->ber_buf;
    ber->ber_end = ber->ber_buf + inl;
    ber->ber_sos = ber->ber_end;
    fber_stack(ber)->fs_count = 0;
    ber->ber_tag = LBER_DEFAULT;
    ber->ber_options = LBER_OPT_FAST;
    return ber;
}

BerElement *fber_alloc_reader(void) {
    BerElement *ber = (BerElement *)malloc(sizeof(*ber));
    if (ber != nullptr)
        fber_init_reader(ber, 0);
    return ber;
}

void fber_init_reader(BerElement *ber, int embedded) {
    memset(ber, 0, sizeof(*ber));
    ber->ber_tag = LBER_DEFAULT;
    ber->ber_options =
        (unsigned char)(LBER_OPT_FAST | LBER_OPT_READER | (embedded ? LBER_OPT_EMBEDDED : 0));
}

void fber_free(BerElement *ber) {
    if (ber == nullptr)
        return;
    if (ber_is_fast(ber)) {
        // While the reader fills the contents ber_buf is the fill position and ber_ptr the
        // start of the block; otherwise ber_buf is the start. The lower one is the block.
        char *block = ber->ber_buf;
        if (block == nullptr || (ber->ber_ptr != nullptr && ber->ber_ptr < block))
            block = ber->ber_ptr;
        if (block != nullptr && block != fber_inline_buf(ber))
            free(block);
        if ((ber->ber_options & LBER_OPT_EMBEDDED) == 0) {
            free(ber);
            return;
        }
        // The record stays with the block that holds it: nothing it points at is left.
        ber->ber_buf = ber->ber_ptr = ber->ber_end = nullptr;
    } else {
        ber_free(ber, 1);
    }
}

BerElement *fber_reset(BerElement *ber, int was_writing) {
    if (was_writing) {
        ber->ber_end = ber->ber_ptr;
        ber->ber_ptr = ber->ber_buf;
    } else {
        ber->ber_ptr = ber->ber_end;
    }
    ber->ber_rwptr = nullptr;
    return ber;
}

BerElement *fber_init2(const struct berval *bv) {
    if (bv == nullptr || bv->bv_len >= 0x7fffffffu)
        return nullptr;
    // Sized for the value: the strict capacity check of fber_write needs no growth, and the
    // octet behind the value is there for the decoder's terminating zero.
    BerElement *ber = fber_alloc_size((int)bv->bv_len + 1);
    if (ber == nullptr)
        return nullptr;
    if (bv->bv_len > 0 && fber_write(ber, bv->bv_val, bv->bv_len) != (int)bv->bv_len) {
        fber_free(ber);
        return nullptr;
    }
    return fber_reset(ber, 1);
}

int fber_flatten(BerElement *ber, struct berval **bvp) {
    *bvp = nullptr;
    struct berval *bv = (struct berval *)calloc(1, sizeof(*bv));
    if (bv == nullptr)
        return -1;
    if (ber != nullptr) {
        uint32_t len = (uint32_t)(ber->ber_ptr - ber->ber_buf);
        bv->bv_val = (char *)malloc((size_t)len + 1);
        if (bv->bv_val == nullptr) {
            free(bv);
            return -1;
        }
        if (len > 0)
            memcpy(bv->bv_val, ber->ber_buf, len);
        bv->bv_val[len] = '\0';
        bv->bv_len = len;
    }
    *bvp = bv;
    return 0;
}

int fber_extend(BerElement *ber, uint32_t need) {
    size_t used = (size_t)(ber->ber_ptr - ber->ber_buf);
    size_t size = used + (used > need ? used : (size_t)need);
    if (size > 0x7fffffffu)
        return -1;
    char *block = (char *)malloc(size > 0 ? size : 1);
    if (block == nullptr)
        return -1;
    if (used > 0)
        memcpy(block, ber->ber_buf, used);
    if (ber->ber_buf != fber_inline_buf(ber))
        free(ber->ber_buf);
    ber->ber_buf = block;
    ber->ber_ptr = block + used;
    ber->ber_end = block + size;
    return 0;
}

int fber_write(BerElement *ber, const void *src, uint32_t len) {
    if (len > 0x7fffffffu)
        return -1;
    if ((size_t)(ber->ber_end - ber->ber_ptr) <= len && fber_extend(ber, len) != 0)
        return -1;
    if (len > 0)
        memcpy(ber->ber_ptr, src, len);
    ber->ber_ptr += len;
    return (int)len;
}

uint32_t fber_read(BerElement *ber, void *dst, uint32_t count) {
    size_t left = (size_t)(ber->ber_end - ber->ber_ptr);
    uint32_t n = count < left ? count : (uint32_t)left;
    if (n > 0)
        memcpy(dst, ber->ber_ptr, n);
    ber->ber_ptr += n;
    return n;
}

// One non-blocking read of the transport (the socket, or the toolkit on a secure one): the
// octets read, 0 with *would_block set or at the end of the stream, -1.
static int transport_read(struct Sockbuf *sb, void *dst, int count, int *would_block, int classic) {
    ssize_t r;
    if (sb->sb_ssl != nullptr) {
        int nread = 0;
        int rc = ber_secure_read(sb, dst, count, &nread);
        sb->sb_stalled = rc == BER_SECURE_WOULDBLOCK;
        if (rc == BER_SECURE_WOULDBLOCK) {
            *would_block = LBER_WOULDBLOCK;
            return 0;
        }
        if (rc != 0) {
            if (rc != BER_SECURE_IOERROR)
                LDAP_TRACE(LDAP_TRC_ERROR,
                           classic ? "Error - ber_socket_read: vtq_secure_soc_read() rc=%d %s\n"
                                   : "Error - fber_socket_read_nb: vtq_secure_soc_read() rc=%d "
                                     "%s\n",
                           rc, ber_secure_strerror(rc));
            return -1;
        }
        r = nread;
    } else {
        r = read(sb->sb_sd, dst, (size_t)count);
    }
    if (r == 0) {
        if (!classic)
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "ERROR fber_socket_read_nb socket shutdown: read return 0 bytes\n");
        return 0;
    }
    if (r < 0) {
        int err = errno;
        LDAP_TRACE(LDAP_TRC_BER,
                   classic ? "ber_socket_read: sd=%d errno=%d EWOULDBLOCK=%d EAGAIN=%d\n"
                           : "fber_socket_read_nb: sd=%d errno=%d EWOULDBLOCK=%d EAGAIN=%d\n",
                   sb->sb_sd, err, EWOULDBLOCK, EAGAIN);
        if (err == EAGAIN || err == 0) {
            *would_block = LBER_WOULDBLOCK;
            return 0;
        }
        return -1;
    }
    return (int)r;
}

// ---- SASL security layer ----

// Fails the stream for good with the reason in sl_failure_text.
static void layer_refuse(BerSaslLayer *l) {
    l->sl_failure = l->sl_failure_text;
    LDAP_TRACE(LDAP_TRC_ERROR, "sasl layer: %s\n", l->sl_failure_text);
}

// Raw octets of the wrapped stream: first those read before the layer began.
static int layer_raw_read(struct Sockbuf *sb, BerSaslLayer *l, char *dst, uint32_t count,
                          int *would_block, int classic) {
    uint32_t have = l->sl_carry_len - l->sl_carry_off;
    if (have > 0) {
        uint32_t n = have < count ? have : count;
        memcpy(dst, l->sl_carry + l->sl_carry_off, n);
        l->sl_carry_off += n;
        if (l->sl_carry_off == l->sl_carry_len) {
            free(l->sl_carry);
            l->sl_carry = nullptr;
            l->sl_carry_len = l->sl_carry_off = 0;
        }
        return (int)n;
    }
    return transport_read(sb, dst, count > 0x7fffffffu ? 0x7fffffff : (int)count, would_block,
                          classic);
}

// Clear octets of the wrapped stream: what the last record held, else the next record, read
// length first (so that no octet beyond it is taken) and unwrapped once whole. Results as
// transport_read.
static int layer_read(struct Sockbuf *sb, char *dst, int count, int *would_block, int classic) {
    BerSaslLayer *l = sb->sb_sasl;
    while (l->sl_clear_off == l->sl_clear_len) {
        if (l->sl_failure != nullptr)
            return -1;
        if (l->sl_rec == nullptr &&
            (l->sl_rec = (char *)malloc(4 + (size_t)l->sl_maxin)) == nullptr)
            return -1;
        uint32_t want = 4;
        if (l->sl_rec_have >= 4) {
            const unsigned char *h = (const unsigned char *)l->sl_rec;
            uint32_t len = (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3];
            if (len == 0 || len > l->sl_maxin) {
                snprintf(l->sl_failure_text, sizeof(l->sl_failure_text),
                         "SASL security layer: the server's record of %u octets is outside the "
                         "1 to %u agreed",
                         (unsigned)len, (unsigned)l->sl_maxin);
                layer_refuse(l);
                return -1;
            }
            want = 4 + len;
        }
        if (l->sl_rec_have < want) {
            int r = layer_raw_read(sb, l, l->sl_rec + l->sl_rec_have, want - l->sl_rec_have,
                                   would_block, classic);
            if (r <= 0)
                return r;
            l->sl_rec_have += (uint32_t)r;
            continue;
        }
        const char *out = nullptr;
        unsigned outlen = 0;
        if (l->sl_codec->sc_unwrap(l->sl_ctx, l->sl_rec, want, &out, &outlen) != 0) {
            snprintf(l->sl_failure_text, sizeof(l->sl_failure_text),
                     "SASL security layer: the server's record of %u octets does not unwrap",
                     (unsigned)(want - 4));
            layer_refuse(l);
            return -1;
        }
        l->sl_rec_have = 0;
        l->sl_clear = out;
        l->sl_clear_len = outlen;
        l->sl_clear_off = 0;
    }
    uint32_t have = l->sl_clear_len - l->sl_clear_off;
    uint32_t n = have < (uint32_t)count ? have : (uint32_t)count;
    memcpy(dst, l->sl_clear + l->sl_clear_off, n);
    l->sl_clear_off += n;
    return (int)n;
}

static int transport_write(struct Sockbuf *sb, const void *data, int count);

// Sends what is left of the wrapped record: 0 once it is out, -11 would block, -1.
static int layer_push(struct Sockbuf *sb, BerSaslLayer *l) {
    while (l->sl_out_off < l->sl_out_len) {
        int w =
            transport_write(sb, l->sl_out + l->sl_out_off, (int)(l->sl_out_len - l->sl_out_off));
        if (w < 0)
            return w;
        if (w == 0)
            return -LBER_WOULDBLOCK;
        l->sl_out_off += (uint32_t)w;
    }
    l->sl_out_off = l->sl_out_len = 0;
    return 0;
}

// Wraps up to sl_maxout clear octets into one record and starts sending it: the clear octets
// taken (the record is then this layer's to finish), -11 while an earlier record is not out, -1.
static int layer_write(struct Sockbuf *sb, const char *data, int count) {
    BerSaslLayer *l = sb->sb_sasl;
    int rc = layer_push(sb, l);
    if (rc != 0)
        return rc;
    if (count < 1)
        return 0;
    uint32_t n = (uint32_t)count < l->sl_maxout ? (uint32_t)count : l->sl_maxout;
    const char *out = nullptr;
    unsigned outlen = 0;
    if (l->sl_codec->sc_wrap(l->sl_ctx, data, n, &out, &outlen) != 0 || outlen == 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "sasl layer: %u octets do not wrap\n", (unsigned)n);
        return -1;
    }
    if (outlen > l->sl_out_cap) {
        char *grown = (char *)realloc(l->sl_out, outlen);
        if (grown == nullptr)
            return -1;
        l->sl_out = grown;
        l->sl_out_cap = outlen;
    }
    memcpy(l->sl_out, out, outlen);
    l->sl_out_len = outlen;
    l->sl_out_off = 0;
    rc = layer_push(sb, l);
    return rc == -1 ? -1 : (int)n;
}

void ber_sasl_layer_free(struct Sockbuf *sb) {
    BerSaslLayer *l = sb->sb_sasl;
    if (l == nullptr)
        return;
    sb->sb_sasl = nullptr;
    if (l->sl_codec->sc_release != nullptr)
        l->sl_codec->sc_release(l->sl_ctx);
    free(l->sl_carry);
    free(l->sl_rec);
    free(l->sl_out);
    free(l);
}

int ber_sasl_layer_install(struct Sockbuf *sb, const BerSaslCodec *codec, void *ctx,
                           uint32_t maxout, uint32_t maxin) {
    BerSaslLayer *l = (BerSaslLayer *)calloc(1, sizeof(*l));
    size_t ahead = sb->sb_sasl == nullptr ? (size_t)(sb->sb_nb_end - sb->sb_nb_ptr) : 0;
    if (l == nullptr || maxout == 0 || maxin == 0 ||
        (ahead > 0 && (l->sl_carry = (char *)malloc(ahead)) == nullptr)) {
        free(l);
        if (codec->sc_release != nullptr)
            codec->sc_release(ctx);
        return -1;
    }
    l->sl_codec = codec;
    l->sl_ctx = ctx;
    l->sl_maxout = maxout;
    l->sl_maxin = maxin;
    if (ahead > 0) {
        // Read in the same turn as the bind's response, these octets are already wrapped.
        memcpy(l->sl_carry, sb->sb_nb_ptr, ahead);
        l->sl_carry_len = (uint32_t)ahead;
        sb->sb_nb_ptr = sb->sb_nb_end;
    }
    ber_sasl_layer_free(sb);
    sb->sb_sasl = l;
    LDAP_TRACE(LDAP_TRC_CONN, "sasl layer: on sd=%d, records up to %u octets out, %u in\n",
               sb->sb_sd, (unsigned)maxout, (unsigned)maxin);
    return 0;
}

int ber_sasl_layer_pending(const struct Sockbuf *sb) {
    return sb->sb_sasl != nullptr && sb->sb_sasl->sl_out_off < sb->sb_sasl->sl_out_len;
}

const char *ber_sasl_layer_failure(const struct Sockbuf *sb) {
    return sb->sb_sasl != nullptr ? sb->sb_sasl->sl_failure : nullptr;
}

// One non-blocking read, shared with the classic twin (classic: its own trace texts and no
// trace for a zero read): clear octets, through the security layer when there is one.
int ber_socket_read_nb_common(struct Sockbuf *sb, void *dst, int count, int *would_block,
                              int classic) {
    if (sb->sb_naddr > 0)
        return -1;
    if (sb->sb_sasl != nullptr)
        return layer_read(sb, (char *)dst, count, would_block, classic);
    return transport_read(sb, dst, count, would_block, classic);
}

int fber_socket_read_nb(struct Sockbuf *sb, void *dst, int count, int *would_block) {
    return ber_socket_read_nb_common(sb, dst, count, would_block, 0);
}

// The read-ahead block of a connection, allocated on first use; null when there is no memory for
// it (the reads then go straight to their destination).
static char *readahead_block(struct Sockbuf *sb) {
    if (sb->sb_nb_buf == nullptr) {
        sb->sb_nb_buf = (char *)malloc(FBER_READAHEAD);
        sb->sb_nb_ptr = sb->sb_nb_end = sb->sb_nb_buf;
    }
    return sb->sb_nb_buf;
}

void fber_readahead_free(struct Sockbuf *sb) {
    free(sb->sb_nb_buf);
    sb->sb_nb_buf = sb->sb_nb_ptr = sb->sb_nb_end = nullptr;
}

// Octets read ahead come first. When they run out, the socket (or the toolkit, which gives what
// it has decrypted and never waits for more) is read once for as much as the read-ahead holds,
// unless the count alone fills it: such a count is read in place.
int ber_read_direct_nb_common(struct Sockbuf *sb, void *dst, int count, int *left, int classic) {
    if (count < 1) {
        if (!classic)
            LDAP_TRACE(LDAP_TRC_BER, "FBerReadDirect_nb .. ignoring.  called with 0 len \n");
        return -1;
    }
    if (sb->sb_naddr > 0)
        return -1;
    char *p = (char *)dst;
    for (;;) {
        size_t have = (size_t)(sb->sb_nb_end - sb->sb_nb_ptr);
        if (have > 0) {
            size_t n = have < (size_t)count ? have : (size_t)count;
            memcpy(p, sb->sb_nb_ptr, n);
            sb->sb_nb_ptr += n;
            count -= (int)n;
            if (count == 0)
                return 0;
            p += n;
        }
        int would_block = 0;
        char *ahead = count < FBER_READAHEAD ? readahead_block(sb) : nullptr;
        int r = ber_socket_read_nb_common(sb, ahead != nullptr ? ahead : p,
                                          ahead != nullptr ? FBER_READAHEAD : count, &would_block,
                                          classic);
        if (would_block == LBER_WOULDBLOCK) {
            *left = count;
            return LBER_WOULDBLOCK;
        }
        if (r == 0) {
            if (!classic)
                LDAP_TRACE(LDAP_TRC_ERROR,
                           "FBerReadDirect_nb: socket shutdown: fber_socket_read_nb read 0 of %d "
                           "bytes\n",
                           count);
            return -1;
        }
        if (r < 0)
            return -1;
        if (ahead != nullptr) {
            sb->sb_nb_ptr = ahead;
            sb->sb_nb_end = ahead + r;
            continue;
        }
        count -= r;
        if (count == 0)
            return 0;
        p += r;
    }
}

int FBerReadDirect_nb(struct Sockbuf *sb, void *dst, int count, int *left) {
    return ber_read_direct_nb_common(sb, dst, count, left, 0);
}

// FBerReadDirect_nb for the reader: when the read-ahead holds all `count` octets they are copied
// without a call through the stream functions; otherwise FBerReadDirect_nb reads them.
static inline int reader_read(struct Sockbuf *sb, void *dst, int count, int *left) {
    if (count < 1 || sb->sb_naddr > 0 || sb->sb_nb_end - sb->sb_nb_ptr < count)
        return FBerReadDirect_nb(sb, dst, count, left);
    memcpy(dst, sb->sb_nb_ptr, (size_t)count);
    sb->sb_nb_ptr += count;
    return 0;
}

// State 0: the tag octet (unless an earlier call kept it in ber_tag) and the first length
// octet. Returns 0 when the header is in, else the result for the caller.
static uint32_t fber_read_header(struct Sockbuf *sb, BerElement *ber, int *state) {
    unsigned char hdr[2];
    int have_tag = ber->ber_tag != LBER_DEFAULT;
    int left = 0;
    hdr[0] = (unsigned char)ber->ber_tag;
    int rc = reader_read(sb, have_tag ? hdr + 1 : hdr, have_tag ? 1 : 2, &left);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_BER, "fber_get_next_nb->BFerReadDirect_nb:1 rc=%d\n", rc);
        if (rc != LBER_WOULDBLOCK)
            return LBER_ERROR;
        if (!have_tag && left == 1)
            ber->ber_tag = hdr[0];
        return LBER_WOULDBLOCK;
    }
    // A multi-octet tag is refused, and so is the tag 11, which the caller could not tell
    // from "would block".
    if ((hdr[0] & 0x1f) == 0x1f || hdr[0] == LBER_WOULDBLOCK)
        return LBER_ERROR;
    ber->ber_rwptr = nullptr;
    ber->ber_tag = hdr[0];
    *state = 2;
    ber->ber_buf = nullptr;
    ber->ber_ptr = nullptr;
    ber->ber_end = nullptr;
    ber->ber_len = hdr[1];
    if (hdr[1] == 0)
        LDAP_TRACE(LDAP_TRC_BER,
                   "WARNING fber_get_next_nb->BFerReadDirect_nb ber_len is ZERO tag: %LX\n",
                   (unsigned long long)ber->ber_tag);
    return 0;
}

// The size of the block that holds `filled` of an element's `len` content octets while they
// arrive. A peer's length claim costs nothing until its octets come: the block starts at 64 KiB
// (or the whole element, when smaller) and doubles as it fills, up to len + 1 (the contents and
// a zero octet).
static size_t fill_capacity(uint32_t len, size_t filled) {
    size_t cap = 65536;
    while (cap <= filled)
        cap *= 2;
    return cap < (size_t)len + 1 ? cap : (size_t)len + 1;
}

// Grows the block of an element being read from the size for `before` filled octets to the size
// for `after`. 0, or -1 (the block is kept).
static int grow_fill(BerElement *ber, size_t before, size_t after) {
    size_t cap = fill_capacity(ber->ber_len, after);
    if (cap == fill_capacity(ber->ber_len, before))
        return 0;
    char *block = (char *)realloc(ber->ber_ptr, cap);
    if (block == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "fber_get_next_nb: calloc failed, ber->ber_len=%d\n",
                   (int)ber->ber_len);
        return -1;
    }
    ber->ber_ptr = block;
    ber->ber_end = block + ber->ber_len;
    return 0;
}

// State 2 before the contents are set up: the long-form length octets, then the block.
static uint32_t fber_read_length(struct Sockbuf *sb, BerElement *ber, int *state) {
    if (ber->ber_len & 0x80) {
        int n = (int)(ber->ber_len & 0x7f);
        if (n > 4)
            return LBER_ERROR;
        int left = 0;
        unsigned char *to = ber->ber_lenbuf + 4 - n + ber->ber_lenbytes;
        int rc = reader_read(sb, to, n - ber->ber_lenbytes, &left);
        if (rc == LBER_WOULDBLOCK) {
            ber->ber_lenbytes = n - left;
            return LBER_WOULDBLOCK;
        }
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_BER,
                       "fber_get_next_nb->FBerReadDirect_nb:2 rc=%d, %d bytes to read\n", rc,
                       n - ber->ber_lenbytes);
            return LBER_ERROR;
        }
        const unsigned char *l = ber->ber_lenbuf;
        ber->ber_len = (uint32_t)l[0] << 24 | (uint32_t)l[1] << 16 | (uint32_t)l[2] << 8 | l[3];
        memset(ber->ber_lenbuf, 0, sizeof(ber->ber_lenbuf));
        ber->ber_lenbytes = 0;
    }
    if (ber->ber_len >= 0x7fffffffu)
        return LBER_ERROR;
    // Nothing reads the block beyond the octets filled in, so it is not zero-filled; the octet
    // after the contents is set once they are complete.
    char *block = (char *)malloc(fill_capacity(ber->ber_len, 0));
    if (block == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "fber_get_next_nb: calloc failed, ber->ber_len=%d\n",
                   (int)ber->ber_len);
        return LBER_ERROR;
    }
    ber->ber_ptr = ber->ber_buf = block;
    ber->ber_end = block + ber->ber_len;
    *state = (int)ber->ber_len;
    if (ber->ber_len == 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "WARNING fber_get_next_nb ber_len at line: %d is ZERO\n", 774);
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "WARNING fber_get_next_nb calling BFerReadDirect_nb len at line: %d is ZERO\n",
                   786);
    }
    return 0;
}

uint32_t fber_get_next_nb(struct Sockbuf *sb, BerElement *ber, int *state) {
    if (sb == nullptr || ber == nullptr || state == nullptr)
        return LBER_ERROR;
    LDAP_TRACE(LDAP_TRC_BER, "fber_get_next_nb: length=%d\n", *state);
    uint32_t rc;
    if (*state == 0 && (rc = fber_read_header(sb, ber, state)) != 0)
        return rc;
    if (*state == 2 && ber->ber_ptr == nullptr && (rc = fber_read_length(sb, ber, state)) != 0)
        return rc;
    // Contents: *state octets are missing and go to ber_buf, as far as the block has room; the
    // block grows as they come.
    if (ber->ber_buf == nullptr)
        return LBER_ERROR;
    for (;;) {
        size_t filled = (size_t)ber->ber_len - (size_t)*state;
        size_t room = fill_capacity(ber->ber_len, filled) - filled;
        int want = room < (size_t)*state ? (int)room : *state;
        int left = 0;
        int r = reader_read(sb, ber->ber_ptr + filled, want, &left);
        if (r != 0 && r != LBER_WOULDBLOCK) {
            LDAP_TRACE(LDAP_TRC_BER, "fber_get_next_nb->FBerReadDirect_nb:3 rc=%d\n", r);
            return LBER_ERROR;
        }
        *state -= r == LBER_WOULDBLOCK ? want - left : want;
        // The last growth step may leave the block exactly full: the zero octet still needs one.
        size_t now = (size_t)ber->ber_len - (size_t)*state;
        if (grow_fill(ber, filled, now) != 0)
            return LBER_ERROR;
        ber->ber_buf = ber->ber_end - *state;
        if (r == LBER_WOULDBLOCK) {
            LDAP_TRACE(LDAP_TRC_BER,
                       "fber_get_next_nb->FBerReadDirect_nb rc=%d: %d bytes left to read\n", r,
                       *state);
            return LBER_WOULDBLOCK;
        }
        if (*state == 0)
            break;
    }
    ber->ber_buf = ber->ber_ptr;
    *ber->ber_end = '\0';
    *state = 0;
    if (ldap_debug & LBER_BER_MASK) {
        PrintDebug(LDAP_TRC_BER, "fber_get_next_nb: tag 0x%lx len=%ld contents:\n",
                   (unsigned long)ber->ber_tag, (long)ber->ber_len);
        fber_dump_with_fd(ber, 1, sb->sb_sd);
    }
    return ber->ber_tag;
}

int fber_select(struct Sockbuf *sb, struct timeval *timeout) {
    if (sb == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "fber_select: Bad params sb(%p)\n", (void *)sb);
        return -1;
    }
    if (sb->sb_nb_ptr != sb->sb_nb_end)
        return 1; // octets read ahead: no need to wait
    if (sb->sb_sasl != nullptr && (sb->sb_sasl->sl_clear_off != sb->sb_sasl->sl_clear_len ||
                                   sb->sb_sasl->sl_carry != nullptr))
        return 1; // clear octets of a record, or wrapped ones read before the layer began
    // The toolkit's count is asked only while no read has blocked since the socket last had
    // something: a count that a read could not deliver (half a record, or a toolkit that
    // miscounts) would otherwise answer "readable" at once for ever and no time-out would end.
    if (sb->sb_ssl != nullptr && !sb->sb_stalled) {
        int waiting = -1;
        int rc = ber_secure_read(sb, nullptr, 1, &waiting);
        LDAP_TRACE(LDAP_TRC_API, "fber_select: nLengthRead = %d, rc = %d, errno=%d\n", waiting, rc,
                   errno);
        if (waiting > 0)
            return 1;
    }
    int rc = ldap_poll_sd(sb->sb_sd, POLLIN, timeout);
    if (rc < 0)
        LDAP_TRACE(LDAP_TRC_ERROR, "fber_select: returning %d\n", rc);
    if (rc > 0)
        sb->sb_stalled = 0; // new octets: what the toolkit holds may now open
    return rc;
}

// One write of the transport: the octets written, -11 would block, -1.
static int transport_write(struct Sockbuf *sb, const void *data, int count) {
    if (sb->sb_ssl != nullptr) {
        int written = 0;
        int rc = ber_secure_write(sb, data, count, &written);
        if (rc == 0)
            return written;
        LDAP_TRACE(LDAP_TRC_ERROR, "BerWrite() vtq_secure_soc_write() rc=%d %s\n", rc,
                   ber_secure_strerror(rc));
        return rc == BER_SECURE_WOULDBLOCK ? -LBER_WOULDBLOCK : -1;
    }
    if (count < 1)
        return 0;
    // send with MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill the host.
    ssize_t w = send(sb->sb_sd, data, count > 65535 ? 65535 : (size_t)count, MSG_NOSIGNAL);
    if (w >= 0)
        return (int)w;
    int err = errno;
    LDAP_TRACE(LDAP_TRC_ERROR, "BerWrite_nb() errno=%d\n", err);
    return err == EAGAIN || err == 0 ? -LBER_WOULDBLOCK : -1;
}

int BerWrite_nb(struct Sockbuf *sb, const void *data, int count) {
    if (sb->sb_sasl != nullptr)
        return layer_write(sb, (const char *)data, count);
    return transport_write(sb, data, count);
}

void ber_flush_start(const char *name, struct Sockbuf *sb, BerElement *ber) {
    if (ber->ber_rwptr == nullptr)
        ber->ber_rwptr = ber->ber_buf;
    if (ldap_debug & LBER_BER_MASK) {
        PrintDebug(LDAP_TRC_BER, "%s: %ld bytes to sd=%d%s\n", name,
                   (long)(ber->ber_ptr - ber->ber_rwptr), sb->sb_sd,
                   ber->ber_rwptr != ber->ber_buf ? " (re-flush)" : "");
        ber_bprint_from(ber->ber_buf, (uint32_t)(ber->ber_ptr - ber->ber_buf),
                        (uint32_t)(ber->ber_rwptr - ber->ber_buf));
    }
}

int ber_flush_nb_common(struct Sockbuf *sb, BerElement *ber, int classic) {
    if (sb == nullptr || ber == nullptr)
        return -1;
    ber_flush_start(classic ? "ber_flush_nb" : "fber_flush_nb", sb, ber);
    long n = (long)(ber->ber_ptr - ber->ber_rwptr);
    if (sb->sb_naddr > 0)
        return -1;
    while (n > 0) {
        int w = BerWrite_nb(sb, ber->ber_rwptr, n > 0x7fffffffL ? 0x7fffffff : (int)n);
        if (w <= 0)
            return w;
        ber->ber_rwptr += w;
        n -= w;
    }
    // The element is out once the last record that carries it is.
    return sb->sb_sasl != nullptr ? layer_push(sb, sb->sb_sasl) : 0;
}

int fber_flush_nb(struct Sockbuf *sb, BerElement *ber) {
    return ber_flush_nb_common(sb, ber, 0);
}
