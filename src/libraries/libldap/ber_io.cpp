// Classic BER elements and the blocking stream functions. A classic element is a bare
// record with a separately allocated buffer (always one octet larger than its capacity);
// the blocking reader takes octets through the connection's 8193-octet read-ahead buffer.
#include "ber_io.h"

#include "bprint.h"
#include "debug.h"
#include "fber_io.h"
#include "lber_int.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// The most octets one refill of the read-ahead buffer asks for. ber_filbuf fills that buffer, and
// BerRead hands its octets on to get_tag and ber_get_next.
#define BER_SB_BUFSIZE 8192

// calloc's zeroes matter as much as the two fields set here: a null ber_buf makes the first
// ber_write allocate, and a null ber_rwptr tells ber_get_next that no message is half read.
BerElement *ber_alloc_t(int options) {
    BerElement *ber = (BerElement *)calloc(1, sizeof(*ber));
    if (ber == nullptr)
        return nullptr;
    ber->ber_tag = LBER_DEFAULT;
    ber->ber_options = (unsigned char)options;
    return ber;
}

BerElement *ber_alloc(void) {
    return ber_alloc_t(0);
}

BerElement *der_alloc(void) {
    return ber_alloc_t(LBER_OPT_DER);
}

// Open constructed elements of a failed encoding belong to the owner of the buffer.
static void ber_free_sos(BerElement *ber) {
    // In a fast element ber_sos is not a list of Seqorset records, so it must not be walked or
    // freed here.
    if (ber_is_fast(ber))
        return;
    Seqorset *sos = (Seqorset *)ber->ber_sos;
    while (sos != nullptr) {
        Seqorset *next = sos->sos_next;
        free(sos);
        sos = next;
    }
    ber->ber_sos = nullptr;
}

// With release_buf 0 only the record goes; the buffer and any open constructed elements stay
// allocated, and whoever holds their pointers must free them.
void ber_free(BerElement *ber, int release_buf) {
    if (ber == nullptr)
        return;
    if (release_buf) {
        ber_free_sos(ber);
        free(ber->ber_buf);
    }
    free(ber);
}

// For records the caller provides. The old pointers are overwritten, not freed, so a buffer still
// held by the element must be released or saved first.
BerElement *ber_init(BerElement *ber, int options) {
    memset(ber, 0, sizeof(*ber));
    ber->ber_options = (unsigned char)options;
    ber->ber_tag = LBER_DEFAULT;
    return ber;
}

// Only the record is duplicated: both elements point at the same octets, so at most one of them
// may be freed with release_buf set, and growing one can leave the other with stale pointers.
BerElement *ber_dup(BerElement *ber) {
    BerElement *dup = (BerElement *)malloc(sizeof(*dup));
    if (dup == nullptr)
        return nullptr;
    *dup = *ber;
    // The copy is classic: a fast original's nesting stack and inline buffer stay its own.
    if (ber_is_fast(dup)) {
        dup->ber_options &= (unsigned char)~LBER_OPT_FAST;
        dup->ber_sos = nullptr;
    }
    return dup;
}

// Copies the octets, so the element does not depend on bv afterwards. An empty berval still gets a
// buffer, since ber_write allocates whenever ber_buf is null.
BerElement *ber_init2(const struct berval *bv) {
    if (bv == nullptr)
        return nullptr;
    BerElement *ber = ber_alloc_t(0);
    if (ber == nullptr)
        return nullptr;
    if (ber_write(ber, bv->bv_val, bv->bv_len, 0) != (int)bv->bv_len) {
        ber_free(ber, 1);
        return nullptr;
    }
    return ber_reset(ber, 1);
}

BerElement *ber_reset(BerElement *ber, int was_writing) {
    return fber_reset(ber, was_writing);
}

int ber_flatten(BerElement *ber, struct berval **bvp) {
    return fber_flatten(ber, bvp);
}

uint32_t ber_read(BerElement *ber, void *dst, uint32_t count) {
    return fber_read(ber, dst, count);
}

// Grows in steps of 1024 by adding the rounded-up need to the present capacity. With a capacity of
// 1024 and a need of 1500, blocks is 1025 / 1024 = 1 and add is 2, so ber_end lands at 3072 and
// 3073 octets are allocated. On failure the element is unchanged and still owns its old block.
int ber_realloc(BerElement *ber, uint32_t need) {
    size_t blocks = ber->ber_buf != nullptr ? (size_t)(ber->ber_end - ber->ber_buf + 1) / 1024 : 0;
    size_t add = need < 1024 ? 1 : ((size_t)need + 1023) / 1024;
    size_t cap = (blocks + add) * 1024;
    if (cap > 0x7fffffffu)
        return -1;
    // Positions are moved by their offsets: the old block must not be touched after realloc.
    int had_buf = ber->ber_buf != nullptr;
    uintptr_t old = (uintptr_t)ber->ber_buf;
    char *buf = (char *)realloc(ber->ber_buf, cap + 1);
    if (buf == nullptr)
        return -1;
    ber->ber_end = buf + cap;
    if (!had_buf) {
        ber->ber_ptr = buf;
    } else if ((uintptr_t)buf != old) {
        // Each open constructed element keeps its own pointers into the block, so they must move
        // along with ber_ptr. If realloc extended the block in place, they are all still right.
        ber->ber_ptr = buf + ((uintptr_t)ber->ber_ptr - old);
        for (Seqorset *s = ber_is_fast(ber) ? nullptr : (Seqorset *)ber->ber_sos; s != nullptr;
             s = s->sos_next) {
            s->sos_first = buf + ((uintptr_t)s->sos_first - old);
            s->sos_ptr = buf + ((uintptr_t)s->sos_ptr - old);
        }
    }
    ber->ber_buf = buf;
    return 0;
}

// While a constructed element is open, octets go to the write position of the record at the head
// of ber_sos and are added to its content length; ber_ptr stays where it was. A non-zero nosos, or
// a fast element, writes at ber_ptr instead.
int ber_write(BerElement *ber, const void *src, uint32_t len, int nosos) {
    Seqorset *sos = nosos || ber_is_fast(ber) ? nullptr : (Seqorset *)ber->ber_sos;
    char *pos = sos != nullptr ? sos->sos_ptr : ber->ber_ptr;
    if (len > 0x7fffffffu)
        return -1;
    if (ber->ber_buf == nullptr || (size_t)(ber->ber_end - pos) < len) {
        if (ber_realloc(ber, len) != 0)
            return -1;
        // Growing may have moved the block, so the position taken earlier can be stale and is read
        // again.
        pos = sos != nullptr ? sos->sos_ptr : ber->ber_ptr;
    }
    if (len > 0)
        memcpy(pos, src, len);
    if (sos != nullptr) {
        sos->sos_ptr += len;
        sos->sos_clen += len;
    } else {
        ber->ber_ptr += len;
    }
    return (int)len;
}

int ber_socket_read_nb(struct Sockbuf *sb, void *dst, int count, int *would_block) {
    return ber_socket_read_nb_common(sb, dst, count, would_block, 1);
}

int BerReadDirect_nb(struct Sockbuf *sb, void *dst, int count, int *left) {
    return ber_read_direct_nb_common(sb, dst, count, left, 1);
}

int ber_flush_nb(struct Sockbuf *sb, BerElement *ber) {
    return ber_flush_nb_common(sb, ber, 1);
}

int ber_socket_read(struct Sockbuf *sb, void *dst, int count) {
    if (sb->sb_naddr > 0)
        return -1;
    if (sb->sb_sasl != nullptr) {
        // Clear octets of the security layer; nothing there yet fails as an empty read does.
        int would_block = 0;
        int r = ber_socket_read_nb_common(sb, dst, count, &would_block, 1);
        return r <= 0 ? -1 : r;
    }
    if (sb->sb_ssl != nullptr) {
        int nread = 0;
        int rc = ber_secure_read(sb, dst, count, &nread);
        if (rc == 0)
            return nread;
        if (rc != BER_SECURE_IOERROR)
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - ber_socket_read: vtq_secure_soc_read() rc=%d %s\n",
                       rc, ber_secure_strerror(rc));
        return -1;
    }
    ssize_t r = read(sb->sb_sd, dst, (size_t)count);
    return r <= 0 ? -1 : (int)r;
}

// All or nothing: 0 means count octets arrived, and after -1 dst may be partly filled. It goes
// past the read-ahead buffer, so octets already waiting there would be missed.
int BerReadDirect(struct Sockbuf *sb, void *dst, int count) {
    if (count < 1)
        return -1;
    char *p = (char *)dst;
    while (count > 0) {
        int r = ber_socket_read(sb, p, count);
        if (r <= 0)
            return -1;
        p += r;
        count -= r;
    }
    return 0;
}

// Call it only when the buffer is drained, because it refills from the start. It consumes the
// first octet itself and returns it as 0 to 255, which keeps an octet of 0xff distinct from the -1
// of a failure.
int ber_filbuf(struct Sockbuf *sb, int wanted) {
    if (sb->sb_buf == nullptr) {
        sb->sb_buf = (char *)malloc(BER_SB_BUFSIZE + 1);
        if (sb->sb_buf == nullptr)
            return -1;
        sb->sb_buf_ptr = sb->sb_buf_end = sb->sb_buf;
    }
    int size = BER_SB_BUFSIZE;
    // Option 8 limits the read to what the caller still needs, so nothing beyond the current
    // request is taken off the connection. With wanted 1, one octet is read instead of up to 8192.
    if ((sb->sb_options & 8) && sb->sb_naddr <= 0 && wanted < BER_SB_BUFSIZE)
        size = wanted;
    int n = ber_socket_read(sb, sb->sb_buf, size);
    if (n <= 0)
        return -1;
    sb->sb_buf_ptr = sb->sb_buf + 1;
    sb->sb_buf_end = sb->sb_buf + n;
    return (unsigned char)sb->sb_buf[0];
}

// Gives a short count if the stream fails after some octets, and -1 only when none were stored, so
// callers needing an exact amount must compare the result with count.
int BerRead(struct Sockbuf *sb, void *dst, int count) {
    char *out = (char *)dst;
    int done = 0;
    while (done < count) {
        long waiting = sb->sb_buf != nullptr ? (long)(sb->sb_buf_end - sb->sb_buf_ptr) : 0;
        if (waiting <= 0) {
            int c = ber_filbuf(sb, count - done);
            if (c < 0)
                break;
            out[done++] = (char)c;
            continue;
        }
        int n = waiting < count - done ? (int)waiting : count - done;
        memcpy(out + done, sb->sb_buf_ptr, (size_t)n);
        sb->sb_buf_ptr += n;
        done += n;
    }
    return done > 0 ? done : -1;
}

// Tag octets are kept as they arrive, not decoded: 7f 81 01 gives 0x7f8101. Low five bits all set
// announce more octets, and a clear top bit ends them. A tag that has not ended after four octets
// is refused, as it would not fit in 32 bits.
uint32_t get_tag(struct Sockbuf *sb) {
    unsigned char c;
    if (BerRead(sb, &c, 1) != 1)
        return LBER_ERROR;
    uint32_t tag = c;
    if ((c & 0x1f) != 0x1f)
        return tag;
    for (int i = 0; i < 3; i++) {
        if (BerRead(sb, &c, 1) != 1)
            return LBER_ERROR;
        tag = tag << 8 | c;
        if (!(c & 0x80))
            return tag;
    }
    return LBER_ERROR;
}

// A null ber_rwptr means a new message starts. After a failure within the contents it stays set,
// so the next call with the same element skips the header and continues where reading stopped. A
// new message overwrites ber_buf without freeing it, so the element must not own a buffer then.
uint32_t ber_get_next(struct Sockbuf *sb, uint32_t *len, BerElement *ber) {
    LDAP_TRACE(LDAP_TRC_BER, "ber_get_next\n");
    if (ber->ber_rwptr == nullptr) {
        uint32_t tag = get_tag(sb);
        if (tag == LBER_ERROR)
            return LBER_ERROR;
        ber->ber_tag = tag;
        *len = 0;
        unsigned char lc;
        if (BerRead(sb, &lc, 1) != 1)
            return LBER_ERROR;
        uint32_t length = lc;
        if (lc & 0x80) {
            int n = lc & 0x7f;
            unsigned char l[4] = {0, 0, 0, 0};
            // The length octets are right-aligned in l so that the unused high ones stay zero: 82
            // 01 2c gives n = 2, l = {0, 0, 1, 0x2c} and a length of 300.
            if (n > 4 || (n > 0 && BerRead(sb, l + 4 - n, n) != n))
                return LBER_ERROR;
            length = (uint32_t)l[0] << 24 | (uint32_t)l[1] << 16 | (uint32_t)l[2] << 8 | l[3];
        }
        *len = ber->ber_len = length;
        // Tested before the allocation, so a length over the limit costs no memory. Without option
        // 4 no limit applies here.
        if ((sb->sb_options & 4) && (long)length > sb->sb_max_incoming)
            return LBER_ERROR;
        char *block = (char *)malloc((size_t)length + 1);
        if (block == nullptr)
            return LBER_ERROR;
        ber->ber_buf = ber->ber_ptr = ber->ber_rwptr = block;
        ber->ber_end = block + length;
    }
    do {
        int r = BerRead(sb, ber->ber_rwptr, (int)(ber->ber_end - ber->ber_rwptr));
        if (r <= 0)
            return LBER_ERROR;
        ber->ber_rwptr += r;
    } while (ber->ber_rwptr < ber->ber_end);
    if (ldap_debug & LBER_BER_MASK) {
        PrintDebug(LDAP_TRC_BER, "ber_get_next: tag 0x%lx len=%ld contents:\n",
                   (unsigned long)ber->ber_tag, (long)ber->ber_len);
        ber_dump(ber, 1);
    }
    *len = ber->ber_len;
    // Marks the message as complete; otherwise the next call would take it for one still being
    // read.
    ber->ber_rwptr = nullptr;
    return ber->ber_tag;
}

int BerWrite(struct Sockbuf *sb, const void *data, int count) {
    if (sb->sb_sasl != nullptr) {
        // Wrapped as the non-blocking writer wraps; a record not yet out counts as nothing
        // written, and the caller comes again.
        int w = BerWrite_nb(sb, data, count);
        return w == -LBER_WOULDBLOCK ? 0 : w;
    }
    if (sb->sb_ssl != nullptr) {
        int written = 0;
        int rc = ber_secure_write(sb, data, count, &written);
        if (rc == 0)
            return written;
        LDAP_TRACE(LDAP_TRC_ERROR, "BerWrite() vtq_secure_soc_write() rc=%d %s\n", rc,
                   ber_secure_strerror(rc));
        return rc == BER_SECURE_WOULDBLOCK ? written : -1;
    }
    // MSG_NOSIGNAL: a peer that went away gives EPIPE instead of killing the host.
    ssize_t w = send(sb->sb_sd, data, count > 65535 ? 65535 : (size_t)(count < 0 ? 0 : count),
                     MSG_NOSIGNAL);
    return (int)w;
}

int ber_flush(struct Sockbuf *sb, BerElement *ber, int release) {
    ber_flush_start("ber_flush", sb, ber);
    long n = (long)(ber->ber_ptr - ber->ber_rwptr);
    if (sb->sb_options & (1 | 2)) {
        ssize_t c = write(sb->sb_copy_fd, ber->ber_rwptr, (size_t)(n > 0 ? n : 0));
        if (sb->sb_options & 2)
            return (int)c;
    }
    // At most 100 empty writes in a row, 10 ms apart: a time-out of one second.
    int retries = 0;
    while (n > 0) {
        if (sb->sb_naddr > 0)
            return -1;
        int w = BerWrite(sb, ber->ber_rwptr, n > 0x7fffffffL ? 0x7fffffff : (int)n);
        if (w < 0)
            return -1;
        if (w == 0) {
            if (++retries > 100) {
                LDAP_TRACE(LDAP_TRC_CONN, "ERROR: write to sd=%d TIMED OUT!\n", sb->sb_sd);
                return -1;
            }
            if (retries % 10 == 1)
                LDAP_TRACE(LDAP_TRC_CONN, "Warning: write to sd=%d retried %d times...\n",
                           sb->sb_sd, retries);
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
            continue;
        }
        ber->ber_rwptr += w;
        n -= w;
        retries = 0;
    }
    // The element is out once the last record of a security layer that carries it is: an empty
    // write sends what is left of it, with the same bounded retries.
    while (ber_sasl_layer_pending(sb)) {
        if (BerWrite(sb, ber->ber_rwptr, 0) < 0)
            return -1;
        if (ber_sasl_layer_pending(sb)) {
            if (++retries > 100) {
                LDAP_TRACE(LDAP_TRC_CONN, "ERROR: write to sd=%d TIMED OUT!\n", sb->sb_sd);
                return -1;
            }
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    if (release)
        ber_free(ber, 1);
    return 0;
}
