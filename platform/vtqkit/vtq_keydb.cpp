// PKCS #12 key databases and stash files. The bags of every safe are walked (not just the first
// identity, as PKCS12_parse does), keys are matched to their certificates by localKeyID, then by
// friendlyName, then by public key, and every certificate left without a key is a trusted CA.
#include "vtq_keydb.h"

#include "vtqkit_int.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One bag's content before keys and certificates are paired.
struct Item {
    // A certificate item has cert set and key null, a key item the reverse; read_bags lets in no
    // item with neither. Both are owned here until build moves them into the database and nulls
    // the field.
    X509 *cert;
    EVP_PKEY *key;
    char *name;               // friendlyName, OPENSSL_malloc'd
    ASN1_OCTET_STRING *keyid; // a copy of the localKeyID: the bags go before the pairing
};

struct Items {
    Item *it;
    int n, cap;
};

// Copies the item in and takes over its pointers, but only on success: on VTQ_NO_MEMORY the array
// is unchanged and the caller still has to free the item. Capacity goes 0, 8, 16, 32, so the ninth
// push grows the array to 16.
int push(Items *items, const Item &item) {
    if (items->n == items->cap) {
        int cap = items->cap == 0 ? 8 : items->cap * 2;
        Item *grown = (Item *)realloc(items->it, (size_t)cap * sizeof(Item));
        if (grown == nullptr)
            return VTQ_NO_MEMORY;
        items->it = grown;
        items->cap = cap;
    }
    items->it[items->n++] = item;
    return 0;
}

ASN1_OCTET_STRING *local_key_id(const PKCS12_SAFEBAG *bag) {
    const ASN1_TYPE *t = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    return t != nullptr && t->type == V_ASN1_OCTET_STRING
               ? ASN1_OCTET_STRING_dup(t->value.octet_string)
               : nullptr;
}

void free_item(Item *item) {
    X509_free(item->cert);
    EVP_PKEY_free(item->key);
    OPENSSL_free(item->name);
    ASN1_OCTET_STRING_free(item->keyid);
}

// Turns each key or certificate bag into one item, calling itself for nested safe contents so that
// all land in the same array. An error stops the walk at once; items pushed before it stay in the
// array for vtq_keydb_load to free.
int read_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char *pw, Items *items) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); i++) {
        PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
        Item item = {nullptr, nullptr, nullptr, nullptr};
        int nid = PKCS12_SAFEBAG_get_nid(bag);
        if (nid == NID_keyBag) {
            item.key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
        } else if (nid == NID_pkcs8ShroudedKeyBag) {
            PKCS8_PRIV_KEY_INFO *p8 = PKCS8_decrypt(PKCS12_SAFEBAG_get0_pkcs8(bag), pw, -1);
            if (p8 == nullptr)
                return VTQ_BAD_KEYFILE_PW;
            item.key = EVP_PKCS82PKEY(p8);
            PKCS8_PRIV_KEY_INFO_free(p8);
        } else if (nid == NID_certBag && PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
            item.cert = PKCS12_SAFEBAG_get1_cert(bag);
        } else if (nid == NID_safeContentsBag) {
            int rc = read_bags(PKCS12_SAFEBAG_get0_safes(bag), pw, items);
            if (rc != 0)
                return rc;
            continue;
        } else {
            continue; // CRLs and secret bags are not used
        }
        if (item.key == nullptr && item.cert == nullptr)
            return VTQ_KEYFILE_FORMAT;
        item.name = PKCS12_get_friendlyname(bag);
        item.keyid = local_key_id(bag);
        if (push(items, item) != 0) {
            free_item(&item);
            return VTQ_NO_MEMORY;
        }
    }
    return 0;
}

// Data safes are read as they are, encrypted ones with the password; other kinds are passed over.
// A failed unpack is put down to the password only where one was used.
int read_safes(PKCS12 *p12, const char *pw, Items *items) {
    STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr)
        return VTQ_KEYFILE_FORMAT;
    int rc = 0;
    for (int i = 0; rc == 0 && i < sk_PKCS7_num(safes); i++) {
        PKCS7 *p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG) *bags = nullptr;
        int nid = OBJ_obj2nid(p7->type);
        if (nid == NID_pkcs7_data)
            bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted)
            bags = PKCS12_unpack_p7encdata(p7, pw, -1);
        else
            continue;
        if (bags == nullptr) {
            rc = nid == NID_pkcs7_encrypted ? VTQ_BAD_KEYFILE_PW : VTQ_KEYFILE_FORMAT;
            break;
        }
        rc = read_bags(bags, pw, items);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return rc;
}

// Two missing ids do not count as equal; otherwise a key without an id would pair with the first
// certificate without one.
bool same_id(const Item &a, const Item &b) {
    return a.keyid != nullptr && b.keyid != nullptr && ASN1_OCTET_STRING_cmp(a.keyid, b.keyid) == 0;
}

bool same_name(const Item &a, const Item &b) {
    return a.name != nullptr && b.name != nullptr && strcmp(a.name, b.name) == 0;
}

// The certificate item of key item k, or -1.
int partner(const Items *items, int k) {
    const Item &key = items->it[k];
    // The passes form the outer loop so that a weaker match never wins over a stronger one: with
    // certificate 0 sharing the key's name and certificate 2 its localKeyID, pass 0 returns 2.
    for (int pass = 0; pass < 3; pass++) {
        for (int c = 0; c < items->n; c++) {
            const Item &cert = items->it[c];
            if (cert.cert == nullptr)
                continue;
            if ((pass == 0 && same_id(key, cert)) || (pass == 1 && same_name(key, cert)) ||
                (pass == 2 && X509_check_private_key(cert.cert, key.key) == 1))
                return c;
        }
    }
    return -1;
}

char *dup_label(const char *a, const char *b) {
    const char *s = a != nullptr ? a : b;
    return s != nullptr ? strdup(s) : nullptr;
}

// Moves the items into the database: every key with its certificate becomes an identity, every
// certificate nobody claimed a CA. Keys without a certificate are dropped.
int build(Items *items, VtqKeyDb *db) {
    db->kd_cas = sk_X509_new_null();
    // One slot more than there are items keeps the size above zero, so a null from calloc means
    // lack of memory. There can be no more identities than items.
    db->kd_ids = (VtqIdentity *)calloc((size_t)items->n + 1, sizeof(VtqIdentity));
    if (db->kd_cas == nullptr || db->kd_ids == nullptr)
        return VTQ_NO_MEMORY;
    bool *claimed = (bool *)calloc((size_t)items->n + 1, sizeof(bool));
    if (claimed == nullptr)
        return VTQ_NO_MEMORY;
    int rc = 0;
    for (int k = 0; rc == 0 && k < items->n; k++) {
        if (items->it[k].key == nullptr)
            continue;
        int c = partner(items, k);
        // When two keys lead to the same certificate, the first in file order gets it and the
        // later one is dropped.
        if (c < 0 || claimed[c])
            continue;
        claimed[c] = true;
        // Counting the slot before it is filled lets vtq_keydb_free release a half-built identity
        // when a later step fails.
        VtqIdentity *id = &db->kd_ids[db->kd_nids++];
        id->id_label = dup_label(items->it[c].name, items->it[k].name);
        id->id_cert = items->it[c].cert;
        id->id_key = items->it[k].key;
        // Ownership moves with the pointer: without the nulls free_items would free what the
        // database now holds, and the CA loop below would take the certificate as unclaimed.
        items->it[c].cert = nullptr;
        items->it[k].key = nullptr;
        id->id_derlen = i2d_X509(id->id_cert, &id->id_der);
        // An unnamed certificate may leave the label null; where it had a name, null can only mean
        // that strdup failed.
        if (id->id_derlen <= 0 || (id->id_label == nullptr && items->it[c].name != nullptr))
            rc = VTQ_NO_MEMORY;
    }
    for (int c = 0; rc == 0 && c < items->n; c++) {
        if (items->it[c].cert == nullptr)
            continue;
        if (sk_X509_push(db->kd_cas, items->it[c].cert) <= 0)
            rc = VTQ_NO_MEMORY;
        else
            items->it[c].cert = nullptr;
    }
    free(claimed);
    return rc;
}

void free_items(Items *items) {
    for (int i = 0; i < items->n; i++)
        free_item(&items->it[i]);
    free(items->it);
}

const unsigned char stash_mask[16] = {0x5a, 0xc3, 0x1e, 0x97, 0x64, 0x2b, 0xf0, 0x8d,
                                      0x39, 0xb6, 0x42, 0xed, 0x07, 0x7c, 0xa1, 0xd8};
const char stash_magic[] = "korv-stash 1\n";

} // namespace

int vtq_keydb_load(const char *path, const char *password, VtqKeyDb **out) {
    *out = nullptr;
    BIO *in = BIO_new_file(path, "rb");
    if (in == nullptr)
        return VTQ_KEYFILE_OPEN;
    PKCS12 *p12 = d2i_PKCS12_bio(in, nullptr);
    BIO_free(in);
    if (p12 == nullptr)
        return VTQ_KEYFILE_FORMAT;
    // An empty password may have been encoded as either no password or an empty one.
    const char *pw = password != nullptr ? password : "";
    int rc = 0;
    Items items = {nullptr, 0, 0};
    VtqKeyDb *db = nullptr;
    if (PKCS12_mac_present(p12)) {
        if (PKCS12_verify_mac(p12, pw, -1) != 1) {
            if (*pw != '\0' || PKCS12_verify_mac(p12, nullptr, 0) != 1) {
                rc = VTQ_BAD_KEYFILE_PW;
                goto done;
            }
            pw = nullptr;
        }
    }
    rc = read_safes(p12, pw, &items);
    if (rc != 0)
        goto done;
    db = (VtqKeyDb *)calloc(1, sizeof(*db));
    if (db == nullptr) {
        rc = VTQ_NO_MEMORY;
        goto done;
    }
    db->kd_default = -1;
    rc = build(&items, db);
    if (rc != 0)
        goto done;
    *out = db;
    db = nullptr;
done:
    vtq_keydb_free(db);
    free_items(&items);
    PKCS12_free(p12);
    return rc;
}

bool vtq_keydb_is_pem(const char *path) {
    char head[64] = "";
    FILE *in = fopen(path, "rb");
    if (in == nullptr)
        return false;
    size_t n = fread(head, 1, sizeof(head) - 1, in);
    fclose(in);
    head[n] = '\0';
    return strncmp(head + strspn(head, " \t\r\n"), "-----BEGIN", 10) == 0;
}

int vtq_keydb_empty(VtqKeyDb **out) {
    VtqKeyDb *db = (VtqKeyDb *)calloc(1, sizeof(*db));
    if (db == nullptr || (db->kd_cas = sk_X509_new_null()) == nullptr) {
        free(db);
        return VTQ_NO_MEMORY;
    }
    db->kd_default = -1;
    *out = db;
    return 0;
}

int vtq_keydb_load_pem(const char *path, VtqKeyDb **out) {
    *out = nullptr;
    BIO *in = BIO_new_file(path, "r");
    if (in == nullptr)
        return VTQ_KEYFILE_OPEN;
    VtqKeyDb *db = nullptr;
    int rc = vtq_keydb_empty(&db);
    X509 *cert;
    while (rc == 0 && (cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) != nullptr)
        if (sk_X509_push(db->kd_cas, cert) <= 0) {
            X509_free(cert);
            rc = VTQ_NO_MEMORY;
        }
    ERR_clear_error(); // the end of the file reads as an error
    BIO_free(in);
    if (rc == 0 && sk_X509_num(db->kd_cas) == 0)
        rc = VTQ_KEYFILE_FORMAT;
    if (rc != 0) {
        vtq_keydb_free(db);
        return rc;
    }
    *out = db;
    return 0;
}

int vtq_keydb_add_pem_identity(VtqKeyDb *db, const char *cert_path, const char *key_path) {
    BIO *cin = BIO_new_file(cert_path, "r");
    BIO *kin = BIO_new_file(key_path, "r");
    X509 *cert = cin != nullptr ? PEM_read_bio_X509(cin, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = kin != nullptr ? PEM_read_bio_PrivateKey(kin, nullptr, nullptr, nullptr)
                                   : nullptr;
    int rc = cin == nullptr || kin == nullptr        ? VTQ_KEYFILE_OPEN
             : cert == nullptr || key == nullptr     ? VTQ_KEYFILE_FORMAT
             : X509_check_private_key(cert, key) != 1 ? VTQ_BAD_CERTIFICATE
                                                      : 0;
    ERR_clear_error();
    BIO_free(cin);
    BIO_free(kin);
    VtqIdentity *ids = nullptr;
    unsigned char *der = nullptr;
    int derlen = rc == 0 ? i2d_X509(cert, &der) : 0;
    if (rc == 0 && derlen <= 0)
        rc = VTQ_NO_MEMORY;
    if (rc == 0 && (ids = (VtqIdentity *)realloc(db->kd_ids, ((size_t)db->kd_nids + 1) *
                                                                 sizeof(VtqIdentity))) == nullptr)
        rc = VTQ_NO_MEMORY;
    if (rc != 0) {
        OPENSSL_free(der);
        X509_free(cert);
        EVP_PKEY_free(key);
        return rc;
    }
    db->kd_ids = ids;
    ids[db->kd_nids] = {nullptr, cert, key, der, derlen};
    db->kd_default = db->kd_nids++;
    return 0;
}

void vtq_keydb_free(VtqKeyDb *db) {
    if (db == nullptr)
        return;
    sk_X509_pop_free(db->kd_cas, X509_free);
    for (int i = 0; db->kd_ids != nullptr && i < db->kd_nids; i++) {
        free(db->kd_ids[i].id_label);
        OPENSSL_free(db->kd_ids[i].id_der);
        X509_free(db->kd_ids[i].id_cert);
        EVP_PKEY_free(db->kd_ids[i].id_key);
    }
    free(db->kd_ids);
    free(db);
}

const VtqIdentity *vtq_keydb_find(const VtqKeyDb *db, const char *label) {
    for (int i = 0; db != nullptr && label != nullptr && i < db->kd_nids; i++)
        if (db->kd_ids[i].id_label != nullptr && strcmp(db->kd_ids[i].id_label, label) == 0)
            return &db->kd_ids[i];
    return nullptr;
}

int vtq_stash_read(const char *path, char *pw, size_t size) {
    // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a symbolic link,
    // which is reported like a wrong owner or mode.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? VTQ_PERMISSION_DENIED : VTQ_KEYFILE_OPEN;
    char text[1100];
    ssize_t got = -1;
    struct stat st;
    int rc = VTQ_PERMISSION_DENIED;
    // Type, owner and mode are taken from the open descriptor, not from the path, so they describe
    // the very file that is then read.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        got = read(fd, text, sizeof(text) - 1);
        // From here a failed read is a format error; the code set above is for a file that failed
        // the checks, where got is still -1.
        rc = VTQ_KEYFILE_FORMAT;
    }
    close(fd);
    if (got < 0)
        return rc;
    text[got] = '\0';
    size_t magic = sizeof(stash_magic) - 1;
    if ((size_t)got < magic || memcmp(text, stash_magic, magic) != 0)
        return VTQ_KEYFILE_FORMAT;
    const char *hex = text + magic;
    size_t hexlen = strcspn(hex, "\n");
    if (hexlen % 2 != 0)
        return VTQ_KEYFILE_FORMAT;
    // Two digits make one octet, and one more is needed for the NUL: 16 digits give 8 octets and
    // need a size of at least 9.
    if (hexlen / 2 + 1 > size)
        return VTQ_INVALID_LENGTH;
    for (size_t i = 0; i < hexlen / 2; i++) {
        unsigned v;
        if (sscanf(hex + 2 * i, "%2x", &v) != 1)
            return VTQ_KEYFILE_FORMAT;
        pw[i] = (char)(v ^ stash_mask[i % sizeof(stash_mask)]);
    }
    pw[hexlen / 2] = '\0';
    return 0;
}

int vtq_stash_write(const char *path, const char *pw) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    // The mode given to open only counts when the file is created; fchmod brings an existing file
    // to 0600 before the password is written.
    int rc = fchmod(fd, 0600) == 0 ? 0 : errno;
    FILE *f = rc == 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        rc = rc != 0 ? rc : errno;
        close(fd);
        return rc;
    }
    fputs(stash_magic, f);
    for (size_t i = 0; pw[i] != '\0'; i++)
        fprintf(f, "%02x", (unsigned char)pw[i] ^ stash_mask[i % sizeof(stash_mask)]);
    fputc('\n', f);
    if (fflush(f) != 0 || fsync(fileno(f)) != 0)
        rc = errno;
    if (fclose(f) != 0 && rc == 0)
        rc = errno;
    return rc;
}
