// Distinguished names: the entry DN of a search entry, a strict parser of the RFC 2253 string
// form into RDNs and AVAs, and the explode and user-friendly-name functions built on it.
#ifndef KORV_LDAP_DN_H
#define KORV_LDAP_DN_H

#include "ldap_int.h"

// One AVA: attribute type as written and the value in its minimal (unescaped, decoded) form.
struct ldapRDN {
    char *type;  // owned
    char *value; // owned
};

// A node of the AVA list of one RDN.
struct ldapRDN_elem {
    struct ldapRDN *rdn;
    struct ldapRDN_elem *next;
};

// One RDN.
struct ldapDN_elem {
    struct ldapRDN_elem *rdn_elems;
    int rdn_count;
    struct ldapDN_elem *next; // next RDN, leftmost first
};

// A parsed DN.
struct ldapDN {
    struct ldapDN_elem *dn_elems;
    int dn_count;
    char *dn_string; // normal form, owned
    char *dn_upper;  // normal form in upper case, owned
};

// Parse modes: AVAs in the order written, or sorted by type and value.
#define LDAP_DN_MODE_ASIS 98
#define LDAP_DN_MODE_SORTED 99

// Parser codes beyond 0 (success) and 90 (no memory).
#define DN_ERR_BAD_CHAR 1
#define DN_ERR_BAD_ESCAPE 2
#define DN_ERR_BAD_HEXPAIR 3
#define DN_ERR_BAD_HEXVALUE 4
#define DN_ERR_SPECIAL 6
#define DN_ERR_BAD_OID 7
#define DN_ERR_AFTER_QUOTE 9
#define DN_ERR_NO_VALUE (-1)

// The entry's DN as a new string (ldap_memfree), or null with 89 or 84 on the handle.
char *ldap_get_dn(LDAP *ld, LDAPMessage *entry);
int ldap_is_dns_dn(const char *dn);

// The parsed form is released with free_ldapDN_esc; *code is 0 on success. Null only when no
// memory was left for the record or the working copy.
struct ldapDN *parseDN_esc(const char *dn, int mode, int *code);
char *parseRDN_esc(char *pos, struct ldapDN_elem *elem, int mode, int *code);
char *find_end_attr_type_esc(char **pos, char **type_end, int *code);
char *find_end_attr_value_esc(char **pos, char **last, int *code);
// The result is a new string even when *code is set (what was copied so far).
char *minAttrValue_esc(const char *text, int *code);
int hexval(int c);
unsigned long convert_hex(const char *text, int octets);
char *BuildDNString_esc(struct ldapDN *dn, int *code);
// New strings, released with free.
char *BuildRDNString_esc(struct ldapRDN_elem *first, int *code, int values_only);
char *BuildSimpleRDNString(struct ldapRDN *rdn, int *code, int values_only);

// Arrays are the caller's, released with ldap_value_free.
char **ldap_explode_dn(const char *dn, int values_only);
char **ldap_explode_rdn(const char *rdn, int values_only);
char **ldap_explode_dns(const char *name);
char **ldap_explode_dns2(const char *text, int d1, int d2);
// New strings, released with ldap_memfree.
char *ldap_dn2ufn(const char *dn);
char *ldap_dn2ufn2(struct ldapDN *dn, int *code);

struct ldapDN *new_ldapDN_esc(void);
struct ldapDN_elem *new_ldapDN_elem_esc(void);
struct ldapRDN_elem *new_ldapRDN_elem_esc(void);
struct ldapRDN *new_ldapRDN_esc(const char *type, const char *value);
void insert_ldapDN_elem_esc(struct ldapDN *dn, struct ldapDN_elem *elem);
int insert_ldapRDN_elem_esc(struct ldapDN_elem *elem, struct ldapRDN *rdn, int mode);
void free_ldapDN_esc(struct ldapDN *dn);
void free_ldapDN_elem_esc(struct ldapDN_elem *elem);
void free_ldapRDN_elem_esc(struct ldapRDN_elem *node);
void free_ldapRDN_esc(struct ldapRDN *rdn);
void dn_upcase(char *text);

#endif
