// Feeds arbitrary text to the DN parser and to every function built on it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ldap_dn.h"
#include "ldap_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *text = static_cast<char *>(malloc(size + 1));
    if (text == nullptr)
        return 0;
    memcpy(text, data, size);
    text[size] = '\0';
    int code = 0;
    free_ldapDN_esc(parseDN_esc(text, LDAP_DN_MODE_SORTED, &code));
    ldap_value_free(ldap_explode_dn(text, 0));
    ldap_value_free(ldap_explode_dn(text, 1));
    ldap_value_free(ldap_explode_rdn(text, 1));
    free(ldap_dn2ufn(text));
    free(text);
    return 0;
}
