// Feeds arbitrary text to the LDAP URL parser, with and without defaults.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ldap_url.h"

// Parses each input twice, once through ldap_url_parse and once through ldap_url_parse_internal,
// and aborts when the first reports success with a negative port, a negative scope or no filter,
// or reports failure yet leaves a description behind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *text = static_cast<char *>(malloc(size + 1));
    if (text == nullptr)
        return 0;
    memcpy(text, data, size);
    text[size] = '\0';
    LDAPURLDesc *desc = nullptr;
    if (ldap_url_parse(text, &desc) == 0) {
        if (desc->lud_port < 0 || desc->lud_scope < 0 || desc->lud_filter == nullptr)
            abort();
        ldap_free_urldesc(desc);
    } else if (desc != nullptr) {
        abort();
    }
    if (ldap_url_parse_internal(text, &desc) == 0)
        ldap_free_urldesc(desc);
    ldap_is_ldap_url(text);
    free(text);
    return 0;
}
