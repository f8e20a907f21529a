// Loading the secure-socket toolkit and the process-wide security environment. The toolkit's
// four libraries are found at run time (never linked), its operations resolved into g_vtq, and
// one environment is built from the key database, password or stash file and the process's
// FIPS, Suite B and protocol settings. Sessions hold counted references to it.
#include "ldap_load.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "debug.h"
#include "fber_io.h"
#include "ldap_error.h"
#include "ldap_int.h"
#include "ldap_lock.h"
#include "ldap_ssl.h"
#include "ldap_utils.h"

static const char ldap_src[] = "src/libraries/libldap/ldap_load";

// The install layout relative to <libdir> and the build tree, from the build (CMakeLists.txt).
#ifndef KORV_LIB_TO_VTQKIT
#define KORV_LIB_TO_VTQKIT "korvldap"
#endif
#ifndef KORV_LIB_TO_DATA
#define KORV_LIB_TO_DATA "../share/korvldap"
#endif
#ifndef KORV_BIN_TO_LIB
#define KORV_BIN_TO_LIB "../lib"
#endif
#ifndef KORV_BUILD_TREE
#define KORV_BUILD_TREE "/nonexistent"
#endif

// Filled by resolve_symbols; its entries may be called only once g_pLoadVTQkit is non-null.
VtqFunctions g_vtq;
// The toolkit's own set-buffer entry, kept apart because the table slot holds
// vtqAttributeSetBufferWrapper instead.
vtq_set_buffer_fn g_vtq_real_set_buffer;
static vtq_strerror_fn g_vtq_strerror;
std::atomic<LdapLoadedLib *> g_pLoadVTQkit{nullptr};
// The three companion handles are plain pointers, written while loading and kept after a success;
// a failed load resets them to null.
static LdapLoadedLib *g_pLoadVTQkitSys;
static LdapLoadedLib *g_pLoadVTQkitCms;
static LdapLoadedLib *g_pLoadVTQkitJrbs;
// Goes into the library file names, and decides whether the SSLv2 hello attribute is set.
std::atomic<int> g_vtqMajorVersion{8};
// Guarded by the SSL mutex. Being current is not counted in vr_count, which covers attached
// sessions only.
VtqEnvRef *g_pCurrentVtqEnv;
// Counts successful set-ups of either kind; any value above 0 makes a further client init fail as
// already initialized.
std::atomic<int> g_initialized_vtqkit{0};
// Session timeout used when the caller passes 0; callers may ask for up to 86400.
static int g_sslV3Timeout = 43200;
std::atomic<int> g_SSL_FIPS_processing_mode{0};
// While this is -1, ldap_ssl_set_fips_mode_np may change the mode; any other value locks the
// application out.
std::atomic<int> g_SSL_FIPS_processing_mode_env{-1};
std::atomic<int> g_SSL_SuiteB_mode{0};
// Owned heap string, or null for the toolkit's default algorithms. It is replaced only through
// ldap_ssl_store_sigalg, which frees the old one.
static std::atomic<char *> g_SSL_Sigalg{nullptr};

// Wraps a dlopen handle in a heap record that ldapUnloadLib must release. Zero flags select
// immediate binding with global symbols, so libraries loaded later can resolve against this one. A
// null path, a failed dlopen and a failed allocation all give null.
LdapLoadedLib *ldapLoadLib(const char *path, int flags) {
    int mode = flags != 0 ? flags : RTLD_NOW | RTLD_GLOBAL;
    void *handle = path != nullptr ? dlopen(path, mode) : nullptr;
    if (handle == nullptr) {
        if (LDAP_TRACE_ON()) {
            // dlerror describes the latest failure and clears it, so it is read once, and only if
            // dlopen really ran.
            const char *why = path != nullptr ? dlerror() : nullptr;
            PrintDebug(LDAP_TRC_ERROR, "dlopen(%s,%d) failed at %d in %s with error: %s\n",
                       path != nullptr ? path : "<NULL>", flags, __LINE__, ldap_src,
                       why != nullptr ? why : "no path");
        }
        return nullptr;
    }
    LdapLoadedLib *lib = static_cast<LdapLoadedLib *>(calloc(1, sizeof(LdapLoadedLib)));
    if (lib == nullptr) {
        // Without a record nobody could close the handle later, so it is closed here.
        dlclose(handle);
        return nullptr;
    }
    lib->ll_handle = handle;
    return lib;
}

// Closes the library and frees the record, so the caller's pointer is dead afterwards; the result
// of dlclose is not reported.
int ldapUnloadLib(LdapLoadedLib *lib) {
    if (lib == nullptr)
        return LDAP_OTHER;
    if (lib->ll_handle != nullptr)
        dlclose(lib->ll_handle);
    lib->ll_handle = nullptr;
    free(lib);
    return 0;
}

void *ldapGetSymAddress(LdapLoadedLib *lib, const char *name) {
    if (lib == nullptr || lib->ll_handle == nullptr || name == nullptr)
        return nullptr;
    return dlsym(lib->ll_handle, name);
}

char *ldap_get_default_libpath(void) {
    return strdup("/usr/lib/");
}

// The directory of the object this code was linked into and the build tree, both resolved
// through symbolic links; "" when they cannot be told. Found once.
static char object_dir[PATH_MAX];
static char build_tree[PATH_MAX];
static pthread_once_t object_dir_once = PTHREAD_ONCE_INIT;

static void find_object_dir(void) {
    Dl_info info;
    struct link_map *map = nullptr;
    char found[PATH_MAX];
    const char *path = nullptr;
    if (realpath(KORV_BUILD_TREE, build_tree) == nullptr)
        build_tree[0] = '\0';
    if (dladdr1((void *)&ldap_installed_dir, &info, (void **)&map, RTLD_DL_LINKMAP) != 0) {
        // The main program's entry has no name: it is the running executable.
        path = map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0'
                   ? map->l_name
                   : "/proc/self/exe";
    }
    if (path == nullptr || realpath(path, found) == nullptr)
        return;
    char *slash = strrchr(found, '/');
    if (slash == nullptr)
        return;
    *slash = '\0';
    snprintf(object_dir, sizeof object_dir, "%s", found);
}

char *ldap_installed_dir(int part, const char *file) {
    static const char *const from_lib[] = {KORV_LIB_TO_VTQKIT, KORV_LIB_TO_DATA "/ucx",
                                           KORV_LIB_TO_DATA};
    static const char *const in_build[] = {"platform/vtqkit", "ucx", "."};
    if (part < LDAP_PART_VTQKIT || part > LDAP_PART_CONF || file == nullptr)
        return nullptr;
    pthread_once(&object_dir_once, find_object_dir);
    if (object_dir[0] == '\0')
        return nullptr;
    // The build tree's programs live at several depths under it; only they look there.
    size_t nb = strlen(build_tree);
    int in_tree = nb > 0 && strncmp(object_dir, build_tree, nb) == 0 &&
                  (object_dir[nb] == '\0' || object_dir[nb] == '/');
    for (int i = 0; i < (in_tree ? 3 : 2); i++) {
        char dir[PATH_MAX];
        char probe[PATH_MAX];
        char real[PATH_MAX];
        int n = i == 0   ? snprintf(dir, sizeof dir, "%s/%s", object_dir, from_lib[part])
                : i == 1 ? snprintf(dir, sizeof dir, "%s/%s/%s", object_dir, KORV_BIN_TO_LIB,
                                    from_lib[part])
                         : snprintf(dir, sizeof dir, "%s/%s", build_tree, in_build[part]);
        if (n < 0 || n >= (int)sizeof dir)
            continue;
        n = snprintf(probe, sizeof probe, "%s/%s", dir, file);
        if (n < 0 || n >= (int)sizeof probe || access(probe, F_OK) != 0 ||
            realpath(dir, real) == nullptr)
            continue;
        return strdup(real);
    }
    return nullptr;
}

// Builds four bare file names in 1024-byte buffers that the caller frees. With major version 8 the
// first is "libvtq8ssl.so" and the second "libvtq8sys.so". The four pointers must be null on
// entry, because a failed allocation frees all of them, including those not yet assigned.
int getVTQLibrary(char **ssl, char **sys, char **cms, char **jrbs) {
    if (ssl == nullptr || sys == nullptr || cms == nullptr || jrbs == nullptr)
        return LDAP_PARAM_ERROR;
    char **const out[] = {ssl, sys, cms, jrbs};
    static const char *const parts[] = {"ssl.so", "sys.so", "cms.so", "jrbs.so"};
    char version[16];
    snprintf(version, sizeof(version), "%d", g_vtqMajorVersion.load());
    for (char **o : out) {
        *o = (char *)malloc(1024);
        if (*o == nullptr) {
            for (char **p : out) {
                free(*p);
                *p = nullptr;
            }
            return LDAP_NO_MEMORY;
        }
    }
    // snprintf returns the length it needed, so 1024 or more means the name was cut. The buffers
    // stay allocated in that case and are still the caller's to free.
    for (int i = 0; i < 4; i++)
        if (snprintf(*out[i], 1024, "%s%s%s", "libvtq", version, parts[i]) >= 1024)
            return 1;
    return 0;
}

// Drops a failed load: the companions that did load go again, so a later call starts afresh
// (the caller unloads the main library, which was never published).
static void clearLoadVtqkit(void) {
    LdapLoadedLib **const libs[] = {&g_pLoadVTQkitSys, &g_pLoadVTQkitCms, &g_pLoadVTQkitJrbs};
    for (LdapLoadedLib **l : libs) {
        if (*l != nullptr)
            ldapUnloadLib(*l);
        *l = nullptr;
    }
}

// Reads the secure sockets of Sockbuf records: sb_ssl is a cell holding the toolkit's handle.
static int sio_read(void *cell, void *buf, int len, int *nread) {
    // The cell is dereferenced on each call, so the handle used is the one stored there at that
    // moment.
    return g_vtq.vt_soc_read(*(vtq_handle *)cell, buf, len, nread);
}
static int sio_write(void *cell, const void *buf, int len, int *nwritten) {
    return g_vtq.vt_soc_write(*(vtq_handle *)cell, buf, len, nwritten);
}
static const BerSecureIo vtq_secure_io = {sio_read, sio_write, getVtqError};

// The order is fixed: resolve_symbols assigns by index, so a name inserted in the middle shifts
// every later pointer to the wrong type. New names belong at the end, with a matching assignment.
static const char *const vtq_symbols[] = {
    "vtq_environment_open",
    "vtq_environment_close",
    "vtq_environment_init",
    "vtq_secure_soc_open",
    "vtq_secure_soc_init",
    "vtq_secure_soc_close",
    "vtq_secure_soc_read",
    "vtq_secure_soc_write",
    "vtq_attribute_set_buffer",
    "vtq_attribute_get_buffer",
    "vtq_attribute_set_callback",
    "vtq_attribute_get_cert_info",
    "vtq_attribute_set_numeric_value",
    "vtq_attribute_get_numeric_value",
    "vtq_attribute_set_enum",
    "vtq_attribute_get_enum",
    "vtq_strerror",
    "vtq_get_cert_by_label",
};

// Looks up all names into a local array before touching any global, so a missing symbol leaves the
// function table as it was.
static int resolve_symbols(LdapLoadedLib *lib) {
    void *sym[sizeof(vtq_symbols) / sizeof(vtq_symbols[0])];
    for (size_t i = 0; i < sizeof(vtq_symbols) / sizeof(vtq_symbols[0]); i++) {
        sym[i] = ldapGetSymAddress(lib, vtq_symbols[i]);
        if (sym[i] == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "loadVtqkitShared: symbol %s not found in the VTQkit library\n",
                       vtq_symbols[i]);
            return LDAP_SSL_NOT_AVAILABLE;
        }
    }
    g_vtq.vt_env_open = (vtq_env_open_fn)sym[0];
    g_vtq.vt_env_close = (vtq_env_close_fn)sym[1];
    g_vtq.vt_env_init = (vtq_env_init_fn)sym[2];
    g_vtq.vt_soc_open = (vtq_soc_open_fn)sym[3];
    g_vtq.vt_soc_init = (vtq_soc_init_fn)sym[4];
    g_vtq.vt_soc_close = (vtq_soc_close_fn)sym[5];
    g_vtq.vt_soc_read = (vtq_soc_read_fn)sym[6];
    g_vtq.vt_soc_write = (vtq_soc_write_fn)sym[7];
    g_vtq_real_set_buffer = (vtq_set_buffer_fn)sym[8];
    // Callers of the table go through the wrapper, while the toolkit's real function (index 8) is
    // stored separately above.
    g_vtq.vt_set_buffer = vtqAttributeSetBufferWrapper;
    g_vtq.vt_get_buffer = (vtq_get_buffer_fn)sym[9];
    g_vtq.vt_set_callback = (vtq_set_callback_fn)sym[10];
    g_vtq.vt_get_cert_info = (vtq_get_cert_info_fn)sym[11];
    g_vtq.vt_set_numeric = (vtq_set_numeric_fn)sym[12];
    g_vtq.vt_get_numeric = (vtq_get_numeric_fn)sym[13];
    g_vtq.vt_set_enum = (vtq_set_enum_fn)sym[14];
    g_vtq.vt_get_enum = (vtq_get_enum_fn)sym[15];
    g_vtq_strerror = (vtq_strerror_fn)sym[16];
    g_vtq.vt_get_cert_by_label = (vtq_get_cert_by_label_fn)sym[17];
    return 0;
}

int loadVtqkitShared(void) {
    char *shipped = ldap_getenv("VTQKIT_SHIPPED_JRB");
    int jrb = shipped != nullptr && strcasecmp(shipped, "TRUE") == 0;
    free(shipped);
    if (jrb) {
        LDAP_TRACE(LDAP_TRC_ERROR, "loadVtqkitShared: VTQKIT_SHIPPED_JRB is set; check the "
                                   "supported VTQkit version in the installation guide\n");
        return LDAP_SSL_NOT_AVAILABLE;
    }
    if (g_pLoadVTQkit.load() != nullptr)
        return 0;
    char *names[4] = {nullptr, nullptr, nullptr, nullptr};
    char *prefix = nullptr;
    LdapLoadedLib *main_lib = nullptr;
    int rc = getVTQLibrary(&names[0], &names[1], &names[2], &names[3]);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "loadVtqkitShared: getVTQLibrary failed rc=%d\n", rc);
        rc = LDAP_SSL_NOT_AVAILABLE;
        goto done;
    }
    if (ldap_chkenv("VTQKIT_LOCAL_INSTALL_MODE") == 0) {
        // The toolkit installed with the library, else the fixed directory.
        char *dir = ldap_installed_dir(LDAP_PART_VTQKIT, names[0]);
        if (dir != nullptr) {
            size_t n = strlen(dir);
            prefix = (char *)realloc(dir, n + 2);
            if (prefix == nullptr)
                free(dir);
            else
                memcpy(prefix + n, "/", 2);
        } else {
            prefix = ldap_get_default_libpath();
        }
        for (char *name : names) {
            size_t plen = prefix != nullptr ? strlen(prefix) : 0;
            size_t nlen = strlen(name);
            if (prefix == nullptr || plen + nlen >= 1024) {
                rc = LDAP_SSL_NOT_AVAILABLE;
                goto done;
            }
            memmove(name + plen, name, nlen + 1);
            memcpy(name, prefix, plen);
        }
    }
    g_pLoadVTQkitSys = ldapLoadLib(names[1], 0);
    g_pLoadVTQkitCms = ldapLoadLib(names[2], 0);
    main_lib = ldapLoadLib(names[0], 0);
    g_pLoadVTQkitJrbs = ldapLoadLib(names[3], 0);
    rc = LDAP_SSL_NOT_AVAILABLE;
    if (main_lib == nullptr || g_pLoadVTQkitSys == nullptr || g_pLoadVTQkitCms == nullptr ||
        g_pLoadVTQkitJrbs == nullptr)
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "loadVtqkitShared: could not load the VTQkit libraries %s, %s, %s and %s\n",
                   names[0], names[1], names[2], names[3]);
    else
        rc = resolve_symbols(main_lib);
    if (rc != 0) {
        if (main_lib != nullptr)
            ldapUnloadLib(main_lib);
        clearLoadVtqkit();
        goto done;
    }
    // The table is complete before the loaded flag is published for lock-free readers.
    ber_set_secure_io(&vtq_secure_io);
    g_pLoadVTQkit.store(main_lib);
    LDAP_TRACE(LDAP_TRC_CONN, "loadVtqkitShared: loaded %s\n", names[0]);
done:
    free(prefix);
    for (char *name : names)
        free(name);
    return rc;
}

// Hands out a copy of the table as it is now; a copy taken before loading does not pick up the
// pointers later.
VtqFunctions *getLoadPtrs(VtqFunctions *out) {
    if (out != nullptr)
        *out = g_vtq;
    return out;
}

// Builds the path of a file in the etc directory under the installation directory; the caller
// frees the result.
int getDefaultKeyName(const char *file, char separator, char **out) {
    if (file == nullptr || out == nullptr)
        return LDAP_PARAM_ERROR;
    // Two separators, "etc" and the terminator need 6 bytes beyond the two strings, so the 8 added
    // here are enough.
    size_t n = strlen(LDAP_INSTALL_DIR) + strlen(file) + 8;
    *out = (char *)malloc(n);
    if (*out == nullptr)
        return LDAP_NO_MEMORY;
    snprintf(*out, n, "%s%cetc%c%s", LDAP_INSTALL_DIR, separator, separator, file);
    return 0;
}

// Never returns null, so callers can pass the result straight to a %s format, even before the
// toolkit is loaded.
const char *getVtqError(int code) {
    if (g_pLoadVTQkit.load() == nullptr || g_vtq_strerror == nullptr)
        return "VTQkit not loaded";
    const char *text = g_vtq_strerror(code);
    return text != nullptr ? text : "";
}

// Closes and frees without looking at vr_count; callers must first make sure that no session holds
// the record.
void freeVtqEnvRef(VtqEnvRef *ref) {
    if (ref == nullptr)
        return;
    // The handle is still null when opening the environment failed, and then only the record is
    // freed.
    if (ref->vr_env != nullptr) {
        int rc = g_vtq.vt_env_close(&ref->vr_env);
        if (rc != 0)
            LDAP_TRACE(LDAP_TRC_ERROR, "freeVtqEnvRef: vtq_environment_close() rc=%d %s\n", rc,
                       getVtqError(rc));
    }
    free(ref);
}

// Replaces the current record with a zeroed one. An unused predecessor is freed at once; one still
// held by sessions just stops being current and goes with its last deleteVtqEnvRef. The caller
// must hold the SSL mutex.
int createVtqEnvRef(void) {
    if (g_pCurrentVtqEnv != nullptr && g_pCurrentVtqEnv->vr_count == 0)
        freeVtqEnvRef(g_pCurrentVtqEnv);
    g_pCurrentVtqEnv = (VtqEnvRef *)calloc(1, sizeof(VtqEnvRef));
    return g_pCurrentVtqEnv == nullptr ? LDAP_NO_MEMORY : 0;
}

// The current environment failed to come up: it goes, unless sessions still hold it.
static void drop_current_env(void) {
    VtqEnvRef *ref = g_pCurrentVtqEnv;
    // The pointer is cleared first, so no session can attach to the failed environment afterwards.
    g_pCurrentVtqEnv = nullptr;
    if (ref != nullptr && ref->vr_count == 0)
        freeVtqEnvRef(ref);
}

// Gives back one session's reference. Suppose two sessions hold A when a new init makes B current:
// the first release takes A from 2 to 1, the second to 0, and A is freed. B falling to 0 stays,
// ready for the next session.
void deleteVtqEnvRef(VtqEnvRef *ref) {
    if (ref == nullptr)
        return;
    ldap_lock_ssl_mutex();
    if (ref->vr_count > 0)
        ref->vr_count--;
    // An idle environment that is still current must survive, since ldap_ssl_attach_env would hand
    // it out again.
    int release = ref->vr_count == 0 && ref != g_pCurrentVtqEnv;
    if (release)
        freeVtqEnvRef(ref);
    ldap_unlock_ssl_mutex();
}

// Takes a counted reference for the session. A session that already has an environment keeps it,
// uncounted a second time, even if a newer one is current.
int ldap_ssl_attach_env(LDAP *ld) {
    ldap_init_all_global_mutex();
    ldap_lock_ssl_mutex();
    if (ld->ld_ssl_env == nullptr && g_pCurrentVtqEnv != nullptr) {
        ld->ld_ssl_env = g_pCurrentVtqEnv;
        g_pCurrentVtqEnv->vr_count++;
    }
    int rc = ld->ld_ssl_env != nullptr ? 0 : LDAP_SSL_NOT_INITIALIZED;
    ldap_unlock_ssl_mutex();
    return rc;
}

int ldap_ssl_current_env_count(void) {
    ldap_lock_ssl_mutex();
    // -1 means there is no environment at all, while 0 means one exists that no session uses.
    int n = g_pCurrentVtqEnv != nullptr ? g_pCurrentVtqEnv->vr_count : -1;
    ldap_unlock_ssl_mutex();
    return n;
}

static int setVTQKITEnum(vtq_handle h, int id, int value) {
    int rc = g_vtq.vt_set_enum(h, id, value);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR, "setVTQKITEnum: vtq_attribute_set_enum(%d, %d) rc=%d %s\n", id,
                   value, rc, getVtqError(rc));
    else
        LDAP_TRACE(LDAP_TRC_CONN, "setVTQKITEnum: attribute %d set to %d\n", id, value);
    return rc;
}

static int setPKCS11AccMode(vtq_handle env, unsigned mode) {
    // Row n lists the attribute values for mode n, in the order they are set, and 0 ends a row
    // early. Mode 3 sets 551 and then 549; mode 7 fills the row with 551, 553 and 549.
    static const int values[8][3] = {{0, 0, 0},   {549, 0, 0},   {551, 0, 0},   {551, 549, 0},
                                     {553, 0, 0}, {553, 549, 0}, {551, 553, 0}, {551, 553, 549}};
    if (mode > 7) {
        LDAP_TRACE(LDAP_TRC_ERROR, "setPKCS11AccMode: accelerator mode %u must be [0-7]\n", mode);
        // An out-of-range mode is traced and treated as 0, which sets nothing.
        mode = 0;
    }
    for (int v : values[mode]) {
        if (v == 0)
            break;
        int rc = setVTQKITEnum(env, VTQ_ENUM_PKCS11_ACCEL, v);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Suite B settings on the environment; on a refusal the mode falls back to 0.
static int setSuiteBMode(vtq_handle env) {
    int mode = g_SSL_SuiteB_mode.load();
    if (mode != 128 && mode != 192)
        return 0;
    int rc = 0;
    // In FIPS mode prepare_vtq_init_data has already selected this crypto base, so it is not set
    // again.
    if (g_SSL_FIPS_processing_mode.load() != 1)
        rc = setVTQKITEnum(env, VTQ_ENUM_CRYPTO_BASE, VTQ_CRYPTO_JRB);
    if (rc == 0)
        rc = setVTQKITEnum(env, VTQ_ENUM_JRB_FIPS, VTQ_JRB_FIPS_ON);
    if (rc != 0)
        return rc;
    rc = setVTQKITEnum(env, mode == 128 ? VTQ_ENUM_SUITEB128 : VTQ_ENUM_SUITEB192, 1);
    // prepare_vtq_init_data reads the mode again right after this call, and 0 makes it apply the
    // ordinary signature algorithm and SSLv2 settings.
    if (rc != 0)
        g_SSL_SuiteB_mode.store(0);
    return rc;
}

void setExtnSigalg(void) {
    if (g_pCurrentVtqEnv == nullptr)
        return;
    vtq_handle env = g_pCurrentVtqEnv->vr_env;
    char *sigalg = g_SSL_Sigalg.load();
    // Without a stored list the toolkit is told to use its defaults. A refusal is only traced.
    int rc = sigalg != nullptr ? g_vtq.vt_set_buffer(env, VTQ_BUF_SIGALGS, sigalg, 0)
                               : g_vtq.vt_set_enum(env, VTQ_ENUM_DEFAULT_SIGALGS, 1);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR, "setExtnSigalg: rc=%d %s\n", rc, getVtqError(rc));
}

// Environment settings before it is started; the reason receives the refused call's code.
static int prepare_vtq_init_data(const char *keyring, const char *keyring_pw, int timeout,
                                 int *reason, const Pkcs11Params *params) {
    vtq_handle env = g_pCurrentVtqEnv->vr_env;
    int fips = g_SSL_FIPS_processing_mode.load() == 1;
    char *name = nullptr;
    char *stash = nullptr;
    int rc = 0, vrc = 0;
    if (timeout > 86400)
        return LDAP_SSL_PARAM_ERROR;
    if (timeout == 0)
        timeout = g_sslV3Timeout;
    if ((vrc = g_vtq.vt_set_numeric(env, VTQ_NUM_SESSION_TIMEOUT, timeout)) != 0) {
        *reason = vrc;
        return LDAP_SSL_PARAM_ERROR;
    }
    if ((vrc = setVTQKITEnum(env, VTQ_ENUM_TLS10, VTQ_TLS10_ON)) != 0 ||
        (fips && (vrc = setVTQKITEnum(env, VTQ_ENUM_CRYPTO_BASE, VTQ_CRYPTO_JRB)) != 0) ||
        (vrc = setVTQKITEnum(env, VTQ_ENUM_FIPS, fips ? VTQ_FIPS_ON : VTQ_FIPS_OFF)) != 0) {
        *reason = vrc;
        drop_current_env();
        return LDAP_SSL_INITIALIZE_FAILED;
    }
    if (params != nullptr) {
        if (params->pk_key_storage != 1 && params->pk_accel_mode == 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "prepare_vtq_init_data: Need to set PKCS#11 Keystorage or "
                                       "Acceleration mode\n");
            return LDAP_SSL_PARAM_ERROR;
        }
        if ((vrc = g_vtq.vt_set_buffer(env, VTQ_BUF_PKCS11_LIB, params->pk_library, 0)) != 0 ||
            (params->pk_token_password != nullptr &&
             (vrc = g_vtq.vt_set_buffer(env, VTQ_BUF_PKCS11_PW, params->pk_token_password, 0)) !=
                 0) ||
            (params->pk_token_label != nullptr &&
             (vrc = g_vtq.vt_set_buffer(env, VTQ_BUF_PKCS11_LABEL, params->pk_token_label, 0)) !=
                 0) ||
            (vrc = setPKCS11AccMode(env, params->pk_accel_mode)) != 0) {
            *reason = vrc;
            return LDAP_SSL_PARAM_ERROR;
        }
    }
    if (keyring != nullptr) {
        if ((vrc = g_vtq.vt_set_buffer(env, VTQ_BUF_KEYDB, keyring, 0)) != 0) {
            *reason = vrc;
            return LDAP_SSL_PARAM_ERROR;
        }
    } else {
        if (getDefaultKeyName("ldapkey.kdb", '/', &name) != 0)
            return LDAP_SSL_KEYRING_NOT_FOUND;
        vrc = g_vtq.vt_set_buffer(env, VTQ_BUF_KEYDB, name, 0);
        free(name);
        if (vrc != 0) {
            *reason = vrc;
            return LDAP_SSL_KEYRING_NOT_FOUND;
        }
    }
    if (keyring_pw != nullptr && keyring_pw[0] != '\0') {
        if ((vrc = g_vtq.vt_set_buffer(env, VTQ_BUF_KEYDB_PW, keyring_pw, 0)) != 0) {
            *reason = vrc;
            return LDAP_SSL_PASSWORD_NOT_SPECIFIED;
        }
    } else {
        char *db = nullptr;
        int len = 0;
        if ((vrc = g_vtq.vt_get_buffer(env, VTQ_BUF_KEYDB, &db, &len)) != 0) {
            *reason = vrc;
            return LDAP_SSL_KEYRING_NOT_FOUND;
        }
        stash = ldap_change_extension(db, '.', "sth");
        if (stash == nullptr)
            return LDAP_NO_MEMORY;
        vrc = g_vtq.vt_set_buffer(env, VTQ_BUF_STASH, stash, 0);
        free(stash);
        if (vrc != 0) {
            *reason = vrc;
            return LDAP_SSL_KEYRING_NOT_FOUND;
        }
    }
    if ((vrc = ldap_ssl_apply_client_settings(env)) != 0) {
        *reason = vrc;
        return LDAP_SSL_PARAM_ERROR;
    }
    static const VtqIoCallbacks callbacks = {client_ssl_read,      client_ssl_write, nullptr,
                                             client_setSocketOpts, nullptr,          nullptr};
    if ((vrc = g_vtq.vt_set_callback(env, VTQ_CB_IO, (void *)&callbacks)) != 0) {
        *reason = vrc;
        return LDAP_OTHER;
    }
    g_vtq.vt_set_callback(env, VTQ_CB_TRACE, (void *)ldap_ssl_toolkit_trace);
    setSuiteBMode(env);
    if (g_SSL_SuiteB_mode.load() == 0) {
        setExtnSigalg();
        setVTQKITEnum(env, VTQ_ENUM_SSLV2, VTQ_SSLV2_OFF);
        if (g_vtqMajorVersion.load() != 7)
            setVTQKITEnum(env, VTQ_ENUM_SSLV2_HELLO, 0);
    }
    return rc;
}

// Applies the protocol settings and starts the environment. Only code 207 leads to a second
// attempt, made after both FIPS attributes are turned off and the password is set again; any other
// code goes straight back. With PKCS #11 parameters the token password is the one repeated,
// otherwise the key database password.
static int initVTQkitEnv(vtq_handle env, const char *keyring_pw, const Pkcs11Params *params) {
    int rc = setClientProtocols(env, 2, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0)
        return rc;
    rc = g_vtq.vt_env_init(env);
    if (rc != 207)
        return rc;
    if ((rc = setVTQKITEnum(env, VTQ_ENUM_FIPS, VTQ_FIPS_OFF)) != 0 ||
        (rc = setVTQKITEnum(env, VTQ_ENUM_SSL_FIPS, VTQ_SSL_FIPS_OFF)) != 0)
        return rc;
    if (params != nullptr && params->pk_token_password != nullptr)
        rc = g_vtq.vt_set_buffer(env, VTQ_BUF_PKCS11_PW, params->pk_token_password, 0);
    else if (params == nullptr && keyring_pw != nullptr && keyring_pw[0] != '\0')
        rc = g_vtq.vt_set_buffer(env, VTQ_BUF_KEYDB_PW, keyring_pw, 0);
    return rc != 0 ? rc : g_vtq.vt_env_init(env);
}

// "VTQ_FALSE..." gives 0, "VTQ_TRUE...", unset or empty 1, anything else -1.
static int cbc_setting(const char *name) {
    char *v = ldap_getenv(name);
    int r = v == nullptr || v[0] == '\0'      ? 1
            : strncmp(v, "VTQ_FALSE", 9) == 0 ? 0
            : strncmp(v, "VTQ_TRUE", 8) == 0  ? 1
                                              : -1;
    free(v);
    return r;
}

static int getVtqkitProcessEnvVars(vtq_handle env) {
    // An unset variable counts as 1, so both strict checks are requested by default. An
    // unrecognised value gives -1 and never reaches the toolkit.
    int tls = cbc_setting("VTQ_STRICTCHECK_CBCPADBYTES");
    int first_ok = tls >= 0 && setVTQKITEnum(env, VTQ_ENUM_CBC_STRICT_TLS, tls) == 0;
    if (!first_ok)
        return 2;
    int ssl = cbc_setting("VTQ_STRICTCHECK_CBCPADBYTES_SSL");
    if (ssl < 0 || setVTQKITEnum(env, VTQ_ENUM_CBC_STRICT_SSL, ssl) != 0)
        return 1;
    return 0;
}

// Common path of the four public init calls; client is 1 for the once-per-process kind and 0 for
// the kind that may build a new environment repeatedly. The return value is an LDAP code or -1,
// while the reason mostly carries the toolkit's own code.
static int init_setup(int client, const char *keyring, const char *keyring_pw, int timeout,
                      int *reason_out, const Pkcs11Params *params) {
    InitDebug();
    // The mutexes must exist before the first lock, and this may be the first call into the
    // library.
    ldap_init_all_global_mutex();
    ldap_lock_ssl_mutex();
    int reason = 0;
    int rc = 0;
    if (loadClientControlEnvVars() != 0) {
        rc = client ? LDAP_SSL_INITIALIZE_FAILED : -1;
        goto done;
    }
    // The counter also rises for environment inits, so a client init after one of those is refused
    // as well.
    if (client && g_initialized_vtqkit.load() > 0) {
        rc = LDAP_SSL_ALREADY_INITIALIZED;
        goto done;
    }
    rc = loadVtqkitShared();
    if (rc != 0) {
        // No toolkit code exists yet, so the LDAP code serves as the reason too.
        reason = rc;
        goto done;
    }
    rc = createVtqEnvRef();
    if (rc != 0)
        goto done;
    reason = g_vtq.vt_env_open(&g_pCurrentVtqEnv->vr_env);
    if (reason != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_ssl_client_init: vtq_environment_open() rc=%d %s\n",
                   reason, getVtqError(reason));
        drop_current_env();
        rc = LDAP_SSL_INITIALIZE_FAILED;
        goto done;
    }
    rc = prepare_vtq_init_data(keyring, keyring_pw, timeout, &reason, params);
    if (rc != 0) {
        // Client callers get reason 0 when a setting is refused; environment callers see the
        // toolkit's code.
        if (client)
            reason = 0;
        goto done;
    }
    if (client && getVtqkitProcessEnvVars(g_pCurrentVtqEnv->vr_env) != 0) {
        rc = LDAP_SSL_INITIALIZE_FAILED;
        reason = VTQ_INVALID_LENGTH;
        goto done;
    }
    reason = initVTQkitEnv(g_pCurrentVtqEnv->vr_env, keyring_pw, params);
    if (reason != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_ssl_client_init: vtq_environment_init() rc=%d %s\n",
                   reason, getVtqError(reason));
        rc = LDAP_SSL_INITIALIZE_FAILED;
        goto done;
    }
    // Reached only after the environment has started, so a failed client init can be tried again.
    g_initialized_vtqkit.fetch_add(1);
    LDAP_TRACE(LDAP_TRC_CONN, "ldap_ssl_client_init: security environment ready\n");
done:
    ldap_unlock_ssl_mutex();
    if (reason_out != nullptr)
        *reason_out = reason;
    return rc;
}

// Validation common to both PKCS #11 calls; 0 to go on.
static int check_pkcs11(const char *keyring, const Pkcs11Params *p, int accel_rc) {
    if (p->pk_accel_mode > 7)
        return accel_rc;
    if (p->pk_key_storage > 1 || p->pk_library == nullptr)
        return LDAP_SSL_PARAM_ERROR;
    if (p->pk_token_label != nullptr && p->pk_token_password != nullptr)
        return 0;
    // A missing label or password matters only when keys live on the token and no key database is
    // named. Storage 1 with a label, no password and a null keyring is refused; the same with a
    // keyring goes on.
    if (p->pk_key_storage != 1 || keyring != nullptr)
        return 0;
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_ssl_pkcs11_init: PKCS#11 token %s missing\n",
               p->pk_token_label == nullptr ? "label" : "password");
    return LDAP_SSL_PARAM_ERROR;
}

int ldap_ssl_client_init(const char *keyring, const char *keyring_pw, int timeout, int *reason) {
    return init_setup(1, keyring, keyring_pw, timeout, reason, nullptr);
}

int ldap_ssl_environment_init(const char *keyring, const char *keyring_pw, int timeout,
                              int *reason) {
    return init_setup(0, keyring, keyring_pw, timeout, reason, nullptr);
}

int ldap_ssl_pkcs11_client_init(const char *keyring, const char *keyring_pw, int timeout,
                                int *reason, const Pkcs11Params *params) {
    // Null parameters skip the check and make this the same as the plain client init.
    int rc = params != nullptr ? check_pkcs11(keyring, params, LDAP_SSL_PARAM_ERROR) : 0;
    return rc != 0 ? rc : init_setup(1, keyring, keyring_pw, timeout, reason, params);
}

int ldap_ssl_pkcs11_environment_init(const char *keyring, const char *keyring_pw, int timeout,
                                     int *reason, const Pkcs11Params *params) {
    int rc = params != nullptr ? check_pkcs11(keyring, params, LDAP_PARAM_ERROR) : 0;
    return rc != 0 ? rc : init_setup(0, keyring, keyring_pw, timeout, reason, params);
}

// Returns 0 even when the request is ignored. A change reaches only environments built afterwards,
// because the mode is read during their preparation.
int ldap_ssl_set_fips_mode_np(int on) {
    InitDebug();
    if (g_SSL_FIPS_processing_mode_env.load() == -1)
        g_SSL_FIPS_processing_mode.store(on != 0 ? 1 : 0);
    else
        LDAP_TRACE(LDAP_TRC_CONN, "ldap_ssl_set_fips_mode_np: ignored, the mode was set by "
                                  "LDAP_OPT_SSL_FIPS_PROCCESSING_MODE\n");
    return 0;
}

int ldap_ssl_set_suiteb_mode(const char *mode) {
    // Only plain digits pass; "-1" or "12a" is refused and leaves the mode unchanged.
    if (mode == nullptr || mode[0] == '\0' || strspn(mode, "0123456789") != strlen(mode))
        return LDAP_PARAM_ERROR;
    // Strings over six characters count as 0 without conversion, which keeps huge numbers away
    // from strtol. "000128" gives 128, while "0000128" and "256" both switch Suite B off.
    long v = strlen(mode) > 6 ? 0 : strtol(mode, nullptr, 10);
    g_SSL_SuiteB_mode.store(v == 128 || v == 192 ? (int)v : 0);
    return 0;
}

int ldap_ssl_set_extn_sigalg(const char *list) {
    if (list == nullptr || list[0] == '\0')
        return LDAP_PARAM_ERROR;
    char *copy = strdup(list);
    if (copy == nullptr)
        return LDAP_NO_MEMORY;
    ldap_init_all_global_mutex();
    // init_setup holds the same mutex while setExtnSigalg passes the list on, so the old string is
    // not freed in the middle of that.
    ldap_lock_ssl_mutex();
    ldap_ssl_store_sigalg(copy);
    ldap_unlock_ssl_mutex();
    return 0;
}

// The string still belongs to this module and becomes invalid with the next ldap_ssl_store_sigalg;
// callers must not free it.
const char *ldap_ssl_current_sigalg(void) {
    return g_SSL_Sigalg.load();
}

// Takes ownership of a malloc'd string and frees the one it replaces; null goes back to the
// default algorithms.
void ldap_ssl_store_sigalg(char *list) {
    free(g_SSL_Sigalg.exchange(list));
}
