// Numbered settings of a session handle; a null handle addresses the process-wide default
// record. Option numbers are the LDAP_OPT_* constants of ldap_int.h.
#ifndef KORV_LDAP_OPTIONS_H
#define KORV_LDAP_OPTIONS_H

#include <stdint.h>

#include "ldap_int.h"

// Takes ld_mutex. For limits and similar settings on a version-3 handle `value` points to an
// int; for the on/off and pointer settings it is the value itself (see ldap_options.cpp).
// 0 or a result code, recorded for the calling thread; -1 when the default record is missing.
int ldap_set_option(LDAP *ld, int option, const void *value);
// Takes ld_mutex. Strings, arrays and the time-out pair written to `output` are new copies the
// caller releases with ldap_memfree. 89 for a null output; -1 when the default record is missing.
int ldap_get_option(LDAP *ld, int option, void *output);
// The unlocked forms; `value` is the setting itself (an integer, a flag or a pointer).
int ldap_set_option_direct(LDAP *ld, int option, intptr_t value);
int ldap_get_option_direct(LDAP *ld, int option, void *output);
// The process-wide default record, made on first use; null when it cannot be made.
LDAP *ld_set_global_default(void);

#endif
