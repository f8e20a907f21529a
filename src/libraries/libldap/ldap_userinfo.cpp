// Reading and rewriting the per-user information file, and protecting and recovering the
// password it stores. The file is always rewritten whole, through a temporary file in the same
// directory that is renamed over the old one, so that a crash never leaves half a file.
#include "ldap_userinfo.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "debug.h"
#include "ldap_int.h"
#include "ldap_sha.h"

// Shared by reader and writer: parse_records rejects a file holding a longer value, so set_value
// must not store one.
#define UI_MAX_VALUE_LEN 65535u
// The smallest protected password: 20 octets of salt, 4 of length, an empty secret and 20 of check
// value.
#define UI_BLOB_MIN 44

// Decoy passwords: what a wrong key recovers. Lower-case words of 3 to 13 letters.
static const char *const decoy_words[] = {
    "amber",    "anchor",   "apricot", "arbor",       "aspen",    "atlas",   "autumn",  "badger",
    "bamboo",   "barley",   "beacon",  "birch",       "bluebell", "bramble", "breeze",  "brook",
    "cactus",   "canyon",   "caramel", "cedar",       "chestnut", "cinder",  "clover",  "cobalt",
    "comet",    "copper",   "coral",   "cricket",     "crimson",  "cypress", "daisy",   "delta",
    "dolphin",  "dune",     "ember",   "falcon",      "fern",     "fjord",   "flint",   "forest",
    "fox",      "galaxy",   "garnet",  "geyser",      "ginger",   "glacier", "granite", "harbor",
    "hazel",    "heron",    "hickory", "horizon",     "indigo",   "iris",    "ivory",   "jasmine",
    "juniper",  "kestrel",  "lagoon",  "lantern",     "lavender", "lemon",   "lichen",  "lotus",
    "magnolia", "maple",    "marble",  "meadow",      "mesa",     "mint",    "nectar",  "nutmeg",
    "oak",      "obsidian", "orchid",  "otter",       "pebble",   "pepper",  "pine",    "plum",
    "quartz",   "quince",   "raven",   "reef",        "saffron",  "sage",    "sequoia", "sparrow",
    "spruce",   "summit",   "thistle", "thunderbolt", "timber",   "tulip",   "tundra",  "velvet",
    "walnut",   "willow",   "yarrow",  "zephyr",
};
// decoy picks a word with g % 100, so the list and that number must change together.
static_assert(sizeof decoy_words / sizeof decoy_words[0] == 100, "one hundred decoy words");

// decoy takes remainders by 21 and by 5, the sizes of these two sets.
static const char consonants[] = "bcdfghjklmnpqrstvwxyz";
static const char vowels[] = "aeiou";

// explicit_bzero is used because a compiler may drop a plain memset on memory that is about to be
// freed. `len` must not exceed the size of the block.
static void release_secret(void *p, size_t len) {
    if (p != nullptr) {
        explicit_bzero(p, len);
        free(p);
    }
}

// Releases the names and values along with the records, so whoever keeps one of those pointers
// must first take it out of the record, as get_value does.
void ldap_user_info_free(struct UserInfoRecord *records) {
    while (records != nullptr) {
        struct UserInfoRecord *next = records->ui_next;
        free(records->ui_name);
        for (int v = 0; v < UI_VALUES; v++)
            free(records->ui_values[v].uv_val);
        free(records);
        records = next;
    }
}

// Walks the image with length fields of `width` octets; with `out` null only checks that
// every record parses. Gives 0, 21 or 90.
static int parse_records(const unsigned char *data, size_t len, size_t width,
                         struct UserInfoRecord **out) {
    struct UserInfoRecord *head = nullptr, **tail = &head;
    // `pos` stays at or below `len` throughout. The length tests therefore compare against len -
    // pos, which cannot wrap, whereas pos + length might.
    size_t pos = 0;
    int rc = LDAP_SUCCESS;
    while (pos < len) {
        // The name length is a single octet, which is why user_and_path refuses login names above
        // 255 characters.
        size_t nlen = data[pos++];
        if (nlen > len - pos) {
            rc = LDAP_INVALID_SYNTAX;
            goto done;
        }
        struct UserInfoRecord *rec = nullptr;
        if (out != nullptr) {
            rec = (struct UserInfoRecord *)calloc(1, sizeof *rec);
            if (rec == nullptr || (rec->ui_name = (char *)malloc(nlen + 1)) == nullptr) {
                // This record is not linked yet, so releasing the list would miss it. From the
                // link below onwards, a failure leaves it to the clean-up at the end.
                free(rec);
                rc = LDAP_NO_MEMORY;
                goto done;
            }
            memcpy(rec->ui_name, data + pos, nlen);
            rec->ui_name[nlen] = '\0';
            *tail = rec;
            tail = &rec->ui_next;
        }
        pos += nlen;
        for (int v = 0; v < UI_VALUES; v++) {
            // Each of the values starts with an octet that says whether it is there: 0 for absent,
            // 1 for present. Other numbers show that the image is damaged or has the other length
            // width.
            if (pos >= len || data[pos] > 1) {
                rc = LDAP_INVALID_SYNTAX;
                goto done;
            }
            if (data[pos++] == 0)
                continue;
            if (width > len - pos) {
                rc = LDAP_INVALID_SYNTAX;
                goto done;
            }
            // Points at the low-order four octets of the big-endian length: at `pos` for width 4,
            // at pos + 4 for width 8.
            const unsigned char *l = data + pos + width - 4;
            uint32_t vlen =
                (uint32_t)l[0] << 24 | (uint32_t)l[1] << 16 | (uint32_t)l[2] << 8 | l[3];
            pos += width;
            if (vlen > UI_MAX_VALUE_LEN || vlen > len - pos) {
                rc = LDAP_INVALID_SYNTAX;
                goto done;
            }
            if (rec != nullptr) {
                struct UserInfoValue *val = &rec->ui_values[v];
                // The extra octet holds a terminator outside uv_len, so ldap_default_dn_get and
                // ldap_network_domain_get can hand the buffer out as a C string. An empty value
                // still gets a buffer and counts as present.
                val->uv_val = (unsigned char *)malloc(vlen + 1);
                if (val->uv_val == nullptr) {
                    rc = LDAP_NO_MEMORY;
                    goto done;
                }
                memcpy(val->uv_val, data + pos, vlen);
                val->uv_val[vlen] = '\0';
                val->uv_len = vlen;
                val->uv_present = 1;
            }
            pos += vlen;
        }
    }
done:
    if (rc != LDAP_SUCCESS) {
        // Either the whole image is delivered or nothing; records parsed before the error are
        // dropped.
        ldap_user_info_free(head);
        head = nullptr;
    }
    if (out != nullptr)
        *out = head;
    return rc;
}

int ldap_user_info_parse(const unsigned char *data, size_t len, struct UserInfoRecord **records) {
    *records = nullptr;
    // Files of the current layout parse completely with 4-octet lengths; anything else is read
    // as the older layout with 8-octet lengths.
    size_t width = parse_records(data, len, 4, nullptr) == LDAP_SUCCESS ? 4 : 8;
    // With an 8-octet length of 2 in a record's first value, the trial run reads length 0 from the
    // first four octets, then 00 and 00 as two absent values, 00 as an empty name and 02 as a
    // presence octet, which it rejects. That sends the file to width 8. An empty image passes the
    // trial and yields no records.
    return parse_records(data, len, width, records);
}

// Reads the whole file into records. A missing file is empty; one that exists but cannot be
// opened gives -1, which readers take as empty and writers as a failure, so that a rewrite
// never drops records it could not read.
static int read_user_info_file(const char *path, struct UserInfoRecord **records) {
    *records = nullptr;
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return errno == ENOENT ? LDAP_SUCCESS : errno == ENOMEM ? LDAP_NO_MEMORY : -1;
    unsigned char *data = nullptr;
    size_t len = 0, cap = 0;
    int rc = LDAP_SUCCESS;
    for (;;) {
        if (len == cap) {
            // The buffer starts at 4096 octets and doubles whenever it is full, so there is room
            // for the next fread each time.
            size_t ncap = cap == 0 ? 4096 : cap * 2;
            unsigned char *n = (unsigned char *)realloc(data, ncap);
            // A failed realloc leaves the old block in place; `data` and `cap` still describe it,
            // so the clean-up can clear and free it.
            if (n == nullptr) {
                rc = LDAP_NO_MEMORY;
                goto done;
            }
            data = n;
            cap = ncap;
        }
        size_t got = fread(data + len, 1, cap - len, f);
        len += got;
        if (got == 0)
            break;
    }
    // fread gives 0 both at the end of the file and on a read error. Without this test a partly
    // read file could pass as a shorter one, and set_value would write it back without the rest.
    if (ferror(f))
        rc = LDAP_INVALID_SYNTAX;
    else
        rc = ldap_user_info_parse(data, len, records);
done:
    fclose(f);
    // The image holds the protected password blob.
    release_secret(data, cap);
    return rc;
}

// The counterpart of parse_records at width 4, giving 1 on success. A value of 300 octets starts
// with 01 00 00 01 2C, as 300 is 0x12C; an absent value is a single 00.
static int put_value(FILE *f, const struct UserInfoValue *v) {
    if (!v->uv_present)
        return fputc(0, f) != EOF;
    unsigned char hdr[5] = {1, (unsigned char)(v->uv_len >> 24), (unsigned char)(v->uv_len >> 16),
                            (unsigned char)(v->uv_len >> 8), (unsigned char)v->uv_len};
    return fwrite(hdr, 1, 5, f) == 5 && fwrite(v->uv_val, 1, v->uv_len, f) == v->uv_len;
}

// Rewrites the whole file in the current layout: a temporary file (mode 0600) in the same
// directory, then renamed over the old one. Gives 0 or 53.
static int write_user_info_file(const char *path, const struct UserInfoRecord *records) {
    size_t plen = strlen(path);
    // ".XXXXXX" takes 7 characters and a terminator, 8 in all. mkstemp needs the six X at the very
    // end and overwrites them with the name it picks.
    char *tmp = (char *)malloc(plen + 8);
    if (tmp == nullptr)
        return LDAP_NO_MEMORY;
    memcpy(tmp, path, plen);
    memcpy(tmp + plen, ".XXXXXX", 8);
    int rc = LDAP_SUCCESS;
    FILE *f = nullptr;
    int fd = mkstemp(tmp);
    if (fd < 0 || (f = fdopen(fd, "wb")) == nullptr) {
        // Saved first, since close and unlink may change errno before it is traced.
        int err = errno;
        // A valid descriptor here means that fdopen failed after mkstemp had created the file, so
        // both have to be undone.
        if (fd >= 0) {
            close(fd);
            unlink(tmp);
        }
        LDAP_TRACE(LDAP_TRC_ERROR, "writeUserInfoFile: Can't create %s: rc = %d\n", path, err);
        rc = LDAP_UNWILLING_TO_PERFORM;
        goto done;
    }
    for (const struct UserInfoRecord *r = records; r != nullptr; r = r->ui_next) {
        const struct UserInfoValue *v = r->ui_values;
        // This is how a record disappears: once the last of its values has been removed, it is
        // left out of the new file.
        if (!v[0].uv_present && !v[1].uv_present && !v[2].uv_present)
            continue;
        size_t nlen = strlen(r->ui_name);
        unsigned char nl = (unsigned char)nlen;
        if (fwrite(&nl, 1, 1, f) != 1 || fwrite(r->ui_name, 1, nlen, f) != nlen ||
            !put_value(f, &v[0]) || !put_value(f, &v[1]) || !put_value(f, &v[2])) {
            rc = LDAP_UNWILLING_TO_PERFORM;
            break;
        }
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the real name
    // pointing at a file whose contents were not written yet.
    if (fflush(f) != 0 || fsync(fileno(f)) != 0)
        rc = LDAP_UNWILLING_TO_PERFORM;
    // The stream is closed whatever happened before. An error here also blocks the rename, so the
    // old file stays as it was.
    if (fclose(f) != 0)
        rc = LDAP_UNWILLING_TO_PERFORM;
    if (rc == LDAP_SUCCESS && rename(tmp, path) != 0) {
        int err = errno;
        LDAP_TRACE(LDAP_TRC_ERROR, "writeUserInfoFile: Can't create %s: rc = %d\n", path, err);
        rc = LDAP_UNWILLING_TO_PERFORM;
    }
    if (rc != LDAP_SUCCESS)
        unlink(tmp);
done:
    free(tmp);
    return rc;
}

// The calling user's name and the path of the file to use; both are the caller's.
static int user_and_path(const char *path, char **user, char **file) {
    *user = nullptr;
    *file = nullptr;
    // The strings in `pw` point into `buf` and end with this function, hence the copies for the
    // caller.
    struct passwd pw, *res = nullptr;
    char buf[1024];
    // getpwuid_r also returns 0 when the user has no entry; `res` is null then. The limit of 255
    // comes from the one-octet name length in the file.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || res == nullptr ||
        strlen(pw.pw_name) > 255)
        return LDAP_LOCAL_ERROR;
    // The path is chosen in this order: the argument, the environment variable, then a file in the
    // home directory.
    if (path != nullptr) {
        *file = strdup(path);
    } else if ((*file = ldap_getenv("ZUNLDAP_USER_INFO_FILE")) == nullptr) {
        if (pw.pw_dir == nullptr || pw.pw_dir[0] == '\0')
            return LDAP_LOCAL_ERROR;
        // sizeof counts the terminator too: "/home/u" has 7 characters and the suffix 16 octets,
        // so 23 are allocated.
        size_t n = strlen(pw.pw_dir) + sizeof "/ldap_user_info";
        if ((*file = (char *)malloc(n)) != nullptr)
            snprintf(*file, n, "%s/ldap_user_info", pw.pw_dir);
    }
    // `user` is copied only after `file` exists, so on failure just `file` needs releasing, and
    // both results are null.
    if (*file == nullptr || (*user = strdup(pw.pw_name)) == nullptr) {
        free(*file);
        *file = nullptr;
        return LDAP_NO_MEMORY;
    }
    return LDAP_SUCCESS;
}

// Replaces (value non-null) or removes one value of the calling user's record.
static int set_value(int which, const unsigned char *value, size_t len, const char *path) {
    char *user, *file;
    struct UserInfoRecord *records = nullptr, *rec = nullptr;
    unsigned char *copy = nullptr;
    // The reader refuses longer values: a record it cannot read would hide every user's.
    if (value != nullptr && len > UI_MAX_VALUE_LEN)
        return LDAP_PARAM_ERROR;
    int rc = user_and_path(path, &user, &file);
    if (rc != LDAP_SUCCESS)
        return rc;
    // The private copy is made before the file is read; it later becomes the record's own buffer,
    // and the caller keeps its value.
    if (value != nullptr) {
        if ((copy = (unsigned char *)malloc(len + 1)) == nullptr) {
            rc = LDAP_NO_MEMORY;
            goto done;
        }
        memcpy(copy, value, len);
        copy[len] = '\0';
    }
    if ((rc = read_user_info_file(file, &records)) != LDAP_SUCCESS) {
        if (rc == -1)
            rc = LDAP_LOCAL_ERROR;
        goto done;
    }
    // The same record that the readers use, so a value set is the value read back.
    for (rec = records; rec != nullptr && strcmp(rec->ui_name, user) != 0; rec = rec->ui_next)
        ;
    // A user without a record gets one at the end of the list, so the order of the others is kept.
    // When removing, this record stays without values and is not written, so removing something
    // that does not exist still rewrites the file and succeeds.
    if (rec == nullptr) {
        struct UserInfoRecord **tail = &records;
        while (*tail != nullptr)
            tail = &(*tail)->ui_next;
        if ((rec = (struct UserInfoRecord *)calloc(1, sizeof *rec)) == nullptr) {
            rc = LDAP_NO_MEMORY;
            goto done;
        }
        *tail = rec;
        // The name now belongs to the record. Clearing `user` keeps the clean-up from freeing it
        // twice.
        rec->ui_name = user;
        user = nullptr;
    }
    {
        // The braces limit the scope of `v`, since the jumps to `done` may not pass an initialised
        // variable. The old value is overwritten before it is freed because it can be the
        // protected password.
        struct UserInfoValue *v = &rec->ui_values[which];
        release_secret(v->uv_val, v->uv_len);
        v->uv_val = copy;
        v->uv_len = copy != nullptr ? len : 0;
        v->uv_present = copy != nullptr;
        // Ownership has moved to the record; without this, the clean-up would free the buffer a
        // second time.
        copy = nullptr;
    }
    rc = write_user_info_file(file, records);
done:
    free(copy);
    ldap_user_info_free(records);
    free(user);
    free(file);
    return rc;
}

// A copy of one value of the calling user's record; 32 when there is none.
static int get_value(int which, unsigned char **value, size_t *len, const char *path) {
    char *user, *file;
    struct UserInfoRecord *records = nullptr, *rec;
    *value = nullptr;
    *len = 0;
    int rc = user_and_path(path, &user, &file);
    if (rc != LDAP_SUCCESS)
        return rc;
    // An unreadable file looks the same to a reader as a missing value, while a lack of memory is
    // passed on.
    if ((rc = read_user_info_file(file, &records)) != LDAP_SUCCESS) {
        if (rc == -1)
            rc = LDAP_NO_SUCH_OBJECT;
        goto done;
    }
    for (rec = records; rec != nullptr && strcmp(rec->ui_name, user) != 0; rec = rec->ui_next)
        ;
    if (rec == nullptr || !rec->ui_values[which].uv_present) {
        rc = LDAP_NO_SUCH_OBJECT;
        goto done;
    }
    *value = rec->ui_values[which].uv_val;
    *len = rec->ui_values[which].uv_len;
    // The buffer moves to the caller, who has to free it. The null keeps ldap_user_info_free from
    // releasing it with the record.
    rec->ui_values[which].uv_val = nullptr;
done:
    ldap_user_info_free(records);
    free(user);
    free(file);
    return rc;
}

// A null dn removes the stored value, while an empty string is stored as a present value of length
// 0.
int ldap_default_dn_set(const char *dn, const char *path) {
    return set_value(UI_DEFAULT_DN, (const unsigned char *)dn, dn ? strlen(dn) : 0, path);
}

int ldap_network_domain_set(const char *domain, const char *path) {
    return set_value(UI_NETWORK_DOMAIN, (const unsigned char *)domain, domain ? strlen(domain) : 0,
                     path);
}

int ldap_default_dn_get(char **dn, const char *path) {
    if (dn == nullptr)
        return LDAP_PARAM_ERROR;
    size_t len;
    // The length is dropped: parse_records put a terminator behind the value.
    return get_value(UI_DEFAULT_DN, (unsigned char **)dn, &len, path);
}

int ldap_network_domain_get(char **domain, const char *path) {
    if (domain == nullptr)
        return LDAP_PARAM_ERROR;
    size_t len;
    return get_value(UI_NETWORK_DOMAIN, (unsigned char **)domain, &len, path);
}

// The key as UTF-16BE: every character preceded by a zero octet. Released with release_secret.
static unsigned char *wide_key(const char *key, size_t *klen) {
    size_t n = strlen(key);
    // "ab" becomes 00 61 00 62 with a length of 4. The additional octet keeps the request above
    // zero for an empty key, since malloc(0) may return null and would be taken for a lack of
    // memory.
    unsigned char *k = (unsigned char *)malloc(2 * n + 1);
    if (k == nullptr)
        return nullptr;
    for (size_t i = 0; i < n; i++) {
        k[2 * i] = 0;
        k[2 * i + 1] = (unsigned char)key[i];
    }
    *klen = 2 * n;
    return k;
}

// XORs data with the key stream D1 || D2 || ..., D1 = SHA-1(K || salt), Di+1 = SHA-1(K || Di).
static void apply_key_stream(const unsigned char *k, size_t klen, const unsigned char *salt,
                             unsigned char *data, size_t len) {
    unsigned char d[LDAP_SHA1_DIGEST_LEN];
    struct LDAPSha1Ctx ctx;
    const unsigned char *prev = salt;
    // XOR undoes itself, so the same call protects and recovers. For 25 octets the first block
    // covers 20 and the second supplies the last 5. `salt` must have 20 octets and lie outside
    // `data`, because it is read as the first link of the chain.
    for (size_t off = 0; off < len; off += LDAP_SHA1_DIGEST_LEN) {
        ldap_sha1_init(&ctx);
        ldap_sha1_update(&ctx, k, klen);
        ldap_sha1_update(&ctx, prev, LDAP_SHA1_DIGEST_LEN);
        ldap_sha1_final(&ctx, d);
        for (size_t i = 0; i < LDAP_SHA1_DIGEST_LEN && off + i < len; i++)
            data[off + i] ^= d[i];
        // From the second round on, the previous digest is hashed from `d` before ldap_sha1_final
        // overwrites it.
        prev = d;
    }
    explicit_bzero(d, sizeof d);
}

// SHA-1 over the wide key followed by the data. ldap_protect_password uses it for the check value
// at the end; given just the 20 octets of salt, it yields the first key stream block, which
// ldap_recover_password makes use of.
static void check_value(const unsigned char *k, size_t klen, const unsigned char *blob, size_t len,
                        unsigned char out[LDAP_SHA1_DIGEST_LEN]) {
    struct LDAPSha1Ctx ctx;
    ldap_sha1_init(&ctx);
    ldap_sha1_update(&ctx, k, klen);
    ldap_sha1_update(&ctx, blob, len);
    ldap_sha1_final(&ctx, out);
}

// Layout of the result: 20 octets of salt, a 4-octet big-endian length, the secret, random filler,
// and a 20-octet check value at the very end. The caller frees the blob.
int ldap_protect_password(const char *key, const unsigned char *secret, size_t len, unsigned *seed,
                          unsigned char **blob, size_t *blob_len) {
    *blob = nullptr;
    *blob_len = 0;
    // The blob must fit a value of the file.
    if (len > UI_MAX_VALUE_LEN - UI_BLOB_MIN - 1023)
        return LDAP_PARAM_ERROR;
    size_t klen;
    unsigned char *k = wide_key(key, &klen);
    if (k == nullptr)
        return LDAP_NO_MEMORY;
    (void)rand_r(seed);
    // The random size blurs the length of the secret. A 10-octet secret needs 54: a draw of 500 is
    // kept, a draw of 30 becomes 84. The largest outcome, 1023 + 64468 + 44 = 65535, is just what
    // a value of the file can hold, which explains the limit on `len` above.
    size_t size = (size_t)(rand_r(seed) % 1024);
    if (size < len + UI_BLOB_MIN)
        size += len + UI_BLOB_MIN;
    unsigned char *b = (unsigned char *)malloc(size);
    if (b == nullptr) {
        release_secret(k, klen);
        return LDAP_NO_MEMORY;
    }
    for (size_t i = 0; i < 20; i++)
        b[i] = (unsigned char)rand_r(seed);
    // The length counts its own 4 octets, so a 10-octet secret is stored as 14. The same number
    // tells how much gets encrypted.
    uint32_t l = (uint32_t)len + 4;
    b[20] = (unsigned char)(l >> 24);
    b[21] = (unsigned char)(l >> 16);
    b[22] = (unsigned char)(l >> 8);
    b[23] = (unsigned char)l;
    if (len > 0)
        memcpy(b + 24, secret, len);
    for (size_t i = 24 + len; i < size - 20; i++)
        b[i] = (unsigned char)rand_r(seed);
    // The check value covers the clear text, so it must be computed before the next line encrypts.
    // Encryption reaches the length and the secret; salt, filler and check value stay as they are.
    check_value(k, klen, b, size - 20, b + size - 20);
    apply_key_stream(k, klen, b, b + 20, l);
    release_secret(k, klen);
    *blob = b;
    *blob_len = size;
    return LDAP_SUCCESS;
}

// XOR of the data's big-endian 32-bit words; a last partial word sits in the high-order end.
static uint32_t hash_code(const unsigned char *p, size_t len) {
    uint32_t h = 0;
    size_t i = 0;
    for (; i + 4 <= len; i += 4)
        h ^= (uint32_t)p[i] << 24 | (uint32_t)p[i + 1] << 16 | (uint32_t)p[i + 2] << 8 | p[i + 3];
    uint32_t w = 0;
    for (unsigned shift = 24; i < len; i++, shift -= 8)
        w |= (uint32_t)p[i] << shift;
    return h ^ w;
}

// The result depends on `h` alone, so the same wrong key on the same blob gives the same decoy
// each time. For h = 0x00010002 the folded g is 3: bit 0 picks word 3, "arbor", bit 1 keeps it in
// lower case, and the clear bit 2 adds the digit 3, giving "arbor3".
static char *decoy(uint32_t h, size_t *len) {
    unsigned g = ((h >> 16) ^ h) & 0xffffu;
    // A list word must leave room for the digit and the terminator.
    char word[20];
    if (g & 1) {
        snprintf(word, sizeof word, "%s", decoy_words[g % 100]);
    } else {
        // Builds five letters in the pattern consonant, consonant, vowel, consonant, vowel; g = 0
        // gives "bbaba", which the steps below turn into "Bbaba0".
        word[0] = consonants[((g >> 10) & 31) % 21];
        word[1] = consonants[((g >> 5) & 31) % 21];
        word[2] = vowels[(g & 7) % 5];
        word[3] = consonants[(g & 31) % 21];
        word[4] = vowels[((g >> 3) & 7) % 5];
        word[5] = '\0';
    }
    if (!(g & 2))
        word[0] = (char)(word[0] - 'a' + 'A');
    if (!(g & 4)) {
        size_t n = strlen(word);
        word[n] = (char)('0' + g % 10);
        word[n + 1] = '\0';
    }
    *len = strlen(word);
    return strdup(word);
}

// A wrong key or a damaged blob is not reported: the result is LDAP_SUCCESS with a decoy, and the
// caller cannot tell it from the real password by the code. The caller frees the secret.
int ldap_recover_password(const char *key, const unsigned char *blob, size_t blob_len,
                          char **secret, size_t *secret_len) {
    *secret = nullptr;
    *secret_len = 0;
    uint32_t h = hash_code(blob, blob_len) ^ hash_code((const unsigned char *)key, strlen(key));
    // Below this size the fixed parts do not fit, and the offsets and subtractions further down
    // would leave the blob.
    if (blob_len < UI_BLOB_MIN) {
        *secret = decoy(h, secret_len);
        return *secret != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
    }
    size_t klen;
    unsigned char *k = wide_key(key, &klen);
    unsigned char *plain = nullptr;
    unsigned char check[LDAP_SHA1_DIGEST_LEN], d1[LDAP_SHA1_DIGEST_LEN];
    int rc = LDAP_SUCCESS;
    uint32_t l;
    if (k == nullptr) {
        rc = LDAP_NO_MEMORY;
        goto done;
    }
    // Hashing the salt gives the first key stream block, whose first four octets decrypt the
    // length field. The length can so be tested before the rest is decrypted.
    check_value(k, klen, blob, 20, d1);
    l = ((uint32_t)d1[0] << 24 | (uint32_t)d1[1] << 16 | (uint32_t)d1[2] << 8 | d1[3]) ^
        ((uint32_t)blob[20] << 24 | (uint32_t)blob[21] << 16 | (uint32_t)blob[22] << 8 | blob[23]);
    // The length must cover its own 4 octets and end before the check value. For the smallest blob
    // of 44 octets this allows exactly 4, an empty secret. A wrong key mostly yields a number out
    // of range and falls through to the decoy.
    if (l > 3 && l <= blob_len - 40) {
        if ((plain = (unsigned char *)malloc(blob_len)) == nullptr) {
            rc = LDAP_NO_MEMORY;
            goto done;
        }
        memcpy(plain, blob, blob_len);
        apply_key_stream(k, klen, plain, plain + 20, l);
        // The blob has to be decrypted first, because the check value was taken over the clear
        // text.
        check_value(k, klen, plain, blob_len - 20, check);
        if (memcmp(check, plain + blob_len - 20, LDAP_SHA1_DIGEST_LEN) == 0) {
            if ((*secret = (char *)malloc(l - 4 + 1)) == nullptr) {
                rc = LDAP_NO_MEMORY;
                goto done;
            }
            memcpy(*secret, plain + 24, l - 4);
            (*secret)[l - 4] = '\0';
            *secret_len = l - 4;
            // Skips the decoy below, which is meant for a length out of range or a check value
            // that differs.
            goto done;
        }
    }
    if ((*secret = decoy(h, secret_len)) == nullptr)
        rc = LDAP_NO_MEMORY;
done:
    // These clean-ups serve the success path as well, since `plain` holds the password in clear.
    explicit_bzero(d1, sizeof d1);
    release_secret(k, klen);
    release_secret(plain, blob_len);
    return rc;
}

int ldap_password_set(const char *key, const char *password, int length, const char *path) {
    // Removing needs no key, so this comes before the test of the key.
    if (password == nullptr)
        return set_value(UI_PASSWORD, nullptr, 0, path);
    if (key == nullptr || length < 0)
        return LDAP_PARAM_ERROR;
    unsigned seed = (unsigned)time(nullptr);
    unsigned char *blob;
    size_t blob_len;
    int rc = ldap_protect_password(key, (const unsigned char *)password, (size_t)length, &seed,
                                   &blob, &blob_len);
    if (rc != LDAP_SUCCESS)
        return rc;
    // set_value stores a copy of its own, so the blob is released here whether or not the write
    // worked.
    rc = set_value(UI_PASSWORD, blob, blob_len, path);
    free(blob);
    return rc;
}

int ldap_password_get(const char *key, char **password, int *length, const char *path) {
    // The results are reset before the arguments are judged, so they hold null and 0 even after a
    // parameter error.
    if (password != nullptr)
        *password = nullptr;
    if (length != nullptr)
        *length = 0;
    if (key == nullptr || password == nullptr || length == nullptr)
        return LDAP_PARAM_ERROR;
    unsigned char *blob;
    size_t blob_len, secret_len;
    int rc = get_value(UI_PASSWORD, &blob, &blob_len, path);
    if (rc != LDAP_SUCCESS)
        return rc;
    // LDAP_SUCCESS does not prove that the key was right, as a decoy comes back with the same
    // code.
    rc = ldap_recover_password(key, blob, blob_len, password, &secret_len);
    free(blob);
    if (rc == LDAP_SUCCESS)
        *length = (int)secret_len;
    return rc;
}
