// Fuzzes the converters of the code sets below through the step calls (ucx_fuzz_common.h).
#include "ucx_fuzz_common.h"

static const char *const tables[] = {"1047", "037", "939"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return ucx_fuzz_family(tables, sizeof tables / sizeof tables[0], data, size);
}
