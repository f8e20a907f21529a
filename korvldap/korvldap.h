// libkorvldap: the functions a host application calls to talk to LDAP version 3 servers.
// Records are opaque: a host holds pointers to them and releases what it receives with the
// matching release function named beside each call.
#ifndef KORVLDAP_H
#define KORVLDAP_H

struct ldap;       // a session handle
struct ldapmsg;    // one message of a result chain
struct berelement; // the attribute iterator of korv_ldap_first_attribute

#if defined(KORVLDAP_BUILDING)
#define KORV_LDAP_API __attribute__((visibility("protected")))
#else
#define KORV_LDAP_API
#endif

// Secure transport. Before korv_ldap_ssl_client_init: FIPS mode (1 on, 0 off) for the
// environments built afterwards; always 0.
KORV_LDAP_API int korv_ldap_ssl_set_fips_mode_np(int on);
// Builds the process's security environment once: the key database (a PKCS #12 file; null for
// the default), its password (null: the stash file beside it, the database name with the
// extension "sth"), the session time-out in seconds (0: 43200, at most 86400). 0, 112 when it
// was done before, or a code of korv_ldap_err2string; *reason (may be null) gets the toolkit's
// code of the failure.
KORV_LDAP_API int korv_ldap_ssl_client_init(char *keyring, char *keyring_pw, int timeout,
                                            int *reason);
// A session whose connections are all TLS; port 0 means 389, as for korv_ldap_init (pass 636 for
// the usual ldaps port). cert_label names the client identity in the key database, or null for
// none. Null before korv_ldap_ssl_client_init.
KORV_LDAP_API ldap *korv_ldap_ssl_init(char *host, int port, const char *cert_label);
// Creates a session handle without contacting the server; released only by korv_ldap_unbind.
KORV_LDAP_API ldap *korv_ldap_init(char *host, int port);
KORV_LDAP_API int korv_ldap_set_option(ldap *ld, int option, const void *value);
KORV_LDAP_API int korv_ldap_simple_bind_s(ldap *ld, const char *dn, const char *password);
KORV_LDAP_API int korv_ldap_unbind(ldap *ld);
// The chain in *res is the caller's, released with korv_ldap_msgfree.
KORV_LDAP_API int korv_ldap_search_s(ldap *ld, const char *base, int scope, const char *filter,
                                     char **attrs, int attrsonly, ldapmsg **res);
KORV_LDAP_API int korv_ldap_count_entries(ldap *ld, ldapmsg *chain);
KORV_LDAP_API ldapmsg *korv_ldap_first_entry(ldap *ld, ldapmsg *chain);
// The DN is the caller's, released with korv_ldap_memfree.
KORV_LDAP_API char *korv_ldap_get_dn(ldap *ld, ldapmsg *entry);
// Names are the caller's (korv_ldap_memfree); *ber is released with korv_ldap_ber_free.
KORV_LDAP_API char *korv_ldap_first_attribute(ldap *ld, ldapmsg *entry, berelement **ber);
KORV_LDAP_API char *korv_ldap_next_attribute(ldap *ld, ldapmsg *entry, berelement *ber);
// The array is the caller's, released with korv_ldap_value_free.
KORV_LDAP_API char **korv_ldap_get_values(ldap *ld, ldapmsg *entry, const char *attr);
KORV_LDAP_API int korv_ldap_msgfree(ldapmsg *chain);
KORV_LDAP_API void korv_ldap_memfree(char *mem);
KORV_LDAP_API void korv_ldap_ber_free(berelement *ber);
KORV_LDAP_API void korv_ldap_value_free(char **vals);
// The text is static and never released.
KORV_LDAP_API char *korv_ldap_err2string(int err);
KORV_LDAP_API int korv_ldap_get_errno(ldap *ld);
KORV_LDAP_API int korv_ldap_set_iconv_local_charset(char *charset);
KORV_LDAP_API int korv_ldap_count_values(char **vals);
// Builds a new security environment for the sessions made afterwards (those made before keep
// theirs); arguments and results as korv_ldap_ssl_client_init.
KORV_LDAP_API int korv_ldap_ssl_environment_init(const char *keyring, const char *keyring_pw,
                                                 int timeout, int *reason);

extern "C" {
void libkorvldap_print_verid();
void libkorvldap_sprintf_verid();
}

#endif
