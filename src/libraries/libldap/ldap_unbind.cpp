// Ending a session: ldap_unbind marks the handle, waits on ld_op_cond until every running
// operation has ended, and only then releases it, so no operation sees its handle vanish.
#include "ldap_unbind.h"

#include <stdlib.h>
#include <string.h>

#include "debug.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_init.h"
#include "ldap_lock.h"

static const char ldap_src[] = "src/libraries/libldap/ldap_unbind";

int ldap_unbind(LDAP *ld) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_unbind: ld(%p)\n", (void *)ld);
    if (ld == nullptr)
        return LDAP_PARAM_ERROR;
    if (!isValidLDAPdescriptor(ld)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "INVALID: ldap_unbind: bad ld provided ld(%p)\n", (void *)ld);
        return LDAP_PARAM_ERROR;
    }
    if (ldap_mutex_lock_traced(&ld->ld_mutex, ldap_src, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return LDAP_MUTEX_ERROR;
    }
    // The mark stops new operations; those already counted end under ld_mutex from now on and
    // the last one wakes this thread (ldap_start_operation).
    ld->ld_active_ops.fetch_or(LDAP_OPS_UNBINDING, std::memory_order_acq_rel);
    while (ld->ld_active_ops.load(std::memory_order_acquire) != LDAP_OPS_UNBINDING) {
        int rc = pthread_cond_wait(&ld->ld_op_cond, &ld->ld_mutex);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldap_unbind: pthread_cond_wait failed. errno %d\n", rc);
            ldap_mutex_unlock_traced(&ld->ld_mutex, ldap_src, __LINE__);
            return LDAP_MUTEX_ERROR;
        }
    }
    ldap_mutex_unlock_traced(&ld->ld_mutex, ldap_src, __LINE__);
    ldap_ld_free(ld);
    return LDAP_SUCCESS;
}

int ldap_unbind_s(LDAP *ld) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_unbind_s\n");
    return ldap_unbind(ld);
}

int ldap_unbind_ext(LDAP *ld, LDAPControl **server_controls, LDAPControl **client_controls) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_unbind_ext\n");
    return ldap_unbind(ld);
}

char *ldap_get_default_config_path(char separator) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_get_default_config_path() called\n");
    static const char dir[] = LDAP_INSTALL_DIR;
    char *path = (char *)malloc(sizeof dir + 4);
    if (path != nullptr) {
        memcpy(path, dir, sizeof dir - 1);
        path[sizeof dir - 1] = separator;
        memcpy(path + sizeof dir, "etc", 4);
    }
    return path;
}
