// SHA-1 message digest (FIPS 180-4, section 6.1), written for the password protection of the
// per-user information file. Big-endian word order, 64-octet blocks, 80 rounds.
#include "ldap_sha.h"

#include <string.h>

// Computes a digest incrementally: init sets the starting state, update hashes full blocks and
// keeps the remainder in the context, and final pads, writes the digest and wipes the context.
// ldap_sha1 runs the three for data held in one piece. The rotation needs a count from 1 to 31,
// since 0 would shift by 32; the callers use 1, 5 and 30.
static inline uint32_t rol32(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

static void sha1_block(uint32_t state[5], const unsigned char *p) {
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = (uint32_t)p[4 * t] << 24 | (uint32_t)p[4 * t + 1] << 16 |
               (uint32_t)p[4 * t + 2] << 8 | (uint32_t)p[4 * t + 3];
    for (int t = 16; t < 80; t++)
        w[t] = rol32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdcu;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6u;
        }
        uint32_t tmp = rol32(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = tmp;
    }
    // The block's result is added to the previous state, which chains the blocks, so they must be
    // processed in order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    // explicit_bzero is not optimised away as a memset of a dying array may be; w holds message
    // data.
    explicit_bzero(w, sizeof w);
}

void ldap_sha1_init(struct LDAPSha1Ctx *ctx) {
    ctx->sha_state[0] = 0x67452301u;
    ctx->sha_state[1] = 0xefcdab89u;
    ctx->sha_state[2] = 0x98badcfeu;
    ctx->sha_state[3] = 0x10325476u;
    ctx->sha_state[4] = 0xc3d2e1f0u;
    ctx->sha_bits = 0;
    ctx->sha_fill = 0;
}

void ldap_sha1_update(struct LDAPSha1Ctx *ctx, const void *data, size_t len) {
    const unsigned char *p = (const unsigned char *)data;
    ctx->sha_bits += (uint64_t)len * 8;
    // Tops up a partial block first. With 36 octets kept, 40 new ones give 28 to complete the
    // block and leave 12.
    if (ctx->sha_fill > 0) {
        size_t take = 64 - ctx->sha_fill;
        if (take > len)
            take = len;
        memcpy(ctx->sha_block + ctx->sha_fill, p, take);
        ctx->sha_fill += (unsigned)take;
        p += take;
        len -= take;
        if (ctx->sha_fill < 64)
            return;
        sha1_block(ctx->sha_state, ctx->sha_block);
        ctx->sha_fill = 0;
    }
    for (; len >= 64; p += 64, len -= 64)
        sha1_block(ctx->sha_state, p);
    if (len > 0) {
        memcpy(ctx->sha_block, p, len);
        ctx->sha_fill = (unsigned)len;
    }
}

void ldap_sha1_final(struct LDAPSha1Ctx *ctx, unsigned char digest[LDAP_SHA1_DIGEST_LEN]) {
    // Saved first, because the padding goes through update, which adds to sha_bits.
    uint64_t bits = ctx->sha_bits;
    unsigned char pad[72];
    // Leaves 8 octets for the length at the block's end: fill 3 pads 53 (3 + 53 + 8 = 64), fill 60
    // pads 60 (128). Fill 56 needs the most, 64 + 8 = 72, the size of pad.
    size_t padlen = (ctx->sha_fill < 56) ? 56 - ctx->sha_fill : 120 - ctx->sha_fill;
    memset(pad, 0, sizeof pad);
    pad[0] = 0x80;
    for (int i = 0; i < 8; i++)
        pad[padlen + i] = (unsigned char)(bits >> (56 - 8 * i));
    ldap_sha1_update(ctx, pad, padlen + 8);
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = (unsigned char)(ctx->sha_state[i] >> 24);
        digest[4 * i + 1] = (unsigned char)(ctx->sha_state[i] >> 16);
        digest[4 * i + 2] = (unsigned char)(ctx->sha_state[i] >> 8);
        digest[4 * i + 3] = (unsigned char)ctx->sha_state[i];
    }
    explicit_bzero(ctx, sizeof *ctx);
}

void ldap_sha1(const void *data, size_t len, unsigned char digest[LDAP_SHA1_DIGEST_LEN]) {
    struct LDAPSha1Ctx ctx;
    ldap_sha1_init(&ctx);
    ldap_sha1_update(&ctx, data, len);
    ldap_sha1_final(&ctx, digest);
}
