// Extended operations: sending a request name and value and reading the extended response, the
// directory server's transactions, online backup and restore, the builders of the request
// values of the server's other extended operations, and the effective password policy response.
#ifndef KORV_LDAP_EXOPS_H
#define KORV_LDAP_EXOPS_H

#include "ldap_int.h"

#define LDAP_EXOP_START_TLS "1.3.6.1.4.1.1466.20037"
#define LDAP_EXOP_START_TRANSACTION "1.3.18.0.2.12.5"
#define LDAP_EXOP_END_TRANSACTION "1.3.18.0.2.12.6"
#define LDAP_EXOP_PREPARE_TRANSACTION "1.3.18.0.2.12.64"
#define LDAP_EXOP_EFFECTIVE_PWDPOLICY "1.3.18.0.2.12.77"
#define LDAP_EXOP_BACKUP_RESTORE "1.3.18.0.2.12.81"

// One attribute of the effective password policy: its name and null-terminated values.
struct LDAPPwdPolicyAttr {
    char *ppa_name;
    char **ppa_values;
};
// Slots of the attribute array: at most one less are filled, the last is the terminating null.
#define LDAP_PWDPOLICY_ATTR_SLOTS 24

// Sends the request; the response comes with ldap_result under *msgidp (-1 on failure). The
// value stays the caller's. Client controls are checked (a critical one gives 12), never sent;
// a null server list sends the handle's default controls. 0 or the code, recorded on ld.
int ldap_extended_operation(LDAP *ld, const char *oid, struct berval *value, LDAPControl **sctrls,
                            LDAPControl **cctrls, int *msgidp);
// The same inside an operation the caller has started.
int ldap_extended_operation_int(LDAP *ld, const char *oid, struct berval *value,
                                LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
// Encodes and sends on conn (null: the calling thread's default connection) with the server
// controls as given.
int ldap_extended_operation_direct(LDAP *ld, const char *oid, struct berval *value,
                                   LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp,
                                   struct LDAPConn *conn);
// Sends and waits for the response without time limit. *retoidp (ldap_memfree) and *retdatap
// (ber_bvfree) get the response's name and value when it sent them; either may be null. The
// server's result code, recorded on ld with its matched DN and text, or the library's code.
int ldap_extended_operation_s(LDAP *ld, const char *oid, struct berval *value, LDAPControl **sctrls,
                              LDAPControl **cctrls, char **retoidp, struct berval **retdatap);

// Transaction values; released with ber_bvfree. Null for a null identifier or without memory.
struct berval *createTransIDReqVal(const char *tran_id);
struct berval *createEndTransIDReqVal(const char *tran_id, int abort_flag);
// Transactions. The synchronous start gives the server's identifier in *tran_id (ber_bvfree).
// End and prepare give 80 when their value cannot be built; nothing is sent then.
int ldap_start_transaction(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
int ldap_start_transaction_s(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls,
                             struct berval **tran_id);
int ldap_end_transaction(LDAP *ld, const char *tran_id, int abort_flag, LDAPControl **sctrls,
                         LDAPControl **cctrls, int *msgidp);
int ldap_end_transaction_s(LDAP *ld, const char *tran_id, int abort_flag, LDAPControl **sctrls,
                           LDAPControl **cctrls);
int ldap_prepare_transaction(LDAP *ld, const char *tran_id, LDAPControl **sctrls,
                             LDAPControl **cctrls, int *msgidp);
int ldap_prepare_transaction_s(LDAP *ld, const char *tran_id, LDAPControl **sctrls,
                               LDAPControl **cctrls);
// A new zero-terminated copy of the identifier (ldap_memfree), or null.
char *ldap_get_tran_id(struct berval *tran_id_bv);

// Online backup and restore. *result starts at 5 (backup) or 10 (restore) and becomes the
// server's operation result when its response names the operation and carries a value.
int ldap_backup(LDAP *ld, int *result);
int ldap_restore(LDAP *ld, int *result);
// Decodes "{i" from the response value: 0, or -1.
int decode_backup_restore_result(struct berval *value, int *result);

// Request values of the server's extended operations, each a new berval (ber_bvfree) or null.
struct berval *ldap_create_user_type_request(void);
struct berval *ldap_create_account_status_request(const char *dn);
struct berval *ldap_create_group_eval_request(const char *dn, char **attributes);
struct berval *ldap_create_effective_pwdpolicy_request(const char *dn);
struct berval *ldap_create_resume_role_request(int n, const char *a, const char *b);
struct berval *ldap_create_get_file_request(int n, const char *name);
struct berval *ldap_create_online_backup_request(const char *directory);
struct berval *ldap_create_locate_entry_request(const char *dn);
struct berval *ldap_create_password_policy_bind_init_request(const char *bind_dn);
struct berval *ldap_create_password_policy_bind_finalize_request(const char *bind_dn, int n);
struct berval *ldap_create_end_transaction_request(const char *tran_id, int abort_flag);
struct berval *ldap_create_commit_transaction_request(const char *tran_id);
struct berval *ldap_create_abort_transaction_request(const char *tran_id);
struct berval *ldap_create_prepare_transaction_request(const char *tran_id);

// Decodes the effective password policy response. *attrs gets a null-terminated array of
// LDAP_PWDPOLICY_ATTR_SLOTS slots and *dns a null-terminated DN array (null when none came);
// both are released with ldap_free_effective_pwdpolicy_response. 0, 89, 90 or 84; on failure
// both outputs are null.
int ldap_parse_effective_pwdpolicy_response(const char *oid, struct berval *value,
                                            struct LDAPPwdPolicyAttr ***attrs, char ***dns);
void ldap_free_effective_pwdpolicy_response(struct LDAPPwdPolicyAttr **attrs, char **dns);

#endif
