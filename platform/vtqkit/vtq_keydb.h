// The toolkit's key database: a PKCS #12 file holding trusted CA certificates and any number of
// client identities (a private key with its certificate), each named by its friendlyName; and
// the stash file that keeps the database's password for unattended use. Shared by the toolkit
// and tools/korvkeydb.
#ifndef KORV_VTQ_KEYDB_H
#define KORV_VTQ_KEYDB_H

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stddef.h>

struct VtqIdentity {
    char *id_label;        // friendlyName of the certificate (or of its key); null when unnamed
    X509 *id_cert;         // the identity's certificate
    EVP_PKEY *id_key;      // its private key
    unsigned char *id_der; // the certificate's DER encoding (OPENSSL_malloc'd)
    int id_derlen;
};

struct VtqKeyDb {
    STACK_OF(X509) * kd_cas; // certificates without a key: the trusted CA certificates
    VtqIdentity *kd_ids;     // client identities
    int kd_nids;
    int kd_default; // index of the identity used when no label is asked for, or -1
};

// Reads the PKCS #12 file with its password (null or empty for none). 0 and *out (released
// with vtq_keydb_free), or a toolkit code: VTQ_KEYFILE_OPEN (cannot be opened),
// VTQ_KEYFILE_FORMAT (not PKCS #12), VTQ_BAD_KEYFILE_PW (the password does not open it),
// VTQ_NO_MEMORY.
int vtq_keydb_load(const char *path, const char *password, VtqKeyDb **out);
void vtq_keydb_free(VtqKeyDb *db);
// Whether the file starts, after blanks, with a PEM header ("-----BEGIN").
bool vtq_keydb_is_pem(const char *path);
// Reads every certificate of a PEM file as a trusted CA: 0 and *out, VTQ_KEYFILE_OPEN,
// VTQ_KEYFILE_FORMAT (no certificate in it) or VTQ_NO_MEMORY.
int vtq_keydb_load_pem(const char *path, VtqKeyDb **out);
// An empty database (no CA, no identity), for trust that comes from elsewhere.
int vtq_keydb_empty(VtqKeyDb **out);
// Adds the certificate of the PEM file cert and the private key of the PEM file key (no
// passphrase) as the identity used without a label: 0, VTQ_KEYFILE_OPEN, VTQ_KEYFILE_FORMAT,
// VTQ_BAD_CERTIFICATE (the key is not the certificate's) or VTQ_NO_MEMORY.
int vtq_keydb_add_pem_identity(VtqKeyDb *db, const char *cert, const char *key);
// The identity labelled `label` (exact match), or null.
const VtqIdentity *vtq_keydb_find(const VtqKeyDb *db, const char *label);

// Stash files: the first line "korv-stash 1", the second the password masked and written in
// hexadecimal. The mask only keeps the password from being read at a glance; the protection is
// the file's mode, so a stash file is refused unless it is a regular file owned by the reading
// user that nobody else may read or write.
//
// vtq_stash_read fills pw (NUL-terminated) and gives 0, or VTQ_KEYFILE_OPEN,
// VTQ_PERMISSION_DENIED (mode or owner), VTQ_KEYFILE_FORMAT, VTQ_INVALID_LENGTH (does not fit).
int vtq_stash_read(const char *path, char *pw, size_t size);
// Creates or replaces the file with mode 0600. 0 or an errno value.
int vtq_stash_write(const char *path, const char *pw);

#endif
