// Modify requests, and the steps every update operation shares (add, modify, delete, modify DN,
// compare): the handle, argument and control checks inside the operation bracket, encoding on
// the calling thread's default connection, sending, and the wait of the synchronous forms.
#ifndef KORV_LDAP_MODIFY_H
#define KORV_LDAP_MODIFY_H

#include <stddef.h>

#include "ldap_int.h"

// Operation codes of a modification (mod_op, possibly or-ed with LDAP_MOD_BVALUES).
#define LDAP_MOD_ADD 0x00
#define LDAP_MOD_DELETE 0x01
#define LDAP_MOD_REPLACE 0x02
#define LDAP_MOD_INCREMENT 0x03

// Writes one request for message id up to its controls ("{it{..." with the operation left
// open as far as the controls need it closed); -1 when the encoding failed.
typedef int (*LDAPUpdateEncoder)(BerElement *ber, int id, const void *args);

// What an update operation hands to the shared steps.
struct LDAPUpdateRequest {
    const char *ur_name;         // the function's name, for traces
    int ur_type;                 // request tag (LDAP_REQ_ADD, ...)
    int ur_valid;                // 0: the caller's arguments are unusable (89, nothing sent)
    size_t ur_size;              // octets the request is expected to take, controls aside
    LDAPUpdateEncoder ur_encode; // writes the request
    const void *ur_args;         // the operation's own arguments, for ur_encode
};

// Sends the request inside an operation bracket; its final result comes with ldap_result under
// *msgidp (-1 on failure) and is parsed with ldap_parse_result. Client controls are checked (a
// critical one gives 12), never sent; a null server list sends the handle's defaults. 0 or the
// code, recorded on ld.
int ldap_update_send(LDAP *ld, const struct LDAPUpdateRequest *req, LDAPControl **sctrls,
                     LDAPControl **cctrls, int *msgidp);
// Sends and waits for the final result without time limit: the server's result code, recorded
// on ld with its matched DN and text (5 and 6 for a compare), or the library's code.
int ldap_update_s(LDAP *ld, const struct LDAPUpdateRequest *req, LDAPControl **sctrls,
                  LDAPControl **cctrls);

// Checks a null-terminated modification list (a type on every record; for modify, operation
// codes 0 to 3) and adds the octets its encoding takes to *size. 1 when usable, else 0.
int ldap_mods_usable(LDAPMod **mods, int for_modify, size_t *size);
// Writes the values of one modification: berval values as they stand, string values translated
// as the element's strings are. 0 or -1.
int put_mod_values(BerElement *ber, const LDAPMod *mod);

// Modify. String values are translated like every string of the request; values of records
// marked LDAP_MOD_BVALUES are sent as they stand. The plain form returns the message id, or -1.
int ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods);
int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls,
                    LDAPControl **cctrls, int *msgidp);
int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods);
int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls,
                      LDAPControl **cctrls);

#endif
