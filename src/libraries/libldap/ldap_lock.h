// The library's process-wide locks and the traced mutex primitives every area uses.
// The four global locks are created once, on first use, and live for the process.
#ifndef KORV_LDAP_LOCK_H
#define KORV_LDAP_LOCK_H

#include <pthread.h>

// Creates a mutex and traces "MUTEX %p %s %d\n" with its address and the source location.
// Gives the pthread_mutex_init result.
int ldap_mutex_init_traced(pthread_mutex_t *mutex, const char *file, int line);
// Take or release a mutex; a failure is traced with the source location at LDAP_TRC_ERROR.
// Give the pthread result (0 on success); callers record 129 where their contract says so.
int ldap_mutex_lock_traced(pthread_mutex_t *mutex, const char *file, int line);
int ldap_mutex_unlock_traced(pthread_mutex_t *mutex, const char *file, int line);

void ldap_init_all_global_mutex(void);
// Failures are traced and otherwise ignored: the caller goes on as if it held the lock.
void ldap_lock_def_ld_mutex(void);
void ldap_unlock_def_ld_mutex(void);
void ldap_lock_sasl_pb_mutex(void);
void ldap_unlock_sasl_pb_mutex(void);
void ldap_lock_ssl_mutex(void);
void ldap_unlock_ssl_mutex(void);
void ldap_lock_xlate_mutex(void);
void ldap_unlock_xlate_mutex(void);

#endif
