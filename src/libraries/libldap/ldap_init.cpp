// Session handles: ldap_init resolves the host argument (a host list, an LDAP URL or the local
// machine), builds the handle with its default connection, locks and default options. The
// eye-catcher check and the operation bracket let ldap_unbind wait for running operations.
#include "ldap_init.h"

#include <atomic>
#include <climits>
#include <stdlib.h>
#include <string.h>

#include "debug.h"
#include "ldap_error.h"
#include "ldap_lock.h"

static const char ldap_src[] = "src/libraries/libldap/ldap_init";

static const char eyecatcher[8] = {'L', 'D', 'A', 'P', ' ', 'H', 'D', 'L'};

// -1 until the first invalid handle is met; then the level read from the environment.
static std::atomic<int> handle_invalid_level{-1};

static int get_handle_invalid_level(void) {
    int level = handle_invalid_level.load(std::memory_order_acquire);
    if (level >= 0)
        return level;
    level = 0;
    char *value = ldap_getenv("ZUNLDAP_HANDLE_INVALID_LEVEL");
    if (value != nullptr && value[0] != '\0') {
        long n = strtol(value, nullptr, 10);
        level = n > 0 ? (n > INT_MAX ? INT_MAX : (int)n) : 0;
    }
    free(value);
    handle_invalid_level.store(level, std::memory_order_release);
    return level;
}

// Callers may hand back a handle they have already released. Its eye-catcher is read without
// the address checker's instrumentation so that such a handle is refused like any other
// invalid one. `head` receives the block's first four bytes when not null.
__attribute__((no_sanitize("address"))) static int eyecatcher_matches(const LDAP *ld,
                                                                      uint32_t *head) {
    const volatile unsigned char *p = (const volatile unsigned char *)ld->ld_eyecatcher;
    unsigned char bytes[8];
    for (int i = 0; i < 8; i++)
        bytes[i] = p[i];
    if (head != nullptr)
        memcpy(head, bytes, sizeof *head);
    return memcmp(bytes, eyecatcher, sizeof eyecatcher) == 0;
}

int isValidLDAPdescriptor(LDAP *ld) {
    if (ld == nullptr)
        return 0;
    uint32_t head = 0;
    if (eyecatcher_matches(ld, &head))
        return 1;
    LDAP_TRACE(LDAP_TRC_ERROR, "ERROR: ldap_ld_free:EYECATCHER INVALID ld(%p)  [%lX]\n", (void *)ld,
               (unsigned long)head);
    if (get_handle_invalid_level() > 0)
        abort();
    return 0;
}

int ldap_start_operation(LDAP *ld) {
    if (ld == nullptr || !eyecatcher_matches(ld, nullptr)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Invalid ld in ldap_start_operation\n");
        return LDAP_PARAM_ERROR;
    }
    if (ldap_mutex_lock_traced(&ld->ld_mutex, ldap_src, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return LDAP_MUTEX_ERROR;
    }
    int rc = LDAP_SUCCESS;
    if (ld->ld_unbind_started == 1) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_start_operation: unbind started\n");
        rc = LDAP_PARAM_ERROR;
    } else {
        ld->ld_active_ops++;
    }
    ldap_mutex_unlock_traced(&ld->ld_mutex, ldap_src, __LINE__);
    return rc;
}

void ldap_end_operation(LDAP *ld) {
    if (ld == nullptr || !eyecatcher_matches(ld, nullptr)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Invalid ld(%p) in ldap_end_operation\n", (void *)ld);
        return;
    }
    if (ldap_mutex_lock_traced(&ld->ld_mutex, ldap_src, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return;
    }
    if (ld->ld_active_ops > 0)
        ld->ld_active_ops--;
    pthread_cond_broadcast(&ld->ld_op_cond);
    ldap_mutex_unlock_traced(&ld->ld_mutex, ldap_src, __LINE__);
}
