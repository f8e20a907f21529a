// Search requests and the string filter encoder: the parenthesised prefix notation of filters
// turned into their protocol encoding inside a fast BER element. Also the steps around the
// encoding that binds and searches share: a message id and an element, then filing and writing.
#ifndef KORV_LDAP_SEARCH_H
#define KORV_LDAP_SEARCH_H

#include <sys/time.h>

#include "ldap_int.h"

// Message id, or -1 with the code on the handle.
int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                int attrsonly);
int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                    int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                    struct timeval *timeout, int sizelimit, int *msgidp);
// conn null means the calling thread's default connection.
int ldap_search_ext_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                           int attrsonly, LDAPControl **sctrls, int sizelimit,
                           struct timeval *timeout, int *msgidp, struct LDAPConn *conn);
// The synchronous forms set *res whenever the wait delivered a chain, also when the result
// code is an error; the chain is the caller's, released with ldap_msgfree.
int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                      int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                      struct timeval *timeout, int sizelimit, LDAPMessage **res);
int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                  int attrsonly, LDAPMessage **res);
int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                   int attrsonly, struct timeval *timeout, LDAPMessage **res);

// Filter encoding: 0 or -1. The outermost call (nested 0) translates the text to UTF-8 unless
// the element asks for untranslated strings.
int put_filter(BerElement *ber, const char *filter, int nested);
int put_filter_list(BerElement *ber, char *list);
// Position after the complex filter's closing parenthesis, or null.
char *put_complex_filter(BerElement *ber, char *op, unsigned tag);
int put_simple_filter(BerElement *ber, const char *text);
int put_substring_filter(BerElement *ber, const char *type, char *value);
int put_extensible_filter(BerElement *ber, char *left, char *value);
// Unescapes text in place; *len receives the byte count (zero bytes included).
int compress_hex(char *text, long *len);
// text is just after an opening parenthesis; the matching ')' or null.
char *find_right_paren(char *text);
void ldap_scan_for_operator_anomalies(char *text);
int xdigit_utf8_to_nibble(int c);

#endif
