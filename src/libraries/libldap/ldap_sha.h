// SHA-1 message digest (FIPS 180), used to protect the password kept in the per-user
// information file. Incremental form for data assembled from several pieces.
#ifndef KORV_LDAP_SHA_H
#define KORV_LDAP_SHA_H

#include <stddef.h>
#include <stdint.h>

#define LDAP_SHA1_DIGEST_LEN 20

struct LDAPSha1Ctx {
    uint32_t sha_state[5];       // running hash value H0..H4
    uint64_t sha_bits;           // message length so far, in bits
    unsigned char sha_block[64]; // partial input block
    unsigned sha_fill;           // octets waiting in sha_block
};

void ldap_sha1_init(struct LDAPSha1Ctx *ctx);
void ldap_sha1_update(struct LDAPSha1Ctx *ctx, const void *data, size_t len);
// Writes the 20-octet digest and overwrites the context with zeros.
void ldap_sha1_final(struct LDAPSha1Ctx *ctx, unsigned char digest[LDAP_SHA1_DIGEST_LEN]);
void ldap_sha1(const void *data, size_t len, unsigned char digest[LDAP_SHA1_DIGEST_LEN]);

#endif
