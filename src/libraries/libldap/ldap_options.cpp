// Handle options: ldap_set_option/ldap_get_option lock the handle and decide how the caller's
// argument is read; the _direct forms apply the table of options. A null handle addresses a
// process-wide default record that new handles do not inherit.
#include "ldap_options.h"

#include <stdlib.h>
#include <string.h>

#include "debug.h"
#include "ldap_charset.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_controls.h"
#include "ldap_lock.h"
#include "ldap_ssl.h"

// Validates, stores and reads back the settings of a handle. Both public calls go through
// lock_option_target, which swaps a null handle for the shared default record and takes ld_mutex;
// a _direct function then picks the option in a switch, and the mutex is released afterwards.
// Setters check ranges through small helpers that leave the field alone when they refuse a value.
// Getters write through an untyped pointer whose real type depends on the option, and hand out
// copies of stored strings, time-outs and control lists.
static const char ldap_src[] = "src/libraries/libldap/ldap_options";

static const char vendor_name[] = "libkorvldap";

static LDAP *global_default = nullptr; // guarded by def_ld_mutex

// Creates the default record on the first call and returns the same one from then on. The mutex
// covers both the test and the creation, so two threads cannot each build one. If creation fails
// the pointer stays null, the caller gets null, and a later call tries again.
LDAP *ld_set_global_default(void) {
    ldap_lock_def_ld_mutex();
    if (global_default == nullptr) {
        // Zeroed memory gives the fields not set below their empty state, for example no connect
        // time-out and no control lists.
        LDAP *ld = (LDAP *)calloc(1, sizeof *ld);
        if (ld != nullptr) {
            const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
            const pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
            ld->ld_conn_mutex = unlocked;
            ld->ld_err_mutex = unlocked;
            ld->ld_thread_conn_mutex = unlocked;
            ld->ld_op_cond = cond;
            // Exactly eight characters are copied, without a terminator.
            memcpy(ld->ld_eyecatcher, "LDAP HDL", 8);
            ld->ld_options = LDAP_BITOPT_REFERRALS;
            ld->ld_version = 3;
            ld->ld_refhoplimit = 10;
            ld->ld_referral_limit = LDAP_DEFAULT_REFERRAL_REQUESTS;
            // A record whose ld_mutex cannot be created is discarded, because lock_option_target
            // has to take that mutex before any option is used.
            int rc = ldap_mutex_init_traced(&ld->ld_mutex, ldap_src, __LINE__);
            if (rc != 0) {
                LDAP_TRACE(LDAP_TRC_ERROR,
                           "ld_set_global_default: pthread_mutex_init failed, errno %d\n", rc);
                free(ld);
                ld = nullptr;
            }
            global_default = ld;
        }
    }
    LDAP *ld = global_default;
    ldap_unlock_def_ld_mutex();
    return ld;
}

// Only 1 and 0 are accepted. Any other value gives 89 and leaves all bits as they were.
static int set_bit(LDAP *ld, unsigned bit, intptr_t value) {
    if (value == 1)
        ld->ld_options |= bit;
    else if (value == 0)
        ld->ld_options &= ~bit;
    else
        return LDAP_PARAM_ERROR;
    return LDAP_SUCCESS;
}

// Stores a non-negative int setting.
static int set_count(int *field, intptr_t value) {
    // The test is made on the value as an int, the same form in which it is stored.
    if ((int)value < 0)
        return LDAP_PARAM_ERROR;
    *field = (int)value;
    return LDAP_SUCCESS;
}

// Stores a setting of 0 to max; compared as unsigned, so negative values are refused too.
static int set_at_most(int *field, intptr_t value, unsigned max) {
    // With a maximum of 3, a value of -1 turns into 4294967295 and is refused, so one comparison
    // covers both ends of the range.
    if ((unsigned)value > max)
        return LDAP_PARAM_ERROR;
    *field = (int)value;
    return LDAP_SUCCESS;
}

// Stores a setting that is one of two values.
static int set_either(int *field, intptr_t value, int a, int b) {
    if (value != a && value != b)
        return LDAP_PARAM_ERROR;
    *field = (int)value;
    return LDAP_SUCCESS;
}

// set_at_most for a field that the request paths read without ld_mutex.
static int set_atomic_at_most(int *field, intptr_t value, unsigned max) {
    if ((unsigned)value > max)
        return LDAP_PARAM_ERROR;
    __atomic_store_n(field, (int)value, __ATOMIC_RELAXED);
    return LDAP_SUCCESS;
}

// Keeps a private copy, so the caller's structure need not outlive the call. A null argument
// removes the setting.
static int set_connect_timeout(LDAP *ld, const struct timeval *tv) {
    free(ld->ld_connect_timeout);
    // Clearing the pointer right after the free keeps it from dangling on the two early returns
    // below. After a failed allocation the handle therefore has no connect time-out.
    ld->ld_connect_timeout = nullptr;
    if (tv == nullptr)
        return LDAP_SUCCESS;
    ld->ld_connect_timeout = (struct timeval *)malloc(sizeof *tv);
    if (ld->ld_connect_timeout == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_set_option_direct: Memory error!!!\n");
        return LDAP_NO_MEMORY;
    }
    *ld->ld_connect_timeout = *tv;
    return LDAP_SUCCESS;
}

int ldap_set_option_direct(LDAP *ld, int option, intptr_t value) {
    int rc;
    switch (option) {
    case LDAP_OPT_SIZELIMIT:
        rc = set_count(&ld->ld_sizelimit, value);
        break;
    case LDAP_OPT_TIMELIMIT:
        rc = set_count(&ld->ld_timelimit, value);
        break;
    case LDAP_OPT_REFERRALS:
        rc = set_bit(ld, LDAP_BITOPT_REFERRALS, value);
        break;
    case LDAP_OPT_DEREF:
        rc = set_at_most(&ld->ld_deref, value, 3);
        break;
    case LDAP_OPT_RESTART:
        rc = set_bit(ld, LDAP_BITOPT_RESTART, value);
        break;
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
        rc = set_count(&ld->ld_refhoplimit, value);
        break;
    case LDAP_OPT_REFERRAL_REQUEST_LIMIT:
        rc = set_count(&ld->ld_referral_limit, value);
        break;
    case LDAP_OPT_RECONNECT:
        rc = set_atomic_at_most(&ld->ld_reconnect, value, 1);
        break;
    case LDAP_OPT_KEEP_FOLLOWED_REFERENCES:
        rc = set_at_most(&ld->ld_keep_followed_refs, value, 1);
        break;
    case LDAP_OPT_KEEP_UNFOLLOWED_REFERRALS:
        rc = set_at_most(&ld->ld_keep_unfollowed_refs, value, 1);
        break;
    case LDAP_OPT_KEEPALIVE_IDLE:
        rc = set_atomic_at_most(&ld->ld_keepalive_idle, value, LDAP_MAX_KEEPALIVE_IDLE);
        break;
    case LDAP_OPT_DEAD_SERVER_TIMEOUT:
        rc = set_atomic_at_most(&ld->ld_dead_timeout, value, LDAP_MAX_DEAD_SERVER_TIMEOUT);
        break;
    case LDAP_OPT_DEBUG: {
        int level;
        if ((rc = set_at_most(&level, value, 0xFFFF)) == LDAP_SUCCESS)
            write_ldap_debug(level);
        break;
    }
    case LDAP_OPT_SSL_TIMEOUT:
        rc = set_at_most(&ld->ld_ssl_timeout, value, 86400);
        break;
    case LDAP_OPT_REBIND_FN:
        ld->ld_rebind_proc = (LDAP_REBINDPROC_CALLBACK)value;
        rc = LDAP_SUCCESS;
        break;
    case LDAP_OPT_PROTOCOL_VERSION:
        rc = set_either(&ld->ld_version, value, 2, 3);
        break;
    case LDAP_OPT_52:
        rc = set_either(&ld->ld_option52, value, 0, 1);
        break;
    case LDAP_OPT_GSSAPI_QOP:
        rc = set_either(&ld->ld_gssapi_qop, value, 2, 3);
        break;
    case LDAP_OPT_CONNECT_TIMEOUT:
        rc = set_connect_timeout(ld, (const struct timeval *)value);
        break;
    case LDAP_OPT_SSL_CIPHER:
        rc = ldap_set_cipher_direct(ld, (const char *)value);
        break;
    case LDAP_OPT_SSL_PROTOCOL:
        rc = ldap_set_protocol_direct(ld, (const char *)value);
        break;
    case LDAP_OPT_SSL_CIPHER_EX:
        rc = ldap_set_cipher_direct_EX(ld, (const char *)value);
        break;
    case LDAP_OPT_UTF8_XLATE:
        // Translation on needs the local code page's table: a missing one is reported here.
        rc = value == 0 ? ldap_check_xlate_tables() : 0;
        if (rc == 0)
            rc = set_either(&ld->ld_utf8_xlate, value, 0, 1);
        break;
    case LDAP_OPT_CLIENT_CONTROLS:
        if (any_are_critical((LDAPControl **)value)) {
            rc = LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
            break;
        }
        ldap_controls_free(ld->ld_client_controls);
        ld->ld_client_controls = nullptr;
        rc = ldap_copy_controls(&ld->ld_client_controls, (LDAPControl **)value);
        break;
    case LDAP_OPT_SERVER_CONTROLS:
        ldap_controls_free(ld->ld_server_controls);
        ld->ld_server_controls = nullptr;
        rc = ldap_copy_controls(&ld->ld_server_controls, (LDAPControl **)value);
        break;
    default:
        rc = LDAP_PARAM_ERROR;
        break;
    }
    ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    return rc;
}

// Options whose argument points to an int on a version-3 handle.
static int takes_int_pointer(int option) {
    switch (option) {
    case LDAP_OPT_SIZELIMIT:
    case LDAP_OPT_TIMELIMIT:
    case LDAP_OPT_DEREF:
    case LDAP_OPT_RESTART:
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_DEBUG:
    case LDAP_OPT_SSL_TIMEOUT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
    case LDAP_OPT_REFERRAL_REQUEST_LIMIT:
    case LDAP_OPT_RECONNECT:
    case LDAP_OPT_KEEPALIVE_IDLE:
    case LDAP_OPT_DEAD_SERVER_TIMEOUT:
    case LDAP_OPT_KEEP_FOLLOWED_REFERENCES:
    case LDAP_OPT_KEEP_UNFOLLOWED_REFERRALS:
    case LDAP_OPT_GSSAPI_QOP:
        return 1;
    default:
        return 0;
    }
}

// Locks the handle a public call works on: the default record for null. Null with *rc set when
// there is none: -1 without a default record, 89 for an invalid handle, 129 (recorded) when
// ld_mutex cannot be taken.
static LDAP *lock_option_target(LDAP *ld, int *rc) {
    // The caller must go on with the returned pointer, also for the unlock, because a null
    // argument has been replaced by the default record here.
    if (ld == nullptr) {
        ld = ld_set_global_default();
        if (ld == nullptr) {
            *rc = -1;
            return nullptr;
        }
    } else if (!isValidLDAPdescriptor(ld)) {
        *rc = LDAP_PARAM_ERROR;
        return nullptr;
    }
    if (ldap_mutex_lock_traced(&ld->ld_mutex, ldap_src, __LINE__) != 0) {
        // The failure is recorded without ld_mutex held, since that is the lock that could not be
        // taken.
        ldap_set_lderrno_direct(ld, LDAP_MUTEX_ERROR, nullptr, nullptr);
        *rc = LDAP_MUTEX_ERROR;
        return nullptr;
    }
    return ld;
}

// Turns the caller's argument into the single word ldap_set_option_direct expects. To set a size
// limit of 100, a version-3 handle takes the address of an int holding 100, while a version-2
// handle takes 100 itself cast to a pointer. Both arrive as the word 100.
int ldap_set_option(LDAP *ld, int option, const void *value) {
    int rc;
    ld = lock_option_target(ld, &rc);
    if (ld == nullptr)
        return rc;
    intptr_t word = (intptr_t)value;
    // This is evaluated after the lock is taken, because ld_version can be changed by another
    // thread's call on the same handle.
    int by_pointer =
        option == LDAP_OPT_PROTOCOL_VERSION || (ld->ld_version >= 3 && takes_int_pointer(option));
    // A null pointer is refused here, since the other branch would read an int through it.
    if (by_pointer && value == nullptr) {
        rc = LDAP_PARAM_ERROR;
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    } else {
        if (by_pointer)
            word = *(const int *)value;
        rc = ldap_set_option_direct(ld, option, word);
    }
    ldap_mutex_unlock_traced(&ld->ld_mutex, ldap_src, __LINE__);
    return rc;
}

// Gives a copy of `value` in *out (null stays null); 90 when the copy fails.
static int copy_string(char **out, const char *value) {
    *out = nullptr;
    if (value == nullptr)
        return LDAP_SUCCESS;
    *out = strdup(value);
    return *out != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

// The default connection's socket when it is secure, else null.
static Sockbuf *secure_socket(LDAP *ld) {
    // The result points into the connection, so it is valid only as long as that connection is.
    LDAPConn *lc = ld->ld_defconn;
    return lc != nullptr && lc->lc_sb.sb_ssl != nullptr ? &lc->lc_sb : nullptr;
}

// A copy of a value of the security environment; 89 when there is none.
static int copy_env_string(char **out, const char *value) {
    // When there is no value the output is left untouched, unlike in copy_string, which sets it to
    // null and reports success.
    return value == nullptr ? LDAP_PARAM_ERROR : copy_string(out, value);
}

// The caller states the structure version it was built for. On a mismatch the supported version,
// 1, is written back with error 89, so the caller can see what to ask for, and the other fields
// stay unchanged.
static int get_api_info(LDAPAPIInfo *info) {
    if (info->ldapai_info_version != 1) {
        info->ldapai_info_version = 1;
        return LDAP_PARAM_ERROR;
    }
    info->ldapai_api_version = 2004;
    info->ldapai_protocol_version = 3;
    // This is the static text itself, not a copy, so it must not be freed. The extension list and
    // its string are allocated for the caller.
    info->ldapai_vendor_name = vendor_name;
    info->ldapai_vendor_version = 510;
    // Of the two zeroed slots only the first is filled; the second stays null and ends the list.
    info->ldapai_extensions = (char **)calloc(2, sizeof(char *));
    if (info->ldapai_extensions != nullptr) {
        info->ldapai_extensions[0] = strdup("VIRTUAL_LIST_VIEW");
        if (info->ldapai_extensions[0] != nullptr)
            return LDAP_SUCCESS;
        free(info->ldapai_extensions);
        info->ldapai_extensions = nullptr;
    }
    // A failed call leaves neither a vendor name nor a partly built extension list in the
    // structure.
    info->ldapai_vendor_name = nullptr;
    return LDAP_NO_MEMORY;
}

static int get_feature_info(LDAPAPIFeatureInfo *info) {
    if (info->ldapaif_info_version != 1) {
        info->ldapaif_info_version = 1;
        return LDAP_PARAM_ERROR;
    }
    // The name is chosen by the caller. The one known feature reports 1000; any other name, or
    // null, gives 0, and the call still succeeds.
    info->ldapaif_version =
        info->ldapaif_name != nullptr && strcmp(info->ldapaif_name, "VIRTUAL_LIST_VIEW") == 0 ? 1000
                                                                                              : 0;
    return LDAP_SUCCESS;
}

// The host of the default connection is preferred, and the handle's configured host is used when
// there is no connection. If the chosen name is null, the caller receives null with success.
static int get_host_name(LDAP *ld, char **out) {
    LDAPConn *lc = get_default_connection(ld);
    return copy_string(out, lc != nullptr ? lc->lc_host : ld->ld_defhost);
}

static int get_connect_timeout(LDAP *ld, struct timeval **out) {
    *out = nullptr;
    // No time-out being set is not an error: the output is null and the call succeeds. Otherwise
    // the caller gets its own structure to free.
    if (ld->ld_connect_timeout == nullptr)
        return LDAP_SUCCESS;
    *out = (struct timeval *)malloc(sizeof **out);
    if (*out == nullptr)
        return LDAP_NO_MEMORY;
    **out = *ld->ld_connect_timeout;
    return LDAP_SUCCESS;
}

int ldap_get_option_direct(LDAP *ld, int option, void *output) {
    int rc = LDAP_SUCCESS;
    int *int_out = (int *)output;
    switch (option) {
    case LDAP_OPT_SIZELIMIT:
        *int_out = ld->ld_sizelimit;
        break;
    case LDAP_OPT_TIMELIMIT:
        *int_out = ld->ld_timelimit;
        break;
    case LDAP_OPT_REFERRALS:
        *int_out = (ld->ld_options & LDAP_BITOPT_REFERRALS) != 0;
        break;
    case LDAP_OPT_DEREF:
        *int_out = ld->ld_deref;
        break;
    case LDAP_OPT_RESTART:
        *int_out = (ld->ld_options & LDAP_BITOPT_RESTART) != 0;
        break;
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
        *int_out = ld->ld_refhoplimit;
        break;
    case LDAP_OPT_REFERRAL_REQUEST_LIMIT:
        *int_out = ld->ld_referral_limit;
        break;
    case LDAP_OPT_RECONNECT:
        *int_out = ld->ld_reconnect;
        break;
    case LDAP_OPT_KEEP_FOLLOWED_REFERENCES:
        *int_out = ld->ld_keep_followed_refs;
        break;
    case LDAP_OPT_KEEP_UNFOLLOWED_REFERRALS:
        *int_out = ld->ld_keep_unfollowed_refs;
        break;
    case LDAP_OPT_KEEPALIVE_IDLE:
        *int_out = ld->ld_keepalive_idle;
        break;
    case LDAP_OPT_DEAD_SERVER_TIMEOUT:
        *int_out = ld->ld_dead_timeout;
        break;
    case LDAP_OPT_DEBUG:
        *int_out = read_ldap_debug();
        break;
    case LDAP_OPT_SSL_TIMEOUT:
        *int_out = ld->ld_ssl_timeout;
        break;
    case LDAP_OPT_REBIND_FN:
        *(LDAP_REBINDPROC_CALLBACK *)output = ld->ld_rebind_proc;
        break;
    case LDAP_OPT_PROTOCOL_VERSION:
        *int_out = ld->ld_version;
        break;
    case LDAP_OPT_API_INFO:
        rc = get_api_info((LDAPAPIInfo *)output);
        break;
    case LDAP_OPT_API_FEATURE_INFO:
        rc = get_feature_info((LDAPAPIFeatureInfo *)output);
        break;
    case LDAP_OPT_HOST_NAME:
        rc = get_host_name(ld, (char **)output);
        break;
    case LDAP_OPT_ERROR_NUMBER:
        *int_out = ldap_get_errno_direct(ld);
        break;
    case LDAP_OPT_ERROR_STRING:
        ldap_get_lderrno_direct(ld, nullptr, (char **)output);
        break;
    case LDAP_OPT_EXT_ERROR:
        *int_out = ldap_get_exterror_direct(ld);
        break;
    case LDAP_OPT_52:
        *int_out = ld->ld_option52;
        break;
    case LDAP_OPT_GSSAPI_QOP:
        *int_out = ld->ld_gssapi_qop;
        break;
    case LDAP_OPT_GSSAPI_STATUS:
        *int_out = ld->ld_gssapi_status;
        break;
    case LDAP_OPT_CONNECT_TIMEOUT:
        rc = get_connect_timeout(ld, (struct timeval **)output);
        break;
    case LDAP_OPT_SSL_CIPHER_EX:
        rc = ld->ld_ssl_cipher_ex == nullptr ? LDAP_PARAM_ERROR
                                             : copy_string((char **)output, ld->ld_ssl_cipher_ex);
        break;
    case LDAP_OPT_SSL_CIPHER:
        rc = copy_string((char **)output, ld->ld_ssl_cipher);
        break;
    case LDAP_OPT_SSL:
    case LDAP_OPT_NOT_SSL:
    case LDAP_OPT_SSL_SOCKET:
        // Only a connection that is secure answers; otherwise the caller's value stays.
        if (secure_socket(ld) != nullptr)
            *int_out = option == LDAP_OPT_SSL_SOCKET ? 1
                       : option == LDAP_OPT_SSL      ? ld->ld_ssl_in_use == 1
                                                     : ld->ld_ssl_in_use != 1;
        break;
    case LDAP_OPT_SSL_PEER_ALTNAME:
    case LDAP_OPT_SSL_PEER_CN:
        if (secure_socket(ld) == nullptr) {
            rc = LDAP_PARAM_ERROR;
            break;
        }
        *(char **)output = option == LDAP_OPT_SSL_PEER_CN ? getSSLCertCommonName(secure_socket(ld))
                                                          : getSSLCertAltName(secure_socket(ld));
        break;
    case LDAP_OPT_SSL_CIPHER_IN_USE:
        rc = copy_env_string((char **)output, getSSLCipher(ld));
        break;
    case LDAP_OPT_SSL_KEYRING:
        rc = copy_env_string((char **)output, getSSLKeydatabase(ld));
        break;
    case LDAP_OPT_SSL_CERT_LABEL:
        rc = copy_env_string((char **)output, getSSLClientLabel(ld));
        break;
    case LDAP_OPT_UTF8_XLATE:
        *int_out = ld->ld_utf8_xlate;
        break;
    case LDAP_OPT_SERVER_CONTROLS:
        rc = ldap_copy_controls((LDAPControl ***)output, ld->ld_server_controls);
        break;
    case LDAP_OPT_CLIENT_CONTROLS:
        rc = ldap_copy_controls((LDAPControl ***)output, ld->ld_client_controls);
        break;
    default:
        rc = LDAP_PARAM_ERROR;
        break;
    }
    if (rc != LDAP_SUCCESS)
        ldap_set_lderrno_direct(ld, rc, nullptr, nullptr);
    return rc;
}

int ldap_get_option(LDAP *ld, int option, void *output) {
    // This is tested before any handle is looked up or locked, so the 89 is only returned and not
    // recorded in the handle.
    if (output == nullptr)
        return LDAP_PARAM_ERROR;
    int rc;
    ld = lock_option_target(ld, &rc);
    if (ld == nullptr)
        return rc;
    rc = ldap_get_option_direct(ld, option, output);
    ldap_mutex_unlock_traced(&ld->ld_mutex, ldap_src, __LINE__);
    return rc;
}
