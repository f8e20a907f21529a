// Process-wide locks: the default option record, SASL plug-in registration, the secure-socket
// toolkit and translation code-page selection. Also the traced mutex primitives, so that every
// failed lock operation in the library is reported the same way.
#include "ldap_lock.h"

#include <atomic>

#include "debug.h"

// Creates four process-wide mutexes on demand and gives each a lock and unlock pair that traces
// failures. A lock call goes through lock_global, which runs the one-time setup when the flag is
// still 0 and then takes the mutex; an unlock call goes straight to the mutex, so it must follow
// the matching lock. The flag and the pthread_once control are the state the lock calls share.
static const char ldap_src[] = "src/libraries/libldap/ldap_lock";

static pthread_mutex_t sasl_pb_mutex;
static pthread_mutex_t def_ld_mutex;
static pthread_mutex_t ssl_mutex;
static pthread_mutex_t xlate_mutex;
// Fast path for lock_global: once this is 1, a lock call skips pthread_once altogether.
static std::atomic<int> mutex_initialized{0};
static pthread_once_t global_mutex_once = PTHREAD_ONCE_INIT;

int ldap_mutex_init_traced(pthread_mutex_t *mutex, const char *file, int line) {
    int rc = pthread_mutex_init(mutex, nullptr);
    if (rc == 0)
        LDAP_TRACE(LDAP_TRC_MUTEX, "MUTEX %p %s %d\n", (void *)mutex, file, line);
    return rc;
}

int ldap_mutex_lock_traced(pthread_mutex_t *mutex, const char *file, int line) {
    // pthread functions return their error number instead of setting errno, so the value traced as
    // errno is rc.
    int rc = pthread_mutex_lock(mutex);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR, "Error in pthread_mutex_lock at File %s, Line %d, errno %d\n",
                   file, line, rc);
    return rc;
}

int ldap_mutex_unlock_traced(pthread_mutex_t *mutex, const char *file, int line) {
    int rc = pthread_mutex_unlock(mutex);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR, "Error in pthread_mutex_unlock at File %s, Line %d, errno %d\n",
                   file, line, rc);
    return rc;
}

static void ldap_init_all_mutex_once(void) {
    pthread_mutex_t *const locks[] = {&sasl_pb_mutex, &def_ld_mutex, &ssl_mutex, &xlate_mutex};
    for (pthread_mutex_t *m : locks) {
        int rc = pthread_mutex_init(m, nullptr);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "ldap_init_all_mutex_once: pthread_mutex_init failed at File %s, Line %d, "
                       "errno %d\n",
                       ldap_src, __LINE__, rc);
            break;
        }
        LDAP_TRACE(LDAP_TRC_MUTEX, "MUTEX %p %s %d\n", (void *)m, ldap_src, __LINE__);
    }
    // The release store pairs with the acquire load in lock_global: a thread that reads 1 also
    // sees the mutex setup done before it.
    mutex_initialized.store(1, std::memory_order_release);
}

void ldap_init_all_global_mutex(void) {
    pthread_once(&global_mutex_once, ldap_init_all_mutex_once);
}

// The line comes from the calling wrapper, so a failure trace tells which global lock was being
// taken. Threads that arrive here together with the flag at 0 all enter pthread_once, which lets
// one run the setup while the others wait.
static void lock_global(pthread_mutex_t *m, int line) {
    if (mutex_initialized.load(std::memory_order_acquire) == 0)
        ldap_init_all_global_mutex();
    ldap_mutex_lock_traced(m, ldap_src, line);
}

void ldap_lock_def_ld_mutex(void) {
    lock_global(&def_ld_mutex, __LINE__);
}
void ldap_unlock_def_ld_mutex(void) {
    ldap_mutex_unlock_traced(&def_ld_mutex, ldap_src, __LINE__);
}
void ldap_lock_sasl_pb_mutex(void) {
    lock_global(&sasl_pb_mutex, __LINE__);
}
void ldap_unlock_sasl_pb_mutex(void) {
    ldap_mutex_unlock_traced(&sasl_pb_mutex, ldap_src, __LINE__);
}
void ldap_lock_ssl_mutex(void) {
    lock_global(&ssl_mutex, __LINE__);
}
void ldap_unlock_ssl_mutex(void) {
    ldap_mutex_unlock_traced(&ssl_mutex, ldap_src, __LINE__);
}
void ldap_lock_xlate_mutex(void) {
    lock_global(&xlate_mutex, __LINE__);
}
void ldap_unlock_xlate_mutex(void) {
    ldap_mutex_unlock_traced(&xlate_mutex, ldap_src, __LINE__);
}
