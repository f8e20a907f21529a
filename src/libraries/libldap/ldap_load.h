// Loading shared libraries at run time (the secure-socket toolkit and the SASL plug-ins), the
// toolkit's function table, and the process-wide security environment that secure sessions
// hold counted references to. Everything here that changes shared state runs under ssl_mutex
// (ldap_lock.h).
#ifndef KORV_LDAP_LOAD_H
#define KORV_LDAP_LOAD_H

#include <atomic>

#include "vtqkit_int.h"

struct ldap;

// An opened shared library; owned by the caller of ldapLoadLib, released with ldapUnloadLib.
typedef struct LdapLoadedLib {
    void *ll_handle; // the dynamic loader's handle
} LdapLoadedLib;

// flags 0 means immediate binding with the library's symbols made global. Null on failure,
// after an error trace with the loader's text.
LdapLoadedLib *ldapLoadLib(const char *path, int flags);
// 80 for a null library, else closes and releases it and gives 0.
int ldapUnloadLib(LdapLoadedLib *lib);
// The symbol's address, or null (also for null arguments).
void *ldapGetSymAddress(LdapLoadedLib *lib, const char *name);

// Parts installed with the library, found from the location of the object that holds the
// library's code (the shared library in <libdir>, or a program linked with the internal static
// library in <bindir>): the toolkit directory, the code-set table directory and the directory
// of the default plug-in configuration file.
enum LdapInstalledPart { LDAP_PART_VTQKIT, LDAP_PART_UCX, LDAP_PART_CONF };
// The directory of `part` that holds `file`: the first of <libdir>/<part>, <bindir>/<bindir to
// libdir>/<part> and the build tree's place of the part in which the file exists. Null when
// none holds it or without memory; the caller releases the string (no trailing '/').
char *ldap_installed_dir(int part, const char *file);

// The toolkit's operations in the order of getLoadPtrs. vt_set_buffer is the filtering wrapper
// (vtqAttributeSetBufferWrapper); the toolkit's own setter is g_vtq_real_set_buffer.
struct VtqFunctions {
    vtq_env_open_fn vt_env_open;
    vtq_env_close_fn vt_env_close;
    vtq_env_init_fn vt_env_init;
    vtq_soc_open_fn vt_soc_open;
    vtq_soc_init_fn vt_soc_init;
    vtq_soc_close_fn vt_soc_close;
    vtq_soc_read_fn vt_soc_read;
    vtq_soc_write_fn vt_soc_write;
    vtq_set_buffer_fn vt_set_buffer;
    vtq_get_buffer_fn vt_get_buffer;
    vtq_set_numeric_fn vt_set_numeric;
    vtq_get_numeric_fn vt_get_numeric;
    vtq_set_enum_fn vt_set_enum;
    vtq_get_enum_fn vt_get_enum;
    vtq_set_callback_fn vt_set_callback;
    vtq_get_cert_info_fn vt_get_cert_info;
    vtq_get_cert_by_label_fn vt_get_cert_by_label;
};
static_assert(sizeof(VtqFunctions) == 17 * sizeof(void *), "seventeen operations");

// Counted reference to one toolkit environment. vr_count is the number of sessions whose
// ld_ssl_env points here; the record lives while that is above 0 or while it is current.
struct VtqEnvRef {
    int vr_count;      // (ssl_mutex)
    vtq_handle vr_env; // the toolkit's environment
};

// PKCS #11 device parameters of the pkcs11 initialisations (read only).
struct Pkcs11Params {
    char *pk_library;
    char *pk_token_label;
    char *pk_token_password;
    int pk_key_storage;     // 0 or 1
    unsigned pk_accel_mode; // 0 to 7: bits for the three acceleration kinds
};

// Process-wide toolkit state. g_vtq is filled once, before g_pLoadVTQkit is published, and never
// changes afterwards; the rest is guarded by ssl_mutex unless said otherwise.
extern VtqFunctions g_vtq;
extern vtq_set_buffer_fn g_vtq_real_set_buffer;
extern std::atomic<LdapLoadedLib *> g_pLoadVTQkit; // non-null: the toolkit is loaded
extern std::atomic<int> g_vtqMajorVersion;
extern VtqEnvRef *g_pCurrentVtqEnv;
extern std::atomic<int> g_initialized_vtqkit;
// Written by the host's settings calls without a lock, hence atomic.
extern std::atomic<int> g_SSL_FIPS_processing_mode;
extern std::atomic<int> g_SSL_FIPS_processing_mode_env; // -1 until the environment fixes it
extern std::atomic<int> g_SSL_SuiteB_mode;              // 0, 128 or 192

// The caller releases the path with free.
char *ldap_get_default_libpath(void);
// Four new 1024-byte names; 0, 89 (null out-pointer), 90 or 1 (a name does not fit).
int getVTQLibrary(char **ssl, char **sys, char **cms, char **jrbs);
// Called under ssl_mutex: 0 or 118.
int loadVtqkitShared(void);
struct VtqFunctions *getLoadPtrs(struct VtqFunctions *out);
// "<install dir>/etc/<file>" in *out (the caller's, released with free); 89, 90 or 0.
int getDefaultKeyName(const char *file, char separator, char **out);

// Reference lifecycle (ssl_mutex held by the caller).
int createVtqEnvRef(void);
void freeVtqEnvRef(VtqEnvRef *ref);
// Takes ssl_mutex itself: a session lets go of its reference.
void deleteVtqEnvRef(VtqEnvRef *ref);
// Takes ssl_mutex: a session without an environment takes the current one, with one more
// count; a session keeps the one it has. 0, or 114 when the session has none and there is no
// current environment.
int ldap_ssl_attach_env(struct ldap *ld);
// The current reference's count (under ssl_mutex), -1 without one.
int ldap_ssl_current_env_count(void);

// The key database (null: the default), its password (null: the stash file beside it), the
// session time-out in seconds (0: 43200, at most 86400) and an optional reason out-value.
int ldap_ssl_client_init(const char *keyring, const char *keyring_pw, int timeout, int *reason);
int ldap_ssl_environment_init(const char *keyring, const char *keyring_pw, int timeout,
                              int *reason);
int ldap_ssl_pkcs11_client_init(const char *keyring, const char *keyring_pw, int timeout,
                                int *reason, const Pkcs11Params *params);
int ldap_ssl_pkcs11_environment_init(const char *keyring, const char *keyring_pw, int timeout,
                                     int *reason, const Pkcs11Params *params);
int ldap_ssl_set_fips_mode_np(int on);
int ldap_ssl_set_suiteb_mode(const char *mode);
int ldap_ssl_set_extn_sigalg(const char *list);
// The signature algorithms set so far, or null (ssl_mutex held).
const char *ldap_ssl_current_sigalg(void);
// Takes over the list as the signature algorithms (ssl_mutex held).
void ldap_ssl_store_sigalg(char *list);
// Applies g_SSL_Sigalg (or the toolkit's default list) to the current environment.
void setExtnSigalg(void);
// The toolkit's text for a code, or "VTQkit not loaded".
const char *getVtqError(int code);

#endif
