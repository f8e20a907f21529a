// Teardown of a session: the handle is marked dead before anything is released, so a late
// check of the eye-catcher fails; then its connections, settings, locks and error records go.
#include "ldap_free.h"

#include <stdlib.h>
#include <string.h>

#include "debug.h"
#include "fber_io.h"
#include "ldap_clientosutils.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_load.h"
#include "ldap_pblock.h"
#include "ldap_ssl.h"
#include "ldap_table.h"
#include "ldap_values.h"

static const char ldap_src[] = "src/libraries/libldap/ldap_free";

// A failed destroy is only traced and the teardown carries on. The pthread call returns its error
// code directly, so rc rather than errno is printed, and line is the caller's own, which tells in
// the trace which mutex failed.
static void destroy_mutex(pthread_mutex_t *m, int line) {
    int rc = pthread_mutex_destroy(m);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_ld_free: Error in pthread_mutex_destroy File %s, Line %d, errno %d\n",
                   ldap_src, line, rc);
}

void ldap_sockbuf_free(Sockbuf *sb) {
    if (sb == nullptr)
        return;
    // The security layer goes before the secure socket, and that before the descriptor.
    ber_sasl_layer_free(sb);
    ssl_close_direct(sb);
    close_connection(sb);
    for (int i = 0; sb->sb_addrs != nullptr && i < sb->sb_naddr; i++)
        free(sb->sb_addrs[i]);
    free(sb->sb_addrs);
    sb->sb_addrs = nullptr;
    free(sb->sb_fromaddr);
    sb->sb_fromaddr = nullptr;
    sb->sb_naddr = 0;
    // The read-ahead buffer of the classic reader (ber_get_next), allocated on its first read.
    free(sb->sb_buf);
    sb->sb_buf = sb->sb_buf_ptr = sb->sb_buf_end = nullptr;
    fber_readahead_free(sb);
}

LDAPConn *ldap_lc_free(LDAPConn *lc) {
    while (lc != nullptr) {
        LDAPConn *next = lc->lc_next;
        free(lc->lc_host);
        free(lc->lc_peer_name);
        free(lc->lc_wq_buf);
        free(lc->lc_wq_spare);
        if (lc->lc_connected == 1)
            ldap_sockbuf_free(&lc->lc_sb);
        ldap_plugin_pblock_free(static_cast<LDAPPluginPB *>(lc->lc_plugin_pb));
        ldap_msg_table_free(lc->lc_msgtable);
        ldap_controls_free(lc->lc_bind_controls);
        destroy_mutex(&lc->lc_read_mutex, __LINE__);
        destroy_mutex(&lc->lc_write_mutex, __LINE__);
        destroy_mutex(&lc->lc_bind_mutex, __LINE__);
        destroy_mutex(&lc->lc_sasl_mutex, __LINE__);
        destroy_mutex(&lc->lc_reconnect_mutex, __LINE__);
        free(lc);
        lc = next;
    }
    return nullptr;
}

void ldap_ld_free(LDAP *ld) {
    if (!isValidLDAPdescriptor(ld))
        return;
    memcpy(ld->ld_eyecatcher, "EYEDEAD", 7);

    LDAPConn *lc = get_default_connection(ld);
    LDAPPluginPB *pb = lc != nullptr ? static_cast<LDAPPluginPB *>(lc->lc_plugin_pb) : nullptr;
    void *cleanup = nullptr;
    if (pb != nullptr && ldap_plugin_pblock_get(pb, LDAP_PB_PLUGIN_CLEANUP_FN, &cleanup) == 0 &&
        cleanup != nullptr)
        reinterpret_cast<LDAP_PLUGIN_CLEANUP_FN>(cleanup)(pb);

    ldap_lc_free(ld->ld_servers);
    ld->ld_servers = ld->ld_defconn = nullptr;
    ldap_lc_free(ld->ld_dropped);
    ld->ld_dropped = nullptr;

    ldap_rebind_forget(ld);
    free(ld->ld_bind_mech);
    if (ld->ld_bind_cred != nullptr && ld->ld_bind_cred->bv_val != nullptr) {
        explicit_bzero(ld->ld_bind_cred->bv_val, ld->ld_bind_cred->bv_len); // the SASL password
        free(ld->ld_bind_cred->bv_val);
    }
    free(ld->ld_bind_cred);
    ldap_controls_free(ld->ld_server_controls);
    ldap_controls_free(ld->ld_client_controls);
    deleteVtqEnvRef(ld->ld_ssl_env);
    ld->ld_ssl_env = nullptr;
    free(ld->ld_ssl_cipher);
    free(ld->ld_ssl_cipher_ex);
    free(ld->ssl_cert_label);
    free(ld->ld_ssl_protocol);
    free(ld->ld_defhost);
    free(ld->ld_connect_timeout);

    destroy_mutex(&ld->ld_mutex, __LINE__);
    destroy_mutex(&ld->ld_conn_mutex, __LINE__);
    destroy_mutex(&ld->ld_err_mutex, __LINE__);
    int rc = pthread_cond_destroy(&ld->ld_op_cond);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "ldap_ld_free: Error in pthread_mutex_destroy File %s, Line %d, errno %d\n",
                   ldap_src, __LINE__, rc);
    destroy_mutex(&ld->ld_thread_conn_mutex, __LINE__);

    // Per-thread default connections point into the chain released above; only the nodes remain.
    for (LDAPThreadConn *tc = ld->ld_thread_conns; tc != nullptr;) {
        LDAPThreadConn *next = tc->ltc_next;
        free(tc);
        tc = next;
    }
    ldap_delete_error_msgs(ld->ld_errors);
    free(ld);
}

void ldap_memfree(void *mem) {
    free(mem);
}

void ldap_free_thread_local_memory(void *mem) {
    free(mem);
}

void ldap_ber_free(BerElement *ber) {
    free(ber);
}

void ldap_mods_free(LDAPMod **mods, int free_array) {
    if (mods == nullptr)
        return;
    for (LDAPMod **m = mods; *m != nullptr; m++) {
        free((*m)->mod_type);
        if (((*m)->mod_op & LDAP_MOD_BVALUES) != 0) {
            // The caller built these values one allocation each, unlike ldap_get_values_len.
            struct berval **bv = (*m)->mod_vals.modv_bvals;
            for (struct berval **p = bv; p != nullptr && *p != nullptr; p++) {
                free((*p)->bv_val);
                free(*p);
            }
            free(bv);
        } else
            ldap_value_free((*m)->mod_vals.modv_strvals);
        free(*m);
    }
    if (free_array)
        free(mods);
}
