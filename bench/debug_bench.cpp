// What a trace call costs: switched off (the guard alone), filtered out by the level mask, and
// written to a file, beside a loop with no trace call at all.
#include "debug.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

int work(int i) {
    return i * 7 + 3;
}

void NoTrace(benchmark::State &state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(i = work(i));
}

void TraceOff(benchmark::State &state) {
    write_ldap_debug(0);
    int i = 0;
    for (auto _ : state) {
        LDAP_TRACE(LDAP_TRC_API, "bench: value %d name %s\n", i, "something");
        benchmark::DoNotOptimize(i = work(i));
    }
}

void TraceFiltered(benchmark::State &state) {
    write_ldap_debug(0x8000); // errors only: the API line is filtered in PrintDebug
    int i = 0;
    for (auto _ : state) {
        LDAP_TRACE(LDAP_TRC_API, "bench: value %d name %s\n", i, "something");
        benchmark::DoNotOptimize(i = work(i));
    }
    write_ldap_debug(0);
}

void TraceWritten(benchmark::State &state) {
    char path[] = "/tmp/korv_debug_benchXXXXXX";
    int fd = mkstemp(path);
    close(fd);
    setDebugFileName(path);
    write_ldap_debug(1);
    int i = 0;
    for (auto _ : state) {
        LDAP_TRACE(LDAP_TRC_API, "bench: value %d name %s\n", i, "something");
        benchmark::DoNotOptimize(i = work(i));
    }
    write_ldap_debug(0);
    setDebugFileName("stderr");
    unlink(path);
}

BENCHMARK(NoTrace);
BENCHMARK(TraceOff);
BENCHMARK(TraceFiltered);
BENCHMARK(TraceWritten);

} // namespace

BENCHMARK_MAIN();
