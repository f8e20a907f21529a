// Feeds arbitrary text to the string filter encoder, as a whole filter and as the value of an
// assertion control, in an element that takes strings as they are.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fber_io.h"
#include "ldap_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *text = static_cast<char *>(malloc(size + 1));
    if (text == nullptr)
        return 0;
    memcpy(text, data, size);
    text[size] = '\0';
    BerElement *ber = fber_alloc();
    if (ber != nullptr) {
        ber->ber_xlate_opt = 1;
        put_filter(ber, text, 0);
        fber_free(ber);
    }
    ldap_scan_for_operator_anomalies(text);
    free(text);
    return 0;
}
