// Binds: simple binds in all their forms and SASL binds (EXTERNAL encoded here, any other
// mechanism handed to the SASL plug-in configured for it, else sent to the server as given), the
// bind details kept on the handle for referral re-binds, and the rebind procedure.
#ifndef KORV_LDAP_BIND_H
#define KORV_LDAP_BIND_H

#include "ldap_int.h"
#include "ldap_pblock.h"

#define LDAP_AUTH_SIMPLE 0x80
#define LDAP_AUTH_SASL 2

// Message id, or -1 with the code on the handle.
int ldap_simple_bind(LDAP *ld, const char *dn, const char *password);
int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *password);
// conn null means the calling thread's default connection; *msgidp is -1 on failure.
int ldap_simple_bind_direct(LDAP *ld, const char *dn, const char *password, LDAPControl **sctrls,
                            int *msgidp, struct LDAPConn *conn);
int ldap_bind(LDAP *ld, const char *dn, const char *password, int method);
int ldap_bind_s(LDAP *ld, const char *dn, const char *password, int method);
int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                   LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
// *servercredp is the caller's, released with ber_bvfree.
int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                     LDAPControl **sctrls, LDAPControl **cctrls, struct berval **servercredp);
int ldap_sasl_bind_int(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                       LDAPControl **sctrls, LDAPControl **cctrls, struct berval **servercredp,
                       int async, int *msgidp);
int ldap_sasl_bind_direct(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                          LDAPControl **sctrls, int *msgidp, struct LDAPConn *conn);
int ldap_sasl_bind_encode_and_send(LDAP *ld, const char *dn, const char *mechanism,
                                   struct berval *cred, LDAPControl **sctrls, int *msgidp,
                                   struct LDAPConn *conn);
// Runs the bind through the SASL plug-in configured for the mechanism and records its result: the
// plug-in's code, or 12 (no plug-in or no bind function) or 192 (no configuration file), after
// which the caller sends the bind itself. Asynchronous GSSAPI plug-ins give the message id.
int ldap_sasl_bind_call_plugin(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                               LDAPControl **sctrls, LDAPControl **cctrls,
                               struct berval **servercredp, int async, int *msgidp);
// The library's function table, as it is placed in every block handed to a plug-in.
const LDAPPluginFuncs *ldap_plugin_funcs(void);
// Takes ld_mutex.
void update_ld_with_bind_info(LDAP *ld, int method, const char *mechanism, LDAPControl **sctrls,
                              LDAPControl **cctrls, struct berval *cred);
void ldap_set_rebind_proc(LDAP *ld, LDAP_REBINDPROC_CALLBACK proc);
void ldap_set_rebind_proc_direct(LDAP *ld, LDAP_REBINDPROC_CALLBACK proc);

#endif
