// Feeds arbitrary file images to the per-user information reader and every stored password
// blob to the recovery under a fixed key.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "ldap_userinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    UserInfoRecord *records = nullptr;
    if (ldap_user_info_parse(data, size, &records) != 0)
        return 0;
    for (UserInfoRecord *r = records; r != nullptr; r = r->ui_next) {
        const UserInfoValue *pw = &r->ui_values[UI_PASSWORD];
        if (!pw->uv_present)
            continue;
        char *secret = nullptr;
        size_t len = 0;
        ldap_recover_password("fuzz key", pw->uv_val, pw->uv_len, &secret, &len);
        free(secret);
    }
    ldap_user_info_free(records);
    return 0;
}
