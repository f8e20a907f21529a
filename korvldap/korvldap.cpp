// The exported layer: each korv_ldap_* function hands its arguments unchanged to the internal
// function of the same meaning and returns its result unchanged.
#include "korvldap/korvldap.h"

extern "C" {
__attribute__((visibility("default"))) void libkorvldap_print_verid() {}
__attribute__((visibility("default"))) void libkorvldap_sprintf_verid() {}
}

// The product notice; nothing in the library calls it.
const char *const *libkorvldap_copyright_array() {
    static const char *const lines[] = {
        "+----------------------------------------------------------------------+",
        "| libkorvldap - LDAP version 3 client library                          |",
        "|                                                                      |",
        "| Copyright (c) 2026 The libkorvldap developers.                       |",
        "| All rights reserved.                                                 |",
        "|                                                                      |",
        "| Licensed for use by host applications under the terms shipped with   |",
        "| this library.                                                        |",
        "+----------------------------------------------------------------------+",
        nullptr};
    return lines;
}
