// Session handles: ldap_init resolves the host argument (a host list, an LDAP URL or the local
// machine), builds the handle with its default connection, locks and default options. The
// eye-catcher check and the operation bracket let ldap_unbind wait for running operations.
#include "ldap_init.h"

#include <atomic>
#include <climits>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "debug.h"
#include "fber_io.h"
#include "ldap_charset.h"
#include "ldap_connect.h"
#include "ldap_dns.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_load.h"
#include "ldap_lock.h"
#include "ldap_options.h"
#include "ldap_table.h"
#include "ldap_unbind.h"
#include "ldap_url.h"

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
// the sanitizers' instrumentation so that such a handle is refused like any other invalid one;
// the eight bytes are one load, as every call of the bracket makes this check.
// `head` receives the block's first four bytes when not null.
__attribute__((no_sanitize("address", "thread"))) static int eyecatcher_matches(const LDAP *ld,
                                                                                uint32_t *head) {
    unsigned char bytes[8];
    __builtin_memcpy(bytes, ld->ld_eyecatcher, sizeof bytes);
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

// The bracket and unbind share one word, ld_active_ops: the count of running operations and the
// mark LDAP_OPS_UNBINDING. Starting adds one only while the word carries no mark (a single
// compare-and-swap), so an operation either started before unbind set the mark, and unbind
// counts it, or it sees the mark and gives 89 with the count untouched. Ending takes one off
// the same way while the word is unmarked; once it is marked, the count is taken down under
// ld_mutex and the last one out wakes unbind, which waits under that lock, so unbind releases
// the handle only after every operation has let go of it. Neither side takes ld_mutex until an
// unbind has begun.
int ldap_start_operation(LDAP *ld) {
    if (ld == nullptr || !eyecatcher_matches(ld, nullptr)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Invalid ld in ldap_start_operation\n");
        return LDAP_PARAM_ERROR;
    }
    unsigned ops = ld->ld_active_ops.load(std::memory_order_relaxed);
    do {
        if ((ops & LDAP_OPS_UNBINDING) != 0) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_start_operation: unbind started\n");
            return LDAP_PARAM_ERROR;
        }
    } while (!ld->ld_active_ops.compare_exchange_weak(ops, ops + 1, std::memory_order_acquire,
                                                      std::memory_order_relaxed));
    return LDAP_SUCCESS;
}

void ldap_end_operation(LDAP *ld) {
    if (ld == nullptr || !eyecatcher_matches(ld, nullptr)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Invalid ld(%p) in ldap_end_operation\n", (void *)ld);
        return;
    }
    unsigned ops = ld->ld_active_ops.load(std::memory_order_relaxed);
    while ((ops & LDAP_OPS_UNBINDING) == 0) {
        if (ops == 0)
            return;
        if (ld->ld_active_ops.compare_exchange_weak(ops, ops - 1, std::memory_order_release,
                                                    std::memory_order_relaxed))
            return;
    }
    if (ldap_mutex_lock_traced(&ld->ld_mutex, ldap_src, __LINE__) != 0) {
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        return;
    }
    ops = ld->ld_active_ops.load(std::memory_order_relaxed);
    if (ops != LDAP_OPS_UNBINDING) {
        ops = ld->ld_active_ops.fetch_sub(1, std::memory_order_release) - 1;
        if (ops == LDAP_OPS_UNBINDING)
            pthread_cond_broadcast(&ld->ld_op_cond);
    }
    ldap_mutex_unlock_traced(&ld->ld_mutex, ldap_src, __LINE__);
}

void ldap_ber_copy_options(LDAP *ld, BerElement *ber) {
    ber->ber_xlate_opt = ld->ld_utf8_xlate;
    ber->ber_version = ld->ld_version;
}

static BerElement *with_options(LDAP *ld, BerElement *ber) {
    if (ber == nullptr) {
        ldap_set_lderrno_direct(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return nullptr;
    }
    ldap_ber_copy_options(ld, ber);
    return ber;
}

BerElement *alloc_ber_with_options(LDAP *ld, int for_reading) {
    return with_options(ld, for_reading ? fber_alloc_reader() : fber_alloc());
}

BerElement *alloc_request_ber(LDAP *ld, size_t size) {
    // An estimate beyond what an inline buffer is for starts at the default and grows.
    return with_options(ld, fber_alloc_size(size <= 0x40000000 ? (int)size : LBER_DEFAULT_INLINE));
}

LDAPConn *ldap_lc_init(const char *host, int port, int rows) {
    LDAPConn *lc = (LDAPConn *)calloc(1, sizeof *lc);
    if (lc == nullptr)
        return nullptr;
    int rc;
    lc->lc_sb.sb_sd = -1;
    lc->lc_msgtable = ldap_msg_table_init(rows);
    if (lc->lc_msgtable == nullptr)
        goto fail;
    lc->lc_msgtable->mt_conn = lc;
    lc->lc_host = strdup(host != nullptr ? host : "localhost");
    if (lc->lc_host == nullptr)
        goto fail;
    lc->lc_port = port;
    lc->lc_sock_error = 0;
    if ((rc = ldap_mutex_init_traced(&lc->lc_read_mutex, ldap_src, __LINE__)) != 0 ||
        (rc = ldap_mutex_init_traced(&lc->lc_write_mutex, ldap_src, __LINE__)) != 0 ||
        (rc = pthread_mutex_init(&lc->lc_bind_mutex, nullptr)) != 0 ||
        (rc = ldap_mutex_init_traced(&lc->lc_sasl_mutex, ldap_src, __LINE__)) != 0 ||
        (rc = ldap_mutex_init_traced(&lc->lc_reconnect_mutex, ldap_src, __LINE__)) != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_lc_init: failed to initialize mutex rc = %d - File %s line %d\n", rc,
                   ldap_src, __LINE__);
        goto fail;
    }
    return lc;
fail:
    ldap_lc_free(lc);
    return nullptr;
}

static int init_handle_locks(LDAP *ld) {
    pthread_mutex_t *const locks[] = {&ld->ld_mutex, &ld->ld_conn_mutex, &ld->ld_err_mutex};
    int rc;
    for (pthread_mutex_t *m : locks) {
        if ((rc = ldap_mutex_init_traced(m, ldap_src, __LINE__)) != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "ldap_init: failed to initialize mutex rc=%d - File %s line %d\n", rc,
                       ldap_src, __LINE__);
            return rc;
        }
    }
    if ((rc = pthread_cond_init(&ld->ld_op_cond, nullptr)) != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_init: failed to initialize conditional variable, rc=%d - File %s line "
                   "%d\n",
                   rc, ldap_src, __LINE__);
        return rc;
    }
    if ((rc = ldap_mutex_init_traced(&ld->ld_thread_conn_mutex, ldap_src, __LINE__)) != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_init: failed to initialize mutex rc=%d - File %s line %d\n", rc, ldap_src,
                   __LINE__);
        return rc;
    }
    return 0;
}

LDAP *ldap_init(char *host, int port) {
    LDAP *ld = nullptr;
    char *local_host = nullptr; // the local machine's name, when no host was given
    LDAPURLDesc *url = nullptr; // the parsed URL, when the host argument is one
    char *discovered = nullptr; // the host list found for a URL naming only a DN
    int secure = 0;             // 1 for an ldaps URL
    const char *use_host = host;

    InitDebug();
    LDAP_TRACE(LDAP_TRC_API, "ldap_init: defhost=%s, defport=%d\n",
               host != nullptr ? host : "(null)", port);
    if (port < 0) {
        LDAP_TRACE(LDAP_TRC_API, "ldap_init: bad port (%d)\n", port);
        return nullptr;
    }
    ldap_default_ucxdir();

    if (host == nullptr) {
        local_host = (char *)malloc(257);
        if (local_host == nullptr) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_init: allocate for hostname failed\n");
            return nullptr;
        }
        if (gethostname(local_host, 257) != 0) {
            LDAP_TRACE(LDAP_TRC_API, "ldap_init: can't get hostname\n");
            LDAP_TRACE(LDAP_TRC_API, "ldap_init: failed to get hostname\n");
            goto done;
        }
        local_host[256] = '\0';
        use_host = local_host;
    } else {
        LDAP_TRACE(LDAP_TRC_API, "ldap_init: parsing the passing hostname\n");
        char lower[257];
        size_t n = strnlen(host, 256);
        for (size_t i = 0; i < n; i++)
            lower[i] = (char)tolower((unsigned char)host[i]);
        lower[n] = '\0';
        if (strstr(lower, "ldap://") != nullptr || strstr(lower, "ldaps://") != nullptr) {
            if (ldap_url_parse_internal(host, &url) != LDAP_SUCCESS)
                goto done;
            if (url->lud_host != nullptr) {
                LDAP_TRACE(LDAP_TRC_API, "ldap_init: Found host (%s) in URL\n", url->lud_host);
                use_host = url->lud_host;
                if (url->lud_port >= 1)
                    port = url->lud_port;
            } else {
                if (url->lud_dn != nullptr)
                    LDAP_TRACE(LDAP_TRC_API, "ldap_init: Found DN (%s) in URL\n", url->lud_dn);
                // A URL naming no host asks server discovery for a host list. Each call fills
                // its own copy of the default request, so concurrent calls never share a filter.
                LDAPLocateRequest request;
                memset(&request, 0, sizeof request);
                request.lr_timeout = 10;
                request.lr_dn_filter = url->lud_dn;
                discovered = auto_server_locate(&request, strstr(lower, "ldaps://") != nullptr);
                if (discovered == nullptr) {
                    LDAP_TRACE(LDAP_TRC_API, "ldap_init: failed to get hostname\n");
                    goto done;
                }
                use_host = discovered;
            }
        }
    }
    if (use_host[0] == '\0') {
        LDAP_TRACE(LDAP_TRC_API, "ldap_init: invalid hostname (blank) is used\n");
        goto done;
    }
    secure =
        url != nullptr && url->lud_scheme != nullptr && strcasecmp(url->lud_scheme, "ldaps") == 0;
    if (port == 0)
        port = secure ? 636 : 389;

    ld = (LDAP *)calloc(1, sizeof *ld);
    if (ld == nullptr)
        goto done;
    memcpy(ld->ld_eyecatcher, eyecatcher, sizeof eyecatcher);
    LDAP_TRACE(LDAP_TRC_API, "ldap_init: defhost(%s) defport(%d)\n", use_host, port);

    ld->ld_servers = ldap_lc_init(use_host, port, 256);
    if (ld->ld_servers == nullptr)
        goto fail;
    ld->ld_defconn = ld->ld_servers;
    ld->ld_servers->lc_ld = ld;
    if (init_handle_locks(ld) != 0)
        goto fail;
    ldap_set_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION, 3);
    ldap_set_option_direct(ld, LDAP_OPT_UTF8_XLATE, 1);
    ldap_set_option_direct(ld, LDAP_OPT_REFERRALS, 1);
    ldap_set_option_direct(ld, LDAP_OPT_REFHOPLIMIT, 10);
    ldap_set_option_direct(ld, LDAP_OPT_REFERRAL_REQUEST_LIMIT, LDAP_DEFAULT_REFERRAL_REQUESTS);
    ld->ld_defport = port;
    ld->ld_defhost = strdup(use_host);
    if (ld->ld_defhost == nullptr)
        goto fail;
    // An ldaps URL asks for a secure session: it gets the security environment when there is
    // one, and without it every request fails before anything is sent (open_ldap_connection).
    if (secure) {
        ld->ld_ssl_in_use = 1;
        ldap_ssl_attach_env(ld);
    }
    goto done;

fail:
    ldap_unbind(ld);
    ld = nullptr;
done:
    ldap_free_urldesc(url);
    free(discovered);
    free(local_host);
    return ld;
}

LDAP *ldap_open(char *host, int port) {
    InitDebug();
    LDAP_TRACE(LDAP_TRC_API, "ldap_open: host=%s, port=%d\n", host != nullptr ? host : "(null)",
               port);
    LDAP *ld = ldap_init(host, port);
    if (ld == nullptr)
        return nullptr;
    char *version = ldap_getenv("LDAP_VERSION");
    int v3 = version != nullptr && strcmp(version, "3") == 0;
    free(version);
    ldap_set_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION, v3 ? 3 : 2);
    if (open_default_connection(ld) != 0 || !ld->ld_defconn->lc_connected) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_open: open_default_connection failed");
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}
