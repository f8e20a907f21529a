// Run-time loading of shared libraries through the dynamic loader.
#include "ldap_load.h"

#include <dlfcn.h>
#include <stdlib.h>

#include "debug.h"
#include "ldap_int.h"

static const char ldap_src[] = "src/libraries/libldap/ldap_load";

LdapLoadedLib *ldapLoadLib(const char *path, int flags) {
    int mode = flags != 0 ? flags : RTLD_NOW | RTLD_GLOBAL;
    void *handle = path != nullptr ? dlopen(path, mode) : nullptr;
    if (handle == nullptr) {
        if (LDAP_TRACE_ON()) {
            const char *why = path != nullptr ? dlerror() : nullptr;
            PrintDebug(LDAP_TRC_ERROR, "dlopen(%s,%d) failed at %d in %s with error: %s\n",
                       path != nullptr ? path : "<NULL>", flags, __LINE__, ldap_src,
                       why != nullptr ? why : "no path");
        }
        return nullptr;
    }
    LdapLoadedLib *lib = static_cast<LdapLoadedLib *>(calloc(1, sizeof(LdapLoadedLib)));
    if (lib == nullptr) {
        dlclose(handle);
        return nullptr;
    }
    lib->ll_handle = handle;
    return lib;
}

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
