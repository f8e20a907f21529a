// The per-user information file: a default bind DN, a password protected under a caller's key,
// and the network domain that server discovery appends to service names. One file holds
// records for several users; each process works on the record named after its own user.
//
// File layout: records one after another until end of file, no header.
//   offset  size  field
//   0       1     name length n (0-255)
//   1       n     user name, no terminator
//   then three values: network domain, default DN, protected password; each is
//           1     present flag (0 or 1)
//           4     length m, big-endian (older files: 8 octets, of which the last 4 count)
//           m     value octets                     (length and value only when present)
// A length of 65536 or more is invalid. Writing always uses 4-octet lengths.
//
// Protected password blob of S octets for a secret of len octets:
//   0       20    random salt
//   20      4     L = len + 4, big-endian          } XORed with the key stream
//   24      len   the secret                       }
//   24+len        random filler up to S-21
//   S-20    20    SHA-1 over the key (as UTF-16BE) and octets 0..S-21, before encryption
#ifndef KORV_LDAP_USERINFO_H
#define KORV_LDAP_USERINFO_H

#include <stddef.h>

enum { UI_NETWORK_DOMAIN = 0, UI_DEFAULT_DN = 1, UI_PASSWORD = 2, UI_VALUES = 3 };

struct UserInfoValue {
    int uv_present;
    unsigned char *uv_val; // owned
    size_t uv_len;
};

// One user's record; a file reads into a singly linked list of them.
struct UserInfoRecord {
    char *ui_name; // owned, zero-terminated
    struct UserInfoValue ui_values[UI_VALUES];
    struct UserInfoRecord *ui_next;
};

// path null: the default file "%s/ldap_user_info" under the user's home directory (or the file
// named by "ZUNLDAP_USER_INFO_FILE"). Every function returns 0 or a result code.
int ldap_default_dn_set(const char *dn, const char *path);
// *dn is the caller's, released with ldap_memfree; null with 32 when there is no value.
int ldap_default_dn_get(char **dn, const char *path);
int ldap_network_domain_set(const char *domain, const char *path);
// *domain is the caller's, released with ldap_memfree; null with 32 when there is no value.
int ldap_network_domain_get(char **domain, const char *path);
int ldap_password_set(const char *key, const char *password, int length, const char *path);
// *password (zero-terminated, *length octets before the terminator) is the caller's.
int ldap_password_get(const char *key, char **password, int *length, const char *path);

// Parses a whole file image into records (0, 21 or 90); *records is null on failure.
int ldap_user_info_parse(const unsigned char *data, size_t len, struct UserInfoRecord **records);
void ldap_user_info_free(struct UserInfoRecord *records);

// Protects len octets of secret under key with random octets drawn from rand_r(seed).
// *blob is the caller's, released with free.
int ldap_protect_password(const char *key, const unsigned char *secret, size_t len, unsigned *seed,
                          unsigned char **blob, size_t *blob_len);
// Recovers the secret of a blob; a wrong key or a damaged blob gives a decoy word, always the
// same for the same blob and key. *secret (zero-terminated) is the caller's, released with free.
int ldap_recover_password(const char *key, const unsigned char *blob, size_t blob_len,
                          char **secret, size_t *secret_len);

#endif
