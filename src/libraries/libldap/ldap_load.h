// Loading shared libraries at run time: the secure-socket toolkit and the SASL plug-ins are
// opened, searched and closed through these three functions.
#ifndef KORV_LDAP_LOAD_H
#define KORV_LDAP_LOAD_H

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

#endif
