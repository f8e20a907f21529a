// LDAP URLs (ldap://host:port/dn?attributes?scope?filter and the "ldaps" scheme).
#ifndef KORV_LDAP_URL_H
#define KORV_LDAP_URL_H

#include "ldap_int.h"

// 1 when `url` begins (after an optional "<" and "URL:") with "ldap://" or "ldaps://".
int ldap_is_ldap_url(const char *url);
// Parses `url` into a new record the caller releases with ldap_free_urldesc. The defaults are
// filled in: port 389 ("ldap") or 636 ("ldaps"), scope base, filter "(objectClass=*)".
// 0, or 96 (not an LDAP URL), 21 (port not decimal), 98 (bad scope), 99 (no memory) with *out
// null and nothing allocated.
int ldap_url_parse(const char *url, LDAPURLDesc **out);
// The same without defaults: an unwritten port is -1 ("ldap") or -2 ("ldaps"), an unwritten
// scope -1, an unwritten filter null.
int ldap_url_parse_internal(const char *url, LDAPURLDesc **out);
void ldap_free_urldesc(LDAPURLDesc *desc);
// Steps *url over "<", "URL:" and the scheme's "://". `enclosed` receives 1 after a "<",
// `secure` (when not null) 1 for "ldaps". With `copy` set, desc->lud_scheme receives a copy of
// the scheme as written (null when memory runs out). 1 for an LDAP URL, else 0.
int skip_url_prefix(const char **url, LDAPURLDesc *desc, int *enclosed, int *secure, int copy);
// Replaces every "%XX" escape in place; an escape cut short by the end drops out.
void hex_unescape(char *s);
int unhex(char c);
// 1 when every character is a decimal digit (an empty string counts); 0 for null.
int check_int(const char *s);

#endif
