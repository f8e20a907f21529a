// The exported layer: each korv_ldap_* function hands its arguments unchanged to the internal
// function of the same meaning and returns its result unchanged.
#include "korvldap/korvldap.h"

#include "ldap_bind.h"
#include "ldap_charset.h"
#include "ldap_dn.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_load.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_search.h"
#include "ldap_ssl.h"
#include "ldap_unbind.h"
#include "ldap_values.h"

// Passes the host's calls on to the library's internal functions without checks, locks or state of
// its own, so what a null argument or an error means is settled one layer down. A host first makes
// a session with korv_ldap_init or, once the security environment exists, korv_ldap_ssl_init, then
// binds, searches, walks the result chain by entry and attribute, and unbinds at the end. Apart
// from the two verid symbols, the functions have C++ linkage, so their exported names carry the
// parameter types and changing a parameter changes the symbol.
int korv_ldap_ssl_set_fips_mode_np(int on) {
    return ldap_ssl_set_fips_mode_np(on);
}

int korv_ldap_ssl_client_init(char *keyring, char *keyring_pw, int timeout, int *reason) {
    return ldap_ssl_client_init(keyring, keyring_pw, timeout, reason);
}

// Takes const strings where korv_ldap_ssl_client_init takes plain ones; the difference is part of
// both mangled names, so neither signature can be changed to match the other without breaking
// hosts already linked.
int korv_ldap_ssl_environment_init(const char *keyring, const char *keyring_pw, int timeout,
                                   int *reason) {
    return ldap_ssl_environment_init(keyring, keyring_pw, timeout, reason);
}

ldap *korv_ldap_ssl_init(char *host, int port, const char *cert_label) {
    return ldap_ssl_init(host, port, cert_label);
}

ldap *korv_ldap_init(char *host, int port) {
    return ldap_init(host, port);
}

int korv_ldap_set_option(ldap *ld, int option, const void *value) {
    return ldap_set_option(ld, option, value);
}

int korv_ldap_unbind(ldap *ld) {
    return ldap_unbind(ld);
}

int korv_ldap_msgfree(ldapmsg *chain) {
    return ldap_msgfree(chain);
}

void korv_ldap_memfree(char *mem) {
    ldap_memfree(mem);
}

void korv_ldap_ber_free(berelement *ber) {
    ldap_ber_free(ber);
}

void korv_ldap_value_free(char **vals) {
    ldap_value_free(vals);
}

// The text is static; the exported signature hands it out without const.
char *korv_ldap_err2string(int err) {
    // The cast changes the type and nothing else, so the pointer must be neither written through
    // nor passed to korv_ldap_memfree.
    return const_cast<char *>(ldap_err2string(err));
}

int korv_ldap_get_errno(ldap *ld) {
    return ldap_get_errno(ld);
}

int korv_ldap_set_iconv_local_charset(char *charset) {
    return ldap_set_iconv_local_charset(charset);
}

int korv_ldap_count_values(char **vals) {
    return ldap_count_values(vals);
}

int korv_ldap_simple_bind_s(ldap *ld, const char *dn, const char *password) {
    return ldap_simple_bind_s(ld, dn, password);
}

int korv_ldap_search_s(ldap *ld, const char *base, int scope, const char *filter, char **attrs,
                       int attrsonly, ldapmsg **res) {
    return ldap_search_s(ld, base, scope, filter, attrs, attrsonly, res);
}

int korv_ldap_count_entries(ldap *ld, ldapmsg *chain) {
    return ldap_count_entries(ld, chain);
}

ldapmsg *korv_ldap_first_entry(ldap *ld, ldapmsg *chain) {
    return ldap_first_entry(ld, chain);
}

char *korv_ldap_get_dn(ldap *ld, ldapmsg *entry) {
    return ldap_get_dn(ld, entry);
}

char *korv_ldap_first_attribute(ldap *ld, ldapmsg *entry, berelement **ber) {
    return ldap_first_attribute(ld, entry, ber);
}

char *korv_ldap_next_attribute(ldap *ld, ldapmsg *entry, berelement *ber) {
    return ldap_next_attribute(ld, entry, ber);
}

char **korv_ldap_get_values(ldap *ld, ldapmsg *entry, const char *attr) {
    return ldap_get_values(ld, entry, attr);
}

extern "C" {
// Calling either function has no effect. The extern "C" block gives them unmangled names, and the
// attribute exports them even when the build hides symbols by default.
__attribute__((visibility("default"))) void libkorvldap_print_verid() {}
__attribute__((visibility("default"))) void libkorvldap_sprintf_verid() {}
}

// The product notice; nothing in the library calls it.
const char *const *libkorvldap_copyright_array() {
    // The closing null ends the array, so a reader walks it without a count: nine text lines, then
    // null. Static storage keeps the returned pointer valid for as long as the library is loaded.
    static const char *const lines[] = {
        "+----------------------------------------------------------------------+",
        "| libkorvldap - LDAP version 3 client library                          |",
        "|                                                                      |",
        "| Copyright (c) 2026 The libkorvldap developers.                       |",
        "| All rights reserved.                                                 |",
        "|                                                                      |",
        "| Licensed for use by host applications under the terms shipped with   |",
        "| this library.                                                        |",
        "+----------------------------------------------------------------------+",
        nullptr};
    return lines;
}
