// Feeds arbitrary text to the LDIF reader as a file, record after record, and turns every
// record it yields into the library's modification and control lists. URL values are refused,
// so that the input cannot make the reader open files.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "ldif_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (in == nullptr)
        return 0;
    LdifReader r;
    r.in = in;
    r.name = "fuzz";
    r.allow_urls = false;
    LdifRecord rec;
    std::string error;
    for (int rc; (rc = ldif_read_record(r, rec, error)) != 0;) {
        if (rc < 0)
            continue;
        LdifMods mods;
        LdifControls controls;
        ldif_record_mods(rec, mods);
        ldif_record_controls(rec, controls);
    }
    fclose(in);
    return 0;
}
