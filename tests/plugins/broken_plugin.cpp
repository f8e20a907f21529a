// Broken SASL plug-ins, one per definition: KORV_BROKEN_INIT_FAILS (the initialisation gives
// 1), KORV_BROKEN_NO_BIND (the initialisation succeeds but stores no bind function) and
// KORV_BROKEN_NO_INIT (no initialisation symbol at all).
#include "ldap_pblock.h"

#if !defined(KORV_BROKEN_NO_INIT)
extern "C" __attribute__((visibility("default"))) int ldap_plugin_init(LDAPPluginPB *pb,
                                                                       const char *name) {
#if defined(KORV_BROKEN_INIT_FAILS)
    return 1;
#else
    return 0;
#endif
}
#else
extern "C" __attribute__((visibility("default"))) int korv_not_the_init(void) {
    return 0;
}
#endif
